#pragma once
// Upper-case hexadecimal texts of bytes, numbers and device addresses: the
// one formatting behind what the programs print, trace and report. Pure
// C++, no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/Bytes.h"

namespace vt::util {

// The digit of the low four bits of `value`: '0'..'9', then 'A'..'F'.
constexpr char hexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0x0F]; }

// Two digits for every byte, `separator` between bytes:
// hexBytes({0x24, 0x0D}) == "24 0D", hexBytes(b, "") == "240D".
std::string hexBytes(ByteView bytes, std::string_view separator = " ");

// At least `minDigits` digits (leading zeros up to that count, 1..8), no
// prefix: hexNumber(0xA600, 6) == "00A600", hexNumber(0) == "0".
std::string hexNumber(std::uint32_t value, int minDigits = 1);

// A device address as the messages show it: "0x" and at least six digits
// (the 24 bits of the device; an address of a file being read may be wider),
// hexAddress(0xA600) == "0x00A600", hexAddress(0x1000FFFF) == "0x1000FFFF".
std::string hexAddress(std::uint64_t address);

// An address range as the messages show it:
// hexRange(0x1000, 0x4FFF) == "0x001000..0x004FFF".
std::string hexRange(std::uint64_t first, std::uint64_t last);

}  // namespace vt::util
