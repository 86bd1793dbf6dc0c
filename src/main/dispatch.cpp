// The command-shape table, the matcher, the refusal and one run's steps, in the order they
// happen.
#include "main/dispatch.hpp"

#include "adapter/adapter.hpp"
#include "console/console.hpp"
#include "endpoint/endpoint.hpp"
#include "handshake/call_log.hpp"
#include "handshake/fault_file.hpp"
#include "handshake/handshake.hpp"
#include "handshake/live_run.hpp"
#include "main/answer.hpp"
#include "platform/platform.hpp"
#include "send/send.hpp"
#include "text/render.hpp"

namespace stub_vop {
namespace {

constexpr std::string_view kAny{};

// The order is the order of comparison; no argument list matches two rows.
// clang-format off
constexpr CommandRow kRows[] = {
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "bind", kAny}, 5, adapter_bind, "fault-bind"},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "seed"}, 0, adapter_seed, "fault-seed"},
    {CountRule::at_least, 4, {"api", "--adapter", "mobile", "listen"}, 0, adapter_listen, "fault-listen", nullptr, true},
    {CountRule::at_least, 5, {"api", "--adapter", "mobile", "poll", kAny}, 0, adapter_poll, "fault-poll"},
    {CountRule::exactly, 4, {"endpoint", "list", "--json", "--show-all"}, 0, endpoint_list, "fault-list"},
    {CountRule::at_least, 2, {"send", kAny}, 2, send_message, "fault-send", send_take_input},
    {CountRule::exactly, 5, {"endpoint", "digest", kAny, "--follow", "--json"}, 0, endpoint_digest_follow, "fault-follow", nullptr, true},
    {CountRule::exactly, 4, {"endpoint", "digest", kAny, "--json"}, 0, endpoint_digest, "fault-digest"},
    {CountRule::exactly, 6, {"endpoint", "digest", kAny, "--json", "--after", kAny}, 6, endpoint_digest_after, "fault-after"},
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

// Every command's fault file is named for it.
constexpr bool fault_files_named() {
  for (const CommandRow& row : kRows) {
    if (!row.fault_file.starts_with(CommandRow::kFaultFilePrefix) || row.command().empty()) {
      return false;
    }
  }
  return true;
}
static_assert(fault_files_named());

bool matches(const CommandRow& row, const ArgList& words) {
  const bool count_ok =
      row.rule == CountRule::exactly ? words.size() == row.count : words.size() >= row.count;
  if (!count_ok) return false;
  for (std::size_t i = 0; i < row.count; ++i) {
    if (row.shape[i].data() != nullptr && words[i] != row.shape[i]) return false;
  }
  return true;
}

RunEnd refuse(const ArgList& words) {
  TextSink line(print_diagnostic_chunk, nullptr);
  line.add("stub-vop: unexpected args ");
  render_arg_list(words, line);
  line.add("\n");
  // The sink writes its last chunk as it goes out of scope, before the run ends.
  return RunEnd::with_status(kStatusRefused);
}

// The refusals below are rare and keep a whole chunk of text on their frame: out of line, so
// that the run's own steps stay on the stack pages that every run touches anyway.
[[gnu::noinline]] RunEnd refuse_unlocked_log(platform::Result failed) {
  TextSink line(print_diagnostic_chunk, nullptr);
  line.add("stub-vop: ");
  describe_unlocked_log(failed, line);
  line.add("\n");
  return RunEnd::with_status(kStatusRefused);
}

// The row's action with its captured word. Returns when the action does; listen and the follow
// stream never do.
void run_action(const CommandRow& row, const ArgList& words) {
  if (row.action.takes_word) {
    row.action.with_word(words[row.captured - 1]);
  } else {
    row.action.plain();
  }
}

// A run that would wait but cannot make itself known: no helper could see or end it, so it is
// refused before its first line, with the entry at fault.
[[gnu::noinline]] RunEnd refuse_unlisted_run(const CountError& error) {
  char reason[256];
  const std::size_t reason_length =
      error.system.code != 0 ? platform::describe_error(error.system.code, reason) : 0;
  TextSink line(print_diagnostic_chunk, nullptr);
  line.add("stub-vop: cannot make this waiting run known in ");
  describe_state_problem(error, {reason, reason_length}, line);
  line.add("\n");
  return RunEnd::with_status(kStatusRefused);
}

bool announced(const CountError& error) {
  return error.problem == CountError::Problem::none;
}

// The run's words, for the announcement that send makes only once its input keeps it waiting.
const ArgList* run_words = nullptr;

