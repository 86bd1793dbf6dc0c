// The companion's two modes, from the argument list to the status.
#include "check/check.hpp"

#include "check/calls.hpp"
#include "check/faults.hpp"
#include "check/options.hpp"
#include "check/report.hpp"
#include "check/runs.hpp"
#include "console/console.hpp"
#include "handshake/live_run.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"

namespace stub_vop::check {
namespace {

// The options live for the whole run: the report reads them to the end.
Options options;

// A bound on waiting that the runs cannot read: they wait without one.
void judge_wait_limit(std::string_view directory, Report& report) {
  char path[platform::kMaxPath + 16];
  char text[64];
  if (!join_path(directory, kWaitLimitName, path)) return;
  platform::FileRead read;
  const platform::Result looked = platform::read_regular_file(path, text, read);
  if (looked.is(platform::Result::Outcome::absent)) return;
  if (looked.ok() && read.size < sizeof(text) && read_wait_limit({text, read.size})) {
    return;
  }
  Message message;
  message.add(path).add(" gives runs no bound on waiting: it holds a whole number of ");
  message.add("milliseconds from 1 to ").add_number(kMaxWaitLimit).add(", and a line feed at most");
  report.finding(Kind::wrong_wait_limit, message.text());
  report.close_finding();
}

}  // namespace

int report_words_unusable(std::string_view reason) {
  Report report(options);
  report.open("usage", "");
  report.not_judged(reason);
  return report.close();
}

int run_check(const ArgList& words) {
  std::string_view mistake;
  Report report(options);
  if (!read_options(words, options, mistake)) {
    print_diagnostic({kUsage});
    report.open("usage", "");
    Message reason;
    if (mistake.empty()) {
      reason.add("the arguments name no directory or file, or mix the two modes' options");
    } else {
      reason.add("wrong argument \"").add(mistake).add("\"");
    }
    report.not_judged(reason.text());
    return report.close();
  }
  if (options.mode == Options::Mode::fault) {
    report.open("fault", options.path);
    check_fault_file(options, report);
    return report.close();
  }
  report.open("judge", options.path);
  platform::EntryKind kind = platform::EntryKind::nothing;
  char path[platform::kMaxPath];
  if (options.path.size() >= sizeof(path)) {
    report.not_judged("the directory's path is too long");
    return report.close();
  }
  for (std::size_t i = 0; i < options.path.size(); ++i) path[i] = options.path[i];
  path[options.path.size()] = '\0';
  // Followed if it is a link: the test may name its directory through one.
  if (!platform::find_path(path).ok() || !platform::look_at(path, kind).ok() ||
      (kind != platform::EntryKind::directory && kind != platform::EntryKind::link)) {
    report.not_judged("no directory at that path");
    return report.close();
  }
  // The runs first, so that the runs it ends write no more while the rest is read.
  const RunFiles run_files = judge_runs(options, options.path, report);
  judge_calls(options.path, run_files, report);
  judge_faults(options.path, report);
  judge_wait_limit(options.path, report);
  return report.close();
}

}  // namespace stub_vop::check
