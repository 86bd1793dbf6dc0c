// The command-shape table, the matcher and the refusal.
#include "main/dispatch.hpp"

#include "adapter/adapter.hpp"
#include "console/console.hpp"
#include "endpoint/endpoint.hpp"
#include "send/send.hpp"
#include "text/render.hpp"

namespace stub_vop {
namespace {

constexpr const char* kAny = nullptr;

// The order is the order of comparison; no argument list matches two rows.
// clang-format off
constexpr CommandRow kRows[] = {
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "bind", kAny}, 5, "adapter_bind",
     [](std::string_view value) { adapter_bind(value); }},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "seed"}, 0, "adapter_seed",
     [](std::string_view) { adapter_seed(); }},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "listen"}, 0, "adapter_listen",
     [](std::string_view) { adapter_listen(); }},
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "poll", kAny}, 0, "adapter_poll",
     [](std::string_view) { adapter_poll(); }},
    {CountRule::exactly, 4, {"endpoint", "list", "--json", "--show-all"}, 0, "endpoint_list",
     [](std::string_view) { endpoint_list(); }},
    {CountRule::at_least, 2, {"send", kAny}, 2, "send_message",
     [](std::string_view message) { send_message(message); }},
    {CountRule::exactly, 5, {"endpoint", "digest", kAny, "--follow", "--json"}, 0, "endpoint_digest_follow",
     [](std::string_view) { endpoint_digest_follow(); }},
    {CountRule::exactly, 4, {"endpoint", "digest", kAny, "--json"}, 0, "endpoint_digest",
     [](std::string_view) { endpoint_digest(); }},
    {CountRule::exactly, 6, {"endpoint", "digest", kAny, "--json", "--after", kAny}, 6, "endpoint_digest_after",
     [](std::string_view after) { endpoint_digest_after(after); }},
};
// clang-format on

bool matches(const CommandRow& row, const ArgList& words) {
  const bool count_ok =
      row.rule == CountRule::exactly ? words.size() == row.count : words.size() >= row.count;
  if (!count_ok) return false;
  for (std::size_t i = 0; i < row.count; ++i) {
    if (row.shape[i] != kAny && words[i] != row.shape[i]) return false;
  }
  return true;
}

void write_diagnostic_chunk(void*, std::string_view chunk) {
  print_diagnostic({chunk});
}

[[noreturn]] void refuse(const ArgList& words) {
  TextSink line(write_diagnostic_chunk, nullptr);
  line.add("stub-vop: unexpected args ");
  render_arg_list(words, line);
  line.add("\n");
  // The last chunk goes out here: exit_with does not return, so no destructor would run.
  line.flush();
  exit_with(kStatusRefused);
}

}  // namespace

const CommandRow* match_command(const ArgList& words) {
  for (const CommandRow& row : kRows) {
    if (matches(row, words)) return &row;
  }
  return nullptr;
}

void dispatch(const ArgList& words) {
  const CommandRow* row = match_command(words);
  if (row == nullptr) refuse(words);
  row->action(row->captured != 0 ? words[row->captured - 1] : std::string_view{});
}

}  // namespace stub_vop
