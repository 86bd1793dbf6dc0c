// The debug rendering of words that the refusal and the failure report show: each word in
// double quotes, with the characters that a reader could not see or tell apart escaped.
#pragma once

#include <string_view>

#include "text/args.hpp"
#include "text/text_sink.hpp"

namespace stub_vop {

// One character as the escape table says: itself, a short escape or a unicode escape.
// Surrogates, which only reach here from UTF-16 input, are shown as unicode escapes.
void render_code_point(char32_t c, TextSink& out);

// "[", the quoted words separated by ", ", "]".
void render_arg_list(const ArgList& words, TextSink& out);
// A double quote, the word with its characters escaped, a double quote. Bytes that are not
// part of valid UTF-8 are shown as \xNN.
void render_word(std::string_view word, TextSink& out);

}  // namespace stub_vop
