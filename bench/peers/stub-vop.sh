#!/bin/bash
# What a test author might write instead: a shell script on PATH.
if [[ $# -eq 4 && $1 == endpoint && $2 == list && $3 == --json && $4 == --show-all ]]; then
  printf '%s\n' '{"self":{"id":"mobile-gw","status":"gateway","ready":true},"subnets":[{"name":"STUBNET","endpoints":[{"id":"star-1","node":"aaa111","node_label":"STUBHOST","status":"Active","resources":null,"endpoint_type":"live_agent","project":"stub"}]}],"local":[]}'
  exit 0
fi
echo "stub-vop: unexpected args" >&2
exit 2
