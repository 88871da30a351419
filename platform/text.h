// Text: UTF-8 validity and repair, and trimming.
#pragma once

#include <string>
#include <string_view>

namespace bx {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Removes ASCII blanks (spaces and tabs) from the start, or from the end, of the text: what
// line-oriented formats such as desktop entries allow around their keys and values.
std::string_view trim_blanks_start(std::string_view text);
std::string_view trim_blanks_end(std::string_view text);

}  // namespace bx
