// A fault file's content, read as the run reads it.
#include "check/read_fault.hpp"

#include "platform/platform.hpp"

namespace stub_vop::check {
namespace {

CaseFacts facts_of(std::size_t index, std::size_t cases, const FaultPlan& plan) {
  return {index, cases, plan.turns, plan.once, plan.turns > 1 || plan.once};
}

}  // namespace

FaultFileError check_fault(std::string_view content, bool takes_input) {
  return parse_fault(content, takes_input).error;
}

std::size_t for_each_case(std::string_view content, void (*see)(void*, const CaseFacts&),
                          void* context) {
  const FaultPlan plan = parse_fault(content);
  // A file of one case is its own plan, as the run takes it.
  if (plan.cases <= 1) {
    see(context, facts_of(0, 1, plan));
    return 1;
  }
  // The cases as choose_fault_case cuts them: the lines before the first `case`, when there
  // are any, are the first; each `case` line starts the next.
  std::size_t index = 0;
  bool any = false;
  const char* body = content.data();
  auto finish = [&](const char* end) {
    if (!any) return;
    const FaultPlan own = parse_fault({body, static_cast<std::size_t>(end - body)});
    see(context, facts_of(index++, plan.cases, own));
  };
  FaultEntries entries(content);
  FaultEntry entry;
  while (entries.next(entry)) {
    if (entry.key == FaultKey::case_start) {
      finish(entry.text.data());
      any = false;
      body = entry.text.data() + entry.text.size();
      continue;
    }
    any = true;
  }
  finish(content.data() + content.size());
  return index;
}

void describe_wrong_fault(const FaultFileError& error, TextSink& out) {
  char reason[256];
  const std::size_t length =
      error.system_error != 0 ? platform::describe_error(error.system_error, reason) : 0;
  describe_fault_problem(error, {reason, length}, out);
}

}  // namespace stub_vop::check
