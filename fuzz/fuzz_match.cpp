// The matcher: for any word list at most one row of the command table matches, and it is the
// row that this direct reading of the table selects, handing on the word that the row names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"
#include "main/dispatch.hpp"
#include "words.hpp"

namespace {

// The command table, one test per row, written out by hand.
int matching_rows(const std::vector<std::string>& w, std::string_view& which,
                  std::size_t& captured) {
  const std::size_t n = w.size();
  const bool adapter = n >= 4 && w[0] == "api" && w[1] == "--adapter" && w[2] == "mobile";
  const bool digest = n >= 2 && w[0] == "endpoint" && w[1] == "digest";
  int count = 0;
  auto row = [&](bool matches, std::string_view name, std::size_t word = 0) {
    if (matches) {
      ++count;
      which = name;
      captured = word;
    }
  };
  row(adapter && n >= 5 && w[3] == "bind", "bind", 5);
  row(adapter && w[3] == "seed", "seed");
  row(adapter && w[3] == "listen", "listen");
  row(adapter && n >= 5 && w[3] == "poll", "poll");
  row(n == 4 && w[0] == "endpoint" && w[1] == "list" && w[2] == "--json" && w[3] == "--show-all",
      "list");
  row(n >= 2 && w[0] == "send", "send", 2);
  row(digest && n == 5 && w[3] == "--follow" && w[4] == "--json", "follow");
  row(digest && n == 4 && w[3] == "--json", "digest");
  row(digest && n == 6 && w[3] == "--json" && w[4] == "--after", "after", 6);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzWords words(data, size);
  std::string_view expected = "refused";
  std::size_t captured = 0;
  const int count = matching_rows(words.words, expected, captured);
  if (count > 1) std::abort();
  const stub_vop::CommandRow* row = stub_vop::match_command(words.list());
  if ((row == nullptr ? std::string_view("refused") : row->command()) != expected) std::abort();
  if (row != nullptr && row->captured != captured) std::abort();
  return 0;
}
