#pragma once
// File names are bytes: the system takes any byte but '/' and NUL, while
// messages and JSON are UTF-8. These turn bytes into text for showing them.
// Pure C++, no state.

#include <cstddef>
#include <string>
#include <string_view>

namespace vt::util {

// The length of the well-formed UTF-8 sequence at the start of `bytes`
// (1 to 4), or 0 when it does not start with one (a stray continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF, a cut-off
// sequence, or nothing at all). `codePoint` gets its value.
std::size_t utf8Sequence(std::string_view bytes, char32_t& codePoint);

bool isValidUtf8(std::string_view bytes);

// The bytes with every byte that is not part of a well-formed sequence
// replaced by U+FFFD, one replacement character per byte.
std::string displayText(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace vt::util
