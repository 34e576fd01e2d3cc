/*
 * Reads PINS as a 32-bit mask in which bit n is pin n, from a hexadecimal pattern or from a
 * comma-separated list.
 */
#include "cli/Pins.h"

namespace vt::cli {

std::optional<std::uint32_t> parsePins(const std::string& text, std::string& why) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    if (digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      why = text + ": a pattern is 0x and up to 8 hexadecimal digits";
      return std::nullopt;
    }
    // With 1 to 8 checked digits, std::stoul neither throws nor exceeds 32 bits.
    return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
  }
  std::uint32_t pattern = 0;
  std::size_t pos = 0;
  // The <= lets a trailing comma through to the empty-item check: "0," ends with pos 2 at size 2
  // and is refused, as is an empty text.
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(item) > 31) {
      why = text + ": PINS is a list of pin numbers 0 to 31 (0,5,31) or a pattern (0x80000021)";
      return std::nullopt;
    }
    // "0,5,31" sets 0x1, 0x20 and 0x80000000, together 0x80000021; a repeated pin changes nothing.
    pattern |= std::uint32_t{1} << std::stoi(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return pattern;
}

}  // namespace vt::cli
