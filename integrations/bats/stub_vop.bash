# stub-vop for bats suites. Load it from a .bats file (`load stub_vop`, with this file beside the
# suite or its path given), call stub_vop_setup in setup() and stub_vop_teardown in teardown().
# Each test then has:
#   STUB_VOP_PROGRAM  the program's absolute path: $STUB_VOP, or else stub-vop on PATH
#   STUB_VOP_BIN_DIR  a directory holding `vop`, a link to the program, first on PATH, and
#                     stub-vop.dir, which names the handshake directory to a run whose
#                     environment was cleared
#   STUB_VOP_DIR      the handshake directory, exported, holding an empty calls.jsonl (the call
#                     log is on)
# and the functions below. stub_vop_teardown ends every run of vop the test left alive and fails
# the test for it; it fails a test in which vop refused a run, and one whose call log was
# changed other than by the program's appends, since a refusal could hide there; one with a run
# whose environment had been cleared; and one that left a fault's answers unused. Everything
# lives under BATS_TEST_TMPDIR, which bats removes after the test, so tests may run in
# parallel; `bats -j N` needs GNU parallel (Debian: parallel). Ending runs takes perl (every
# Debian and macOS system has it).

# The commands a fault file can be written for, the keys of its lines and the signal names; the
# keys an answer holds once at most, the keys a case holds once at most, a case's conditions,
# and the ranges of the numbers (key, lowest, highest).
STUB_VOP_COMMANDS=("bind" "seed" "listen" "poll" "list" "send" "follow" "digest" "after")
STUB_VOP_FAULT_KEYS=("status" "stdout" "stderr" "delay" "hang" "once" "then" "times" "reply" "signal" "when" "stdout-text" "stderr-text" "stdout-bytes" "stderr-bytes" "case" "when-glob" "words" "input-contains" "on-term")
STUB_VOP_SIGNALS=("HUP" "INT" "QUIT" "ILL" "ABRT" "BUS" "FPE" "KILL" "USR1" "SEGV" "USR2" "PIPE" "ALRM" "TERM")
STUB_VOP_ONCE_KEYS=("status" "hang" "once" "times" "reply" "signal")
STUB_VOP_CASE_ONCE_KEYS=("words")
STUB_VOP_CONDITION_KEYS=("when" "when-glob" "words" "input-contains")
STUB_VOP_RANGES=("status 0 255" "delay 0 86400000" "times 1 1000000" "when 1 1000000" "when-glob 1 1000000" "words 1 1000000" "on-term 0 255")

# What a test without a program is told, as every helper words it.
STUB_VOP_MISSING_PROGRAM="no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake --preset release && cmake --build --preset release --target stub-vop)"

