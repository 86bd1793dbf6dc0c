// A fault file's content, read as the run reads it: into the same plan.
#include "check/read_fault.hpp"

#include "platform/platform.hpp"

namespace stub_vop::check {
namespace {

// The plan of the content read last. Static: the plan of the largest file does not fit a
// small stack.
constinit FaultPlan plan;

}  // namespace

FaultFileError check_fault(std::string_view content, bool takes_input) {
  plan.read(content, takes_input);
  return plan.error;
}

std::size_t for_each_case(std::string_view content, void (*see)(void*, const CaseFacts&),
                          void* context) {
  plan.read(content);
  if (plan.error.problem != FaultProblem::none) return 0;
  // The cases as the runs take them, each numbered as choose_fault_case numbers it.
  FaultCase each = plan.first_case();
  std::size_t count = 0;
  do {
    see(context, {each.index, plan.cases, each.turns, each.once, each.turns > 1 || each.once});
    ++count;
  } while (plan.next_case(each));
  return count;
}

void describe_wrong_fault(const FaultFileError& error, TextSink& out) {
  char reason[256];
  const std::size_t length =
      error.system_error != 0 ? platform::describe_error(error.system_error, reason) : 0;
  describe_fault_problem(error, {reason, length}, out);
}

}  // namespace stub_vop::check
