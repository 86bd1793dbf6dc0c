# stub-vop for bats suites. Load it from a .bats file (`load stub_vop`, with this file beside the
# suite or its path given) and call stub_vop_setup in setup(). Each test then has:
#   STUB_VOP_PROGRAM  the program's absolute path: $STUB_VOP, or else stub-vop on PATH
#   STUB_VOP_BIN_DIR  a directory holding `vop`, a link to the program, first on PATH
#   STUB_VOP_DIR      the handshake directory, exported, holding an empty calls.jsonl (the call
#                     log is on)
# and the functions below. Everything lives under BATS_TEST_TMPDIR, which bats removes after the
# test, so tests may run in parallel; `bats -j N` needs GNU parallel (Debian: parallel).

STUB_VOP_COMMANDS=(bind seed listen poll list send follow digest after)

stub_vop_setup() {
  local program=${STUB_VOP:-}
  if [[ -z $program ]]; then
    program=$(command -v stub-vop) ||
      skip "no program to run: set STUB_VOP to the path of stub-vop, or put stub-vop on PATH"
  fi
  # Absolute: a relative link target would be read from the link's own directory.
  STUB_VOP_PROGRAM=$(realpath -e -- "$program" 2>/dev/null) || STUB_VOP_PROGRAM=
  if [[ ! -f $STUB_VOP_PROGRAM || ! -x $STUB_VOP_PROGRAM ]]; then
    echo "stub_vop_setup: the program '$program' (from STUB_VOP or PATH) is not there" >&2
    return 1
  fi
  STUB_VOP_BIN_DIR=$BATS_TEST_TMPDIR/stub-vop-bin
  mkdir "$STUB_VOP_BIN_DIR" &&
    ln -s "$STUB_VOP_PROGRAM" "$STUB_VOP_BIN_DIR/vop" || return 1
  export STUB_VOP_DIR=$BATS_TEST_TMPDIR/stub-vop-dir
  mkdir "$STUB_VOP_DIR" && : >"$STUB_VOP_DIR/calls.jsonl" || return 1
  export PATH=$STUB_VOP_BIN_DIR:$PATH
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

# stub_vop_fault COMMAND [--status N] [--stdout TEXT]... [--stderr TEXT]... [--delay-ms MS]
#                [--hang] [--once]
# Makes COMMAND (one of STUB_VOP_COMMANDS) fail from its next run on, until
# stub_vop_clear_fault: with status N (default 1), printing the --stdout and --stderr lines in
# the order given, after MS milliseconds, staying alive (--hang), for one run only (--once).
# A mistake fails at once, here, not in the program.
stub_vop_fault() {
  local command=${1:-} status=1 delay= hang= once= lines=() text
  _stub_vop_known "stub_vop_fault" "$command" || return 1
  shift
  while (($#)); do
    case $1 in
      --status | --delay-ms | --stdout | --stderr)
        if (($# < 2)); then
          echo "stub_vop_fault: $1 needs a value" >&2
          return 1
        fi
        ;;&
      --status)
        _stub_vop_number "$2" 255 || {
          echo "stub_vop_fault: --status '$2' is not 0 to 255" >&2
          return 1
        }
        status=$((10#$2))
        shift 2
        ;;
      --delay-ms)
        _stub_vop_number "$2" 86400000 || {
          echo "stub_vop_fault: --delay-ms '$2' is not 0 to 86400000" >&2
          return 1
        }
        delay=$((10#$2))
        shift 2
        ;;
      --stdout | --stderr)
        # The file is lines: a line break in the text would end it and start a key.
        if [[ $2 == *[$'\n\r']* ]]; then
          echo "stub_vop_fault: $1 text holds a line break; give each line apart" >&2
          return 1
        fi
        lines+=("${1#--} $2")
        shift 2
        ;;
      --hang) hang=1 && shift ;;
      --once) once=1 && shift ;;
      *)
        echo "stub_vop_fault: unknown option '$1'" >&2
        return 1
        ;;
    esac
  done
  # Written beside and renamed into place: a run that starts meanwhile never reads half a file.
  local temporary
  temporary=$(mktemp "$STUB_VOP_DIR/.writing-fault-XXXXXX") || return 1
  {
    echo "status $status"
    for text in "${lines[@]}"; do printf '%s\n' "$text"; done
    [[ -z $delay ]] || echo "delay $delay"
    [[ -z $hang ]] || echo hang
    [[ -z $once ]] || echo once
  } >"$temporary" && mv -f -- "$temporary" "$STUB_VOP_DIR/fault-$command" || {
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

# _stub_vop_number TEXT MAX: TEXT is decimal digits naming at most MAX.
_stub_vop_number() {
  [[ $1 =~ ^[0-9]{1,9}$ ]] && ((10#$1 <= $2))
}
