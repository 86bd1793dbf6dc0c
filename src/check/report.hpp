// The companion's one document on standard output, one line of JSON, written as the findings
// come:
//
//   {"format":1,"mode":"judge","path":"/tmp/t","findings":[{"kind":"unused","allowed":false,
//    "message":"...",...},...],...,"verdict":"findings","counted":1,"allowed":0}
//
// Each finding has its kind, whether the caller allowed it, the message a harness shows for it
// and the members of its kind. The verdict is "clean", "findings" (at least one finding not
// allowed) or "not judged", which has a "reason" beside it; the status follows the verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check/options.hpp"
#include "text/text_sink.hpp"

namespace stub_vop::check {

// A message built in pieces, in room of its own (one message at a time); one too long for the
// room is cut with "...".
class Message {
 public:
  Message();
  Message& add(std::string_view text);
  Message& add_number(std::uint64_t value);
  std::string_view text() const;
};

// A short text in room of its own, for a reason beside a message; one too long is cut.
class ShortText {
 public:
  ShortText& add(std::string_view text);
  ShortText& add_number(std::uint64_t value);
  std::string_view text() const { return {room_, size_}; }

 private:
  char room_[1024];
  std::size_t size_ = 0;
};

class Report {
 public:
  explicit Report(const Options& options);
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // The document's head: the mode and the path it is about.
  void open(std::string_view mode, std::string_view path);
  // A finding, and the sink for its own members (each begun with a comma); close_finding ends
  // it. `allowed` adds to what the options allow.
  TextSink& finding(Kind kind, std::string_view message, bool allowed = false);
  void close_finding();
  // The sink for members after the findings, each begun with a comma.
  TextSink& after_findings();
  // The first reason not to judge is kept; the verdict is then "not judged".
  void not_judged(std::string_view reason);
  bool judged() const { return !not_judged_; }
  // The verdict and the counts; gives the status.
  int close();

 private:
  const Options& options_;
  TextSink out_;
  std::size_t findings_ = 0;
  std::size_t counted_ = 0;
  bool findings_closed_ = false;
  bool not_judged_ = false;
};

// A JSON string of `text` into the sink.
void add_string(TextSink& out, std::string_view text);
// `,"key":` and the number, or the text as a string, or the JSON text as it stands.
void add_member(TextSink& out, std::string_view key, std::uint64_t number);
void add_member(TextSink& out, std::string_view key, std::string_view text);
void add_raw_member(TextSink& out, std::string_view key, std::string_view json);
void add_flag(TextSink& out, std::string_view key, bool value);

}  // namespace stub_vop::check
