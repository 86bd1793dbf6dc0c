#!/usr/bin/env bats
# How a bats suite drives `vop` through stub_vop.bash: every test has its own bin/vop first on
# PATH and its own handshake directory.

bats_require_minimum_version 1.5.0

load stub_vop

setup() {
  stub_vop_setup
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

@test "a refusal is one line on stderr and status 2" {
  run --separate-stderr vop endpoint list
  [ "$status" -eq 2 ]
  [ "$output" = "" ]
  [ "$stderr" = 'stub-vop: unexpected args ["endpoint", "list"]' ]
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
  printf '%s\n' '{"args":["api","--adapter","mobile","seed"]}' '{"args":["send"' \
    '["api","seed"]' '{"args":["send","hi"],"stdin":"x","stdin_bytes":1}' >"$STUB_VOP_DIR/calls.jsonl"
  run --separate-stderr stub_vop_calls
  [ "$status" -eq 0 ]
  [ "${#lines[@]}" -eq 2 ]
  [ "${lines[0]}" = '{"args":["api","--adapter","mobile","seed"]}' ]
  [ "${lines[1]}" = '{"args":["send","hi"],"stdin":"x","stdin_bytes":1}' ]
  [ "$stderr" = "stub_vop_calls: $STUB_VOP_DIR/calls.jsonl:2: skipped a damaged line: {\"args\":[\"send\"
stub_vop_calls: $STUB_VOP_DIR/calls.jsonl:3: skipped a damaged line: [\"api\",\"seed\"]" ]
}

@test "stub_vop_fault writes the fault file" {
  stub_vop_fault send
  [ "$(cat "$STUB_VOP_DIR/fault-send")" = "status 1" ]
  stub_vop_fault list --status 0 --stdout '{"self":' --stderr 'warn: é' --stdout '' --stdout ' two  spaces ' \
    --delay-ms 0250 --hang --once
  [ "$(cat "$STUB_VOP_DIR/fault-list")" = 'status 0
stdout {"self":
stderr warn: é
stdout 
stdout  two  spaces 
delay 250
hang
once' ]
  stub_vop_clear_fault list
  stub_vop_clear_fault list
  [ "$(ls -A "$STUB_VOP_DIR")" = "$(printf 'calls.jsonl\nfault-send')" ]
}

@test "a run that reads the fault file meanwhile sees one whole fault or the other" {
  local many=() text
  for _ in {1..100}; do many+=(--stdout line); done
  stub_vop_fault seed "${many[@]}"
  local first second
  first=$(cat "$STUB_VOP_DIR/fault-seed")
  stub_vop_fault seed --status 7 "${many[@]/--stdout/--stderr}"
  second=$(cat "$STUB_VOP_DIR/fault-seed")
  # The writer runs outside bats, whose tracing of every line would slow it down.
  bash -c '. "$1" && shift && for _ in {1..50}; do
      stub_vop_fault seed "$@" && stub_vop_fault seed --status 7 "${@/--stdout/--stderr}"
    done' - "$BATS_TEST_DIRNAME/stub_vop.bash" "${many[@]}" &
  local writer=$!
  while kill -0 "$writer" 2>/dev/null; do
    text=$(<"$STUB_VOP_DIR/fault-seed")
    [[ $text == "$first" || $text == "$second" ]] || { kill "$writer"; echo "read ${#text} bytes"; false; }
  done
  wait "$writer"
  [ "$(ls -A "$STUB_VOP_DIR")" = "$(printf 'calls.jsonl\nfault-seed')" ]
}

@test "a wrong fault fails in the test, with the reason, and writes nothing" {
  while IFS='|' read -r reason words; do
    eval "set -- $words"
    run --separate-stderr stub_vop_fault "$@"
    [ "$status" -eq 1 ] || { echo "accepted: $words"; false; }
    [[ $stderr == *"$reason"* ]] || { echo "for $words: $stderr"; false; }
  done <<'EOF'
no such command 'sned'; the commands are bind seed listen poll list send follow digest after|sned
no such command ''|
--status '256' is not 0 to 255|seed --status 256
--status '-1' is not 0 to 255|seed --status -1
--status '1e3' is not 0 to 255|seed --status 1e3
--status needs a value|seed --status
--delay-ms '86400001' is not 0 to 86400000|poll --delay-ms 86400001
--stdout text holds a line break|seed --stdout $'a\nstatus 0'
--stderr text holds a line break|seed --stderr $'a\r'
unknown option '--stdin'|send --stdin x
EOF
  run --separate-stderr stub_vop_clear_fault sned
  [ "$status" -eq 1 ]
  [[ $stderr == "stub_vop_clear_fault: no such command 'sned'"* ]]
  [ "$(ls -A "$STUB_VOP_DIR")" = calls.jsonl ]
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
  [[ ${lines[-3]} == '{"args":["api","--adapter","mobile","seed"],"fault":"fault-seed"}' ]]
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
  vop api --adapter mobile seed >/dev/null
  vop nonsense 2>/dev/null || true
  echo payload | vop send hi >/dev/null
  run stub_vop_calls
  [ "${lines[0]}" = '{"args":["api","--adapter","mobile","seed"]}' ]
  [ "${lines[1]}" = '{"args":["nonsense"]}' ]
  [ "${lines[2]}" = '{"args":["send","hi"],"stdin":"payload\n","stdin_bytes":8}' ]
}
