#!/usr/bin/env bats
# How a bats suite drives `vop` through stub_vop.bash: every test has its own bin/vop first on
# PATH and its own handshake directory, and fails if vop refused a run it did not expect.

bats_require_minimum_version 1.5.0

load stub_vop

setup() {
  stub_vop_setup
}

teardown() {
  stub_vop_teardown
}

# Each line on standard input, `<assertion and its words>|<what it says>`, expanded where the
# caller stands (its locals too): an empty saying must pass, any other must fail with standard
# error starting with it.
assertions_hold() {
  local words says
  while IFS='|' read -r words says; do
    eval "set -- $words"
    eval "says=\"$says\""
    run --separate-stderr "$@"
    if [[ -z $says ]]; then
      [ "$status" -eq 0 ] || { echo "refused: $words: $stderr"; false; }
    else
      [ "$status" -eq 1 ] || { echo "held: $words"; false; }
      [[ $stderr == "$says"* ]] || { echo "for $words: $stderr"; false; }
    fi
  done
}

@test "vop is the helper's link to the program" {
  [ "$(command -v vop)" = "$STUB_VOP_BIN_DIR/vop" ]
  [ "$(readlink "$STUB_VOP_BIN_DIR/vop")" = "$STUB_VOP_PROGRAM" ]
  [[ $STUB_VOP_PROGRAM == /* ]]
  [ ! -s "$STUB_VOP_DIR/calls.jsonl" ]
  # From another directory, and from a child that only inherits the environment.
  cd /
  run bash -c 'vop api --adapter mobile seed'
  [ "$status" -eq 0 ]
  [ "$output" = "SEEDED:stub" ]
}

@test "send answers once its input has ended" {
  run vop send hello </dev/null
  [ "$status" -eq 0 ]
  [ "$output" = "QUEUED:hello" ]
}

@test "one event per arming" {
  run vop api --adapter mobile poll inbox
  [ "$output" = "" ]
  ! stub_vop_fired
  stub_vop_arm
  run vop api --adapter mobile poll inbox
  [[ $output == '<EVENT type="msg" from="agent-a"'*'</EVENT>' ]]
  stub_vop_fired
  run vop api --adapter mobile poll inbox
  [ "$output" = "" ]
  stub_vop_rearm
  ! stub_vop_fired
  run vop api --adapter mobile poll inbox
  [[ $output == *'ping from subnet'* ]]
}

@test "the follow stream through head" {
  # head takes the two records and closes the pipe; the stream ends at its next line feed.
  run bash -c 'vop endpoint digest star-1 --follow --json 2>/dev/null | head -n 2'
  [ "${#lines[@]}" -eq 2 ]
  [[ ${lines[0]} == '{"version":1,'* ]]
  [[ ${lines[1]} == '{"version":2,'* ]]
}

@test "stub_vop_calls gives the records and warns of damaged lines" {
  # A log of its own: this test's own log, so changed, would fail it.
  local by_hand=$BATS_TEST_TMPDIR/by-hand
  mkdir "$by_hand"
  printf '%s\n' '{"args":["api","--adapter","mobile","seed"]}' '{"args":["send"' \
    '["api","seed"]' '{"args":["send","hi"],"stdin":"x","stdin_bytes":1}' >"$by_hand/calls.jsonl"
  STUB_VOP_DIR=$by_hand run --separate-stderr stub_vop_calls
  [ "$status" -eq 0 ]
  [ "${#lines[@]}" -eq 2 ]
  [ "${lines[0]}" = '{"args":["api","--adapter","mobile","seed"]}' ]
  [ "${lines[1]}" = '{"args":["send","hi"],"stdin":"x","stdin_bytes":1}' ]
  [ "$stderr" = "stub_vop_calls: $by_hand/calls.jsonl:2: skipped a damaged line: {\"args\":[\"send\"
stub_vop_calls: $by_hand/calls.jsonl:3: skipped a damaged line: [\"api\",\"seed\"]" ]
}

@test "stub_vop_fault writes the fault file" {
  # Nothing runs here, so the answers may go unused.
  stub_vop_fault send --may-go-unused
  [ "$(cat "$STUB_VOP_DIR/fault-send")" = "status 1" ]
  stub_vop_fault list --may-go-unused --status 0 --stdout '{"self":' --stderr 'warn: é' --stdout '' --stdout ' two  spaces ' \
    --delay-first 0250 --hang --once
  [ "$(cat "$STUB_VOP_DIR/fault-list")" = 'delay 0250
status 0
stdout {"self":
stderr warn: é
stdout 
stdout  two  spaces 
hang
once' ]
  stub_vop_clear_fault list
  stub_vop_clear_fault list
  [ "$(ls "$STUB_VOP_DIR")" = "$(printf 'calls.jsonl\nfault-send\nwait-limit')" ]
}

@test "stub_vop_fault writes the answers in turn, each with its lines in the order given" {
  # --delay-first goes first in its answer, a case's conditions first in the case, --once last.
  while IFS='|' read -r words expected; do
    eval "set -- $words"
    stub_vop_fault digest --may-go-unused "$@"
    diff <(printf '%b\n' "$expected") "$STUB_VOP_DIR/fault-digest" || { echo "for $words"; false; }
    # The program takes it: a refused run would fail the test at its end.
    timeout -s KILL 0.5 vop endpoint digest star-2 --json >/dev/null 2>&1 || true
  done <<'EOF'
--stderr warn --delay 250 --stdout late --stdout '' --status 3|stderr warn\ndelay 250\nstdout late\nstdout \nstatus 3
--status 75 --times 2 --then --reply|status 75\ntimes 2\nthen\nreply
--times 1000000 --signal SEGV --then --signal SIGKILL --once|times 1000000\nsignal SEGV\nthen\nsignal KILL\nonce
--once --status 4 --when 3 'star 2' --hang --when 1 endpoint --then --status 0|when 3 star 2\nwhen 1 endpoint\nstatus 4\nhang\nthen\nstatus 0\nonce
--stdout a --delay-first 5 --delay 0 --stdout b --reply --status 9|delay 5\nstdout a\ndelay 0\nstdout b\nreply\nstatus 9
--times 2 --then --reply|times 2\nthen\nreply
--reply --then --times 3|reply\nthen\ntimes 3
--signal SIGSEGV|signal SEGV
--when 1000000 ''|when 1000000 \nstatus 1
--stdout-text 'a b' --stderr-text '' --stdout-bytes b2sNCg== --stderr-bytes ''|stdout-text a b\nstderr-text \nstdout-bytes b2sNCg==\nstderr-bytes 
--hang --on-term status 0 --on-term stderr 'vop: bye' --on-term stdout ''|hang\non-term status 0\non-term stderr vop: bye\non-term stdout 
--on-term ignore --delay 5 --then --on-term status 255|on-term ignore\ndelay 5\nthen\non-term status 255
--when 3 star-2 --status 1 --then --reply --case --when-glob 3 'star-*' --once --words 4 --hang --case --reply|when 3 star-2\nstatus 1\nthen\nreply\ncase\nwhen-glob 3 star-*\nwords 4\nhang\nonce\ncase\nreply
--case --when 1 endpoint --status 2|when 1 endpoint\nstatus 2
--when 1 x --case --when-glob 1000000 ''|when 1 x\nstatus 1\ncase\nwhen-glob 1000000 \nstatus 1
EOF
}

@test "a run that reads the fault file meanwhile sees one whole fault or the other" {
  local many=() text
  for _ in {1..100}; do many+=(--stdout line); done
  stub_vop_fault seed --may-go-unused "${many[@]}"
  local first second
  first=$(cat "$STUB_VOP_DIR/fault-seed")
  stub_vop_fault seed --may-go-unused --status 7 "${many[@]/--stdout/--stderr}"
  second=$(cat "$STUB_VOP_DIR/fault-seed")
  # The writer runs outside bats, whose tracing of every line would slow it down.
  _STUB_VOP_CHECK=$_STUB_VOP_CHECK bash -c '. "$1" && shift && for _ in {1..50}; do
      stub_vop_fault seed --may-go-unused "$@" &&
        stub_vop_fault seed --may-go-unused --status 7 "${@/--stdout/--stderr}"
    done' - "$BATS_TEST_DIRNAME/stub_vop.bash" "${many[@]}" &
  local writer=$!
  while kill -0 "$writer" 2>/dev/null; do
    text=$(<"$STUB_VOP_DIR/fault-seed")
    [[ $text == "$first" || $text == "$second" ]] || { kill "$writer"; echo "read ${#text} bytes"; false; }
  done
  wait "$writer"
  [ "$(ls "$STUB_VOP_DIR")" = "$(printf 'calls.jsonl\nfault-seed\nwait-limit')" ]
}

@test "a wrong fault fails in the test, with the reason, and is taken away" {
  # What the options cannot say is the helper's; what the file may hold, the program's, in the
  # line a run would write (its file and line first).
  local file
  while IFS='|' read -r reason words; do
    eval "set -- $words"
    run --separate-stderr stub_vop_fault "$@"
    [ "$status" -eq 1 ] || { echo "accepted: $words"; false; }
    file="stub-vop: $STUB_VOP_DIR/fault-${1:-}:"
    [[ $stderr == *"$reason"* && ($reason == stub_vop_fault:* || $stderr == "$file"*) ]] ||
      { echo "for $words: $stderr"; false; }
    [ "$(ls "$STUB_VOP_DIR")" = "$(printf 'calls.jsonl\nwait-limit')" ] || { echo "left: $words"; false; }
  done <<'EOF'
stub_vop_fault: no such command 'sned'; the commands are bind seed listen poll list send follow digest after|sned
stub_vop_fault: no such command ''|
stub_vop_fault: --status takes a number, not '-1'|seed --status -1
stub_vop_fault: --status takes a number, not '1e3'|seed --status 1e3
stub_vop_fault: --status needs a value|seed --status
stub_vop_fault: --delay-ms is no more: --delay MS waits at its place among the lines, --delay-first MS before all of them|poll --delay-ms 5
stub_vop_fault: --stdout text holds a line break; give each line apart|seed --stdout $'a\nstatus 0'
stub_vop_fault: --stderr text holds a line break|seed --stderr $'a\r'
stub_vop_fault: --on-term stderr text holds a line break|seed --on-term status 0 --on-term stderr $'a\rb'
stub_vop_fault: unknown option '--stdin'|send --stdin x
stub_vop_fault: --when needs a word number and a text|seed --when 3
stub_vop_fault: --when takes a word number, not 'x'|seed --when x 3
stub_vop_fault: --on-term takes ignore, status N, stdout TEXT or stderr TEXT, not 'kill'|seed --on-term kill
stub_vop_fault: --on-term status needs a value|seed --on-term status
1: status 256 is out of range (0 to 255)|seed --status 256
2: then with no answer after it|seed --status 1 --then
1: then with no answer before it|seed --then --reply
2: case that no run reaches: a case above it has no condition|seed --status 1 --case --when 1 api --reply
1: input-contains is for send only, the one command that takes input|digest --input-contains x
3: status given twice in one answer|seed --status 1 --stdout x --status 2
1: signal takes one of HUP, INT, QUIT, ILL, ABRT, BUS, FPE, KILL, USR1, SEGV, USR2, PIPE, ALRM and TERM, not|seed --signal TERMINATE
2: words 4 can never hold: its case asks for word 5|seed --when-glob 5 x --words 4
EOF
  run --separate-stderr stub_vop_clear_fault sned
  [ "$status" -eq 1 ]
  [[ $stderr == "stub_vop_clear_fault: no such command 'sned'"* ]]
  # A wrong fault takes the command's fault away: the test goes on with no fault at all, which
  # the error it stopped at has said.
  stub_vop_fault seed --status 3 --may-go-unused
  ! stub_vop_fault seed --status 300 2>/dev/null
  run vop api --adapter mobile seed
  [ "$output" = "SEEDED:stub" ]
}

@test "a fault file that the companion could not judge is left in place, with the reason" {
  # A companion of the test's own, beside a program that never runs: its verdict on the fault
  # file is the case's, and on the test's directory clean.
  local fake=$BATS_TEST_TMPDIR/fake
  mkdir "$fake"
  printf '#!/bin/sh\nexit 0\n' >"$fake/stub-vop"
  cat >"$fake/stub-vop-check" <<'EOF'
#!/bin/sh
[ "$1" = --fault ] || { echo '{"format":1,"mode":"judge","path":"x","findings":[],"verdict":"clean","counted":0,"allowed":0}'; exit 0; }
cat "${0%/*}/said.json"
exit "$(cat "${0%/*}/said.status")"
EOF
  chmod +x "$fake/stub-vop" "$fake/stub-vop-check"
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/inner.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() { stub_vop_teardown; }
%test "each verdict" {
  local code document status
  while IFS='|' read -r code document; do
    echo "$code" >"$FAKE/said.status"
    printf '%s' "$document" >"$FAKE/said.json"
    status=0
    stub_vop_fault seed --status 3 2>>"$SAID" || status=$?
    echo "$status:" "$STUB_VOP_DIR"/fault-* >>"$SAID"
    rm -f -- "$STUB_VOP_DIR"/fault-*
  done <<'CASES'
2|{"format":1,"mode":"fault","path":"f","findings":[],"verdict":"not judged","reason":"no file at \"f\"","counted":0,"allowed":0}
1|{"format":1,"mode":"fault","path":"f","findings":[{"kind":"wrong_fault","allowed":false,"message":"stub-vop: f:1: bad"}],"verdict":"findings","counted":1,"allowed":0}
1|{"format":1,"mode":"fault","path":"f","findings":[],"verdict":"findings","counted":0,"allowed":0}
0|{"format":1,"mode":"fault","path":"f","findings":[],"fault":{},"verdict":"clean","counted":0,"allowed":0}
139|
CASES
}
INNER
  export HELPER=$BATS_TEST_DIRNAME/stub_vop SAID=$BATS_TEST_TMPDIR/said FAKE=$fake
  STUB_VOP=$fake/stub-vop run bats "$BATS_TEST_TMPDIR/inner.bats"
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  local dir
  dir=$(sed -n 's/^1: \(.*\)\/fault-seed$/\1/p' "$SAID" | head -n 1)
  [ "$(<"$SAID")" = 'stub-vop-check could not judge the fault file: no file at "f"
1: '"$dir"'/fault-seed
stub-vop: f:1: bad
1: '"$dir"'/fault-*
stub-vop-check could not judge the fault file: it ended with status 1: {"format":1,"mode":"fault","path":"f","findings":[],"verdict":"findings","counted":0,"allowed":0}
1: '"$dir"'/fault-seed
0: '"$dir"'/fault-seed
stub-vop-check could not judge the fault file: it ended with status 139
1: '"$dir"'/fault-seed' ] || { cat "$SAID"; false; }
}

@test "a fault makes one command fail, and is cleared" {
  stub_vop_fault seed --status 3 --stderr 'vop: gateway unreachable'
  run --separate-stderr vop api --adapter mobile seed
  [ "$status" -eq 3 ]
  [ "$output" = "" ]
  [ "$stderr" = "vop: gateway unreachable" ]
  run vop endpoint list --json --show-all
  [ "$status" -eq 0 ]
  stub_vop_clear_fault seed
  run vop api --adapter mobile seed
  [ "$output" = "SEEDED:stub" ]
  run stub_vop_calls
  [[ ${lines[-3]} == '{"args":["api","--adapter","mobile","seed"],"fault":"fault-seed","answer":1}' ]]
}

@test "a fault used once, and a faulted poll that spends no arming" {
  stub_vop_fault send --status 0 --stdout 'QUEUED:other' --once
  run vop send hi </dev/null
  [ "$output" = "QUEUED:other" ]
  run vop send hi </dev/null
  [ "$output" = "QUEUED:hi" ]
  stub_vop_arm
  stub_vop_fault poll
  run vop api --adapter mobile poll inbox
  [ "$status" -eq 1 ]
  ! stub_vop_fired
  stub_vop_clear_fault poll
  run vop api --adapter mobile poll inbox
  [[ $output == *'ping from subnet'* ]]
}

@test "the call log records every run, with send's input" {
  stub_vop_expect_refusals
  vop api --adapter mobile seed >/dev/null
  vop nonsense 2>/dev/null || true
  echo payload | vop send hi >/dev/null
  run stub_vop_calls
  [ "${lines[0]}" = '{"args":["api","--adapter","mobile","seed"]}' ]
  [ "${lines[1]}" = '{"args":["nonsense"],"refused":true}' ]
  [ "${lines[2]}" = '{"args":["send","hi"],"stdin":"payload\n","stdin_bytes":8}' ]
}

@test "a refusal is one line on stderr and status 2" {
  stub_vop_expect_refusals # else the refused run fails the test
  run --separate-stderr vop endpoint list
  [ "$status" -eq 2 ]
  [ "$output" = "" ]
  [ "$stderr" = 'stub-vop: unexpected args ["endpoint", "list"]' ]
}

@test "fails twice, then succeeds" {
  stub_vop_fault bind --stderr 'vop: gateway busy' --status 75 --times 2 --then --reply
  local outcomes=()
  for _ in 1 2 3 4; do
    run vop api --adapter mobile bind d
    outcomes+=("$status $output")
  done
  [ "${outcomes[0]}" = "75 vop: gateway busy" ]
  [ "${outcomes[1]}" = "${outcomes[0]}" ]
  [ "${outcomes[2]}" = "0 BOUND:d token=mock-gw-secret" ]
  [ "${outcomes[3]}" = "${outcomes[2]}" ]
  stub_vop_assert_called --times 4 api --adapter mobile bind d
  run stub_vop_calls # the answer each run got, by that member alone
  [[ ${lines[0]} == *'"answer":1'[,}]* && ${lines[1]} == *'"answer":2'[,}]* && ${lines[3]} == *'"answer":3'[,}]* ]]
}

@test "one endpoint fails, the others answer" {
  stub_vop_fault digest --when 3 star-2 --stderr 'vop: no endpoint star-2' --status 4
  run --separate-stderr vop endpoint digest star-2 --json
  [ "$status" -eq 4 ]
  [ "$output" = "" ]
  [ "$stderr" = "vop: no endpoint star-2" ]
  run vop endpoint digest star-1 --json
  [ "$status" -eq 0 ]
  [[ $output == '{"turns":'* ]]
  stub_vop_assert_calls --glob endpoint digest 'star-[0-9]*' --json --then endpoint digest star-1 --json
  stub_vop_assert_not_called --prefix send
}

@test "a slow success, timed by the client" {
  stub_vop_fault list --delay 400 --reply
  run timeout 0.1 vop endpoint list --json --show-all # a client that gives up first
  [ "$status" -eq 124 ]
  local started=${EPOCHREALTIME/[.,]/}
  run vop endpoint list --json --show-all
  (((${EPOCHREALTIME/[.,]/} - started) / 1000 >= 400))
  [ "$status" -eq 0 ]
  [[ $output == '{"self":{"id":"mobile-gw"'* ]]
}

@test "a crash, seen as a signal" {
  stub_vop_fault send --stderr 'vop: out of memory' --signal SEGV
  run --separate-stderr vop send hi </dev/null
  [ "$status" -eq $((128 + $(kill -l SEGV))) ] # the number differs between systems, the name does not
  [ "$output" = "" ]
  [ "$stderr" = "vop: out of memory" ]
}

@test "stub_vop_teardown fails a test that vop refused, unless it expects that" {
  # A suite of its own, run by bats in turn. Its tests are marked %test here, as bats would take
  # a line starting with @test for one of this file's own.
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/inner.bats" <<'EOF'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() { stub_vop_teardown; }
%test "unknown words" {
  vop frobnicate 'a],"b' 2>/dev/null || vop api --adapter mobile seed
  ! vop frobnicate again 2>/dev/null
}
%test "a wrong fault file" {
  echo 'status 256' >"$STUB_VOP_DIR/fault-seed"
  ! vop api --adapter mobile seed 2>/dev/null
}
%test "expected" {
  stub_vop_expect_refusals
  ! vop frobnicate 2>/dev/null
}
%test "none" {
  vop api --adapter mobile seed
}
EOF
  export HELPER=$BATS_TEST_DIRNAME/stub_vop
  run bats "$BATS_TEST_TMPDIR/inner.bats"
  [ "$status" -eq 1 ]
  # A line for each finding, in the companion's order, each its kind and its message.
  local because="(its words match no command, or its command's fault file is wrong: the run's standard error says which)"
  [[ $output == *'
not ok 1 unknown words
'*"
#   \`teardown() { stub_vop_teardown; }' failed
# SEEDED:stub
# refused: vop refused a run: [\"frobnicate\",\"a],\\\"b\"] $because
# refused: vop refused a run: [\"frobnicate\",\"again\"] $because
not ok 2 a wrong fault file
"*"
#   \`teardown() { stub_vop_teardown; }' failed
# refused: vop refused a run: [\"api\",\"--adapter\",\"mobile\",\"seed\"] $because
# wrong_fault: stub-vop: "*"/stub-vop-dir/fault-seed:1: status 256 is out of range (0 to 255)
ok 3 expected
ok 4 none" ]] || { echo "$output"; false; }
}

@test "a missing program fails the test, or skips it with STUB_VOP_MISSING=skip; a missing companion fails it" {
  printf '%s\n' 'load "$HELPER"' 'setup() { stub_vop_setup; }' '@test "t" { vop api --adapter mobile seed; }' \
    >"$BATS_TEST_TMPDIR/inner.bats"
  export HELPER=$BATS_TEST_DIRNAME/stub_vop
  while IFS='|' read -r setting program outcome; do
    run env ${setting:+STUB_VOP_MISSING=$setting} STUB_VOP="$program" PATH="$(dirname "$(command -v bats)"):/usr/bin:/bin" \
      bats "$BATS_TEST_TMPDIR/inner.bats"
    [[ $output == *"$outcome"* ]] || { echo "with '$setting' '$program': $output"; false; }
  done <<'EOF'
||# stub_vop_setup: no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH (a source tree builds it with: cmake --preset release && cmake --build --preset release --target stub-vop) (or set STUB_VOP_MISSING=skip to skip)
skip||ok 1 t # skip no stub-vop program: set STUB_VOP to the path of a build, or put stub-vop on PATH
yes||not ok 1 t
|/nowhere/stub-vop|# stub_vop_setup: the program '/nowhere/stub-vop' (from STUB_VOP or PATH) is not there
skip|/nowhere/stub-vop|ok 1 t # skip the program '/nowhere/stub-vop'
EOF
  # A program without its companion beside it cannot judge a test; a link is followed to the
  # program, beside which the companion is.
  local alone=$BATS_TEST_TMPDIR/alone
  mkdir "$alone" && cp "$STUB_VOP_PROGRAM" "$alone/stub-vop" && ln -s "$STUB_VOP_PROGRAM" "$alone/linked"
  # It fails the test even where a missing program skips it: the program is there.
  local setting
  for setting in "" skip; do
    run env ${setting:+STUB_VOP_MISSING=$setting} STUB_VOP="$alone/stub-vop" bats "$BATS_TEST_TMPDIR/inner.bats"
    [[ $status == 1 && $output == *"not ok 1 t
"*"# stub_vop_setup: no companion $alone/stub-vop-check beside the program: it is built and shipped with it" ]] ||
      { echo "with '$setting': $output"; false; }
  done
  run env STUB_VOP="$alone/linked" bats "$BATS_TEST_TMPDIR/inner.bats"
  [ "$status" -eq 0 ]
}

@test "assertions on the calls compare their words only" {
  stub_vop_expect_refusals
  vop api --adapter mobile seed >/dev/null
  vop endpoint digest star-2 --json >/dev/null
  vop endpoint digest star-10 --json >/dev/null
  vop send $'say "hi"\t\\' </dev/null >/dev/null
  vop frobnicate 2>/dev/null || true
  # A member that a later version adds changes no assertion.
  echo '{"args":["endpoint","list","--json","--show-all"],"cwd":"/later"}' >>"$STUB_VOP_DIR/calls.jsonl"
  local runs='the runs were: ["api","--adapter","mobile","seed"], ["endpoint","digest","star-2","--json"], ["endpoint","digest","star-10","--json"], ["send","say \"hi\"\t\\"], ["frobnicate"], ["endpoint","list","--json","--show-all"]'
  assertions_hold <<'EOF'
stub_vop_assert_called api --adapter mobile seed|
stub_vop_assert_called api --adapter mobile|stub_vop_assert_called: 0 runs of vop had the words [api --adapter mobile], want at least 1; $runs
stub_vop_assert_called --prefix api --adapter|
stub_vop_assert_called send $'say "hi"\t\\'|
stub_vop_assert_called endpoint list --json --show-all|
stub_vop_assert_called --times 2 --glob endpoint digest 'star-*' --json|
stub_vop_assert_called --times 1 --glob endpoint digest 'star-1' --json|stub_vop_assert_called: 0 runs of vop had the words [endpoint digest star-1 --json], want 1
stub_vop_assert_called --times 1 --glob endpoint digest '*' --json|stub_vop_assert_called: 2 runs of vop had the words [endpoint digest * --json], want 1
stub_vop_assert_called --times 2 endpoint digest 'star-*' --json|stub_vop_assert_called: 0 runs
stub_vop_assert_called --times 1 -- frobnicate|
stub_vop_assert_called --times x seed|stub_vop_assert_called: --times takes a number of runs
stub_vop_assert_not_called --prefix bind|
stub_vop_assert_not_called --glob send '*'|stub_vop_assert_called: 1 run of vop had the words [send *], want 0
stub_vop_assert_not_called --prefix|stub_vop_assert_called: 6 runs of vop had the words [] and more, want 0
stub_vop_assert_calls --prefix api --then endpoint --then endpoint --then send --then frobnicate --then endpoint list|
stub_vop_assert_calls --glob api '*' '*' seed --then endpoint digest 'star-?' --json|stub_vop_assert_calls: the runs of vop were not
stub_vop_assert_calls --prefix endpoint --then api --then endpoint --then send --then frobnicate --then endpoint|stub_vop_assert_calls: the runs of vop were not [endpoint --then api --then endpoint --then send --then frobnicate --then endpoint] in that order; $runs
stub_vop_assert_calls --prefix api --then endpoint|stub_vop_assert_calls: the runs of vop were not
EOF
}

@test "vop taken away for one test: missing, or there but not executable" {
  # A vop further on PATH must not stand in for the one taken away.
  local other=$BATS_TEST_TMPDIR/other
  mkdir "$other" && printf '#!/bin/sh\nexit 97\n' >"$other/vop" && chmod +x "$other/vop"
  PATH=$PATH:$other
  stub_vop_missing
  run -127 vop api --adapter mobile seed
  run -127 bash -c 'vop api --adapter mobile seed'
  stub_vop_not_executable
  run -126 bash -c 'vop api --adapter mobile seed' 
  [[ $output == *"Permission denied"* ]]
  stub_vop_assert_not_called --prefix
  # The rest of PATH stays, for the client's other programs.
  command -v sed
}

@test "a client without vop" {
  stub_vop_missing
  run -127 vop api --adapter mobile seed
  [[ $output == *"vop: command not found"* ]]
  stub_vop_assert_not_called --prefix
}

@test "runs the client left alive are ended at the end, and fail the test unless it allows them" {
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/inner.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() { stub_vop_teardown; }
# The client starts runs and goes away without ending them; their pids go to the outer test.
leave() {
  stub_vop_fault list --hang --on-term ignore # a TERM would not end it
  vop endpoint list --json --show-all >/dev/null 2>&1 3>&- &
  echo $! >>"$PIDS"
  vop api --adapter mobile listen >/dev/null 2>&1 3>&- &
  echo $! >>"$PIDS"
  until (($(compgen -G "$STUB_VOP_DIR/.stub-vop/run-*" | wc -l) == 2)); do sleep 0.01; done
  sleep 0.3
}
%test "left alive" {
  leave
}
%test "left alive, allowed" {
  stub_vop_allow_left_alive
  leave
}
%test "an ended run's file, its pid now another process's" {
  sleep 30 >/dev/null 2>&1 3>&- &
  echo $! >"$OTHER"
  mkdir "$STUB_VOP_DIR/.stub-vop"
  echo "{\"pid\":$!,\"args\":[\"api\",\"--adapter\",\"mobile\",\"listen\"]}" \
    >"$STUB_VOP_DIR/.stub-vop/run-$!-0123456789abcdef"
  echo "$STUB_VOP_DIR" >"$OTHER.dir"
}
INNER
  export HELPER=$BATS_TEST_DIRNAME/stub_vop PIDS=$BATS_TEST_TMPDIR/pids OTHER=$BATS_TEST_TMPDIR/other
  run bats "$BATS_TEST_TMPDIR/inner.bats"
  local other pid alive=()
  other=$(<"$OTHER")
  # Every run, allowed or not, is ended, the one that ignores TERM too (any left are ended here).
  while read -r pid; do ! kill -0 "$pid" 2>/dev/null || alive+=("$pid"); done <"$PIDS"
  ((${#alive[@]} == 0)) || { kill -KILL "${alive[@]}" && echo "left alive: ${alive[*]}" && false; }
  [ "$(wc -l <"$PIDS")" -eq 4 ]
  kill -0 "$other" # a process that merely has an ended run's pid is never signalled...
  kill "$other"
  [ ! -e "$(<"$OTHER.dir")/.stub-vop/run-$other-0123456789abcdef" ] # ...and the file goes
  [ "$status" -eq 1 ]
  # The one that ignores TERM is forced (bash may say so, among the findings).
  [[ $output == *"
not ok 1 left alive
"*"
ok 2 left alive, allowed
ok 3 an ended run's file, its pid now another process's" ]] || { echo "$output"; false; }
  local first=${output%%ok 2 *}
  [[ $first == *"
# alive: vop was left running: [\"endpoint\",\"list\",\"--json\",\"--show-all\"] (pid "*", alive "*" s), ended by force after it did not end when asked
"* && $first == *"
# alive: vop was left running: [\"api\",\"--adapter\",\"mobile\",\"listen\"] (pid "*", alive "*" s), ended when asked
"* ]] || { echo "$output"; false; }
  # How long each lived: from its start, at least the test's wait.
  [[ $output =~ \ alive\ ([0-9]+\.[0-9])\ s ]] && ((${BASH_REMATCH[1]/./} >= 3))
}

@test "a run whose environment was cleared finds the directory, and fails the test unless allowed" {
  [ "$(cat "$STUB_VOP_BIN_DIR/stub-vop.dir")" = "$STUB_VOP_DIR" ]
  # The portable POSIX build has no way to learn the path it was started by, and never looks;
  # the build that runs the suite says so.
  [[ ${STUB_VOP_BLIND_TO_ITS_PATH:-} != 1 ]] ||
    skip "this build of the program never looks beside itself (the portable one)"
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/inner.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() { stub_vop_teardown; }
clear() {
  stub_vop_fault seed --status 3
  # A client that starts vop with an environment of only PATH: the fault still answers.
  run env -i PATH="$STUB_VOP_BIN_DIR:/usr/bin:/bin" vop api --adapter mobile seed
  [ "$status" -eq 3 ]
}
%test "cleared" {
  clear
  vop api --adapter mobile seed
}
%test "cleared, allowed" {
  stub_vop_allow_env_cleared
  clear
}
INNER
  export HELPER=$BATS_TEST_DIRNAME/stub_vop
  run bats "$BATS_TEST_TMPDIR/inner.bats"
  [ "$status" -eq 1 ]
  [[ $output == *"
not ok 1 cleared
"*"
# env_cleared: a run's environment held no STUB_VOP_DIR: [\"api\",\"--adapter\",\"mobile\",\"seed\"] (the client cleared it, and the run found the test's directory only through stub-vop.dir beside vop)
ok 2 cleared, allowed" ]] || { echo "$output"; false; }
}

@test "exact bytes, and what a termination request does" {
  stub_vop_fault seed --stdout-text 'no line feed' --stdout-bytes b2sNCg== --stderr-text err
  [ "$(vop api --adapter mobile seed 2>/dev/null | base64)" = "$(printf 'no line feedok\r\n' | base64)" ]
  [ "$(vop api --adapter mobile seed 2>&1 >/dev/null | base64)" = "$(printf err | base64)" ]
  local out=$BATS_TEST_TMPDIR/out err=$BATS_TEST_TMPDIR/err pid status
  # Asked to end, it writes its lines and ends with the status given...
  stub_vop_fault listen --stdout-text ready --on-term status 0 --on-term stderr 'vop: interrupted' --hang
  vop api --adapter mobile listen >"$out" 2>"$err" 3>&- &
  pid=$!
  until [ -s "$out" ]; do sleep 0.01; done
  kill -TERM "$pid"
  status=0 && wait "$pid" || status=$?
  [ "$status" -eq 0 ]
  [ "$(<"$err")" = "vop: interrupted" ]
  # ...or, ignoring it, lives on until killed.
  stub_vop_fault listen --on-term ignore --stdout-text ready --hang
  vop api --adapter mobile listen >"$out.2" 3>&- &
  pid=$!
  until [ -s "$out.2" ]; do sleep 0.01; done
  kill -TERM "$pid"
  sleep 0.2
  kill -0 "$pid"
  kill -KILL "$pid"
  status=0 && wait "$pid" || status=$?
  [ "$status" -eq $((128 + $(kill -l KILL))) ]
}

@test "cases: each its own conditions and answers" {
  stub_vop_fault digest --when 3 star-2 --status 1 --then --reply \
    --case --when-glob 3 'star-?' --words 4 --status 4 \
    --case --stdout-text partial --reply
  local outcomes=() id
  for id in star-2 star-2 star-3 star-10; do
    run vop endpoint digest "$id" --json
    outcomes+=("$status:${output:0:8}")
  done
  [ "${outcomes[*]}" = "1: 0:{\"turns\" 4: 0:partial{" ]
  stub_vop_fault send --input-contains '"retry"' --status 75
  run bash -c "printf 'first try' | vop send hi" # decided once the input has ended
  [ "$output" = "QUEUED:hi" ]
  run bash -c "printf '{\"retry\": true}' | vop send hi"
  [ "$status" -eq 75 ]
}

@test "runs wait at most 10 minutes unless the test bounds them otherwise" {
  [ "$(<"$STUB_VOP_DIR/wait-limit")" = 600000 ]
  stub_vop_wait_limit 300
  stub_vop_fault listen --may-go-unused --hang
  local started=${EPOCHREALTIME/[.,]/}
  run --separate-stderr vop api --adapter mobile listen
  [ "$status" -eq 124 ]
  [ "$stderr" = "stub-vop: waited 300 ms, as long as $STUB_VOP_DIR/wait-limit lets a run wait: ended with status 124" ]
  (((${EPOCHREALTIME/[.,]/} - started) / 1000 >= 300))
  stub_vop_wait_limit none
  [ ! -e "$STUB_VOP_DIR/wait-limit" ]
  run timeout 0.5 vop api --adapter mobile listen # waits until its client gives up
  [ "$status" -eq 124 ]
  run --separate-stderr stub_vop_wait_limit 10s
  [ "$status" -eq 1 ]
  [ "$stderr" = "stub_vop_wait_limit: give a number of milliseconds or none, not '10s'" ]
}

@test "the verdict, for a teardown of the test's own, and one that could not be judged" {
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/inner.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() {
  local status=0
  stub_vop_teardown 2>/dev/null || status=$?
  # Every finding, allowed ones too, for a teardown that looks at them itself.
  echo "$status $STUB_VOP_VERDICT ${STUB_VOP_FINDING_KINDS[*]} ${STUB_VOP_FINDING_ALLOWED[*]}" >>"$SAID"
  printf '%s\n' "${STUB_VOP_FINDING_MESSAGES[@]}" >>"$SAID"
}
%test "findings" {
  stub_vop_expect_refusals
  vop 'say "é"' 2>/dev/null || true
  stub_vop_fault seed --status 3
}
%test "clean" {
  vop api --adapter mobile seed
}
INNER
  printf '%s\n' 'load "$HELPER"' 'setup() { stub_vop_setup; }' 'teardown() { stub_vop_teardown; }' \
    '@test "its directory taken away" { rm -r "$STUB_VOP_DIR"; }' >"$BATS_TEST_TMPDIR/gone.bats"
  export HELPER=$BATS_TEST_DIRNAME/stub_vop SAID=$BATS_TEST_TMPDIR/said
  run bats "$BATS_TEST_TMPDIR/inner.bats"
  [ "$status" -eq 0 ]
  [ "$(<"$SAID")" = '1 findings refused unused true false
vop refused a run: ["say \"é\""] (its words match no command, or its command'"'"'s fault file is wrong: the run'"'"'s standard error says which)
the fault for seed left 1 of its 1 answer unused (no run got one)
0 clean  ' ]
  run bats "$BATS_TEST_TMPDIR/gone.bats"
  [ "$status" -eq 1 ]
  [[ $output == *"
# stub-vop-check could not judge the test's directory: no directory at that path" ]] || { echo "$output"; false; }
}

@test "many findings are read in a time that grows with them in step" {
  # A companion of the test's own, beside a program that never runs, finds 2,000 runs refused,
  # every other one allowed: the teardown reads them all and shows the others, in order.
  local fake=$BATS_TEST_TMPDIR/fake i allowed=(false true) shown=
  local document='{"format":1,"mode":"judge","path":"x","findings":['
  mkdir "$fake"
  for ((i = 0; i < 2000; i++)); do
    ((i == 0)) || document+=,
    document+='{"kind":"refused","allowed":'${allowed[i % 2]}',"message":"vop refused a run: [\"r'$i'\",\"\u00e9\"]","args":["r'$i'","\u00e9"],"line":"stub-vop: no"}'
    ((i % 2)) || shown+="refused: vop refused a run: [\"r$i\",\"é\"]"$'\n'
  done
  printf '%s],"verdict":"findings","counted":1000,"allowed":1000}\n' "$document" >"$fake/said.json"
  printf '#!/bin/sh\ncat "%s"\nexit 1\n' "$fake/said.json" >"$fake/stub-vop-check"
  printf '#!/bin/sh\nexit 0\n' >"$fake/stub-vop"
  chmod +x "$fake/stub-vop-check" "$fake/stub-vop"
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/inner.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() {
  local started=${EPOCHREALTIME/[.,]/} status=0
  stub_vop_teardown 2>"$SAID" || status=$?
  echo "$status ${#STUB_VOP_FINDING_KINDS[@]} $(((${EPOCHREALTIME/[.,]/} - started) / 1000))" >"$SAID.end"
}
%test "2,000 runs refused" { :; }
INNER
  export HELPER=$BATS_TEST_DIRNAME/stub_vop SAID=$BATS_TEST_TMPDIR/said
  STUB_VOP=$fake/stub-vop run bats "$BATS_TEST_TMPDIR/inner.bats"
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  local end
  read -ra end <"$SAID.end"
  [ "${end[0]} ${end[1]}" = "1 2000" ]
  [ "$(<"$SAID")" = "${shown%$'\n'}" ]
  # Read anew from the rest of the document for each finding, they took 20 s and more.
  ((end[2] < 10000)) || { echo "the teardown took ${end[2]} ms"; false; }
}

@test "assertions on the members of a run: its directory, its environment, its input" {
  : >"$STUB_VOP_DIR/log-cwd"
  printf '%s\n' PROFILE REGION cwd >"$STUB_VOP_DIR/log-env"
  mkdir "$BATS_TEST_TMPDIR/work dir"
  (cd "$BATS_TEST_TMPDIR/work dir" && PROFILE='c"i é' vop api --adapter mobile seed >/dev/null)
  # A variable named as a member is the environment's, never the record's own.
  (cd / && cwd=/elsewhere vop api --adapter mobile seed >/dev/null)
  printf 'line\n' | vop send hi >/dev/null
  local here="cwd=$BATS_TEST_TMPDIR/work dir"
  assertions_hold <<'EOF'
stub_vop_assert_called --member "$here" --member 'env.PROFILE=c"i é' api --adapter mobile seed|
stub_vop_assert_called --times 1 --member cwd=/ --member env.cwd=/elsewhere --prefix api|
stub_vop_assert_called --member env.cwd=/ --prefix api|stub_vop_assert_called: 0 runs of vop had the words [api] and more and the members env.cwd=/, want at least 1
stub_vop_assert_called --member cwd=/elsewhere --prefix|stub_vop_assert_called: 0 runs
stub_vop_assert_called --member "$here/" api --adapter mobile seed|stub_vop_assert_called: 0 runs
stub_vop_assert_called --member env.REGION= --prefix|stub_vop_assert_called: 0 runs
stub_vop_assert_called --member stdin=$'line\n' send hi|
stub_vop_assert_not_called --member env.PROFILE=ci --prefix|
stub_vop_assert_not_called --member cwd=/ --prefix api|stub_vop_assert_called: 1 run of vop had the words [api] and more and the members cwd=/, want 0
stub_vop_assert_calls --glob --member env.REGION=x '*' --then '*' --then '*'|stub_vop_assert_calls: the runs of vop were not
stub_vop_assert_calls --prefix --member "$here" api --then api --then send|stub_vop_assert_calls: the runs of vop were not
stub_vop_assert_called --member PROFILE seed|stub_vop_assert_called: --member takes NAME=VALUE (cwd=/path, env.NAME=value), not 'PROFILE'
EOF
}

@test "a run left waiting by a harness killed on its time-out ends itself at the bound" {
  command -v setsid >/dev/null || skip "no setsid here"
  # bats' own time-out: its TERM is ignored, and the test would wait on the run for ever.
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/timed.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() { stub_vop_teardown; }
%test "a client that waits on vop without a bound of its own" {
  stub_vop_wait_limit 1500
  stub_vop_fault list --hang --on-term ignore
  vop endpoint list --json --show-all
}
INNER
  # The harness killed whole (SIGKILL), its teardown never run, and a run that the client left
  # in a session of its own, which the kill does not reach.
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/killed.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() { stub_vop_teardown; }
%test "stuck until the harness is killed" {
  stub_vop_wait_limit 1000
  echo "$STUB_VOP_DIR" >"$ENDED.dir"
  setsid bash -c 'vop api --adapter mobile listen >/dev/null 2>"$1.err"; echo $? >"$1"' - "$ENDED" \
    </dev/null >/dev/null 2>&1 3>&- &
  sleep 60
}
INNER
  export HELPER=$BATS_TEST_DIRNAME/stub_vop ENDED=$BATS_TEST_TMPDIR/ended
  local started=${EPOCHREALTIME/[.,]/}
  BATS_TEST_TIMEOUT=1 run bats "$BATS_TEST_TMPDIR/timed.bats"
  (((${EPOCHREALTIME/[.,]/} - started) / 1000 < 10000))
  [ "$status" -eq 1 ]
  [[ $output == *"not ok 1 a client that waits on vop without a bound of its own # timeout after 1s
"*"
# stub-vop: waited 1500 ms, as long as "*"/wait-limit lets a run wait: ended with status 124" ]] ||
    { echo "$output"; false; }

  setsid bats "$BATS_TEST_TMPDIR/killed.bats" >/dev/null 2>&1 3>&- &
  local harness=$! dir= runs=()
  until [[ -n $dir ]] && runs=("$dir"/.stub-vop/run-*) && [[ -e ${runs[0]} ]]; do
    sleep 0.01
    [[ -z $dir && -s $ENDED.dir ]] && dir=$(<"$ENDED.dir")
  done
  started=${EPOCHREALTIME/[.,]/}
  kill -KILL -- "-$harness"
  until [[ -s $ENDED ]]; do
    sleep 0.05
    (((${EPOCHREALTIME/[.,]/} - started) / 1000 < 10000)) || { echo "the run lives on"; false; }
  done
  [ "$(<"$ENDED")" -eq 124 ]
  (((${EPOCHREALTIME/[.,]/} - started) / 1000 >= 800))
  [ ! -e "${runs[0]}" ]
  [ "$(<"$ENDED.err")" = "stub-vop: waited 1000 ms, as long as $dir/wait-limit lets a run wait: ended with status 124" ]
  # The killed harness's own directories, which it never removed.
  [[ $dir == */bats-run-*/test/* ]] && rm -rf -- "${dir%/test/*}"
}

@test "a pattern's ? is one character, as the program reads it, in the C locale too" {
  # Which case a run had is the program's to say: the helper matches no pattern of its own.
  sed 's/^%test /@test /' >"$BATS_TEST_TMPDIR/inner.bats" <<'INNER'
load "$HELPER"
setup() { stub_vop_setup; }
teardown() { stub_vop_teardown; }
%test "star-é and star-12" {
  stub_vop_fault digest --when-glob 3 'star-?' --status 4 --case --status 5
  run vop endpoint digest star-é --json
  [ "$status" -eq 4 ]
  run vop endpoint digest star-12 --json
  [ "$status" -eq 5 ]
}
INNER
  export HELPER=$BATS_TEST_DIRNAME/stub_vop
  LC_ALL=C run bats "$BATS_TEST_TMPDIR/inner.bats"
  [ "$status" -eq 0 ] || { echo "$output"; false; }
}
