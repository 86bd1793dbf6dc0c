#!/usr/bin/python3 -S
# What a test author might write instead: a Python script on PATH.
import sys

if sys.argv[1:] == ["endpoint", "list", "--json", "--show-all"]:
    sys.stdout.write('{"self":{"id":"mobile-gw","status":"gateway","ready":true},"subnets":[{"name":"STUBNET","endpoints":[{"id":"star-1","node":"aaa111","node_label":"STUBHOST","status":"Active","resources":null,"endpoint_type":"live_agent","project":"stub"}]}],"local":[]}\n')
    sys.exit(0)
sys.stderr.write("stub-vop: unexpected args\n")
sys.exit(2)
