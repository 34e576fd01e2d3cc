/*
 * Decodes, checks, encodes and repairs UTF-8. Validation and display text share one strict
 * decoder: each walks its view from the front, dropping as many bytes as the decoder reports,
 * where 0 means malformed. The encoder works separately and checks nothing.
 */
#include "util/Utf8.h"

namespace vt::util {

std::size_t utf8Sequence(std::string_view bytes, char32_t& codePoint) {
  if (bytes.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    codePoint = b0;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, so they fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Lead bytes alone cannot rule these out: E0 80 80 decodes to 0, below min 0x800, and ED A0 80
  // to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // Written only on success; a 0 return leaves the caller's value untouched.
  codePoint = cp;
  return n;
}

bool isValidUtf8(std::string_view bytes) {
  char32_t cp;
  while (!bytes.empty()) {
    const std::size_t n = utf8Sequence(bytes, cp);
    if (!n) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example, 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string displayText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  while (!bytes.empty()) {
    const std::size_t n = utf8Sequence(bytes, cp);
    if (n) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out += "\xEF\xBF\xBD";
      // Dropping just one byte lets decoding resume at the next, so E2 41 keeps its 'A'.
      bytes.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace vt::util
