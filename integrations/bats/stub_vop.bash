# stub-vop for bats suites. Load it from a .bats file (`load stub_vop`, with this file beside the
# suite or its path given), call stub_vop_setup in setup() and stub_vop_teardown in teardown().
# Each test then has:
#   STUB_VOP_PROGRAM  the program's absolute path: $STUB_VOP, or else stub-vop on PATH
#   STUB_VOP_BIN_DIR  a directory holding `vop`, a link to the program, first on PATH
#   STUB_VOP_DIR      the handshake directory, exported, holding an empty calls.jsonl (the call
#                     log is on)
# and the functions below. stub_vop_teardown fails a test in which vop refused a run, and one
# whose call log was changed other than by the program's appends, since a refusal could hide
# there. Everything lives under BATS_TEST_TMPDIR, which bats removes after the
# test, so tests may run in parallel; `bats -j N` needs GNU parallel (Debian: parallel).

# The commands a fault file can be written for, the keys of its lines and the signal names; the
# keys an answer holds once at most, and the ranges of the numbers (key, lowest, highest).
STUB_VOP_COMMANDS=("bind" "seed" "listen" "poll" "list" "send" "follow" "digest" "after")
STUB_VOP_FAULT_KEYS=("status" "stdout" "stderr" "delay" "hang" "once" "then" "times" "reply" "signal" "when" "stdout-text" "stderr-text" "stdout-bytes" "stderr-bytes" "case" "when-glob" "words" "input-contains" "on-term")
STUB_VOP_SIGNALS=("HUP" "INT" "QUIT" "ILL" "ABRT" "BUS" "FPE" "KILL" "USR1" "SEGV" "USR2" "PIPE" "ALRM" "TERM")
STUB_VOP_ONCE_KEYS=("status" "hang" "once" "times" "reply" "signal")
STUB_VOP_RANGES=("status 0 255" "delay 0 86400000" "times 1 1000000" "when 1 1000000")

# What a test without a program is told, as every helper words it.
STUB_VOP_MISSING_PROGRAM="no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake --preset release && cmake --build --preset release --target stub-vop)"

# stub_vop_setup: a program that cannot be found fails the test, with how to get one; with
# STUB_VOP_MISSING=skip in the environment it skips the test instead.
stub_vop_setup() {
  local program=${STUB_VOP:-} missing=
  STUB_VOP_REFUSALS_EXPECTED= _STUB_VOP_LOG= _STUB_VOP_LOG_ID=
  if [[ -z $program ]]; then
    program=$(command -v stub-vop) || missing=$STUB_VOP_MISSING_PROGRAM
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
  # What has been read of the log, in a file: `run stub_vop_calls` reads it in a subshell.
  _STUB_VOP_SEEN=$BATS_TEST_TMPDIR/stub-vop-log-read
  : >"$_STUB_VOP_SEEN" || return 1
  _STUB_VOP_LOG_ID=$(_stub_vop_file_id "$STUB_VOP_DIR/calls.jsonl") || return 1
  _STUB_VOP_LOG=$STUB_VOP_DIR/calls.jsonl
}

# _stub_vop_file_id PATH: prints the file's device and inode, to know it from another file put
# in its place.
_stub_vop_file_id() {
  stat -c '%d:%i' -- "$1" 2>/dev/null || stat -f '%d:%i' -- "$1" 2>/dev/null
}

# _stub_vop_look_at_log: checks the log against what was read of it before: the file setup
# made, still starting with every byte already read, since the program only ever appends. Says
# what is wrong on standard output; else makes what it read the bytes read so far.
_stub_vop_look_at_log() {
  local now=$_STUB_VOP_SEEN.$BASHPID size id
  id=$(_stub_vop_file_id "$_STUB_VOP_LOG") || {
    echo "it is not there: it was removed or moved"
    return
  }
  [[ $id == "$_STUB_VOP_LOG_ID" ]] || {
    echo "another file took its place"
    return
  }
  cp -- "$_STUB_VOP_LOG" "$now" || return 1
  size=$(wc -c <"$_STUB_VOP_SEEN")
  if ! cmp -s -n "$size" -- "$_STUB_VOP_SEEN" "$now"; then
    rm -f -- "$now"
    echo "it no longer starts with the $((size)) bytes already read from it: it was cut short or rewritten"
    return
  fi
  mv -f -- "$now" "$_STUB_VOP_SEEN"
}

