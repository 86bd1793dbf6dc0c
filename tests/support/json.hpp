// Reading JSON text, for tests that check that a line is JSON at all and then what its members
// hold: strict (RFC 8259: no trailing commas, no comments, no bare control characters in a
// string), and stricter in one way, as every object the program writes names each member once:
// a member named twice is no object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stub_vop::testing {

struct Json {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  std::string text;  // a number as it is spelled, or a string's value in UTF-8
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in their order

  // The member of an object by its name, or none.
  const Json* member(std::string_view name) const {
    for (const auto& [key, value] : members) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> keys;
    for (const auto& member : members) keys.push_back(member.first);
    return keys;
  }
  bool is_string(std::string_view value) const { return kind == Kind::string && text == value; }
};

namespace json_reading {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Json> whole() {
    std::optional<Json> value = next_value();
    skip_space();
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  std::optional<Json> next_value() {
    skip_space();
    if (at_ >= text_.size()) return std::nullopt;
    Json value;
    const char c = text_[at_];
    if (c == '{') return next_object();
    if (c == '[') return next_array();
    if (c == '"') {
      value.kind = Json::Kind::string;
      if (!next_string(value.text)) return std::nullopt;
      return value;
    }
    if (take_word("null")) return value;
    for (const bool truth : {true, false}) {
      if (take_word(truth ? "true" : "false")) {
        value.kind = Json::Kind::boolean;
        value.boolean = truth;
        return value;
      }
    }
    // No digit after a leading zero, a fraction and an exponent with digits.
    const std::size_t start = at_;
    take('-');
    if (!take('0') && !digits()) return std::nullopt;
    if (take('.') && !digits()) return std::nullopt;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return std::nullopt;
    }
    value.kind = Json::Kind::number;
    value.text = std::string(text_.substr(start, at_ - start));
    return value;
  }

  std::optional<Json> next_array() {
    Json value;
    value.kind = Json::Kind::array;
    ++at_;
    skip_space();
    if (take(']')) return value;
    for (;;) {
      std::optional<Json> item = next_value();
      if (!item) return std::nullopt;
      value.items.push_back(std::move(*item));
      skip_space();
      if (take(']')) return value;
      if (!take(',')) return std::nullopt;
    }
  }

  std::optional<Json> next_object() {
    Json value;
    value.kind = Json::Kind::object;
    ++at_;
    skip_space();
    if (take('}')) return value;
    for (;;) {
      skip_space();
      std::string name;
      if (at_ >= text_.size() || text_[at_] != '"' || !next_string(name)) return std::nullopt;
      if (value.member(name) != nullptr) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      std::optional<Json> member = next_value();
      if (!member) return std::nullopt;
      value.members.emplace_back(std::move(name), std::move(*member));
      skip_space();
      if (take('}')) return value;
      if (!take(',')) return std::nullopt;
    }
  }

  // Four hex digits after "\u".
  std::optional<std::uint32_t> next_unit() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return unit;
  }

  static void add_utf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool next_string(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          out += escaped;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<std::uint32_t> unit = next_unit();
          if (!unit) return false;
          std::uint32_t code = *unit;
          // A surrogate pair is one character; an unpaired surrogate is none.
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!take('\\') || !take('u')) return false;
            const std::optional<std::uint32_t> low = next_unit();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          add_utf8(code, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace json_reading

// The one JSON value that `text` holds, with nothing but white space around it; none when it
// holds anything else.
inline std::optional<Json> parse_json(std::string_view text) {
  return json_reading::Reader(text).whole();
}

}  // namespace stub_vop::testing
