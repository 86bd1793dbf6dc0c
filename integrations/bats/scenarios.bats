#!/usr/bin/env bats
# The table of clients in tests/scenarios/clients.json, right and wrong, run through the helper:
# each row is a test of its own, run by bats, whose faults are written with stub_vop_fault's
# options and whose end is stub_vop_teardown; its verdict is what bats says of it, with one line
# `<kind>: <message>` for each finding that fails it. Reading the table takes jq.

bats_require_minimum_version 1.5.0

TABLE=$BATS_TEST_DIRNAME/../../tests/scenarios/clients.json

# The steps of a row, one line of bash each; every step that goes otherwise than the row says
# fails the test by itself, before the teardown.
STEPS='
def answer: [(if has("stdout") then "--stdout", .stdout else empty end),
  (if .reply then "--reply" else empty end),
  (if has("status") then "--status", (.status | tostring) else empty end),
  (if .hang then "--hang" else empty end)];
def answers: . as $a | [range(0; $a | length) as $i | (if $i > 0 then "--then" else empty end),
  ($a[$i] | answer[])];
def case: [(.when // {} | to_entries[] | "--when", .key, .value),
  (.when_glob // {} | to_entries[] | "--when-glob", .key, .value),
  (if has("words") then "--words", (.words | tostring) else empty end),
  (if has("input_contains") then "--input-contains", .input_contains else empty end),
  (.answers | answers[])];
def cases: . as $c | [range(0; $c | length) as $i | (if $i > 0 then "--case" else empty end),
  ($c[$i] | case[])];
.scenarios[$row].steps | to_entries[] | .key as $n | .value |
  if has("fault") then ["stub_vop_fault", .fault] +
      (if .may_go_unused then ["--may-go-unused"] else [] end) +
      (if has("cases") then .cases | cases
       else (if has("times") then ["--times", (.times | tostring)] else [] end) +
         (if has("on_term") then ["--on-term", .on_term] else [] end) + (.answers | answers) end)
  elif has("clear_fault") then ["stub_vop_clear_fault", .clear_fault]
  elif has("run") then ["step_run", (.status | tostring), ((.input_pad // 0) | tostring),
      (.input // "")] + .run
  elif has("run_cleared") then ["step_run_cleared", (.status | tostring)] + .run_cleared
  elif has("start") then ["step_start", (.as // ""), (.line // "" | rtrimstr("\n")),
      (if .await_run_file then "1" else "" end)] + .start
  elif has("finish") then ["step_finish", .finish, (.status | tostring)]
  elif has("log") then ["step_log", .log]
  elif has("allow") then ["step_allow", .allow]
  elif has("foreign_run") then ["step_foreign_run", (.foreign_run | tojson)]
  else ["step_unknown", tojson] end |
  "\(@sh) || step_failed \($n + 1)"'

# What every row's test has beside the helper: the steps' functions. The pids of the runs it
# starts go to $STARTED, those of a foreign run's processes to $FOREIGN; the kinds of the
# findings that the teardown allowed, to $ALLOWED.
PRELUDE='load "$HELPER"
setup() { stub_vop_setup; }
teardown() {
  local status=0 i
  stub_vop_teardown || status=$?
  for i in "${!STUB_VOP_FINDING_KINDS[@]}"; do
    [[ ${STUB_VOP_FINDING_ALLOWED[i]} != true ]] || echo "${STUB_VOP_FINDING_KINDS[i]}"
  done >"$ALLOWED"
  return "$status"
}
step_failed() { echo "step $1 went otherwise than the table says" >&2; return 1; }
step_run() {
  local want=$1 pad=$2 input=$3 padding status=0
  shift 3
  printf -v padding "%${pad}s" ""
  printf "%s" "${padding// /a}$input" | vop "$@" >/dev/null 2>&1 || status=$?
  [[ $status == "$want" ]] || { echo "vop $* ended with $status" >&2; return 1; }
}
step_run_cleared() {
  local want=$1 status=0
  shift
  env -i "$STUB_VOP_BIN_DIR/vop" "$@" </dev/null >/dev/null 2>&1 || status=$?
  [[ $status == "$want" ]] || { echo "vop $* ended with $status" >&2; return 1; }
}
step_start() {
  local name=${1:-run} line=$2 await=$3 fd out=$BATS_TEST_TMPDIR/out-${1:-run}
  shift 3
  mkfifo "$BATS_TEST_TMPDIR/in-$name"
  vop "$@" <"$BATS_TEST_TMPDIR/in-$name" >"$out" 2>/dev/null 3>&- &
  echo $! >>"$STARTED"
  printf -v "pid_$name" %s $!
  exec {fd}>"$BATS_TEST_TMPDIR/in-$name"
  printf -v "fd_$name" %s "$fd"
  local until=$((${EPOCHREALTIME/[.,]/} + 20000000)) first
  while :; do
    if [[ -n $line ]]; then
      IFS= read -r first <"$out" && [[ $first == "$line" ]] && break
    elif [[ -n $await ]]; then
      compgen -G "$STUB_VOP_DIR/.stub-vop/run-*" >/dev/null && break
    else
      break
    fi
    ((${EPOCHREALTIME/[.,]/} < until)) || { echo "vop $* never got there" >&2; return 1; }
    sleep 0.005
  done
}
step_finish() {
  local pid=pid_$1 fd=fd_$1 status=0
  eval "exec ${!fd}>&-"
  wait "${!pid}" || status=$?
  [[ $status == "$2" ]] || { echo "the run $1 ended with $status" >&2; return 1; }
}
step_log() { [[ $1 == empty ]] && : >"$STUB_VOP_DIR/calls.jsonl"; }
step_allow() {
  case $1 in
    refused) stub_vop_expect_refusals ;;
    env_cleared) stub_vop_allow_env_cleared ;;
    alive) stub_vop_allow_left_alive ;;
    *) echo "no such finding to allow: $1" >&2 && return 1 ;;
  esac
}
step_foreign_run() {
  local unrelated file
  sleep 60 </dev/null >/dev/null 2>&1 3>&- &
  unrelated=$!
  echo "$unrelated" >>"$FOREIGN"
  mkdir -p "$STUB_VOP_DIR/.stub-vop"
  file=$STUB_VOP_DIR/.stub-vop/run-$unrelated-0123456789abcdef
  printf "{\"pid\":%s,\"args\":%s,\"pid_ns\":1}\n" "$unrelated" "$1" >"$file"
  flock "$file" sleep 60 </dev/null >/dev/null 2>&1 3>&- &
  echo $! >>"$FOREIGN"
  local until=$((${EPOCHREALTIME/[.,]/} + 20000000))
  while flock -n "$file" true; do
    ((${EPOCHREALTIME/[.,]/} < until)) || { echo "the lock was never held" >&2; return 1; }
    sleep 0.005
  done
}
step_unknown() { echo "no such step: $1" >&2; return 1; }
'

# run_row N: runs row N as a test of its own and says on standard output how its verdict
# differs from the row's; says nothing when they agree.
run_row() {
  local row=$1 dir=$BATS_TEST_TMPDIR/row-$1 name verdict kinds allowed locale got pid
  mkdir "$dir"
  IFS=/ read -r name verdict kinds allowed locale < <(jq -r --argjson row "$row" \
    '.scenarios[$row] | [(.name | gsub("/"; " ")), .verdict, (.kinds | join(" ")),
      (.allowed | join(" ")), (.locale // "")] | join("/")' "$TABLE")
  {
    printf '%s\n' "$PRELUDE" '@test "the client of the row" {'
    jq -r --argjson row "$row" "$STEPS" "$TABLE"
    echo "}"
  } >"$dir/row.bats"
  export STARTED=$dir/started FOREIGN=$dir/foreign ALLOWED=$dir/allowed
  : >"$STARTED" && : >"$FOREIGN" && : >"$ALLOWED"
  local output status=0
  output=$(${locale:+env LC_ALL=$locale} bats "$dir/row.bats" 2>&1) || status=$?
  # Its failure, as bats shows it: every line of the teardown's that names a finding's kind.
  got=$(sed -n 's/^# \([a-z_]*\): .*/\1/p' <<<"$output" | sort | tr '\n' ' ')
  got=${got% }
  if [[ $verdict == clean ]]; then
    [[ $status == 0 && $output == *"
ok 1 "* ]] || echo "$name: not clean: $output"
  elif [[ $status != 1 || $output != *"from function \`teardown'"* ||
    $output == *"went otherwise than the table says"* || $got != "$kinds" ]]; then
    echo "$name: the findings are [$got], want [$kinds]: $output"
  fi
  [[ $(sort "$ALLOWED" | tr '\n' ' ') == "${allowed:+$allowed }" ]] ||
    echo "$name: allowed [$(tr '\n' ' ' <"$ALLOWED")], want [$allowed]"
  # Each run it started has ended; a foreign run's unrelated process lives on.
  while read -r pid; do
    local until=$((${EPOCHREALTIME/[.,]/} + 5000000))
    while kill -0 "$pid" 2>/dev/null && [[ $(ps -o stat= -p "$pid") != Z* ]]; do
      ((${EPOCHREALTIME/[.,]/} < until)) || { echo "$name: the run $pid outlived the test"; kill -KILL "$pid"; break; }
      sleep 0.01
    done
  done <"$STARTED"
  if [[ -s $FOREIGN ]]; then
    pid=$(head -n 1 "$FOREIGN")
    kill -0 "$pid" 2>/dev/null || echo "$name: the unrelated process $pid was signalled"
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$FOREIGN"
  fi
}

@test "every client of the table ends in the row's verdict, through the helper" {
  # Where every suite must run (CI), a missing jq fails the test rather than skip it.
  command -v jq >/dev/null || [[ -n ${STUB_VOP_REQUIRE_EXAMPLES:-} ]] || skip "reading the table takes jq"
  command -v jq >/dev/null || { echo "reading the table takes jq (Debian: jq)"; false; }
  export HELPER=$BATS_TEST_DIRNAME/stub_vop
  local rows row skips differ=$BATS_TEST_TMPDIR/differ
  rows=$(jq '.scenarios | length' "$TABLE")
  for ((row = 0; row < rows; row++)); do
    skips=$(jq -r --argjson row "$row" '.scenarios[$row] | [(.posix // false), (.sees_its_path // false)] | @tsv' "$TABLE")
    [[ $skips != true* || $OSTYPE != msys* && $OSTYPE != cygwin* ]] || continue
    [[ $skips != *$'\t'true || -z ${STUB_VOP_BLIND_TO_ITS_PATH:-} ]] || continue
    run_row "$row" >>"$differ"
  done
  [[ ! -s $differ ]] || { cat "$differ"; false; }
}
