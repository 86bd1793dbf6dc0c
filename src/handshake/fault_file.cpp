// The fault-file lookup over the platform's file primitives, and the turn the count gives.
#include "handshake/fault_file.hpp"

#include "handshake/fault_record.hpp"
#include "handshake/handshake.hpp"
#include "platform/path.hpp"
#include "platform/platform.hpp"
#include "platform/scratch.hpp"
#include "text/decimal.hpp"

namespace stub_vop {
namespace {

// The plan of the file read, and for a file decided after the input, the file it is and the
// search of the input.
constinit FaultPlan plan;
struct Pending {
  std::uint64_t identity = 0;
  std::string_view directory;
  InputWatcher also;
};
Pending pending;
constinit InputSearch input_search;

// One byte more than a usable file may hold, so that a larger one shows. Static: it does not
// fit a small stack, and costs nothing until a file is read into it.
char content[kMaxFaultFileSize + 1];

// The case that holds for the words (and the input, when it was looked at), and this run's
// turn among its answers.
void decide(FoundFault& found, std::string_view directory, std::uint64_t identity,
            const ArgList& words, const InputSearch* input) {
  FaultCase chosen;
  if (!choose_fault_case(plan, words, input, chosen)) return;
  found.case_index = chosen.index;
  if (plan.cases > 1) found.case_number = chosen.index + 1;
  std::uint64_t turn = 0;
  // A case of one answer for every run needs no count.
  found.counted = chosen.turns > 1 || chosen.once;
  if (found.counted) {
    const TakenTurn taken =
        take_turn(directory, found.name, case_identity(identity, chosen.index), chosen.turns);
    if (taken.error.problem != CountError::Problem::none) {
      // Without the count no run could tell which answer is its own.
      found.state = FoundFault::State::wrong;
      found.count = taken.error;
      return;
    }
    // The last answer of a `once` case is had by one run; the runs after it find every answer
    // used and answer as if the file had never been there. The file stays: a test may have
    // put another in its place meanwhile, and only what this run read is used up.
    if (chosen.once && taken.turn >= chosen.turns) return;
    turn = taken.turn;
  }
  found.answer = plan.answer(chosen, turn);
  found.state = FoundFault::State::usable;
}

}  // namespace

FoundFault find_fault(std::string_view name, const ArgList& words, bool takes_input) {
  FoundFault found;
  // Only in a directory that the test named: a stray fault file in whatever directory the
  // program runs in never changes a reply.
  const auto directory = named_directory();
  if (!directory) return found;
  found.name = name;
  // The path is done with once the file is read (the diagnostic of a wrong file forms it
  // again).
  platform::FileRead read;
  platform::Result looked;
  {
    const scratch::Lease path(scratch::Use::fault_path);
    if (!join_path(*directory, found.name, path.bytes())) return found;
    looked = platform::read_regular_file(path.data(), content, read);
  }
  if (looked.is(platform::Result::Outcome::absent)) return found;
  if (!looked.ok()) {
    // The test put a file there: answering as if it were not would pass its test for the wrong
    // reason.
    found.state = FoundFault::State::wrong;
    found.error = {FaultProblem::unreadable, 0, {}, looked.code};
    return found;
  }
  const std::string_view text(content, read.size);
  plan.read(text, takes_input);
  if (plan.error.problem != FaultProblem::none) {
    found.state = FoundFault::State::wrong;
    found.error = plan.error;
    return found;
  }
  const std::uint64_t identity = fault_version(read.identity, text);
  found.text = text;
  found.version = identity;
  if (plan.has_input) {
    pending = {identity, *directory, {}};
    input_search.start(plan);
    found.after_input = true;
    return found;
  }
  decide(found, *directory, identity, words, nullptr);
  return found;
}

InputWatcher fault_input_watcher(InputWatcher also) {
  pending.also = also;
  return {[](void*, std::string_view bytes) {
            if (pending.also.see != nullptr) pending.also.see(pending.also.context, bytes);
            input_search.feed(bytes);
          },
          nullptr};
}

CountPaths count_paths_again(const FoundFault& found) {
  return CountPaths(named_directory().value_or(std::string_view{}), found.name,
                    case_identity(found.version, found.case_index));
}

void give_up_fault_input() {
  input_search.finish();
  input_search.forget();
}

void decide_fault_after_input(FoundFault& found, const ArgList& words) {
  found.after_input = false;
  input_search.finish();
  // The plan of the content as it was read, whatever the test has done since.
  decide(found, pending.directory, pending.identity, words, &input_search);
  input_search.forget();
}

void keep_fault_read(FoundFault& found) {
  if (found.text.data() == nullptr || found.state == FoundFault::State::wrong) return;
  const auto directory = named_directory();
  if (!directory) return;
  if (!found.kept) {
    found.kept = true;
    found.later_version = keep_fault_version(*directory, found.name, found.version, found.text) ==
                          VersionOrder::later;
  }
  if (found.state == FoundFault::State::usable && !found.counted) {
    mark_case_answered(*directory, found.name, case_identity(found.version, found.case_index));
  }
}

}  // namespace stub_vop
