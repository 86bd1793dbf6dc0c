// What a step of the platform did: the one result that every step gives back. A step is done,
// or it comes to an outcome that the caller's policy decides on (something is there already,
// nothing is, the system has no way to do it), or it failed; beside the outcome, the system's
// code and the call that gave it, so that a caller can say which step failed and why.
#pragma once

namespace stub_vop::platform {

struct [[nodiscard]] Result {
  // As wide as the code, so that a result is two words with no padding, which the compiler
  // copies whole.
  enum class Outcome : int {
    done,
    exists,       // something is at the name already, and the step never replaces it
    absent,       // nothing to work on: no such file, or no such stream
    unsupported,  // the system or its file system has no way to do it here
    failed,
  };
  Outcome outcome = Outcome::done;
  int code = 0;                // the platform's code for what the system said; 0 when done
  const char* step = nullptr;  // the system call that said it, by the system's name for it

  constexpr bool ok() const { return outcome == Outcome::done; }
  constexpr bool is(Outcome other) const { return outcome == other; }

  static constexpr Result failure(int code, const char* step) {
    return {Outcome::failed, code, step};
  }
};

}  // namespace stub_vop::platform
