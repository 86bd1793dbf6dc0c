// The replies that callers expect, written out once for the tests that check them.
#pragma once

#include <string>

namespace stub_vop::testing {

// In a raw string `\n` would stay two characters, so the final line feed comes from an ordinary
// literal joined on.
inline const std::string kEndpointList =
    R"({"self":{"id":"mobile-gw","status":"gateway","ready":true},"subnets":[{"name":"STUBNET","endpoints":[{"id":"star-1","node":"aaa111","node_label":"STUBHOST","status":"Active","resources":null,"endpoint_type":"live_agent","project":"stub"}]}],"local":[]})"
    "\n";
inline const std::string kTurns =
    R"({"turns":[{"input":"q","input_seq":1,"entries":[{"Agent":{"text":"hi","seq":2}}]}]})"
    "\n";
inline const std::string kRecord1 =
    R"({"version":1,"from":0,"turns":[{"input":"q","input_seq":1,"entries":[{"Agent":{"text":"hi","seq":2}}]}]})"
    "\n";
// Follows kRecord1 in a followed digest: `version` goes from 1 to 2 and `from` from 0 to 1.
inline const std::string kRecord2 =
    R"({"version":2,"from":1,"turns":[{"input":"r","input_seq":3,"entries":[],"partial":true}]})"
    "\n";
// The JSON sits in a double-quoted attribute, so its own quotes are written as `&quot;`.
inline const std::string kEvent =
    R"(<EVENT type="msg" from="agent-a" json="{&quot;msg-id&quot;:&quot;in-1&quot;}">ping from subnet</EVENT>)"
    "\n";

// `n` goes in unquoted, so only a JSON number keeps the reply valid: "7" gives `"after":7`.
inline std::string after_reply(const std::string& n) {
  return R"({"after_predates_window":true,"after":)" + n + R"(,"turns":[]})" + "\n";
}

}  // namespace stub_vop::testing
