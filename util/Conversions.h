#pragma once
// Number-text conversions of the main window. Pure C++, no state. The
// hexadecimal texts the programs print are util/Hex.h's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vt::util {

// Character code of a one-digit ID: chr + 48 up to 9, chr - 10 + 65 above
// (0..9 -> '0'..'9', 10..15 -> 'A'..'F', 16 -> 'G', -1 -> '/'). No range
// check; the result is taken as a 16-bit signed number and wraps as one
// (32767 -> -32714), for every int: the sum is formed modulo 2^16, so no
// argument overflows int on the way. constexpr, so that a compile-time
// evaluation proves the absence of overflow.
constexpr std::int16_t ascii(int chr) {
  const auto low = static_cast<std::uint16_t>(chr);  // chr modulo 2^16
  const unsigned code = chr <= 9 ? low + 48u : low + 55u;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(code));
}

// The tab stops a list box is given, in this order (not sorted).
std::array<int, 4> listTabStops();

// --- Kept conversions that no program calls ---------------------------------
// Kept on purpose as the window's own conversions between numbers and digit
// texts, although neither the window nor veltrane-flash nor the simulator
// calls them (bin2hex calls bin2dec). A front end that lets the operator type
// or read the pin pattern or an address as binary or hexadecimal digits
// (a text field beside the window's 32 pin boxes, say) would reach them.
// test_util_conversions and fuzz_conversions hold them to their rules.

// Value of a text of binary digits, most significant first; empty when the
// text is empty or holds any character other than '0' and '1'.
std::optional<double> bin2dec(const std::string& key);

// Hexadecimal digits of a text of binary digits: one upper-case digit for
// each group of four characters from the left, the last group possibly
// shorter ("101" -> "5"). A group that is not binary gives "0".
std::string bin2hex(const std::string& key);

// Value of a text of hexadecimal digits. Upper-cases the caller's text
// first. Every character shifts the value by one digit; one that is not
// 0-9 or A-F adds nothing. Empty for the empty text.
std::optional<double> AHex(std::string& a);

// Binary digits of n without leading zeros; the empty text for n <= 0. A
// positive n is consumed: it ends at 0.
std::string dec2bin(std::int32_t& n);

}  // namespace vt::util
