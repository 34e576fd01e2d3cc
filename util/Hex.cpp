#include "util/Hex.h"

#include <algorithm>

namespace vt::util {

std::string hexBytes(ByteView bytes, std::string_view separator) {
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    out += hexDigit(bytes[i] >> 4);
    out += hexDigit(bytes[i]);
  }
  return out;
}

namespace {

// `value` in at most `maxDigits` digits, leading zeros up to `minDigits`.
std::string digits(std::uint64_t value, int minDigits, int maxDigits) {
  minDigits = std::clamp(minDigits, 1, maxDigits);
  std::string out;
  for (int position = maxDigits; position >= 1; --position) {  // maxDigits for the top digit, 1 for the last
    const auto d = static_cast<unsigned>(value >> (4 * (position - 1))) & 0x0F;
    if (d || !out.empty() || position <= minDigits) out += hexDigit(d);
  }
  return out;
}

}  // namespace

std::string hexNumber(std::uint32_t value, int minDigits) { return digits(value, minDigits, 8); }

std::string hexAddress(std::uint64_t address) { return "0x" + digits(address, 6, 16); }

std::string hexRange(std::uint64_t first, std::uint64_t last) { return hexAddress(first) + ".." + hexAddress(last); }

}  // namespace vt::util
