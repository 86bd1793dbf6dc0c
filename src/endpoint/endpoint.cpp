// The endpoint commands. Their documents are fixed, one line of compact JSON each.
#include "endpoint/endpoint.hpp"

#include "console/console.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kEndpointList =
    "{\"self\":{\"id\":\"mobile-gw\",\"status\":\"gateway\",\"ready\":true},"
    "\"subnets\":[{\"name\":\"STUBNET\",\"endpoints\":[{\"id\":\"star-1\",\"node\":\"aaa111\","
    "\"node_label\":\"STUBHOST\",\"status\":\"Active\",\"resources\":null,"
    "\"endpoint_type\":\"live_agent\",\"project\":\"stub\"}]}],\"local\":[]}\n";
static_assert(kEndpointList.size() == 253);

// The one turn of the digest: the snapshot shows it, and the first follow record repeats it.
constexpr std::string_view kFirstTurns =
    "[{\"input\":\"q\",\"input_seq\":1,\"entries\":[{\"Agent\":{\"text\":\"hi\",\"seq\":2}}]}]";

constexpr std::string_view kSecondRecord =
    "{\"version\":2,\"from\":1,\"turns\":[{\"input\":\"r\",\"input_seq\":3,\"entries\":[],"
    "\"partial\":true}]}\n";
static_assert(kSecondRecord.size() == 89);

}  // namespace

void endpoint_list() {
  print_reply({kEndpointList});
}

void endpoint_digest() {
  print_reply({"{\"turns\":", kFirstTurns, "}\n"});
}

void endpoint_digest_after(std::string_view after) {
  print_reply({"{\"after_predates_window\":true,\"after\":", after, ",\"turns\":[]}\n"});
}

void endpoint_digest_follow() {
  print_reply({"{\"version\":1,\"from\":0,\"turns\":", kFirstTurns, "}\n"});
  print_reply({kSecondRecord});
  // Both records end in a line feed and are out already; the flush keeps the promise that
  // nothing is buffered once the stream starts waiting. Its failure changes nothing here.
  (void)flush_stdout();
  // A plain sleep between writes: time spent writing is not made up.
  for (;;) {
    sleep_for(Duration::from_milliseconds(200));
    print_reply({"\n"});
  }
}

}  // namespace stub_vop
