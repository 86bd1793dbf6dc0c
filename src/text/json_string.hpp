// Text as a JSON string, for the lines that other programs read back.
#pragma once

#include <string_view>

#include "text/text_sink.hpp"

namespace stub_vop {

// A double quote, the text with the quote, the backslash and every control character escaped,
// and a double quote. Other bytes are copied as they are.
void write_json_string(std::string_view text, TextSink& out);

}  // namespace stub_vop
