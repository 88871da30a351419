// Text helpers for the agent's output and for page scripts.
#pragma once

#include <string>
#include <string_view>

namespace bx {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text as a JavaScript string literal in JSON's string form; "\"\"" when the text is not
// valid UTF-8.
std::string js_string_literal(std::string_view text);

// Encloses a page script in a block of its own, so that the names it declares end with it and
// the same script can run again in the same page.
std::string page_script(std::string_view script);

}  // namespace bx
