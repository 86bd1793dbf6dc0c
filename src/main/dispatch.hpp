// The entry points' room: start-up on each platform (main_posix.cpp, main_windows.cpp), which
// turns the command line into the argument list, and the dispatcher that runs the matching
// command or refuses the list. Here: the command-shape table and the dispatcher.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "console/console.hpp"
#include "text/args.hpp"

namespace stub_vop {

enum class CountRule { exactly, at_least };

// A row's action: one that takes the row's captured word, or one that takes nothing.
struct Action {
  using Plain = void (*)();
  using WithWord = void (*)(std::string_view captured);

  constexpr Action(Plain run) : plain(run), takes_word(false) {}
  constexpr Action(WithWord run) : with_word(run), takes_word(true) {}

  Plain plain = nullptr;
  WithWord with_word = nullptr;
  bool takes_word;
};

struct CommandRow {
  static constexpr std::size_t kMaxWords = 6;

  CountRule rule;
  std::size_t count;
  // The literal word at each position, or a view of nothing for a placeholder; positions from
  // `count` on are never looked at. Their lengths are known here, not counted at each run.
  std::array<std::string_view, kMaxWords> shape;
  std::size_t captured;  // position of the word handed to the action (1-based), or 0
  Action action;
  // The command's fault file, "fault-<command>", and from it the command's name.
  std::string_view fault_file;
  // The command's step before its run is logged: `send` takes its input to the end there.
  void (*take_input)(InputWatcher watcher) = nullptr;
  // The command waits, until it is killed, once it has begun (listen, the follow stream).
  bool waits = false;

  static constexpr std::string_view kFaultFilePrefix = "fault-";
  constexpr std::string_view command() const {
    std::string_view name = fault_file;
    name.remove_prefix(kFaultFilePrefix.size());
    return name;
  }
};

// The command-shape table, in the order of comparison.
std::span<const CommandRow> command_rows();

// The first row whose count rule and literal words all match, or nullptr.
const CommandRow* match_command(const ArgList& words);

// One run, from the argument list to its end: the matching row's command, or its fault file's
// answer, or the refusal (status 2). Gives back how the run ends, for start-up to end it with:
// status 0 after an action that returns. listen and the follow stream never return, and a
// failure report ends the run where it is met.
RunEnd dispatch(const ArgList& words);

}  // namespace stub_vop
