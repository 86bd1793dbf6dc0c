// The command-shape table, the matcher and the refusal.
#include "main/dispatch.hpp"

#include <cstring>

#include "adapter/adapter.hpp"
#include "console/console.hpp"
#include "console/decimal.hpp"
#include "endpoint/endpoint.hpp"
#include "handshake/fault_file.hpp"
#include "main/call_log.hpp"
#include "main/render.hpp"
#include "send/send.hpp"

namespace stub_vop {
namespace {

constexpr const char* kAny = nullptr;

// The order is the order of comparison; no argument list matches two rows.
// clang-format off
constexpr CommandRow kRows[] = {
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "bind", kAny}, 5, "adapter_bind",
     [](std::string_view value) { adapter_bind(value); }, "bind"},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "seed"}, 0, "adapter_seed",
     [](std::string_view) { adapter_seed(); }, "seed"},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "listen"}, 0, "adapter_listen",
     [](std::string_view) { adapter_listen(); }, "listen"},
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "poll", kAny}, 0, "adapter_poll",
     [](std::string_view) { adapter_poll(); }, "poll"},
    {CountRule::exactly, 4, {"endpoint", "list", "--json", "--show-all"}, 0, "endpoint_list",
     [](std::string_view) { endpoint_list(); }, "list"},
    {CountRule::at_least, 2, {"send", kAny}, 2, "send_message",
     [](std::string_view message) { send_message(message); }, "send", true},
    {CountRule::exactly, 5, {"endpoint", "digest", kAny, "--follow", "--json"}, 0, "endpoint_digest_follow",
     [](std::string_view) { endpoint_digest_follow(); }, "follow"},
    {CountRule::exactly, 4, {"endpoint", "digest", kAny, "--json"}, 0, "endpoint_digest",
     [](std::string_view) { endpoint_digest(); }, "digest"},
    {CountRule::exactly, 6, {"endpoint", "digest", kAny, "--json", "--after", kAny}, 6, "endpoint_digest_after",
     [](std::string_view after) { endpoint_digest_after(after); }, "after"},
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

void keep_input(void* kept, std::string_view bytes) {
  static_cast<KeptInput*>(kept)->feed(bytes);
}

// A fault file that is wrong is the test's mistake: one line that names the file, the line
// and what is wrong, so that it shows in the failing test's output, then status 2.
[[noreturn]] void refuse_fault_file(const FoundFault& found) {
  const FaultFileError& error = found.parsed.error;
  const FaultEntry& entry = error.entry;
  char number[24];
  TextSink line(write_diagnostic_chunk, nullptr);
  line.add("stub-vop: ");
  line.add(found.path);
  if (error.problem != FaultProblem::too_large) {
    line.add(":");
    line.add({number, format_decimal(error.line, number)});
  }
  line.add(": ");
  switch (error.problem) {
    case FaultProblem::none:
    case FaultProblem::too_large:
      line.add("larger than 64 KiB");
      break;
    case FaultProblem::unknown_key:
      line.add("unknown key ");
      render_word(entry.key_text, line);
      line.add(" (the keys are status, stdout, stderr, delay, hang and once)");
      break;
    case FaultProblem::not_decimal:
      line.add(entry.key_text);
      line.add(" takes a decimal number from ");
      line.add(fault_range_text(entry.key));
      if (entry.has_value) {
        line.add(", not ");
        render_word(entry.value, line);
      }
      break;
    case FaultProblem::out_of_range:
      line.add(entry.key_text);
      line.add(" ");
      line.add(entry.value);
      line.add(" is out of range (");
      line.add(fault_range_text(entry.key));
      line.add(")");
      break;
    case FaultProblem::value_not_allowed:
      line.add(entry.key_text);
      line.add(" takes no value, found ");
      render_word(entry.value, line);
      break;
  }
  line.add("\n");
  line.flush();
  exit_with(kStatusRefused);
}

// Holds one output line of a fault file with its line feed, so that it reaches its stream in
// one write. Static: a line may be as long as the file.
char fault_line[kMaxFaultFileSize + 1];

// Answers as the fault file says, in place of the action: the delay, the lines in file order,
// then the status, or no end at all.
[[noreturn]] void run_fault(const FoundFault& found) {
  const Fault& fault = found.parsed.fault;
  if (fault.delay != 0) sleep_for(Duration::from_milliseconds(fault.delay));
  FaultEntries entries(found.content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key != FaultKey::stdout_line && entry.key != FaultKey::stderr_line) continue;
    // A bare key has no text at all, not even a place for one.
    if (!entry.value.empty()) std::memcpy(fault_line, entry.value.data(), entry.value.size());
    fault_line[entry.value.size()] = '\n';
    const std::string_view text(fault_line, entry.value.size() + 1);
    if (entry.key == FaultKey::stdout_line) {
      print_reply({text});
    } else {
      print_diagnostic({text});
    }
  }
  if (fault.hang) {
    // As listen waits: idle until killed.
    (void)flush_stdout();
    for (;;) sleep_for(Duration::from_seconds(3600));
  }
  exit_with(fault.status);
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
  if (faulted) run_fault(found);
  row->action(row->captured != 0 ? words[row->captured - 1] : std::string_view{});
}

}  // namespace stub_vop
