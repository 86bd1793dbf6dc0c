// The program's fixed buffers, in one place that lends them to the steps of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.hpp"

namespace stub_vop::scratch {

using platform::kMaxPath;

// What each buffer is for, one name for each use. Uses that are never under way together
// share memory (see kRegions); a use whose buffer outlives its step (a path that a diagnostic
// or the end of the run still reads) has memory that nothing else takes.
enum class Use : std::uint8_t {
  // Steps of the run's one thread that a termination request's end never takes part in, one
  // after another: a piece of the standard input as it is read, the waiting run's line, a fault
  // file's output line or decoded bytes, the borders of a literal stretch of a pattern.
  input_chunk,
  run_line,
  answer_line,
  pattern_borders,
  // Paths of a step, in the same memory, as no step above runs meanwhile: the fault record's
  // copy (or mark) and its later copy, the poll's arm marker and fired record, a record's
  // temporary.
  fault_copy_path,
  later_copy_path,
  arm_marker_path,
  fired_record_path,
  record_temporary,
  // Paths that the waiting run's line is formed beside: its temporary (and the path of the
  // bound on waiting), and a directory that a platform step lists or makes a file in, which
  // only POSIX systems form in narrow text (Windows widens it at once).
  run_temporary,
  directory_path,
  // The state directory's path: every step that forms it forms the same bytes, so one that a
  // diagnostic still reads is never changed under it.
  state_path,
  // Read until the run ends: the run file's path and the line of the end past the bound on
  // waiting, which an end may use at any time.
  run_path,
  wait_limit_line,
  // The call log's line, which a termination request's end may write while the input comes
  // (a `send` whose answer ends on a request), and, in its memory, the search of the texts that
  // a fault file looks for in the input (their borders, and how far each has come): a file
  // that does is decided once the input has ended, and arms that end only then, after the
  // search.
  log_line,
  input_borders,
  input_texts,
  // The fault file's path as it is read, and again for the diagnostic of a wrong file, after
  // the call log's line: in the first page of the log's, which every run with a named
  // directory touches as it opens the log.
  fault_path,
  // The answer count's state directory and count, as its turn is taken once the search of the
  // input is over, and again for the diagnostic of a count that cannot be kept.
  count_state_path,
  count_path,
};

inline constexpr std::size_t kUses = static_cast<std::size_t>(Use::count_path) + 1;

struct Region {
  std::size_t at;
  std::size_t size;
};

// A piece of the input, and a line of a waiting run, when its words fit.
inline constexpr std::size_t kPieceSize = 128 * 1024;
// The longest path buffer: a path, a separator and a name of 63 bytes.
inline constexpr std::size_t kPathSize = kMaxPath + 64;
// Lines of the call log up to this length go out in one write. It holds the kept input at its
// longest (16 KiB of control bytes, six bytes each when escaped) beside 96 KiB of escaped words.
inline constexpr std::size_t kLogLineSize = 192 * 1024;

#ifdef _WIN32
inline constexpr bool kFormsDirectoryPaths = false;
#else
inline constexpr bool kFormsDirectoryPaths = true;
#endif

namespace layout {
inline constexpr std::size_t kSteps = 0;
inline constexpr std::size_t kBeside = kSteps + kPieceSize;
inline constexpr std::size_t kState = kBeside + (kFormsDirectoryPaths ? 2 : 1) * kPathSize;
inline constexpr std::size_t kKept = kState + kPathSize;
inline constexpr std::size_t kLog = kKept + 2 * kPathSize + 128;
inline constexpr std::size_t kEnd = kLog + kLogLineSize;
}  // namespace layout

// Where each use's buffer lies, and its size: each the size its step had in a buffer of its
// own, so that what fits is unchanged.
inline constexpr Region kRegions[kUses] = {
    {layout::kSteps, kPieceSize},                     // input_chunk
    {layout::kSteps, kPieceSize},                     // run_line
    {layout::kSteps, 64 * 1024 + 1},                  // answer_line
    {layout::kSteps, kPieceSize},                     // pattern_borders
    {layout::kSteps, kPathSize},                      // fault_copy_path
    {layout::kSteps + kPathSize, kPathSize},          // later_copy_path
    {layout::kSteps, kMaxPath},                       // arm_marker_path
    {layout::kSteps + kPathSize, kMaxPath},           // fired_record_path
    {layout::kSteps + 2 * kPathSize, kMaxPath + 21},  // record_temporary
    {layout::kBeside, kPathSize},                     // run_temporary
    // directory_path; where no step forms it, a place between others that no step takes.
    {kFormsDirectoryPaths ? layout::kBeside + kPathSize : layout::kKept - 16,
     kFormsDirectoryPaths ? kMaxPath + 4 : 16},
    {layout::kState, kMaxPath + 16},               // state_path
    {layout::kKept, kPathSize},                    // run_path
    {layout::kKept + kPathSize, kPathSize + 128},  // wait_limit_line
    {layout::kLog, kLogLineSize},                  // log_line
    {layout::kLog, 128 * 1024},                    // input_borders
    {layout::kLog + 128 * 1024, 36 * 1024},        // input_texts
    {layout::kLog, kMaxPath},                      // fault_path
    {layout::kLog, kMaxPath + 16},                 // count_state_path
    {layout::kLog + kPathSize, kPathSize},         // count_path
};

constexpr Region region(Use use) {
  return kRegions[static_cast<std::size_t>(use)];
}

// Whether two uses have no byte in common, so that they may be under way at once.
constexpr bool apart(Use a, Use b) {
  const Region x = region(a);
  const Region y = region(b);
  return x.at + x.size <= y.at || y.at + y.size <= x.at;
}

constexpr bool regions_fit() {
  for (const Region r : kRegions) {
    if (r.size == 0 || r.at + r.size > layout::kEnd || r.at % 16 != 0) return false;
  }
  return true;
}
static_assert(regions_fit());

// Whether no other use has a byte of `use`'s memory.
constexpr bool alone(Use use) {
  for (std::size_t other = 0; other < kUses; ++other) {
    if (other != static_cast<std::size_t>(use) && !apart(use, static_cast<Use>(other))) {
      return false;
    }
  }
  return true;
}
// What outlives its step has memory of its own.
static_assert(alone(Use::state_path) && alone(Use::run_path) && alone(Use::wait_limit_line));

// Every run with a named directory forms the call log's path and the fault file's, and they
// share one page: one page fault rather than two.
static_assert(region(Use::fault_path).at == region(Use::log_line).at);
// The paths of a step that are under way together lie side by side.
static_assert(apart(Use::fault_copy_path, Use::later_copy_path) &&
              apart(Use::later_copy_path, Use::record_temporary) &&
              apart(Use::arm_marker_path, Use::fired_record_path) &&
              apart(Use::fired_record_path, Use::record_temporary) &&
              apart(Use::run_line, Use::run_temporary) &&
              apart(Use::run_line, Use::directory_path) &&
              apart(Use::record_temporary, Use::directory_path));
// The log's line may be written while the input comes and a waiting run makes itself known.
static_assert(apart(Use::log_line, Use::input_chunk) && apart(Use::log_line, Use::run_line) &&
              apart(Use::log_line, Use::run_temporary) &&
              apart(Use::log_line, Use::directory_path) && apart(Use::log_line, Use::state_path));
// The search goes on while the input is read, and the fault file's copy is kept beside it.
static_assert(apart(Use::input_borders, Use::input_chunk) &&
              apart(Use::input_borders, Use::fault_copy_path) &&
              apart(Use::input_borders, Use::later_copy_path) &&
              apart(Use::input_borders, Use::record_temporary) &&
              apart(Use::input_borders, Use::directory_path) &&
              apart(Use::input_texts, Use::input_borders) &&
              apart(Use::input_texts, Use::input_chunk) &&
              apart(Use::input_texts, Use::fault_copy_path) &&
              apart(Use::input_texts, Use::pattern_borders));
// A case is chosen, and its turn taken, with what the search found.
static_assert(apart(Use::count_state_path, Use::count_path) &&
              apart(Use::count_path, Use::input_texts) &&
              apart(Use::count_path, Use::pattern_borders));

// The memory itself: zero-filled, so that it costs nothing until a step touches it.
alignas(64) extern char storage[layout::kEnd];

#if STUB_VOP_LEASE_CHECKS
// Which uses are under way, one bit each; a lease of a use whose memory one of them holds is a
// mistake of the program, reported and ended at once.
void take(Use use);
void give_back(Use use);
#endif

// One use's buffer, from the lease's start to its end. In a build with lease checks, taking a
// use while another whose memory it shares (or the same use) is under way ends the process with
// a report naming both.
class Lease {
 public:
  explicit Lease(Use use) : use_(use) {
#if STUB_VOP_LEASE_CHECKS
    take(use);
#endif
  }
  ~Lease() {
#if STUB_VOP_LEASE_CHECKS
    give_back(use_);
#endif
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  char* data() const {
    return storage + region(use_).at;
  }
  std::size_t size() const {
    return region(use_).size;
  }
  std::span<char> bytes() const {
    return {data(), size()};
  }
  // The buffer as `T`s, for a use whose memory holds them.
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data());
  }

 private:
  Use use_;
};

// A lease that a step keeps from one call to another, as a member of a static object, which
// must not have a destructor to run: taken by take() (again, after a give_back()), given back by
// give_back() or by taking it anew. Only a build with lease checks gives it back as it goes.
class Loan {
 public:
  constexpr Loan() = default;
#if STUB_VOP_LEASE_CHECKS
  ~Loan() {
    give_back();
  }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;
#endif
  char* take(Use use) {
#if STUB_VOP_LEASE_CHECKS
    give_back();
    scratch::take(use);
    held_ = true;
#endif
    use_ = use;
    return storage + region(use).at;
  }
  void give_back() {
#if STUB_VOP_LEASE_CHECKS
    if (held_) scratch::give_back(use_);
    held_ = false;
#endif
  }

 private:
  Use use_ = Use::input_chunk;
#if STUB_VOP_LEASE_CHECKS
  bool held_ = false;
#endif
};

}  // namespace stub_vop::scratch