# stub_vop_setup: a program that cannot be found fails the test, with how to get one; with
# STUB_VOP_MISSING=skip in the environment it skips the test instead.
stub_vop_setup() {
  local program=${STUB_VOP:-} missing=
  STUB_VOP_REFUSALS_EXPECTED= _STUB_VOP_LOG= _STUB_VOP_LOG_ID= _STUB_VOP_ALIVE_ALLOWED=
  _STUB_VOP_ENV_CLEARED_ALLOWED=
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
  export STUB_VOP_DIR=$BATS_TEST_TMPDIR/stub-vop-dir
  # A run started without STUB_VOP_DIR reads the directory from the file beside its link.
  mkdir "$STUB_VOP_BIN_DIR" &&
    ln -s "$STUB_VOP_PROGRAM" "$STUB_VOP_BIN_DIR/vop" &&
    printf '%s\n' "$STUB_VOP_DIR" >"$STUB_VOP_BIN_DIR/stub-vop.dir" || return 1
  mkdir "$STUB_VOP_DIR" && : >"$STUB_VOP_DIR/calls.jsonl" || return 1
  # Each fault as the helper wrote it, to know at the end how far the runs got through it.
  _STUB_VOP_FAULTS=$BATS_TEST_TMPDIR/stub-vop-faults
  mkdir "$_STUB_VOP_FAULTS" && : >"$_STUB_VOP_FAULTS/unused" || return 1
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

# stub_vop_teardown: ends every run of vop that the test left alive, and fails the test for
# each one, naming its words and how long it lived, unless the test called
# stub_vop_allow_left_alive. Fails the test when vop refused a run (its words match no command,
# or its command's fault file is wrong), naming the refused argument lists, and when the call
# log was removed, replaced, cut short or rewritten, or holds a line cut short, unless the test
# called stub_vop_expect_refusals; when a run's environment had been cleared (it found the
# directory through stub-vop.dir), unless the test called stub_vop_allow_env_cleared; and when
# a fault's answers were not all used, unless its stub_vop_fault said --may-go-unused.
stub_vop_teardown() {
  local failed=0 line command
  # Nothing to check when the setup did not get as far as the log.
  [[ -n ${_STUB_VOP_LOG:-} ]] || return 0
  _stub_vop_end_runs || failed=1
  if [[ -z ${STUB_VOP_REFUSALS_EXPECTED:-} ]]; then
    _stub_vop_refusals || failed=1
  fi
  if [[ -z $_STUB_VOP_ENV_CLEARED_ALLOWED ]]; then
    local cleared=0 listed= rest
    while IFS= read -r line; do
      # As "refused": outside a string, `,"` starts a member.
      [[ $line == *',"env_cleared":true'[,}]* ]] || continue
      rest=${line#'{"args":'}
      listed+="${listed:+, }${rest%%'],"'*}]"
      cleared=$((cleared + 1))
    done < <(stub_vop_calls 2>/dev/null)
    if ((cleared)); then
      echo "stub_vop_teardown: $cleared run$( ((cleared == 1)) || echo s) of vop had an" \
        "environment without STUB_VOP_DIR (the client cleared it; they found the directory" \
        "through $STUB_VOP_BIN_DIR/stub-vop.dir): $listed; a test that means its client to do" \
        "so calls stub_vop_allow_env_cleared" >&2
      failed=1
    fi
  fi
  for command in "${STUB_VOP_COMMANDS[@]}"; do
    [[ ! -f $_STUB_VOP_FAULTS/$command ]] || _stub_vop_judge_fault "$command"
  done
  if [[ -s $_STUB_VOP_FAULTS/unused ]]; then
    while IFS= read -r line; do
      echo "stub_vop_teardown: $line" >&2
    done <"$_STUB_VOP_FAULTS/unused"
    failed=1
  fi
  return "$failed"
}

# _stub_vop_refusals: says on standard error, and fails, when the log holds a refused run or was
# changed other than by the program's appends.
_stub_vop_refusals() {
  local line rest count=0 listed= changed= number=0 failed=0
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

# _stub_vop_end_runs: ends the live runs of the test's directory (each one makes itself known
# in .stub-vop/ under a lock it holds for its life) and removes the files of ended ones. Each
# run is ended exactly: on Linux through a pidfd opened before the lock is looked at, so that a
# process that took the pid of an ended run is never signalled; elsewhere the lock is looked at
# and the signal sent at once. Fails, saying so, for each run ended, unless they are allowed.
_stub_vop_end_runs() {
  [[ -d $STUB_VOP_DIR/.stub-vop ]] || return 0
  local ended=() lived words
  if ! command -v perl >/dev/null; then
    ! compgen -G "$STUB_VOP_DIR/.stub-vop/run-*" >/dev/null || {
      echo "stub_vop_teardown: runs of vop may be alive, and without perl none can be ended" >&2
      return 1
    }
    return 0
  fi
  mapfile -t ended < <(perl -e '
    use strict;
    use Fcntl qw(:flock);
    use POSIX qw(ESRCH);
    use Time::HiRes qw(time stat);
    my $dir = "$ARGV[0]/.stub-vop";
    opendir(my $listing, $dir) or exit 0;
    my @alive;
    for my $name (sort readdir $listing) {
      next unless $name =~ /^run-(\d+)-[0-9a-f]{16}$/;
      my ($pid, $path) = ($1 + 0, "$dir/$name");
      # pidfd_open and pidfd_send_signal: the same numbers on every Linux architecture.
      my $pidfd = $^O eq "linux" ? syscall(434, $pid, 0) : -1;
      my $gone = $pidfd < 0 && $^O eq "linux" && $! == ESRCH;
      open(my $file, "<", $path) or next;
      if (flock($file, LOCK_SH | LOCK_NB)) {
        # Not held: that run has ended, whatever process has its pid now.
        unlink $path;
        POSIX::close($pidfd) if $pidfd >= 0;
        next;
      }
      my $line = <$file> // "";
      my $lived = time() - (stat($file))[9];
      my $sent = $pidfd >= 0 ? syscall(424, $pidfd, 9, 0, 0) == 0 : !$gone && kill("KILL", $pid);
      POSIX::close($pidfd) if $pidfd >= 0;
      my $words = $line =~ /"args":(\[.*\])\}\s*$/ ? $1 : "(its words were too long to keep)";
      push @alive, [$file, $path, sprintf("%.1f", $lived < 0 ? 0 : $lived), $words] if $sent;
    }
    for my $run (@alive) {
      my ($file, $path, $lived, $words) = @$run;
      # Killed, it lets the lock go as it ends; then its file is no run.
      eval {
        local $SIG{ALRM} = sub { die "late\n" };
        alarm 10;
        flock($file, LOCK_SH);
        alarm 0;
        unlink $path;
      };
      print "$lived $words\n";
    }' "$STUB_VOP_DIR")
  ((${#ended[@]})) && [[ -z $_STUB_VOP_ALIVE_ALLOWED ]] || return 0
  for lived in "${ended[@]}"; do
    words=${lived#* } lived=${lived%% *}
    echo "stub_vop_teardown: a run of vop was left alive by the test, $lived s after it started:" \
      "$words; it is ended now (a test that means to leave runs alive calls" \
      "stub_vop_allow_left_alive)" >&2
  done
  return 1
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

# stub_vop_fault COMMAND [--may-go-unused] CASE [--case CASE]...
# Writes COMMAND's fault file (COMMAND one of STUB_VOP_COMMANDS). A CASE is conditions and
# ANSWER [--then ANSWER]...: the runs it applies to get its answers in turn, every run after
# the last one the last one again, until stub_vop_clear_fault. A run is answered by the first
# case whose conditions all hold; a run that none holds for answers as usual. Conditions:
#   --when N TEXT                 word N (1 = the first word after vop) is TEXT
#   --when-glob N PATTERN         word N matches PATTERN: * any run of characters, ? one
#   --words N                     the run has exactly N words (once in a case)
#   --input-contains TEXT         send's input holds TEXT somewhere (send only)
# and --once: the case's last answer goes to one run only; later runs answer as usual. A case
# after one without conditions could never be reached, so it is a mistake.
# An ANSWER is options in any order:
#   --stdout TEXT, --stderr TEXT  a line to that stream,
#   --stdout-text TEXT, --stderr-text TEXT    TEXT alone, without a line feed,
#   --stdout-bytes B64, --stderr-bytes B64    the bytes that padded standard base64 gives, and
#   --delay MS                    a wait at its place, in the order given among those
#   --delay-first MS              a wait before all of the answer's lines, wherever it is given
#   --reply                       after the lines, the command's usual reply
#   --status N                    the exit status, 0 to 255 (default 1, or 0 with --reply)
#   --signal NAME                 ends as if killed by that signal (STUB_VOP_SIGNALS, or SIG...)
#   --hang                        stays alive, idle, until killed
#   --times N                     the answer serves N runs in a row, 1 to 1000000
#   --on-term ignore              while it waits, a termination request is ignored (KILL ends it)
#   --on-term status N            while it waits, a termination request ends it with status N,
#   --on-term stdout TEXT, --on-term stderr TEXT    after these lines, in order
# A case with no answer options at all fails with status 1, and so does an answer of only
# --times. An option an answer holds once (STUB_VOP_ONCE_KEYS, --delay-first, one --on-term
# ignore or status) given twice is a mistake. A mistake fails at once, here, and writes nothing.
# At the test's end, stub_vop_teardown fails the test if the runs did not get to every answer
# (each of --times counted) of every case, unless --may-go-unused was given. Writing another
# fault for the command, or clearing it, has the old one judged as it stood then.
stub_vop_fault() {
  local command=${1:-}
  _stub_vop_known "stub_vop_fault" "$command" || return 1
  shift
  local out=() case_number=1 open_case= unreachable= may_go_unused= known key
  # The case being read: its conditions, its answers, and the rest.
  local conditions=() answers=() once= number=1 words= highest=0 held_case=()
  # The answer being read: its lines in order, and the rest.
  local status= times= delay= reply= signal= hang= on_term= on_term_lines= lines=() given= held=()
  while :; do
    if [[ $# -eq 0 || $1 == --then || $1 == --case ]]; then
      if [[ $# -gt 0 && $1 == --case && -z $given && $number -eq 1 && $case_number -eq 1 &&
        ${#conditions[@]} -eq 0 && -z $once ]]; then
        # A --case that starts the first case.
        shift
        continue
      fi
      _stub_vop_end_answer "$@" || return 1
      if [[ $# -gt 0 && $1 == --then ]]; then
        shift
        number=$((number + 1))
        continue
      fi
      _stub_vop_end_case || return 1
      (($#)) || break
      shift
      case_number=$((case_number + 1)) conditions=() answers=() once= number=1 words= highest=0
      held_case=()
      continue
    fi
    # A key the case holds once at most, a second time: the file would be wrong.
    for key in "${STUB_VOP_CASE_ONCE_KEYS[@]}"; do
      [[ $1 == "--$key" ]] || continue
      if [[ " ${held_case[*]} " == *" $key "* ]]; then
        echo "stub_vop_fault: $1 twice in case $case_number" >&2
        return 1
      fi
      held_case+=("$key")
    done
    # A key the answer holds once at most, a second time: the file would be wrong.
    for key in "${STUB_VOP_ONCE_KEYS[@]}" delay-first; do
      [[ $1 == "--$key" ]] || continue
      if [[ " ${held[*]} " == *" $key "* ]]; then
        echo "stub_vop_fault: $1 twice in answer $number$(_stub_vop_of_case)" >&2
        return 1
      fi
      [[ $key == once ]] || held+=("$key")
    done
    case $1 in
      --status | --delay-first | --delay | --stdout | --stderr | --times | --signal | \
        --stdout-text | --stderr-text | --stdout-bytes | --stderr-bytes | --on-term | --words | \
        --input-contains)
        if (($# < 2)); then
          echo "stub_vop_fault: $1 needs a value" >&2
          return 1
        fi
        ;;&
      --status | --delay-first | --delay | --stdout | --stderr | --reply | --signal | --hang | \
        --times | --stdout-text | --stderr-text | --stdout-bytes | --stderr-bytes | --on-term)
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
      --stdout | --stderr | --stdout-text | --stderr-text)
        _stub_vop_one_line "$1" "$2" || return 1
        lines+=("${1#--} $2")
        shift 2
        ;;
      --stdout-bytes | --stderr-bytes)
        if [[ ! $2 =~ ^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$ ]]; then
          echo "stub_vop_fault: $1 takes bytes in padded standard base64 (A-Z, a-z, 0-9, + and" \
            "/, padded with =), not '$2'" >&2
          return 1
        fi
        lines+=("${1#--} $2")
        shift 2
        ;;
      --on-term)
        case $2 in
          ignore | status)
            if [[ -n $on_term ]]; then
              echo "stub_vop_fault: --on-term ignore or status twice in answer" \
                "$number$(_stub_vop_of_case)" >&2
              return 1
            fi
            if [[ $2 == ignore ]]; then
              on_term=ignore
              lines+=("on-term ignore")
              shift 2
            else
              (($# >= 3)) || { echo "stub_vop_fault: --on-term status needs a value" >&2 && return 1; }
              _stub_vop_number "$3" on-term "--on-term status" || return 1
              on_term=status
              lines+=("on-term status $((10#$3))")
              shift 3
            fi
            ;;
          stdout | stderr)
            (($# >= 3)) || { echo "stub_vop_fault: --on-term $2 needs a value" >&2 && return 1; }
            _stub_vop_one_line "--on-term $2" "$3" || return 1
            on_term_lines=1
            lines+=("on-term $2 $3")
            shift 3
            ;;
          *)
            echo "stub_vop_fault: --on-term takes ignore, status N, stdout TEXT or stderr" \
              "TEXT, not '$2'" >&2
            return 1
            ;;
        esac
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
      --when | --when-glob)
        if (($# < 3)); then
          echo "stub_vop_fault: $1 needs a word number and a text" >&2
          return 1
        fi
        _stub_vop_number "$2" "${1#--}" "$1's word number" || return 1
        _stub_vop_one_line "$1" "$3" || return 1
        conditions+=("${1#--} $((10#$2)) $3")
        ((10#$2 <= highest)) || highest=$((10#$2))
        shift 3
        ;;
      --words)
        _stub_vop_number "$2" words --words || return 1
        words=$((10#$2))
        conditions+=("words $words")
        shift 2
        ;;
      --input-contains)
        if [[ $command != send ]]; then
          echo "stub_vop_fault: --input-contains is for send alone: only send reads its input" >&2
          return 1
        fi
        _stub_vop_one_line "$1" "$2" || return 1
        conditions+=("input-contains $2")
        shift 2
        ;;
      --once)
        if [[ -n $once ]]; then
          echo "stub_vop_fault: --once twice in case $case_number" >&2
          return 1
        fi
        once=1 && shift
        ;;
      --may-go-unused) may_go_unused=1 && shift ;;
      *)
        echo "stub_vop_fault: unknown option '$1'" >&2
        return 1
        ;;
    esac
    if [[ -n $signal && -n $hang ]]; then
      echo "stub_vop_fault: answer $number$(_stub_vop_of_case) has both --signal and --hang;" \
        "it ends one way" >&2
      return 1
    fi
  done
  # The fault this one replaces is judged as it stood.
  [[ ! -f ${_STUB_VOP_FAULTS:-}/$command ]] || _stub_vop_judge_fault "$command"
  # Written beside and renamed into place: a run that starts meanwhile never reads half a file.
  local temporary
  temporary=$(mktemp "$STUB_VOP_DIR/.writing-fault-XXXXXX") || return 1
  printf '%s\n' "${out[@]}" >"$temporary" || {
    rm -f -- "$temporary"
    return 1
  }
  if [[ -n ${_STUB_VOP_FAULTS:-} ]]; then
    # What the runs are judged by at the end: the file, and where in the log its runs start.
    cp -- "$temporary" "$_STUB_VOP_FAULTS/$command" &&
      echo "$(_stub_vop_log_size) ${may_go_unused:-0}" >"$_STUB_VOP_FAULTS/$command.from" || {
      rm -f -- "$temporary"
      return 1
    }
  fi
  mv -f -- "$temporary" "$STUB_VOP_DIR/fault-$command" || {
    rm -f -- "$temporary"
    return 1
  }
}

# _stub_vop_of_case: for a message, which case the answer is in, after the first.
_stub_vop_of_case() {
  ((case_number == 1)) || echo " of case $case_number"
}

# _stub_vop_end_answer [NEXT]: adds stub_vop_fault's answer being read to its case's lines.
_stub_vop_end_answer() {
  if [[ -z $given && ($# -gt 0 && $1 == --then || $number -gt 1) ]]; then
    echo "stub_vop_fault: answer $number$(_stub_vop_of_case) is empty: give it --status," \
      "--stdout, --stderr, --delay, --reply, --signal, --hang or --times (or another of an" \
      "answer's options)" >&2
    return 1
  fi
  if [[ -n $on_term_lines && $on_term != status ]]; then
    echo "stub_vop_fault: --on-term stdout and stderr are for --on-term status, which answer" \
      "$number$(_stub_vop_of_case) has not: only that writes lines on a termination request" >&2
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
  status= times= delay= reply= signal= hang= on_term= on_term_lines= lines=() given= held=()
}

# _stub_vop_end_case: adds stub_vop_fault's case being read to the file's lines.
_stub_vop_end_case() {
  if [[ -n $unreachable ]]; then
    echo "stub_vop_fault: case $case_number can never be reached: case $((case_number - 1))" \
      "has no condition, so it answers every run first" >&2
    return 1
  fi
  if [[ -n $words ]] && ((highest > words)); then
    echo "stub_vop_fault: a --when or --when-glob of word $highest can never hold in case" \
      "$case_number: its --words is $words" >&2
    return 1
  fi
  ((${#conditions[@]})) || unreachable=1
  ((case_number == 1)) || out+=("case")
  out+=(${conditions[@]+"${conditions[@]}"} "${answers[@]}")
  [[ -z $once ]] || out+=("once")
}

# _stub_vop_log_size: how many bytes the call log holds now.
_stub_vop_log_size() {
  local size
  size=$(wc -c <"$STUB_VOP_DIR/calls.jsonl" 2>/dev/null) || size=0
  echo $((size))
}

# _stub_vop_judge_fault COMMAND: how far the runs logged since stub_vop_fault wrote COMMAND's
# fault got through each of its cases; adds a line to the unused list for each case whose
# answers were not all used, then forgets the fault.
_stub_vop_judge_fault() {
  local command=$1 saved=$_STUB_VOP_FAULTS/$1 from may line key value cases=1 total=(0 0)
  local conditions=("" "") turn=1 needs_input= answer chosen i used=() condition held
  read -r from may <"$saved.from"
  # Each case's answers, each of --times counted, and its conditions, one string a case.
  while IFS= read -r line; do
    key=${line%% *} value=${line#* }
    if [[ $key == case ]]; then
      total[cases]=$((total[cases] + turn)) cases=$((cases + 1)) turn=1
      total[cases]=0 conditions[cases]=
    elif [[ " ${STUB_VOP_CONDITION_KEYS[*]} " == *" $key "* ]]; then
      conditions[cases]+="$line"$'\n'
      [[ $key != input-contains ]] || needs_input=1
    elif [[ $key == then ]]; then
      total[cases]=$((total[cases] + turn)) turn=1
    elif [[ $key == times ]]; then
      turn=$value
    fi
  done <"$saved"
  total[cases]=$((total[cases] + turn))
  rm -f -- "$saved" "$saved.from"
  [[ $may == 0 ]] || return 0
  for ((i = 1; i <= cases; i++)); do used[i]=0; done
  while IFS= read -r line; do
    [[ $line =~ ,\"fault\":\"fault-$command\",\"answer\":([0-9]+)[,}] ]] || continue
    answer=${BASH_REMATCH[1]} chosen=1
    if ((cases > 1)); then
      chosen=0
      _stub_vop_words "$line" || return 0
      local words=("${_stub_vop_args[@]}") input=
      if [[ -n $needs_input ]]; then
        # The input as the log kept it: the case cannot be told from bytes it left out.
        [[ $line != *',"stdin_base64":'* && $line != *',"stdin_truncated":true'* &&
          $line =~ ,\"stdin\":(\"([^\"\\]|\\.)*\") && ${BASH_REMATCH[1]} != *'\u0000'* ]] ||
          return 0
        _stub_vop_words "{\"args\":[${BASH_REMATCH[1]}]}" || return 0
        input=${_stub_vop_args[0]}
      fi
      for ((i = 1; i <= cases && chosen == 0; i++)); do
        held=1
        while IFS= read -r condition && [[ -n $held ]]; do
          _stub_vop_holds "$condition" "$input" "${words[@]}" || held=
        done <<<"${conditions[i]}"
        [[ -z $held ]] || chosen=$i
      done
      ((chosen)) || return 0
    fi
    ((answer <= used[chosen])) || used[chosen]=$answer
  done < <(tail -c "+$((from + 1))" -- "$STUB_VOP_DIR/calls.jsonl" 2>/dev/null)
  for ((i = 1; i <= cases; i++)); do
    ((used[i] < total[i])) || continue
    echo "$((total[i] - used[i])) of the $((total[i])) answer$( ((total[i] == 1)) || echo s) of" \
      "$command's fault$( ((cases == 1)) || echo ", case $i,") went unused: the runs got to" \
      "answer ${used[i]}; a test whose client may stop short gives stub_vop_fault" \
      "--may-go-unused" >>"$_STUB_VOP_FAULTS/unused"
  done
}

# _stub_vop_holds CONDITION INPUT WORD...: whether a fault file's condition line holds for a run
# of these words and this input.
_stub_vop_holds() {
  local condition=$1 input=$2 number text pattern= i
  shift 2
  [[ -n $condition ]] || return 0
  case $condition in
    words\ *) (($# == ${condition#words })) ;;
    input-contains\ *) [[ $input == *"${condition#input-contains }"* ]] ;;
    when\ * | when-glob\ *)
      read -r _ number _ <<<"$condition"
      text=${condition#* } text=${text#* }
      (($# >= number)) || return 1
      if [[ $condition == when\ * ]]; then
        [[ ${!number} == "$text" ]]
      else
        # * and ? as the program reads them, every other character itself.
        for ((i = 0; i < ${#text}; i++)); do
          case ${text:i:1} in
            '*' | '?') pattern+=${text:i:1} ;;
            *) pattern+=\\${text:i:1} ;;
          esac
        done
        # shellcheck disable=SC2053 # the pattern
        [[ ${!number} == $pattern ]]
      fi
      ;;
    *) return 1 ;;
  esac
}

# stub_vop_clear_fault COMMAND: its next run answers as usual. The fault is judged as it stood.
stub_vop_clear_fault() {
  _stub_vop_known "stub_vop_clear_fault" "${1:-}" || return 1
  [[ ! -f ${_STUB_VOP_FAULTS:-}/$1 ]] || _stub_vop_judge_fault "$1"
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
