// The command-shape table, the matcher and the refusal.
#include "main/dispatch.hpp"

#include "adapter/adapter.hpp"
#include "console/console.hpp"
#include "endpoint/endpoint.hpp"
#include "handshake/call_log.hpp"
#include "handshake/fault_file.hpp"
#include "send/send.hpp"
#include "text/render.hpp"

namespace stub_vop {
namespace {

constexpr const char* kAny = nullptr;

// The order is the order of comparison; no argument list matches two rows.
// clang-format off
constexpr CommandRow kRows[] = {
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "bind", kAny}, 5, "adapter_bind", adapter_bind, "bind"},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "seed"}, 0, "adapter_seed", adapter_seed, "seed"},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "listen"}, 0, "adapter_listen", adapter_listen, "listen"},
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "poll", kAny}, 0, "adapter_poll", adapter_poll, "poll"},
    {CountRule::exactly, 4, {"endpoint", "list", "--json", "--show-all"}, 0, "endpoint_list", endpoint_list, "list"},
    {CountRule::at_least, 2, {"send", kAny}, 2, "send_message", send_message, "send", true},
    {CountRule::exactly, 5, {"endpoint", "digest", kAny, "--follow", "--json"}, 0, "endpoint_digest_follow", endpoint_digest_follow, "follow"},
    {CountRule::exactly, 4, {"endpoint", "digest", kAny, "--json"}, 0, "endpoint_digest", endpoint_digest, "digest"},
    {CountRule::exactly, 6, {"endpoint", "digest", kAny, "--json", "--after", kAny}, 6, "endpoint_digest_after", endpoint_digest_after, "after"},
};
// clang-format on

// A row hands over a word exactly when its action takes one.
constexpr bool captures_match_actions() {
  for (const CommandRow& row : kRows) {
    if ((row.captured != 0) != row.action.takes_word) return false;
  }
  return true;
}
static_assert(captures_match_actions());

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

void keep_input(void* kept, std::string_view bytes) {
  static_cast<KeptInput*>(kept)->feed(bytes);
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
  open_call_log();
  if (row == nullptr) {
    record_call(words, {}, nullptr);
    refuse(words);
  }
  const FoundFault found = find_fault(row->command);
  const bool faulted = found.state == FoundFault::State::usable;
  KeptInput* input = nullptr;
  if (row->reads_input) {
    // The acknowledgement, or the fault, waits for the end of the input, however that end
    // comes: a read error or input that is not text counts as an end like any other.
    input = call_log_input();
    (void)drain_stdin(input != nullptr ? InputWatcher{keep_input, input} : InputWatcher{});
  }
  // Logged before anything is written, so that a test that sees the reply finds the line.
  record_call(words, faulted ? found.name : std::string_view{}, input);
  if (found.state == FoundFault::State::wrong) refuse_fault_file(found);
  if (faulted) answer_from_fault(found);
  if (row->action.takes_word) {
    row->action.with_word(words[row->captured - 1]);
  } else {
    row->action.plain();
  }
}

}  // namespace stub_vop
