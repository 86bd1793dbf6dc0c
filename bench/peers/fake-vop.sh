#!/bin/sh
# The fake a test author writes by hand: a case statement over the commands a suite calls.
case "$*" in
  "api --adapter mobile bind "*) echo "BOUND:$5 token=mock-gw-secret" ;;
  "api --adapter mobile seed"*) echo "SEEDED:stub" ;;
  "api --adapter mobile poll "*)
    dir=${STUB_VOP_DIR:-.}
    if [ -e "$dir/emit-event" ] && [ ! -e "$dir/event-emitted" ]; then
      printf 1 >"$dir/event-emitted"
      echo '<EVENT type="msg" from="agent-a" json="{&quot;msg-id&quot;:&quot;in-1&quot;}">ping from subnet</EVENT>'
    fi ;;
  "endpoint list --json --show-all")
    echo '{"self":{"id":"mobile-gw","status":"gateway","ready":true},"subnets":[{"name":"STUBNET","endpoints":[{"id":"star-1","node":"aaa111","node_label":"STUBHOST","status":"Active","resources":null,"endpoint_type":"live_agent","project":"stub"}]}],"local":[]}' ;;
  "send "*) cat >/dev/null; echo "QUEUED:$2" ;;
  "endpoint digest "*" --json")
    echo '{"turns":[{"input":"q","input_seq":1,"entries":[{"Agent":{"text":"hi","seq":2}}]}]}' ;;
  *) echo "stub-vop: unexpected args" >&2; exit 2 ;;
esac
