// The companion's document.
#include "check/report.hpp"

#include <algorithm>
#include <cstring>

#include "check/check.hpp"
#include "console/console.hpp"
#include "text/decimal.hpp"
#include "text/json_string.hpp"

namespace stub_vop::check {
namespace {

// Room for one message, words of runs included; and for the reason not to judge.
char message_room[256 * 1024];
std::size_t message_size = 0;
bool message_cut = false;
char reason_room[4096];
std::size_t reason_size = 0;

constexpr std::string_view kCut = "...";

void to_stdout(void*, std::string_view chunk) {
  print_reply({chunk});
}

// The document's sink, in room of its own: a finding may be long.
char out_room[64 * 1024];

}  // namespace

Message::Message() {
  message_size = 0;
  message_cut = false;
}

Message& Message::add(std::string_view text) {
  if (message_cut || text.empty()) return *this;
  const std::size_t room = sizeof(message_room) - kCut.size() - message_size;
  if (text.size() > room) {
    std::memcpy(message_room + message_size, text.data(), room);
    message_size += room;
    std::memcpy(message_room + message_size, kCut.data(), kCut.size());
    message_size += kCut.size();
    message_cut = true;
    return *this;
  }
  std::memcpy(message_room + message_size, text.data(), text.size());
  message_size += text.size();
  return *this;
}

Message& Message::add_number(std::uint64_t value) {
  char digits[24];
  return add({digits, format_decimal(value, digits)});
}

std::string_view Message::text() const {
  return {message_room, message_size};
}

ShortText& ShortText::add(std::string_view text) {
  if (text.empty()) return *this;
  const std::size_t taken = std::min(text.size(), sizeof(room_) - size_);
  std::memcpy(room_ + size_, text.data(), taken);
  size_ += taken;
  return *this;
}

ShortText& ShortText::add_number(std::uint64_t value) {
  char digits[24];
  return add({digits, format_decimal(value, digits)});
}

void add_string(TextSink& out, std::string_view text) {
  write_json_string(text, out);
}

void add_member(TextSink& out, std::string_view key, std::uint64_t number) {
  char digits[24];
  out.add(",\"");
  out.add(key);
  out.add("\":");
  out.add({digits, format_decimal(number, digits)});
}

void add_member(TextSink& out, std::string_view key, std::string_view text) {
  out.add(",\"");
  out.add(key);
  out.add("\":");
  write_json_string(text, out);
}

void add_raw_member(TextSink& out, std::string_view key, std::string_view json) {
  out.add(",\"");
  out.add(key);
  out.add("\":");
  out.add(json);
}

void add_flag(TextSink& out, std::string_view key, bool value) {
  add_raw_member(out, key, value ? "true" : "false");
}

Report::Report(const Options& options) : options_(options), out_(to_stdout, nullptr, out_room) {}

void Report::open(std::string_view mode, std::string_view path) {
  out_.add("{\"format\":1");
  add_member(out_, "mode", mode);
  add_member(out_, "path", path);
  out_.add(",\"findings\":[");
}

TextSink& Report::finding(Kind kind, std::string_view message, bool allowed) {
  allowed = allowed || options_.allowed[static_cast<std::size_t>(kind)];
  if (!allowed) ++counted_;
  out_.add(findings_++ == 0 ? "{\"kind\":\"" : ",{\"kind\":\"");
  out_.add(kKindNames[static_cast<std::size_t>(kind)]);
  out_.add("\"");
  add_flag(out_, "allowed", allowed);
  add_member(out_, "message", message);
  return out_;
}

void Report::close_finding() {
  out_.add("}");
}

TextSink& Report::after_findings() {
  if (!findings_closed_) {
    out_.add("]");
    findings_closed_ = true;
  }
  return out_;
}

void Report::not_judged(std::string_view reason) {
  if (not_judged_) return;
  not_judged_ = true;
  reason_size = std::min(reason.size(), sizeof(reason_room));
  if (reason_size != 0) std::memcpy(reason_room, reason.data(), reason_size);
}

int Report::close() {
  after_findings();
  const std::string_view verdict = not_judged_     ? "not judged"
                                   : counted_ != 0 ? "findings"
                                                   : "clean";
  add_member(out_, "verdict", verdict);
  if (not_judged_) add_member(out_, "reason", std::string_view(reason_room, reason_size));
  add_member(out_, "counted", static_cast<std::uint64_t>(counted_));
  add_member(out_, "allowed", static_cast<std::uint64_t>(findings_ - counted_));
  out_.add("}\n");
  out_.flush();
  if (not_judged_) return kStatusNotJudged;
  return counted_ != 0 ? kStatusFindings : kStatusClean;
}

}  // namespace stub_vop::check
