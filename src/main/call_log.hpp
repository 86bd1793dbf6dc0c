// The call log: when a test has created calls.jsonl in the handshake directory named by
// STUB_VOP_DIR, every run appends its argument list to it as one line of JSON, so that the test
// can check how the program was called. Without that file nothing is written.
#pragma once

#include <string_view>

#include "console/text_sink.hpp"
#include "main/args.hpp"

namespace stub_vop {

inline constexpr std::string_view kCallLogName = "calls.jsonl";

// Appends the line when the log is on; never fails and never writes anything else.
void record_call(const ArgList& words);

// The line itself: a JSON array of the words as JSON strings, and a line feed.
void render_call_line(const ArgList& words, TextSink& out);

}  // namespace stub_vop
