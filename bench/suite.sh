#!/bin/bash
# 1,000 mixed calls of `vop` from a bash loop, the way a shell test suite makes them.
#   bench/suite.sh <program> [calls]
program=$1
calls=${2:-1000}
STUB_VOP_DIR=$(mktemp -d)
export STUB_VOP_DIR
trap 'rm -rf "$STUB_VOP_DIR"' EXIT
: >"$STUB_VOP_DIR/emit-event"
for ((i = 0; i < calls; i += 8)); do
  "$program" api --adapter mobile bind dev-1 >/dev/null
  "$program" api --adapter mobile seed >/dev/null
  "$program" api --adapter mobile poll inbox >/dev/null
  "$program" endpoint list --json --show-all >/dev/null
  "$program" send hello </dev/null >/dev/null
  "$program" endpoint digest star-1 --json >/dev/null
  "$program" api --adapter mobile poll inbox >/dev/null
  "$program" nothing at all 2>/dev/null
done
exit 0
