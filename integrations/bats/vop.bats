#!/usr/bin/env bats
# How a bats suite drives `vop`: every test has its own bin/vop and handshake directory.

bats_require_minimum_version 1.5.0

setup() {
  program=${STUB_VOP:-$(command -v stub-vop)}
  mkdir "$BATS_TEST_TMPDIR/bin" "$BATS_TEST_TMPDIR/handshake"
  ln -s "$(realpath "$program")" "$BATS_TEST_TMPDIR/bin/vop"
  PATH="$BATS_TEST_TMPDIR/bin:$PATH"
  export STUB_VOP_DIR=$BATS_TEST_TMPDIR/handshake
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
  touch "$STUB_VOP_DIR/emit-event"
  run vop api --adapter mobile poll inbox
  [[ $output == '<EVENT type="msg" from="agent-a"'*'</EVENT>' ]]
  run vop api --adapter mobile poll inbox
  [ "$output" = "" ]
  rm "$STUB_VOP_DIR/event-emitted"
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
