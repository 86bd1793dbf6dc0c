// A reader of the one-line JSON objects that runs write (the call log's lines, a run's file):
// it checks that a text is one JSON object, in full, and hands over its members as they stand,
// the value of each as its own JSON text, so that a value can be looked at or passed on as it
// is without being taken apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace stub_vop::check {

struct JsonMember {
  std::string_view key;    // between its quotes, escapes left as they are
  std::string_view value;  // the value's JSON text
};

class JsonObject {
 public:
  static constexpr std::size_t kMaxMembers = 32;

  // Reads `text`, valid UTF-8 holding one JSON object and nothing else but white space; false
  // when it is anything else. Members past the first kMaxMembers are checked but not kept.
  bool read(std::string_view text);

  // The value of the first member of that key (one without escapes), as its JSON text.
  std::optional<std::string_view> find(std::string_view key) const;
  // That value when it is the literal true.
  bool is_true(std::string_view key) const { return find(key) == std::string_view("true"); }
  // That value when it is a whole number from 0 that fits 64 bits.
  std::optional<std::uint64_t> number(std::string_view key) const;

 private:
  JsonMember members_[kMaxMembers];
  std::size_t count_ = 0;
};

}  // namespace stub_vop::check
