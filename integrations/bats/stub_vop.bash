# stub-vop for bats suites. Load it from a .bats file (`load stub_vop`, with this file beside the
# suite or its path given), call stub_vop_setup in setup() and stub_vop_teardown in teardown().
# Each test then has:
#   STUB_VOP_PROGRAM  the program's absolute path: $STUB_VOP, or else stub-vop on PATH
#   STUB_VOP_BIN_DIR  a directory holding `vop`, a link to the program, first on PATH
#   STUB_VOP_DIR      the handshake directory, exported, holding an empty calls.jsonl (the call
#                     log is on)
# and the functions below. Everything lives under BATS_TEST_TMPDIR, which bats removes after the
# test, so tests may run in parallel; `bats -j N` needs GNU parallel (Debian: parallel).

# The commands a fault file can be written for, the keys of its lines and the signal names.
STUB_VOP_COMMANDS=("bind" "seed" "listen" "poll" "list" "send" "follow" "digest" "after")
STUB_VOP_FAULT_KEYS=("status" "stdout" "stderr" "delay" "hang" "once" "then" "times" "reply" "signal" "when" "on-term")
STUB_VOP_SIGNALS=("HUP" "INT" "QUIT" "ILL" "ABRT" "BUS" "FPE" "KILL" "USR1" "SEGV" "USR2" "PIPE" "ALRM" "TERM")

# stub_vop_setup: a program that cannot be found fails the test, with how to get one; with
# STUB_VOP_MISSING=skip in the environment it skips the test instead.
stub_vop_setup() {
  local program=${STUB_VOP:-} missing=
  STUB_VOP_REFUSALS_EXPECTED= _STUB_VOP_LOG=
  if [[ -z $program ]]; then
    program=$(command -v stub-vop) || {
      missing="no stub-vop program: set STUB_VOP to its path or put stub-vop on PATH (a release"
      missing+=" archive and the Debian package hold it; a source tree builds it with: cmake"
      missing+=" --preset release && cmake --build --preset release --target stub-vop)"
    }
  fi
  if [[ -z $missing ]]; then
    # Absolute: a relative link target would be read from the link's own directory.
    STUB_VOP_PROGRAM=$(realpath -e -- "$program" 2>/dev/null) || STUB_VOP_PROGRAM=
    [[ -f $STUB_VOP_PROGRAM && -x $STUB_VOP_PROGRAM ]] ||
      missing="the program '$program' (from STUB_VOP or PATH) is not there"
  fi
  if [[ -n $missing ]]; then
    [[ ${STUB_VOP_MISSING:-} != skip ]] || skip "$missing"
    echo "stub_vop_setup: $missing (or set STUB_VOP_MISSING=skip to skip)" >&2
    return 1
  fi
  STUB_VOP_BIN_DIR=$BATS_TEST_TMPDIR/stub-vop-bin
  mkdir "$STUB_VOP_BIN_DIR" &&
    ln -s "$STUB_VOP_PROGRAM" "$STUB_VOP_BIN_DIR/vop" || return 1
  export STUB_VOP_DIR=$BATS_TEST_TMPDIR/stub-vop-dir
  mkdir "$STUB_VOP_DIR" && : >"$STUB_VOP_DIR/calls.jsonl" || return 1
  export PATH=$STUB_VOP_BIN_DIR:$PATH
  _STUB_VOP_LOG=$STUB_VOP_DIR/calls.jsonl
}

