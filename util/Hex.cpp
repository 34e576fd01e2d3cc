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

std::string hexNumber(std::uint32_t value, int minDigits) {
  minDigits = std::clamp(minDigits, 1, 8);
  std::string out;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const int position = shift / 4 + 1;  // 8 for the top digit, 1 for the last
    const unsigned d = (value >> shift) & 0x0F;
    if (d || !out.empty() || position <= minDigits) out += hexDigit(d);
  }
  return out;
}

std::string hexAddress(std::uint32_t address) { return "0x" + hexNumber(address, 6); }

}  // namespace vt::util
