# stub-vop for bats suites. Load it from a .bats file (`load stub_vop`, with this file beside the
# suite or its path given), call stub_vop_setup in setup() and stub_vop_teardown in teardown().
# Each test then has:
#   STUB_VOP_PROGRAM  the program's absolute path: $STUB_VOP, or else stub-vop on PATH
#   STUB_VOP_BIN_DIR  a directory holding `vop`, a link to the program, first on PATH, and
#                     stub-vop.dir, which names the handshake directory to a run whose
#                     environment was cleared
#   STUB_VOP_DIR      the handshake directory, exported, holding an empty calls.jsonl (the call
#                     log is on) and wait-limit (no run waits past 10 minutes)
# and the functions below. The verdict at the test's end is the companion's, stub-vop-check
# beside the program: stub_vop_teardown asks it, it ends the runs the test left alive, and the
# test fails with one line for each of its findings. Everything lives under BATS_TEST_TMPDIR,
# which bats removes after the test, so tests may run in parallel; `bats -j N` needs GNU
# parallel (Debian: parallel). Setup runs no program but mkdir, ln and, for a program given
# by a link, realpath; the teardown none but the companion, and the assertions none.

# The commands a fault file can be written for.
STUB_VOP_COMMANDS=("bind" "seed" "listen" "poll" "list" "send" "follow" "digest" "after")

# What a test without a program is told, as every helper words it.
STUB_VOP_MISSING_PROGRAM="no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake --preset release && cmake --build --preset release --target stub-vop)"

# How long a run may wait, in milliseconds, unless the test says otherwise (stub_vop_wait_limit).
STUB_VOP_WAIT_LIMIT_MS=600000

