// One run of every command, with what it prints: the list that the suites which drive the whole
// program (limits, load, the Windows program under Wine) go through, so that a new command is
// added here once.
#pragma once

#include <string>
#include <vector>

#include "support/replies.hpp"

namespace stub_vop::testing {

struct CommandRun {
  // How the run ends: its action returns (status 0), it is refused (status 2, the diagnostic on
  // standard error), or it prints its opening and then waits until it is killed.
  enum class Ending { returns, refused, waits };

  std::vector<std::string> args;
  std::string input;  // given on standard input, which is then closed
  // Standard output: the whole of it, or the opening of a run that waits. A poll prints the event
  // line only in an armed handshake directory, and only the first time.
  std::string out;
  Ending ending;
  std::string err;  // standard error: the refusal's diagnostic, else nothing
};

// Every command once, and one refusal. `value` is the word that bind and send insert into their
// replies and the position after which a digest is asked for, so that a run among many shows
// which one it was.
inline std::vector<CommandRun> one_run_of_every_command(const std::string& value) {
  using Ending = CommandRun::Ending;
  return {
      {{"api", "--adapter", "mobile", "bind", value},
       "",
       "BOUND:" + value + " token=mock-gw-secret\n",
       Ending::returns,
       ""},
      {{"api", "--adapter", "mobile", "seed"}, "", "SEEDED:stub\n", Ending::returns, ""},
      {{"api", "--adapter", "mobile", "listen"}, "", "READY:stub\n", Ending::waits, ""},
      {{"api", "--adapter", "mobile", "poll", "x"}, "", kEvent, Ending::returns, ""},
      {{"endpoint", "list", "--json", "--show-all"}, "", kEndpointList, Ending::returns, ""},
      {{"send", value}, "payload", "QUEUED:" + value + "\n", Ending::returns, ""},
      {{"endpoint", "digest", "star-1", "--follow", "--json"},
       "",
       kRecord1 + kRecord2,
       Ending::waits,
       ""},
      {{"endpoint", "digest", "star-1", "--json"}, "", kTurns, Ending::returns, ""},
      {{"endpoint", "digest", "star-1", "--json", "--after", value},
       "",
       after_reply(value),
       Ending::returns,
       ""},
      {{"endpoint", "list", "--json"},
       "",
       "",
       Ending::refused,
       "stub-vop: unexpected args [\"endpoint\", \"list\", \"--json\"]\n"},
  };
}

}  // namespace stub_vop::testing
