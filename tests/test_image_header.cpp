// The image header, the address texts, the checksum text and the
// information line: pure code.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "image/ImageHeader.h"
#include "util/Bytes.h"

using namespace vt::image;
using vt::Bytes;

namespace {

using Field = std::array<std::uint8_t, 3>;

// The listed fields take 28 bytes, offsets 0 to 27, and the last 8 of the 36 stay zero. The tests
// below count on these offsets: the unused run is 16 to 21, the start address 22 to 24 and the end
// address 25 to 27.
Bytes headerBytes() {
  Bytes h(36, 0);
  const std::uint8_t fields[] = {
      0xA1, 0xB2, 0xC3, 0xD4,  // CheckWord1
      0x01, 0x02, 0x03, 0x04,  // CheckWord2
      0x00, 0x01, 0x02, 0x03,  // RangeLow
      0xF0, 0xE0, 0xD0, 0xC0,  // RangeHigh
      0x55, 0x55, 0x55, 0x55, 0x55, 0x55,  // unused
      0x12, 0x34, 0x56,        // StartAddress
      0x00, 0x4F, 0xFF,        // EndAddress
  };
  std::copy(std::begin(fields), std::end(fields), h.begin());
  return h;
}

}  // namespace

TEST(ImageHeader, ParsesEveryFieldBigEndianAndInFileOrder) {
  const ImageHeader h = parseHeader(headerBytes());
  EXPECT_EQ(h.CheckWord1, (std::array<std::uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(h.CheckWord2, (std::array<std::uint8_t, 4>{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(h.RangeLow, 0x00010203u);
  EXPECT_EQ(h.RangeHigh, 0xF0E0D0C0u);
  EXPECT_EQ(h.StartAddressBytes, (Field{0x12, 0x34, 0x56}));
  EXPECT_EQ(h.EndAddressBytes, (Field{0x00, 0x4F, 0xFF}));
  EXPECT_EQ(h.StartAddress, 0x123456u);
  EXPECT_EQ(h.EndAddress, 0x004FFFu);
}

TEST(ImageHeader, EncodeWritesWhatParseReadsWithTheUnusedBytesZero) {
  Bytes expected = headerBytes();
  // The sample holds 0x55 at offsets 16 to 21, so a round trip cannot return the input unchanged.
  // Clearing them here makes the comparison cover all 36 bytes.
  std::fill(expected.begin() + 16, expected.begin() + 22, std::uint8_t{0});
  const auto encoded = encodeHeader(parseHeader(headerBytes()));
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), expected);
  // make() derives the address fields from 24-bit values.
  const ImageHeader h = ImageHeader::make({1, 2, 3, 4}, {5, 6, 7, 8}, 0x10, 0x20, 0x1000, 0x1234FFFF);
  EXPECT_EQ(h, parseHeader(encodeHeader(h)));
  // Only the low 24 bits of an address fit its three bytes: 0x1234FFFF loses 0x12 and becomes
  // 0x34FFFF.
  EXPECT_EQ(h.EndAddress, 0x34FFFFu);
  EXPECT_EQ(h.EndAddressBytes, (Field{0x34, 0xFF, 0xFF}));
}

TEST(ImageHeader, BytesAfterTheHeaderAreIgnored) {
  Bytes longer = headerBytes();
  // The 92 added bytes are 0xEE rather than zero, so a field read from beyond the header would
  // show up as a difference.
  longer.resize(128, 0xEE);
  EXPECT_EQ(parseHeader(longer), parseHeader(headerBytes()));
}

TEST(ImageHeader, MissingBytesCountAsZero) {
  const Bytes full = headerBytes();

  EXPECT_EQ(parseHeader({}), ImageHeader{});

  // 26 bytes: the start address is whole, the end address has its high byte only.
  const ImageHeader h = parseHeader(vt::ByteView(full).first(26));
  // The first 26 bytes end at offset 25, the high byte of the end address, which is 0x00. The 0x4F
  // and 0xFF behind it are cut off, so the whole address reads as 0.
  EXPECT_EQ(h.StartAddress, 0x123456u);
  EXPECT_EQ(h.EndAddressBytes, (Field{0x00, 0x00, 0x00}));
  EXPECT_EQ(h.EndAddress, 0u);

  // 24 bytes: the start address loses its low byte.
  const ImageHeader g = parseHeader(vt::ByteView(full).first(24));
  // Offset 24, which holds 0x56, is the first byte missing here. The zero takes its place at the
  // low end, so the bytes present keep their weight and nothing shifts.
  EXPECT_EQ(g.StartAddressBytes, (Field{0x12, 0x34, 0x00}));
  EXPECT_EQ(g.StartAddress, 0x123400u);
  EXPECT_EQ(g.RangeHigh, 0xF0E0D0C0u);
}

// Only whole zero bytes at the front go: 00 10 00 gives "1000", with the zero byte at the end
// kept, and 00 00 05 gives "05". Three zero bytes leave an empty text.
TEST(AddressText, SkipsLeadingZeroBytesAndKeepsTwoDigitsPerByte) {
  const struct {
    Field field;
    const char* text;
  } cases[] = {
      {{0x12, 0x34, 0x56}, "123456"},
      {{0x00, 0x01, 0x00}, "0100"},
      {{0x00, 0x00, 0x80}, "80"},
      {{0x00, 0x10, 0x00}, "1000"},
      {{0x00, 0x00, 0x00}, ""},
      {{0x00, 0x00, 0x05}, "05"},
      {{0x01, 0x00, 0x00}, "010000"},
      {{0xAB, 0xCD, 0xEF}, "ABCDEF"},
      {{0x00, 0x4F, 0xFF}, "4FFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressText(c.field), c.text)
        << int(c.field[0]) << " " << int(c.field[1]) << " " << int(c.field[2]);
  }
}

// Unlike the address text, this drops single digits: 0x0A3C gives "A3C", not "0A3C". Zero still
// gives one digit.
TEST(ChecksumText, UpperCaseHexWithoutLeadingZeros) {
  const struct {
    std::uint16_t value;
    const char* text;
  } cases[] = {
      {0x0000, "0"}, {0x0005, "5"}, {0x00FF, "FF"}, {0x0A3C, "A3C"},
      {0xFE00, "FE00"}, {0x1000, "1000"}, {0xFFFF, "FFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(checksumText(c.value), c.text) << c.value;
}

TEST(InformationLine, JoinsRangeAndChecksumWithoutBlanks) {
  ImageHeader h;
  h.StartAddressBytes = {0x00, 0x10, 0x00};
  h.EndAddressBytes = {0x00, 0x4F, 0xFF};
  EXPECT_EQ(informationLine(h, 0x0A3C), "CheckSum 0x1000~0x4FFF: A3C");

  // A start address of zero has an empty text, so nothing stands between "0x" and "~".
  h.StartAddressBytes = {0x00, 0x00, 0x00};
  h.EndAddressBytes = {0x00, 0x3F, 0xFF};
  EXPECT_EQ(informationLine(h, 0x00FF), "CheckSum 0x~0x3FFF: FF");

  EXPECT_EQ(informationLine(ImageHeader{}, 0), "CheckSum 0x~0x: 0");
  // The overload that takes texts puts them in as given, leading zero included.
  EXPECT_EQ(informationLine("80", "0100", 0xFE00), "CheckSum 0x80~0x0100: FE00");
}
