// Turns fuzzer input into a word list: words are separated by NUL bytes, which no command-line
// argument can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/args.hpp"

struct FuzzWords {
  std::vector<std::string> words;
  std::vector<const char*> pointers;

  FuzzWords(const std::uint8_t* data, std::size_t size) {
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        words.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(data[i]));
      }
    }
    if (size != 0) words.push_back(current);
    for (const auto& word : words) pointers.push_back(word.c_str());
  }

  stub_vop::ArgList list() const { return {pointers.data(), pointers.size()}; }
};