# _stub_vop_untraced FUNCTION ARG...: runs the function with bats' tracing of each command off
# (bats traces every command of a test, those of the functions it calls too, at a cost many
# times the command's own), so that a failure is reported at the helper's line in the test.
_stub_vop_untraced() {
  local status=0 traced=${-//[^T]/}
  [[ -z $traced ]] || set +T
  "$@" || status=$?
  [[ -z $traced ]] || set -T
  return "$status"
}

# stub_vop_setup: a program that cannot be found fails the test, with how to get one; with
# STUB_VOP_MISSING=skip in the environment it skips the test instead. A program found without its
# companion beside it fails the test all the same: nothing could judge it.
stub_vop_setup() { _stub_vop_untraced _stub_vop_setup "$@"; }
_stub_vop_setup() {
  local program=${STUB_VOP:-} missing=
  STUB_VOP_REFUSALS_EXPECTED= _STUB_VOP_CHECK= _STUB_VOP_ALIVE_ALLOWED= _STUB_VOP_ENV_CLEARED_ALLOWED=
  if [[ -z $program ]]; then
    program=$(command -v stub-vop) || missing=$STUB_VOP_MISSING_PROGRAM
  fi
  if [[ -z $missing ]]; then
    # Absolute: a relative link target would be read from the link's own directory. A link is
    # followed to the real file, beside which the companion is.
    STUB_VOP_PROGRAM=$program
    [[ $program == /* ]] || STUB_VOP_PROGRAM=$PWD/$program
    if [[ -L $program ]]; then
      STUB_VOP_PROGRAM=$(realpath -e -- "$program" 2>/dev/null) || STUB_VOP_PROGRAM=
    fi
    if [[ ! -f $STUB_VOP_PROGRAM || ! -x $STUB_VOP_PROGRAM ]]; then
      missing="the program '$program' (from STUB_VOP or PATH) is not there"
    else
      _STUB_VOP_CHECK=${STUB_VOP_PROGRAM%/*}/stub-vop-check
      [[ $STUB_VOP_PROGRAM != *.exe ]] || _STUB_VOP_CHECK+=.exe
      if [[ ! -f $_STUB_VOP_CHECK || ! -x $_STUB_VOP_CHECK ]]; then
        echo "stub_vop_setup: no companion $_STUB_VOP_CHECK beside the program: it is built and" \
          "shipped with it" >&2
        _STUB_VOP_CHECK=
        return 1
      fi
    fi
  fi
  if [[ -n $missing ]]; then
    _STUB_VOP_CHECK=
    [[ ${STUB_VOP_MISSING:-} != skip ]] || skip "$missing"
    echo "stub_vop_setup: $missing (or set STUB_VOP_MISSING=skip to skip)" >&2
    return 1
  fi
  STUB_VOP_BIN_DIR=$BATS_TEST_TMPDIR/stub-vop-bin
  export STUB_VOP_DIR=$BATS_TEST_TMPDIR/stub-vop-dir
  # A run started without STUB_VOP_DIR reads the directory from the file beside its link.
  if ! mkdir -- "$STUB_VOP_BIN_DIR" "$STUB_VOP_DIR" ||
    ! ln -s -- "$STUB_VOP_PROGRAM" "$STUB_VOP_BIN_DIR/vop" ||
    ! printf '%s\n' "$STUB_VOP_DIR" >"$STUB_VOP_BIN_DIR/stub-vop.dir" ||
    ! : >"$STUB_VOP_DIR/calls.jsonl" ||
    ! printf '%s\n' "$STUB_VOP_WAIT_LIMIT_MS" >"$STUB_VOP_DIR/wait-limit"; then
    _STUB_VOP_CHECK=
    return 1
  fi
  export PATH=$STUB_VOP_BIN_DIR:$PATH
}

# stub_vop_wait_limit MS|none: a run of this test that waits (listen, the follow stream, a hang
# or a delay, send's input) ends itself after MS milliseconds, with status 124, so that nothing
# outlives a test whose harness is killed; `none` lets runs wait for ever. Runs already waiting
# keep the bound they read.
stub_vop_wait_limit() { _stub_vop_untraced _stub_vop_wait_limit "$@"; }
_stub_vop_wait_limit() {
  if [[ ${1:-} == none ]]; then
    rm -f -- "$STUB_VOP_DIR/wait-limit"
  elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
    printf '%s\n' "$1" >"$STUB_VOP_DIR/wait-limit"
  else
    echo "stub_vop_wait_limit: give a number of milliseconds or none, not '${1:-}'" >&2
    return 1
  fi
}

# stub_vop_teardown: asks the companion for its verdict on the test's directory; it ends every
# run of vop that the test left alive. Fails the test, with one line `<kind>: <message>` for each
# finding that is not allowed, in the companion's order: a run that vop refused (`refused`), a
# run whose environment held no STUB_VOP_DIR (`env_cleared`), answers of a fault that no run had
# (`unused`), a run left alive or one it could not reach (`alive`, `unreachable`), a call log
# changed or damaged (`log_changed`, `log_damaged`), a wrong fault or wait-limit file. The test
# allows refusals with stub_vop_expect_refusals, runs left alive with stub_vop_allow_left_alive
# and cleared environments with stub_vop_allow_env_cleared; a fault's answers may go unused with
# stub_vop_fault's --may-go-unused. Afterwards STUB_VOP_VERDICT holds the verdict, and the
# arrays STUB_VOP_FINDING_KINDS, STUB_VOP_FINDING_ALLOWED (true or false) and
# STUB_VOP_FINDING_MESSAGES each finding, allowed ones included.
stub_vop_teardown() { _stub_vop_untraced _stub_vop_teardown "$@"; }
_stub_vop_teardown() {
  STUB_VOP_VERDICT= STUB_VOP_FINDING_KINDS=() STUB_VOP_FINDING_ALLOWED=() STUB_VOP_FINDING_MESSAGES=()
  # Nothing to judge when the setup did not get as far as the directory.
  [[ -n ${_STUB_VOP_CHECK:-} ]] || return 0
  local options=(--end) document status=0 i
  [[ -z ${STUB_VOP_REFUSALS_EXPECTED:-} ]] || options+=(--allow refused)
  [[ -z $_STUB_VOP_ALIVE_ALLOWED ]] || options+=(--allow alive)
  [[ -z $_STUB_VOP_ENV_CLEARED_ALLOWED ]] || options+=(--allow env_cleared)
  document=$("$_STUB_VOP_CHECK" "${options[@]}" "$STUB_VOP_DIR") || status=$?
  _stub_vop_verdict "$document"
  case $status in
    0) return 0 ;;
    1)
      for i in "${!STUB_VOP_FINDING_KINDS[@]}"; do
        [[ ${STUB_VOP_FINDING_ALLOWED[i]} == true ]] ||
          printf '%s: %s\n' "${STUB_VOP_FINDING_KINDS[i]}" "${STUB_VOP_FINDING_MESSAGES[i]}" >&2
      done
      ;;
    2) echo "stub-vop-check could not judge the test's directory: ${_stub_vop_reason:-$document}" >&2 ;;
    *) echo "stub-vop-check could not judge the test's directory: it ended with status $status: $document" >&2 ;;
  esac
  return 1
}

# _stub_vop_verdict DOCUMENT: reads the companion's one line of JSON into STUB_VOP_VERDICT,
# _stub_vop_reason and the STUB_VOP_FINDING_* arrays. Outside a JSON string a quote is never
# escaped, so `{"kind":"` starts a finding and `,"message":"` is a member, never a string's
# bytes, and JSON holds no raw control character: the document is cut once, at each finding's
# start, and each piece read on its own, which keeps the time linear in the findings. The
# verdict and the reason are the last piece's, after the findings. Bytes are read as bytes.
_stub_vop_verdict() {
  local LC_ALL=C pieces=() piece string='(([^"\\]|\\.)*)"' noglob=${-//[^f]/}
  STUB_VOP_FINDING_KINDS=() STUB_VOP_FINDING_ALLOWED=() STUB_VOP_FINDING_MESSAGES=()
  _stub_vop_reason= STUB_VOP_VERDICT=
  piece=${1//'{"kind":"'/$'\x1e'}
  set -f
  local IFS=$'\x1e'
  # shellcheck disable=SC2206 # split on the mark alone, with globbing off
  pieces=($piece)
  [[ -n $noglob ]] || set +f
  piece=
  ((${#pieces[@]} == 0)) || piece=${pieces[${#pieces[@]} - 1]}
  [[ $piece =~ ,\"verdict\":\"([a-z ]*)\" ]] && STUB_VOP_VERDICT=${BASH_REMATCH[1]}
  if [[ $piece =~ ,\"reason\":\"$string ]]; then
    _stub_vop_json_text "${BASH_REMATCH[1]}"
    _stub_vop_reason=$_stub_vop_text
  fi
  for piece in "${pieces[@]:1}"; do
    [[ $piece =~ ^([a-z_]+)\" ]] || continue
    STUB_VOP_FINDING_KINDS+=("${BASH_REMATCH[1]}")
    [[ $piece =~ ,\"allowed\":(true|false) ]] && STUB_VOP_FINDING_ALLOWED+=("${BASH_REMATCH[1]}") ||
      STUB_VOP_FINDING_ALLOWED+=(false)
    _stub_vop_text=
    [[ ! $piece =~ ,\"message\":\"$string ]] || _stub_vop_json_text "${BASH_REMATCH[1]}"
    STUB_VOP_FINDING_MESSAGES+=("$_stub_vop_text")
  done
}

# _stub_vop_json_text ESCAPED: a JSON string's text, without its quotes, decoded into
# _stub_vop_text (a \u0000 is left out: a bash string holds no NUL).
_stub_vop_json_text() {
  local escaped=$1 code low bytes
  _stub_vop_text=
  while [[ $escaped == *\\* ]]; do
    _stub_vop_text+=${escaped%%\\*}
    escaped=${escaped#*\\}
    case ${escaped:0:1} in
      n) _stub_vop_text+=$'\n' ;;
      r) _stub_vop_text+=$'\r' ;;
      t) _stub_vop_text+=$'\t' ;;
      b) _stub_vop_text+=$'\b' ;;
      f) _stub_vop_text+=$'\f' ;;
      u)
        code=$((16#${escaped:1:4})) escaped=${escaped:4}
        if ((code >= 0xD800 && code < 0xDC00)) && [[ ${escaped:1:2} == '\u' ]]; then
          low=$((16#${escaped:3:4})) escaped=${escaped:6}
          code=$((0x10000 + ((code - 0xD800) << 10) + low - 0xDC00))
        fi
        # The bytes of its UTF-8, whatever the locale.
        if ((code < 0x80)); then
          printf -v bytes '\\x%02x' "$code"
        elif ((code < 0x800)); then
          printf -v bytes '\\x%02x\\x%02x' $((0xC0 | code >> 6)) $((0x80 | (code & 63)))
        elif ((code < 0x10000)); then
          printf -v bytes '\\x%02x\\x%02x\\x%02x' $((0xE0 | code >> 12)) \
            $((0x80 | (code >> 6 & 63))) $((0x80 | (code & 63)))
        else
          printf -v bytes '\\x%02x\\x%02x\\x%02x\\x%02x' $((0xF0 | code >> 18)) \
            $((0x80 | (code >> 12 & 63))) $((0x80 | (code >> 6 & 63))) $((0x80 | (code & 63)))
        fi
        printf -v bytes "$bytes"
        _stub_vop_text+=$bytes
        ;;
      *) _stub_vop_text+=${escaped:0:1} ;;
    esac
    escaped=${escaped:1}
  done
  _stub_vop_text+=$escaped
}

# stub_vop_expect_refusals: this test means vop to refuse runs; stub_vop_teardown lets them be.
stub_vop_expect_refusals() {
  STUB_VOP_REFUSALS_EXPECTED=1
}

# stub_vop_allow_left_alive: this test means to leave runs of vop alive; stub_vop_teardown
# still ends them, without failing the test.
stub_vop_allow_left_alive() {
  _STUB_VOP_ALIVE_ALLOWED=1
}

# stub_vop_allow_env_cleared: this test's client may start vop with an environment without
# STUB_VOP_DIR; such runs still find the directory, and stub_vop_teardown lets them be.
stub_vop_allow_env_cleared() {
  _STUB_VOP_ENV_CLEARED_ALLOWED=1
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
# warning on standard error that names it; whether the log was changed is the companion's to
# say at the test's end.
stub_vop_calls() { _stub_vop_untraced _stub_vop_calls "$@"; }
_stub_vop_calls() {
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

# _stub_vop_words LINE: the words of a record's "args", decoded, in _stub_vop_args; fails on a
# line that is not a record.
_stub_vop_words() {
  local rest=${1#'{"args":['} string='^"(([^"\\]|\\.)*)"'
  _stub_vop_args=()
  [[ $1 == '{"args":['* ]] || return 1
  [[ $rest != ']'* ]] || return 0
  while [[ $rest =~ $string ]]; do
    rest=${rest:${#BASH_REMATCH[0]}}
    _stub_vop_json_text "${BASH_REMATCH[1]}"
    _stub_vop_args+=("$_stub_vop_text")
    case $rest in
      ,*) rest=${rest:1} ;;
      ]*) return 0 ;;
      *) return 1 ;;
    esac
  done
  return 1
}

# _stub_vop_member LINE NAME: a record's string member NAME (`cwd`, `stdin`; `env.VAR` for a
# member of the object `env`), decoded, in _stub_vop_text; fails when the line has none, or one
# that is no string. The line is read member by member, so a name inside a string or inside
# `env` is never taken for the record's own.
_stub_vop_member() {
  local rest=${1#\{} name=$2 inner= string='"(([^"\\]|\\.)*)"'
  local flat='^(\[|\{)("([^"\\]|\\.)*"|[^]"[{}])*(\]|\})' scalar='^[^],}]+'
  if [[ $name == env.* ]]; then
    inner=${name#env.} name=env
  fi
  while [[ $rest =~ ^$string: ]]; do
    local key=${BASH_REMATCH[1]}
    rest=${rest:${#BASH_REMATCH[0]}}
    if [[ $rest =~ ^$string ]]; then
      if [[ $key == "$name" && -z $inner ]]; then
        _stub_vop_json_text "${BASH_REMATCH[1]}"
        return 0
      fi
    elif [[ $key == "$name" && -n $inner ]]; then
      [[ $rest == '{'* && $rest =~ $flat ]] && _stub_vop_member "${BASH_REMATCH[0]}" "$inner"
      return
    elif ! [[ $rest =~ $flat || $rest =~ $scalar ]]; then
      return 1
    fi
    rest=${rest:${#BASH_REMATCH[0]}}
    [[ $rest == ,* ]] || return 1
    rest=${rest:1}
  done
  return 1
}

# _stub_vop_match LINE GLOB PREFIX WORD...: whether the record's words are the WORDs (each a
# bash pattern with GLOB set; with PREFIX set, the first words, more may follow) and it has
# every member of _stub_vop_members (NAME=VALUE, the value a string, exactly).
_stub_vop_match() {
  local line=$1 glob=$2 prefix=$3 i=0 word member
  shift 3
  _stub_vop_words "$line" || return 1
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
  for member in ${_stub_vop_members[@]+"${_stub_vop_members[@]}"}; do
    _stub_vop_member "$line" "${member%%=*}" && [[ $_stub_vop_text == "${member#*=}" ]] || return 1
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
# _stub_vop_prefix, _stub_vop_members and _stub_vop_times (with TIMES_TOO set), and how many
# arguments they took into _stub_vop_taken.
_stub_vop_options() {
  local function=$1
  shift
  _stub_vop_glob= _stub_vop_prefix= _stub_vop_times= _stub_vop_taken=0 _stub_vop_members=()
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
      --member)
        if [[ ! ${2:-} =~ ^[A-Za-z_][A-Za-z0-9_]*(\.[^=]+)?= ]]; then
          echo "$function: --member takes NAME=VALUE (cwd=/path, env.NAME=value), not '${2:-}'" >&2
          return 1
        fi
        _stub_vop_members+=("$2")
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

# stub_vop_assert_called [--times N] [--glob] [--prefix] [--member NAME=VALUE]... [--] WORD...
# Fails (status 1, saying why and listing the runs) unless a run of vop had exactly these words;
# with --times, unless exactly N runs had them (0: none). Only the words and the members named
# are compared, so a member that a later version adds to the call log changes nothing. --glob
# makes each WORD a bash pattern for one whole word ('star-*'; quote a * with \ to mean itself);
# --prefix makes the WORDs the first words of the run, whatever follows; --member NAME=VALUE
# wants the record's string member NAME to be VALUE exactly: `cwd` (with log-cwd in
# STUB_VOP_DIR), `stdin`, `fault`, or `env.VAR` (with VAR in log-env); -- ends the options.
stub_vop_assert_called() { _stub_vop_untraced _stub_vop_assert_called "$@"; }
_stub_vop_assert_called() {
  _stub_vop_options stub_vop_assert_called "$@" || return 1
  shift "$_stub_vop_taken"
  local line count=0 want=${_stub_vop_times:-at least 1} with=
  while IFS= read -r line; do
    ! _stub_vop_match "$line" "$_stub_vop_glob" "$_stub_vop_prefix" "$@" || count=$((count + 1))
  done < <(stub_vop_calls 2>/dev/null)
  if [[ -n $_stub_vop_times ]]; then
    ((count != _stub_vop_times)) || return 0
  elif ((count > 0)); then
    return 0
  fi
  ((${#_stub_vop_members[@]} == 0)) || with=" and the members ${_stub_vop_members[*]}"
  echo "stub_vop_assert_called: $count run$( ((count == 1)) || echo s) of vop had the words" \
    "[$*]${_stub_vop_prefix:+ and more}$with, want $want; the runs were: $(_stub_vop_runs)" >&2
  return 1
}

# stub_vop_assert_not_called [--glob] [--prefix] [--member NAME=VALUE]... [--] WORD...: fails if
# a run of vop had these words (and members); `stub_vop_assert_not_called --prefix` fails if vop
# ran at all.
stub_vop_assert_not_called() { _stub_vop_untraced _stub_vop_assert_not_called "$@"; }
_stub_vop_assert_not_called() {
  _stub_vop_options stub_vop_assert_not_called "$@" || return 1
  shift "$_stub_vop_taken"
  local options=(--times 0) member
  [[ -z $_stub_vop_glob ]] || options+=(--glob)
  [[ -z $_stub_vop_prefix ]] || options+=(--prefix)
  for member in ${_stub_vop_members[@]+"${_stub_vop_members[@]}"}; do options+=(--member "$member"); done
  stub_vop_assert_called "${options[@]}" -- "$@"
}

# stub_vop_assert_calls [--glob] [--prefix] [--member NAME=VALUE]... [--] WORD... [--then WORD...]...
# Fails unless the runs of vop were exactly these, in this order: one run's words, then each
# --then starts the next's. --glob, --prefix and --member apply to every run, as
# stub_vop_assert_called reads them.
stub_vop_assert_calls() { _stub_vop_untraced _stub_vop_assert_calls "$@"; }
_stub_vop_assert_calls() {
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
    if ((number >= ${#runs[@]})) ||
      ! _stub_vop_match "${runs[number]}" "$_stub_vop_glob" "$_stub_vop_prefix" ${words[@]+"${words[@]}"}; then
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
stub_vop_missing() { _stub_vop_untraced _stub_vop_missing "$@"; }
_stub_vop_missing() {
  rm -f -- "$STUB_VOP_BIN_DIR/vop" && _stub_vop_path_without_vop
}

# stub_vop_not_executable: leaves a vop first on PATH that cannot be started (a file without
# execute permission), with no other vop on PATH: running it is refused (status 126).
stub_vop_not_executable() { _stub_vop_untraced _stub_vop_not_executable "$@"; }
_stub_vop_not_executable() {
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

# stub_vop_fault COMMAND [--may-go-unused] CASE [--case CASE]...
# Writes COMMAND's fault file (COMMAND one of STUB_VOP_COMMANDS). A CASE is conditions and
# ANSWER [--then ANSWER]...: the runs it applies to get its answers in turn, every run after
# the last one the last one again, until stub_vop_clear_fault. A run is answered by the first
# case whose conditions all hold; a run that none holds for answers as usual. Conditions:
#   --when N TEXT                 word N (1 = the first word after vop) is TEXT
#   --when-glob N PATTERN         word N matches PATTERN: * any run of characters, ? one
#   --words N                     the run has exactly N words (once in a case)
#   --input-contains TEXT         send's input holds TEXT somewhere (send only)
# and --once: the case's last answer goes to one run only; later runs answer as usual.
# An ANSWER is options in any order:
#   --stdout TEXT, --stderr TEXT  a line to that stream,
#   --stdout-text TEXT, --stderr-text TEXT    TEXT alone, without a line feed,
#   --stdout-bytes B64, --stderr-bytes B64    the bytes that padded standard base64 gives, and
#   --delay MS                    a wait at its place, in the order given among those
#   --delay-first MS              a wait before all of the answer's lines, wherever it is given
#   --reply                       after the lines, the command's usual reply
#   --status N                    the exit status, 0 to 255 (default 1, or 0 with --reply)
#   --signal NAME                 ends as if killed by that signal (SEGV, or SIGSEGV)
#   --hang                        stays alive, idle, until killed
#   --times N                     the answer serves N runs in a row
#   --on-term ignore              while it waits, a termination request is ignored (KILL ends it)
#   --on-term status N            while it waits, a termination request ends it with status N,
#   --on-term stdout TEXT, --on-term stderr TEXT    after these lines, in order
# A case with no answer options at all fails with status 1. The file is written beside and
# renamed into place, then shown to the companion, which checks it exactly as a run reads it: a
# file that runs would refuse fails here with the run's own line, and is removed; one that the
# companion could not judge is left, and fails with its reason. At the test's end,
# stub_vop_teardown fails the test if the runs did not get to every answer (each of --times
# counted) of every case, unless --may-go-unused was given; a fault replaced or cleared is judged
# by what the runs read of it.
stub_vop_fault() { _stub_vop_untraced _stub_vop_fault "$@"; }
_stub_vop_fault() {
  local command=${1:-}
  _stub_vop_known "stub_vop_fault" "$command" || return 1
  shift
  # The file's lines; the case being read (its conditions, its answers' lines, --once); the
  # answer being read (its --delay-first waits, its other lines).
  local out=() conditions=() answers=() once= first=() lines=() cases=0 may_go_unused=
  while :; do
    if [[ $# -eq 0 || $1 == --then || $1 == --case ]]; then
      answers+=(${first[@]+"${first[@]}"} ${lines[@]+"${lines[@]}"})
      first=() lines=()
      if [[ $# -gt 0 && $1 == --then ]]; then
        answers+=(then)
        shift
        continue
      fi
      # A --case before anything else starts the first case.
      if ((cases > 0 || $# == 0 || ${#conditions[@]} + ${#answers[@]} > 0)) || [[ -n $once ]]; then
        ((cases == 0)) || out+=(case)
        # Bare, the answer fails as the program's default does; the file says so.
        ((${#answers[@]})) || answers=("status 1")
        out+=(${conditions[@]+"${conditions[@]}"} "${answers[@]}" ${once:+once})
        cases=$((cases + 1)) conditions=() answers=() once=
      fi
      (($#)) || break
      shift
      continue
    fi
    case $1 in
      --reply | --hang) lines+=("${1#--}") && shift && continue ;;
      --once) once=1 && shift && continue ;;
      --may-go-unused) may_go_unused=1 && shift && continue ;;
      --delay-ms)
        # Read as "--delay, in milliseconds", it waited elsewhere than its reader thought.
        echo "stub_vop_fault: --delay-ms is no more: --delay MS waits at its place among the" \
          "lines, --delay-first MS before all of them" >&2
        return 1
        ;;
      --status | --delay-first | --delay | --stdout | --stderr | --times | --signal | \
        --stdout-text | --stderr-text | --stdout-bytes | --stderr-bytes | --on-term | --words | \
        --input-contains | --when | --when-glob)
        (($# >= 2)) || { echo "stub_vop_fault: $1 needs a value" >&2 && return 1; }
        ;;
      *)
        echo "stub_vop_fault: unknown option '$1'" >&2
        return 1
        ;;
    esac
    case $1 in
      --status | --delay | --times | --words | --delay-first)
        [[ $2 =~ ^[0-9]+$ ]] || { echo "stub_vop_fault: $1 takes a number, not '$2'" >&2 && return 1; }
        ;;&
      --status | --delay | --times) lines+=("${1#--} $2") ;;
      --delay-first) first+=("delay $2") ;;
      --words) conditions+=("words $2") ;;
      --signal) lines+=("signal ${2#SIG}") ;;
      --stdout | --stderr | --stdout-text | --stderr-text | --stdout-bytes | --stderr-bytes)
        _stub_vop_one_line "$1" "$2" || return 1
        lines+=("${1#--} $2")
        ;;
      --input-contains)
        _stub_vop_one_line "$1" "$2" || return 1
        conditions+=("input-contains $2")
        ;;
      --when | --when-glob)
        (($# >= 3)) || { echo "stub_vop_fault: $1 needs a word number and a text" >&2 && return 1; }
        [[ $2 =~ ^[0-9]+$ ]] ||
          { echo "stub_vop_fault: $1 takes a word number, not '$2'" >&2 && return 1; }
        _stub_vop_one_line "$1" "$3" || return 1
        conditions+=("${1#--} $2 $3")
        shift
        ;;
      --on-term)
        case $2 in
          ignore) lines+=("on-term ignore") ;;
          status | stdout | stderr)
            (($# >= 3)) || { echo "stub_vop_fault: --on-term $2 needs a value" >&2 && return 1; }
            [[ $2 != status || $3 =~ ^[0-9]+$ ]] ||
              { echo "stub_vop_fault: --on-term status takes a number, not '$3'" >&2 && return 1; }
            _stub_vop_one_line "--on-term $2" "$3" || return 1
            lines+=("on-term $2 $3")
            shift
            ;;
          *)
            echo "stub_vop_fault: --on-term takes ignore, status N, stdout TEXT or stderr" \
              "TEXT, not '$2'" >&2
            return 1
            ;;
        esac
        ;;
    esac
    shift 2
  done
  # Written beside and renamed into place: a run that starts meanwhile never reads half a file.
  local file=$STUB_VOP_DIR/fault-$command temporary=$STUB_VOP_DIR/.writing-fault-$command-$BASHPID-$RANDOM
  local noclobber=${-//[^C]/} document status=0
  set -C
  printf '%s\n' "${out[@]}" >"$temporary" || status=1
  [[ -n $noclobber ]] || set +C
  if ((status)) || ! mv -f -- "$temporary" "$file"; then
    rm -f -- "$temporary"
    return 1
  fi
  document=$("$_STUB_VOP_CHECK" --fault "$file" ${may_go_unused:+--may-go-unused} 2>/dev/null) ||
    status=$?
  ((status)) || return 0
  _stub_vop_verdict "$document"
  if ((status == 1)) && [[ " ${STUB_VOP_FINDING_KINDS[*]} " == *" wrong_fault "* ]]; then
    # The run's own line, which names the file and the line at fault.
    rm -f -- "$file"
    printf '%s\n' "${STUB_VOP_FINDING_MESSAGES[@]}" >&2
  elif ((status == 2)); then
    echo "stub-vop-check could not judge the fault file: ${_stub_vop_reason:-$document}" >&2
  else
    echo "stub-vop-check could not judge the fault file: it ended with status $status${document:+: $document}" >&2
  fi
  return 1
}

# stub_vop_clear_fault COMMAND: its next run answers as usual. The companion still judges what
# runs read of the fault.
stub_vop_clear_fault() { _stub_vop_untraced _stub_vop_clear_fault "$@"; }
_stub_vop_clear_fault() {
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

# _stub_vop_one_line OPTION TEXT: the file is lines, so a line break in TEXT would end it and
# start a key.
_stub_vop_one_line() {
  [[ $2 != *[$'\n\r']* ]] && return 0
  echo "stub_vop_fault: $1 text holds a line break; give each line apart" >&2
  return 1
}