void announce_input_wait() {
  const CountError error = announce_waiting_run(*run_words);
  if (announced(error)) return;
  // Its input still comes: it is logged as refused, with what came, and ends here.
  give_up_fault_input();
  CallFacts facts;
  facts.refused = true;
  facts.took_input = true;
  (void)record_call(*run_words, facts);
  exit_with(refuse_unlisted_run(error));
}

// The steps of a run whose words a row matched, in the order they happen.
RunEnd run_matched(const CommandRow& row, const ArgList& words) {
  // The fault file, and this run's answer from it: taken here, before anything else, so that
  // a run killed later has used its turn (for a file that asks about the input, once the input
  // has ended).
  FoundFault found = find_fault(row.fault_file, words, row.take_input != nullptr);
  // What the answer does when the run is asked to end, from here on: nothing is installed
  // unless it asks.
  if (found.state == FoundFault::State::usable && !found.after_input) {
    arm_termination(found.answer);
  }
  // What the run read is kept, for its answers to be judged by after the test.
  keep_fault_read(found);
  // The command's own first step: `send` takes its input to the end, faulted or not, so that
  // the caller's write never meets a closed pipe and the log can show what came. A file that
  // asks about the input is decided once it has ended. The run makes itself known once its
  // input keeps it waiting.
  if (row.take_input != nullptr) {
    InputWatcher watcher =
        found.after_input ? fault_input_watcher(call_log_watcher()) : call_log_watcher();
    if (named_directory()) {
      run_words = &words;
      watcher.before_wait = announce_input_wait;
    }
    // An answer that ends the run on a request while the input comes logs it as it ends.
    if (found.state == FoundFault::State::usable) {
      keep_call_for_end(words,
                        {.fault = found.name, .answer = found.answer.number, .took_input = true});
    }
    row.take_input(watcher);
    if (found.after_input) {
      decide_fault_after_input(found, words);
      if (found.state == FoundFault::State::usable) arm_termination(found.answer);
      keep_fault_read(found);
    }
  }
  // Logged before anything is written, so that a test that sees the reply finds the line. A
  // wrong file is logged as refused and without its name: nothing was answered from it.
  const bool faulted = found.state == FoundFault::State::usable;
  const platform::Result logged =
      record_call(words, {.refused = found.state == FoundFault::State::wrong,
                          .fault = faulted ? found.name : std::string_view{},
                          .answer = found.answer.number,
                          .took_input = row.take_input != nullptr,
                          .fault_case = found.case_number,
                          .fault_version = found.version,
                          .shows_version = found.later_version});
  // A wrong file: its one line and status 2, and nothing else is written.
  if (found.state == FoundFault::State::wrong) return refuse_fault_file(found);
  // So is a log that could not be locked, which has no line of this run's.
  if (!logged.ok()) return refuse_unlocked_log(logged);
  if (faulted) {
    // The answer's lines and delays, then, with `reply`, the command's own answer (which for
    // listen and the follow stream never ends), then the answer's end. A run that will wait
    // makes itself known before its first line.
    if (found.answer.waits || (found.answer.reply && row.waits)) {
      if (const CountError error = announce_waiting_run(words); !announced(error)) {
        return refuse_unlisted_run(error);
      }
    }
    write_answer(found.answer);
    if (found.answer.reply) run_action(row, words);
    return answer_end(found.answer);
  }
  // The command: an action that returns ends with the normal end and status 0.
  if (row.waits) {
    if (const CountError error = announce_waiting_run(words); !announced(error)) {
      return refuse_unlisted_run(error);
    }
  }
  run_action(row, words);
  return RunEnd::with_status(0);
}

}  // namespace

std::span<const CommandRow> command_rows() {
  return kRows;
}

const CommandRow* match_command(const ArgList& words) {
  for (const CommandRow& row : kRows) {
    if (matches(row, words)) return &row;
  }
  return nullptr;
}

RunEnd dispatch(const ArgList& words) {
  const CommandRow* row = match_command(words);
  // The log is opened first, so that a command that takes its input knows whether to keep what
  // the log shows of it; its lock waits until the line is ready.
  open_call_log();
  // A list that no row matches is logged, never faulted.
  if (row == nullptr) {
    CallFacts refused;
    refused.refused = true;
    // Refused all the same: the list's own line says why.
    (void)record_call(words, refused);
    return refuse(words);
  }
  const RunEnd end = run_matched(*row, words);
  // A run that ends by itself takes away the file that made it known while it waited.
  if (end.kind != RunEnd::Kind::waits) withdraw_waiting_run();
  return end;
}

}  // namespace stub_vop
