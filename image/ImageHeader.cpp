#include "image/ImageHeader.h"

#include <algorithm>

namespace vt::image {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

std::uint32_t bigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

ImageHeader parseHeader(ByteView bytes) {
  std::array<std::uint8_t, kHeaderSize> raw{};  // missing bytes stay zero
  std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());

  ImageHeader h;
  std::copy_n(raw.begin() + 0, 4, h.CheckWord1.begin());
  std::copy_n(raw.begin() + 4, 4, h.CheckWord2.begin());
  h.RangeLow = bigEndian(raw.data() + 8, 4);
  h.RangeHigh = bigEndian(raw.data() + 12, 4);
  std::copy_n(raw.begin() + 22, 3, h.StartAddressBytes.begin());
  std::copy_n(raw.begin() + 25, 3, h.EndAddressBytes.begin());
  h.StartAddress = bigEndian(raw.data() + 22, 3);
  h.EndAddress = bigEndian(raw.data() + 25, 3);
  return h;
}

std::string addressText(const std::array<std::uint8_t, 3>& field) {
  std::string text;
  for (std::uint8_t b : field) {
    if (b == 0 && text.empty()) continue;  // still in the leading zero bytes
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 0x0F];
  }
  return text;
}

std::string checksumText(std::uint16_t checksum) {
  std::string text;
  do {
    text.insert(text.begin(), kHexDigits[checksum & 0x0F]);
    checksum >>= 4;
  } while (checksum != 0);
  return text;
}

std::string informationLine(const std::string& startText, const std::string& endText,
                            std::uint16_t checksum) {
  return "CheckSum 0x" + startText + "~0x" + endText + ": " + checksumText(checksum);
}

std::string informationLine(const ImageHeader& header, std::uint16_t checksum) {
  return informationLine(addressText(header.StartAddressBytes), addressText(header.EndAddressBytes),
                         checksum);
}

}  // namespace vt::image
