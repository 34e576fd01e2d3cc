/*
 * Converts between the raw header bytes and an ImageHeader, and builds the texts shown for it.
 * parseHeader and encodeHeader work from the same offset constants, so a field moved there moves
 * for both. Each address is held twice, as stored bytes and as a value. encodeHeader and
 * addressText use the bytes, so a header whose StartAddress alone is changed is still written and
 * shown with its old address.
 */
#include "image/ImageHeader.h"

#include <algorithm>

#include "util/Hex.h"

namespace vt::image {

namespace {

// Each step shifts the earlier bytes up by 8 bits, so 00 10 80 gives 0x1080. n may be at most 4,
// or the first bytes are shifted out.
std::uint32_t bigEndian(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes the low n bytes of v, highest first, and drops what lies above them: 0x12345678 with n =
// 3 gives 34 56 78.
void putBigEndian(std::uint8_t* p, std::size_t n, std::uint32_t v) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// Header field offsets.
constexpr std::size_t kCheckWord1At = 0;
constexpr std::size_t kCheckWord2At = 4;
constexpr std::size_t kRangeLowAt = 8;
constexpr std::size_t kRangeHighAt = 12;
constexpr std::size_t kStartAddressAt = 22;
constexpr std::size_t kEndAddressAt = 25;

}  // namespace

ImageHeader ImageHeader::make(const std::array<std::uint8_t, 4>& checkWord1,
                              const std::array<std::uint8_t, 4>& checkWord2, std::uint32_t rangeLow,
                              std::uint32_t rangeHigh, std::uint32_t startAddress, std::uint32_t endAddress) {
  ImageHeader h;
  h.CheckWord1 = checkWord1;
  h.CheckWord2 = checkWord2;
  h.RangeLow = rangeLow;
  h.RangeHigh = rangeHigh;
  // Cut to 24 bits so that the value agrees with its three bytes. Otherwise a header made here
  // would differ from the same header parsed back, since equality compares both forms.
  h.StartAddress = startAddress & 0xFFFFFF;
  h.EndAddress = endAddress & 0xFFFFFF;
  putBigEndian(h.StartAddressBytes.data(), 3, h.StartAddress);
  putBigEndian(h.EndAddressBytes.data(), 3, h.EndAddress);
  return h;
}

std::array<std::uint8_t, kHeaderSize> encodeHeader(const ImageHeader& h) {
  std::array<std::uint8_t, kHeaderSize> raw{};
  std::copy(h.CheckWord1.begin(), h.CheckWord1.end(), raw.begin() + kCheckWord1At);
  std::copy(h.CheckWord2.begin(), h.CheckWord2.end(), raw.begin() + kCheckWord2At);
  putBigEndian(raw.data() + kRangeLowAt, 4, h.RangeLow);
  putBigEndian(raw.data() + kRangeHighAt, 4, h.RangeHigh);
  std::copy(h.StartAddressBytes.begin(), h.StartAddressBytes.end(), raw.begin() + kStartAddressAt);
  std::copy(h.EndAddressBytes.begin(), h.EndAddressBytes.end(), raw.begin() + kEndAddressAt);
  return raw;
}

ImageHeader parseHeader(ByteView bytes) {
  std::array<std::uint8_t, kHeaderSize> raw{};  // missing bytes stay zero
  // The smaller of the two sizes keeps the copy inside both buffers. A 10-byte input fills both
  // check words and the upper two bytes of RangeLow.
  std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());

  ImageHeader h;
  std::copy_n(raw.begin() + kCheckWord1At, 4, h.CheckWord1.begin());
  std::copy_n(raw.begin() + kCheckWord2At, 4, h.CheckWord2.begin());
  h.RangeLow = bigEndian(raw.data() + kRangeLowAt, 4);
  h.RangeHigh = bigEndian(raw.data() + kRangeHighAt, 4);
  std::copy_n(raw.begin() + kStartAddressAt, 3, h.StartAddressBytes.begin());
  std::copy_n(raw.begin() + kEndAddressAt, 3, h.EndAddressBytes.begin());
  h.StartAddress = bigEndian(raw.data() + kStartAddressAt, 3);
  h.EndAddress = bigEndian(raw.data() + kEndAddressAt, 3);
  return h;
}

std::string addressText(const std::array<std::uint8_t, 3>& field) {
  // The leading zero bytes are left out, a zero byte after them is not.
  const auto first = std::find_if(field.begin(), field.end(), [](std::uint8_t b) { return b != 0; });
  // For an all-zero field the search ends at field.end(), so the view, and with it the text, is
  // empty.
  return util::hexBytes(ByteView(first, field.end()), "");
}

std::string checksumText(std::uint16_t checksum) { return util::hexNumber(checksum); }

std::string informationLine(const std::string& startText, const std::string& endText,
                            std::uint16_t checksum) {
  return "CheckSum 0x" + startText + "~0x" + endText + ": " + checksumText(checksum);
}

// Bytes 00 00 00 and 00 1F FF with checksum 0xAB give "CheckSum 0x~0x1FFF: AB", as a zero address
// has no digits.
std::string informationLine(const ImageHeader& header, std::uint16_t checksum) {
  return informationLine(addressText(header.StartAddressBytes), addressText(header.EndAddressBytes),
                         checksum);
}

}  // namespace vt::image
