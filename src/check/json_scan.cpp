// Reading one JSON object, as RFC 8259 has it.
#include "check/json_scan.hpp"

#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace stub_vop::check {
namespace {

// Nesting deeper than any line a run writes is taken for damage, not read on.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }
  std::size_t at() const { return at_; }
  std::string_view text() const { return text_; }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }

  // A string, at its opening quote; what lies between the quotes in `inside`.
  bool string(std::string_view& inside) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        inside = slice(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ == text_.size()) return false;
        const char escaped = text_[at_];
        if (escaped == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++at_ == text_.size() || !is_hex(text_[at_])) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
          return false;
        }
      }
      ++at_;
    }
    return false;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        return object(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // An object; each member is handed to `keep` (when given) with its value's text.
  template <typename Keep>
  bool object(int depth, Keep* keep) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!string(key) || !take(':')) return false;
      skip_space();
      const std::size_t start = at_;
      if (!value(depth)) return false;
      if (keep != nullptr) (*keep)(key, slice(start, at_ - start));
    } while (take(','));
    return take('}');
  }
  bool object(int depth, std::nullptr_t) {
    auto none = [](std::string_view, std::string_view) {};
    return object(depth, static_cast<decltype(none)*>(nullptr));
  }

 private:
  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Cut by hand: substr's range check would pull the library's exception code in.
  std::string_view slice(std::size_t from, std::size_t count) const {
    return {text_.data() + from, count};
  }

  bool array(int depth) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!value(depth)) return false;
    } while (take(','));
    return take(']');
  }

  bool word(std::string_view literal) {
    if (text_.size() - at_ < literal.size() || slice(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ != start;
  }

  bool number() {
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool JsonObject::read(std::string_view text) {
  count_ = 0;
  if (!is_valid_utf8(text)) return false;
  Reader reader(text);
  auto keep = [this](std::string_view key, std::string_view value) {
    if (count_ < kMaxMembers) members_[count_++] = {key, value};
  };
  if (reader.peek() != '{' || !reader.object(1, &keep)) {
    count_ = 0;
    return false;
  }
  if (!reader.at_end()) {
    count_ = 0;
    return false;
  }
  return true;
}

std::optional<std::string_view> JsonObject::find(std::string_view key) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (members_[i].key == key) return members_[i].value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> JsonObject::number(std::string_view key) const {
  const auto value = find(key);
  if (!value) return std::nullopt;
  return read_decimal(*value, 20);
}

}  // namespace stub_vop::check
