// The entry points' room: start-up on each platform (main_posix.cpp, main_windows.cpp), which
// turns the command line into the argument list, and the dispatcher that runs the matching
// command or refuses the list. Here: the command-shape table and the dispatcher.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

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
  // The literal word at each position, or nullptr for a placeholder; positions from `count`
  // on are never looked at.
  std::array<const char*, kMaxWords> shape;
  std::size_t captured;  // position of the word handed to the action (1-based), or 0
  std::string_view name;
  Action action;
  std::string_view command;  // the row's fault file is "fault-<command>"
  // The input is read to its end before the action, so that the call log can show it and a
  // faulted run still takes it all from the caller.
  bool reads_input = false;
};

// The first row whose count rule and literal words all match, or nullptr.
const CommandRow* match_command(const ArgList& words);

// Runs the matched row's action, or answers from its fault file, and returns when the action
// does; refuses the list (status 2) when no row matches.
void dispatch(const ArgList& words);

}  // namespace stub_vop