# stub_vop_teardown: fails the test when vop refused a run (its words match no command, or its
# command's fault file is wrong), naming the refused argument lists, and when the call log was
# removed, replaced, cut short or rewritten, or holds a line cut short, unless the test called
# stub_vop_expect_refusals.
stub_vop_teardown() {
  local line rest count=0 listed= changed= number=0 failed=0
  # Nothing to check when the setup did not get as far as the log.
  [[ -z ${STUB_VOP_REFUSALS_EXPECTED:-} && -n ${_STUB_VOP_LOG:-} ]] || return 0
  changed=$(_stub_vop_look_at_log)
  if [[ -z $changed && -s $_STUB_VOP_SEEN && $(tail -c 1 -- "$_STUB_VOP_SEEN" | wc -l) -eq 0 ]]; then
    changed="its last line is cut short (it ends without a line feed)"
  fi
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    if [[ $line != '{"args":['*'}' ]]; then
      [[ -n $changed ]] || changed="line $number is not a record: $line"
      continue
    fi
    # Outside a JSON string a quote is never escaped, so this is the member, never a word.
    [[ $line == '{"args":['*'"refused":true'* ]] || continue
    # The list ends at the first `],"`: inside it a bracket is never followed by `,"`.
    rest=${line#'{"args":'}
    listed+="${listed:+, }${rest%%'],"'*}]"
    count=$((count + 1))
  done <"$_STUB_VOP_SEEN"
  if [[ -n $changed ]]; then
    echo "stub_vop_teardown: the call log $_STUB_VOP_LOG was changed or damaged: $changed; a" \
      "refused run could hide there, so the test fails (stub_vop_expect_refusals if it means to" \
      "change the log)" >&2
    failed=1
  fi
  ((count)) || return "$failed"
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
  local log=$STUB_VOP_DIR/calls.jsonl line number=0 changed read=$STUB_VOP_DIR/calls.jsonl
  [[ -f $log ]] || {
    echo "stub_vop_calls: $log is not there" >&2
    return 1
  }
  if [[ $log == "${_STUB_VOP_LOG:-}" ]]; then
    changed=$(_stub_vop_look_at_log)
    # Read what was looked at; a change is the teardown's to report.
    [[ -n $changed ]] || read=$_STUB_VOP_SEEN
  fi
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    if [[ $line == '{"args":['*'}' ]]; then
      printf '%s\n' "$line"
    else
      echo "stub_vop_calls: $log:$number: skipped a damaged line: $line" >&2
    fi
  done <"$read"
}

# _stub_vop_words LINE: the words of a record's "args", decoded, in _stub_vop_args; fails on a
# line that is not a record.
_stub_vop_words() {
  local rest=${1#'{"args":['} string='^"(([^"\\]|\\.)*)"' word escaped escape
  _stub_vop_args=()
  [[ $1 == '{"args":['* ]] || return 1
  [[ $rest != ']'* ]] || return 0
  while [[ $rest =~ $string ]]; do
    rest=${rest:${#BASH_REMATCH[0]}}
    escaped=${BASH_REMATCH[1]} word=
    while [[ $escaped == *\\* ]]; do
      word+=${escaped%%\\*}
      escaped=${escaped#*\\}
      case ${escaped:0:1} in
        n) word+=$'\n' ;;
        r) word+=$'\r' ;;
        t) word+=$'\t' ;;
        b) word+=$'\b' ;;
        f) word+=$'\f' ;;
        u) printf -v escape "\\u${escaped:1:4}" && word+=$escape && escaped=${escaped:4} ;;
        *) word+=${escaped:0:1} ;;
      esac
      escaped=${escaped:1}
    done
    _stub_vop_args+=("$word$escaped")
    case $rest in
      ,*) rest=${rest:1} ;;
      ]*) return 0 ;;
      *) return 1 ;;
    esac
  done
  return 1
}