# stub_vop_teardown: fails the test when vop refused a run (its words match no command, or its
# command's fault file is wrong), naming the refused argument lists, unless the test called
# stub_vop_expect_refusals.
stub_vop_teardown() {
  local line rest count=0 listed=
  # Nothing to check when the setup did not get as far as the log.
  [[ -z ${STUB_VOP_REFUSALS_EXPECTED:-} && -f ${_STUB_VOP_LOG:-} ]] || return 0
  while IFS= read -r line || [[ -n $line ]]; do
    # Outside a JSON string a quote is never escaped, so this is the member, never a word.
    [[ $line == '{"args":['*'"refused":true'* ]] || continue
    # The list ends at the first `],"`: inside it a bracket is never followed by `,"`.
    rest=${line#'{"args":'}
    listed+="${listed:+, }${rest%%'],"'*}]"
    count=$((count + 1))
  done <"$_STUB_VOP_LOG"
  ((count)) || return 0
  echo "stub_vop_teardown: vop refused $count run$( ((count == 1)) || echo s): $listed (the" \
    "words match no command, or the command's fault file is wrong: the run's standard error" \
    "says which); a test that means to make refused runs calls stub_vop_expect_refusals" >&2
  return 1
}

# stub_vop_expect_refusals: this test means vop to refuse runs; stub_vop_teardown lets them be.
stub_vop_expect_refusals() {
  STUB_VOP_REFUSALS_EXPECTED=1
}

# stub_vop_arm: the next poll prints the event.
stub_vop_arm() {
  : >"$STUB_VOP_DIR/emit-event"
}

# stub_vop_fired: succeeds when a poll has printed the event since the last arming.
stub_vop_fired() {
  [[ -e $STUB_VOP_DIR/event-emitted || -L $STUB_VOP_DIR/event-emitted ]]
}

# stub_vop_rearm: the next poll prints the event again.
stub_vop_rearm() {
  rm -f -- "$STUB_VOP_DIR/event-emitted"
}

# stub_vop_calls: prints the call log's records, one JSON object a line, in the order of the
# runs. A line that is not a record (a run killed half-way, a hand edit) is left out, with a
# warning on standard error that names it.
stub_vop_calls() {
  local log=$STUB_VOP_DIR/calls.jsonl line number=0
  [[ -f $log ]] || {
    echo "stub_vop_calls: $log is not there" >&2
    return 1
  }
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    if [[ $line == '{"args":['*'}' ]]; then
      printf '%s\n' "$line"
    else
      echo "stub_vop_calls: $log:$number: skipped a damaged line: $line" >&2
    fi
  done <"$log"
}

# stub_vop_fault COMMAND [--when N TEXT]... [--once] ANSWER [--then ANSWER]...
# Writes COMMAND's fault file (COMMAND one of STUB_VOP_COMMANDS): the runs it applies to get the
# answers in turn, every run after the last one the last one again, until stub_vop_clear_fault.
# An ANSWER is options in any order:
#   --stdout TEXT, --stderr TEXT  a line to that stream, and
#   --delay MS                    a wait, in the order given among those lines
#   --delay-ms MS                 a wait before all of the answer's lines
#   --reply                       after the lines, the command's usual reply
#   --status N                    the exit status, 0 to 255 (default 1, or 0 with --reply)
#   --signal NAME                 ends as if killed by that signal (STUB_VOP_SIGNALS, or SIG...)
#   --hang                        stays alive, idle, until killed
#   --times N                     the answer serves N runs in a row, 1 to 1000000
# --when N TEXT: only runs whose word N (1 = the first word after vop) is TEXT; several must all
# hold. --once: the last answer goes to one run only; later runs answer as usual. With no
# answer options at all, the command fails with status 1. A mistake fails at once, here, and writes nothing.
stub_vop_fault() {
  local command=${1:-}
  _stub_vop_known "stub_vop_fault" "$command" || return 1
  shift
  local whens=() answers=() once= number=1 known
  # The answer being read: its lines in order, and the rest.
  local status= times= delay= reply= signal= hang= lines=() given=
  while :; do
    if [[ $# -eq 0 || $1 == --then ]]; then
      if [[ -z $given && ($# -gt 0 || $number -gt 1) ]]; then
        echo "stub_vop_fault: answer $number is empty: give it --status, --stdout, --stderr," \
          "--delay, --reply, --signal or --hang" >&2
        return 1
      fi
      ((number == 1)) || answers+=("then")
      [[ -z $times ]] || answers+=("times $times")
      # Bare, the answer fails as the program's default does; the file says so.
      [[ -n $given ]] || status=1
      [[ -z $status ]] || answers+=("status $status")
      [[ -z $delay ]] || answers+=("delay $delay")
      answers+=(${lines[@]+"${lines[@]}"})
      [[ -z $reply ]] || answers+=("reply")
      [[ -z $signal ]] || answers+=("signal $signal")
      [[ -z $hang ]] || answers+=("hang")
      (($#)) || break
      shift
      number=$((number + 1)) status= times= delay= reply= signal= hang= lines=() given=
      continue
    fi
    case $1 in
      --status | --delay-ms | --delay | --stdout | --stderr | --times | --signal)
        if (($# < 2)); then
          echo "stub_vop_fault: $1 needs a value" >&2
          return 1
        fi
        ;;&
      --status | --delay-ms | --delay | --stdout | --stderr | --reply | --signal | --hang)
        given=1
        ;;&
      --status)
        _stub_vop_number "$2" 0 255 --status || return 1
        status=$((10#$2))
        shift 2
        ;;
      --delay-ms)
        _stub_vop_number "$2" 0 86400000 --delay-ms || return 1
        delay=$((10#$2))
        shift 2
        ;;
      --delay)
        _stub_vop_number "$2" 0 86400000 --delay || return 1
        lines+=("delay $((10#$2))")
        shift 2
        ;;
      --stdout | --stderr)
        _stub_vop_one_line "$1" "$2" || return 1
        lines+=("${1#--} $2")
        shift 2
        ;;
      --reply) reply=1 && shift ;;
      --signal)
        for known in "${STUB_VOP_SIGNALS[@]}" ""; do
          [[ ${2#SIG} != "$known" ]] || break
        done
        if [[ -z $known ]]; then
          echo "stub_vop_fault: no signal '$2'; the signals are ${STUB_VOP_SIGNALS[*]}" >&2
          return 1
        fi
        signal=$known
        shift 2
        ;;
      --hang) hang=1 && shift ;;
      --times)
        if [[ -n $times ]]; then
          echo "stub_vop_fault: --times twice in answer $number" >&2
          return 1
        fi
        _stub_vop_number "$2" 1 1000000 --times || return 1
        times=$((10#$2))
        shift 2
        ;;
      --when)
        if (($# < 3)); then
          echo "stub_vop_fault: --when needs a word number and a text" >&2
          return 1
        fi
        _stub_vop_number "$2" 1 1000000 "--when's word number" || return 1
        _stub_vop_one_line --when "$3" || return 1
        whens+=("when $((10#$2)) $3")
        shift 3
        ;;
      --once) once=1 && shift ;;
      *)
        echo "stub_vop_fault: unknown option '$1'" >&2
        return 1
        ;;
    esac
    if [[ -n $signal && -n $hang ]]; then
      echo "stub_vop_fault: answer $number has both --signal and --hang; it ends one way" >&2
      return 1
    fi
  done
  [[ -z $once ]] || answers+=("once")
  # Written beside and renamed into place: a run that starts meanwhile never reads half a file.
  local temporary
  temporary=$(mktemp "$STUB_VOP_DIR/.writing-fault-XXXXXX") || return 1
  printf '%s\n' ${whens[@]+"${whens[@]}"} "${answers[@]}" >"$temporary" &&
    mv -f -- "$temporary" "$STUB_VOP_DIR/fault-$command" || {
    rm -f -- "$temporary"
    return 1
  }
}

# stub_vop_clear_fault COMMAND: its next run answers as usual.
stub_vop_clear_fault() {
  _stub_vop_known "stub_vop_clear_fault" "${1:-}" || return 1
  rm -f -- "$STUB_VOP_DIR/fault-$1"
}

_stub_vop_known() {
  local known
  for known in "${STUB_VOP_COMMANDS[@]}"; do
    [[ $2 != "$known" ]] || return 0
  done
  echo "$1: no such command '$2'; the commands are ${STUB_VOP_COMMANDS[*]}" >&2
  return 1
}

# _stub_vop_number TEXT MIN MAX WHAT: TEXT is decimal digits naming MIN to MAX; else says so.
_stub_vop_number() {
  [[ $1 =~ ^[0-9]{1,9}$ ]] && ((10#$1 >= $2 && 10#$1 <= $3)) && return 0
  echo "stub_vop_fault: $4 '$1' is not $2 to $3" >&2
  return 1
}

# _stub_vop_one_line OPTION TEXT: the file is lines, so a line break in TEXT would end it and
# start a key.
_stub_vop_one_line() {
  [[ $2 != *[$'\n\r']* ]] && return 0
  echo "stub_vop_fault: $1 text holds a line break; give each line apart" >&2
  return 1
}