# _stub_vop_match GLOB PREFIX WORD...: whether _stub_vop_args are the words (each a bash
# pattern with GLOB set; with PREFIX set, the first words, more may follow).
_stub_vop_match() {
  local glob=$1 prefix=$2 i=0 word
  shift 2
  (($# == ${#_stub_vop_args[@]})) || { [[ -n $prefix ]] && (($# < ${#_stub_vop_args[@]})); } || return 1
  for word; do
    if [[ -n $glob ]]; then
      # shellcheck disable=SC2053 # the word is the pattern
      [[ ${_stub_vop_args[i]} == $word ]] || return 1
    else
      [[ ${_stub_vop_args[i]} == "$word" ]] || return 1
    fi
    i=$((i + 1))
  done
}

# _stub_vop_runs: every record's "args" as the log writes them, for a failure's message.
_stub_vop_runs() {
  local line listed= rest
  while IFS= read -r line; do
    rest=${line#'{"args":'}
    [[ $line != "$rest" ]] || continue
    if [[ $rest == *'],"'* ]]; then
      rest="${rest%%'],"'*}]"
    else
      rest=${rest%'}'}
    fi
    listed+="${listed:+, }$rest"
  done < <(stub_vop_calls 2>/dev/null)
  echo "${listed:-none}"
}

# _stub_vop_options FUNCTION ARG...: reads the assertions' leading options into _stub_vop_glob,
# _stub_vop_prefix and _stub_vop_times (with TIMES_TOO set), and how many arguments they took
# into _stub_vop_taken.
_stub_vop_options() {
  local function=$1
  shift
  _stub_vop_glob= _stub_vop_prefix= _stub_vop_times= _stub_vop_taken=0
  while (($#)); do
    case $1 in
      --glob) _stub_vop_glob=1 ;;
      --prefix) _stub_vop_prefix=1 ;;
      --times)
        if [[ $function != stub_vop_assert_called || ! ${2:-} =~ ^[0-9]{1,9}$ ]]; then
          echo "$function: --times takes a number of runs, and only in stub_vop_assert_called" >&2
          return 1
        fi
        _stub_vop_times=$((10#$2))
        shift
        _stub_vop_taken=$((_stub_vop_taken + 1))
        ;;
      --) _stub_vop_taken=$((_stub_vop_taken + 1)) && return 0 ;;
      *) return 0 ;;
    esac
    shift
    _stub_vop_taken=$((_stub_vop_taken + 1))
  done
}

# stub_vop_assert_called [--times N] [--glob] [--prefix] [--] WORD...
# Fails (status 1, saying why and listing the runs) unless a run of vop had exactly these words;
# with --times, unless exactly N runs had them (0: none). Only the words are compared, so a
# member that a later version adds to the call log changes nothing. --glob makes each WORD a
# bash pattern for one whole word ('star-*'; quote a * with \ to mean itself); --prefix makes
# the WORDs the first words of the run, whatever follows; -- ends the options.
stub_vop_assert_called() {
  _stub_vop_options stub_vop_assert_called "$@" || return 1
  shift "$_stub_vop_taken"
  local line count=0 want=${_stub_vop_times:-at least 1}
  while IFS= read -r line; do
    _stub_vop_words "$line" && _stub_vop_match "$_stub_vop_glob" "$_stub_vop_prefix" "$@" &&
      count=$((count + 1))
  done < <(stub_vop_calls 2>/dev/null)
  if [[ -n $_stub_vop_times ]]; then
    ((count != _stub_vop_times)) || return 0
  elif ((count > 0)); then
    return 0
  fi
  echo "stub_vop_assert_called: $count run$( ((count == 1)) || echo s) of vop had the words" \
    "[$*]${_stub_vop_prefix:+ and more}, want $want; the runs were: $(_stub_vop_runs)" >&2
  return 1
}

# stub_vop_assert_not_called [--glob] [--prefix] [--] WORD...: fails if a run of vop had these
# words; `stub_vop_assert_not_called --prefix` fails if vop ran at all.
stub_vop_assert_not_called() {
  _stub_vop_options stub_vop_assert_not_called "$@" || return 1
  shift "$_stub_vop_taken"
  local options=(--times 0)
  [[ -z $_stub_vop_glob ]] || options+=(--glob)
  [[ -z $_stub_vop_prefix ]] || options+=(--prefix)
  stub_vop_assert_called "${options[@]}" -- "$@"
}

# stub_vop_assert_calls [--glob] [--prefix] [--] WORD... [--then WORD...]...
# Fails unless the runs of vop were exactly these, in this order: one run's words, then each
# --then starts the next's. --glob and --prefix apply to every run, as stub_vop_assert_called
# reads them.
stub_vop_assert_calls() {
  _stub_vop_options stub_vop_assert_calls "$@" || return 1
  shift "$_stub_vop_taken"
  local runs=() line words=() number=0 same=1 each
  mapfile -t runs < <(stub_vop_calls 2>/dev/null)
  set -- "$@" --then
  for each; do
    if [[ $each != --then ]]; then
      words+=("$each")
      continue
    fi
    if ((number >= ${#runs[@]})) || ! _stub_vop_words "${runs[number]}" ||
      ! _stub_vop_match "$_stub_vop_glob" "$_stub_vop_prefix" ${words[@]+"${words[@]}"}; then
      same=
    fi
    number=$((number + 1)) words=()
  done
  ((number == ${#runs[@]})) || same=
  [[ -z $same ]] || return 0
  set -- "${@:1:$#-1}"
  echo "stub_vop_assert_calls: the runs of vop were not [$*] in that order; the runs were:" \
    "$(_stub_vop_runs)" >&2
  return 1
}

# stub_vop_missing: takes vop away for this test, as on a machine where it is not installed:
# STUB_VOP_BIN_DIR holds none, and the directories of PATH that hold another vop are left out of
# it, so that running vop finds no such command (status 127).
stub_vop_missing() {
  rm -f -- "$STUB_VOP_BIN_DIR/vop" && _stub_vop_path_without_vop
}

# stub_vop_not_executable: leaves a vop first on PATH that cannot be started (a file without
# execute permission), with no other vop on PATH: running it is refused (status 126).
stub_vop_not_executable() {
  rm -f -- "$STUB_VOP_BIN_DIR/vop" &&
    echo "this vop cannot be started" >"$STUB_VOP_BIN_DIR/vop" &&
    chmod 644 -- "$STUB_VOP_BIN_DIR/vop" && _stub_vop_path_without_vop
}

_stub_vop_path_without_vop() {
  local dir kept=$STUB_VOP_BIN_DIR
  local IFS=:
  for dir in $PATH; do
    [[ $dir == "$STUB_VOP_BIN_DIR" || -e ${dir:-.}/vop ]] || kept+=:$dir
  done
  export PATH=$kept
  hash -r
}

# stub_vop_fault COMMAND [--when N TEXT]... [--once] ANSWER [--then ANSWER]...
# Writes COMMAND's fault file (COMMAND one of STUB_VOP_COMMANDS): the runs it applies to get the
# answers in turn, every run after the last one the last one again, until stub_vop_clear_fault.
# An ANSWER is options in any order:
#   --stdout TEXT, --stderr TEXT  a line to that stream, and
#   --delay MS                    a wait at its place, in the order given among those lines
#   --delay-first MS              a wait before all of the answer's lines, wherever it is given
#   --reply                       after the lines, the command's usual reply
#   --status N                    the exit status, 0 to 255 (default 1, or 0 with --reply)
#   --signal NAME                 ends as if killed by that signal (STUB_VOP_SIGNALS, or SIG...)
#   --hang                        stays alive, idle, until killed
#   --times N                     the answer serves N runs in a row, 1 to 1000000
# --when N TEXT: only runs whose word N (1 = the first word after vop) is TEXT; several must all
# hold. --once: the last answer goes to one run only; later runs answer as usual. With no
# answer options at all, the command fails with status 1, and so does an answer of only
# --times. An option an answer holds once (STUB_VOP_ONCE_KEYS) given twice is a mistake. A
# mistake fails at once, here, and writes nothing.
stub_vop_fault() {
  local command=${1:-}
  _stub_vop_known "stub_vop_fault" "$command" || return 1
  shift
  local whens=() answers=() once= number=1 known
  # The answer being read: its lines in order, and the rest.
  local status= times= delay= reply= signal= hang= lines=() given= held=() key
  while :; do
    if [[ $# -eq 0 || $1 == --then ]]; then
      if [[ -z $given && ($# -gt 0 || $number -gt 1) ]]; then
        echo "stub_vop_fault: answer $number is empty: give it --status, --stdout, --stderr," \
          "--delay, --reply, --signal, --hang or --times" >&2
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
      number=$((number + 1)) status= times= delay= reply= signal= hang= lines=() given= held=()
      continue
    fi
    # A key the answer holds once at most, a second time: the file would be wrong.
    for key in "${STUB_VOP_ONCE_KEYS[@]}" delay-first; do
      [[ $1 == "--$key" ]] || continue
      if [[ " ${held[*]} " == *" $key "* ]]; then
        echo "stub_vop_fault: $1 twice in answer $number" >&2
        return 1
      fi
      held+=("$key")
    done
    case $1 in
      --status | --delay-first | --delay | --stdout | --stderr | --times | --signal)
        if (($# < 2)); then
          echo "stub_vop_fault: $1 needs a value" >&2
          return 1
        fi
        ;;&
      --status | --delay-first | --delay | --stdout | --stderr | --reply | --signal | --hang | --times)
        given=1
        ;;&
      --status)
        _stub_vop_number "$2" status --status || return 1
        status=$((10#$2))
        shift 2
        ;;
      --delay-first)
        _stub_vop_number "$2" delay --delay-first || return 1
        delay=$((10#$2))
        shift 2
        ;;
      --delay)
        _stub_vop_number "$2" delay --delay || return 1
        lines+=("delay $((10#$2))")
        shift 2
        ;;
      --delay-ms)
        # Read as "--delay, in milliseconds", it waited elsewhere than its reader thought.
        echo "stub_vop_fault: --delay-ms is no more: --delay MS waits at its place among the" \
          "lines, --delay-first MS before all of them" >&2
        return 1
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
        _stub_vop_number "$2" times --times || return 1
        times=$((10#$2))
        shift 2
        ;;
      --when)
        if (($# < 3)); then
          echo "stub_vop_fault: --when needs a word number and a text" >&2
          return 1
        fi
        _stub_vop_number "$2" when "--when's word number" || return 1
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

# _stub_vop_number TEXT KEY WHAT: TEXT is decimal digits naming a number in KEY's range
# (STUB_VOP_RANGES); else says so.
_stub_vop_number() {
  local range low high
  for range in "${STUB_VOP_RANGES[@]}"; do
    [[ $range != "$2 "* ]] || read -r _ low high <<<"$range"
  done
  [[ $1 =~ ^[0-9]{1,9}$ ]] && ((10#$1 >= low && 10#$1 <= high)) && return 0
  echo "stub_vop_fault: $3 '$1' is not $low to $high" >&2
  return 1
}

# _stub_vop_one_line OPTION TEXT: the file is lines, so a line break in TEXT would end it and
# start a key.
_stub_vop_one_line() {
  [[ $2 != *[$'\n\r']* ]] && return 0
  echo "stub_vop_fault: $1 text holds a line break; give each line apart" >&2
  return 1
}
