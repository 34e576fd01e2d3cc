// The Intel HEX reader: records at their addresses, and every fault refused
// with the line it is on.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/IntelHex.h"

namespace {

using vt::image::parseIntelHex;

// One record with its byte count and checksum.
std::string rec(unsigned type, unsigned offset, const std::vector<unsigned>& data) {
  // The order is that of the file format: count, offset high byte, offset low byte, type, then
  // data. The checksum has to cover all of them, so it is added last.
  std::vector<unsigned> b{static_cast<unsigned>(data.size()), offset >> 8, offset & 0xFF, type};
  b.insert(b.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (unsigned v : b) sum += v;
  // The checksum brings the sum of all bytes to 0 modulo 256. For kGood the sum is 0x04 + 0x10 +
  // 0x0A = 0x1E, so the checksum is 0xE2. The outer mask turns 0x100 into 0 when the low byte of
  // the sum is already 0.
  b.push_back((0x100 - (sum & 0xFF)) & 0xFF);
  std::string line = ":";
  char buf[4];
  for (unsigned v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    line += buf;
  }
  return line + "\n";
}
const std::string kEof = ":00000001FF\n";

TEST(IntelHex, RecordsLandAtTheirAddressesInAddressOrder) {
  // A type 04 value is the upper half of the address, so 0x0001 gives base 0x10000. A type 02
  // value is multiplied by 16, so 0x0100 gives 0x1000. The later base replaces the earlier one and
  // is not added to it.
  const std::string text = rec(0x04, 0, {0x00, 0x01})      // base 0x10000
                           + rec(0x00, 0x0010, {1, 2, 3})  // 0x10010
                           + "\r\n"                        // a blank line
                           + rec(0x02, 0, {0x01, 0x00})    // base 0x1000
                           + rec(0x00, 0x0004, {4})        // 0x1004
                           + rec(0x05, 0, {0, 0, 0x10, 0}) // start address: ignored
                           + rec(0x03, 0, {0, 0, 0, 0})    // the same
                           + rec(0x00, 0x0020, {})         // no data: nothing placed
                           + kEof;
  const auto hex = parseIntelHex(text);
  ASSERT_TRUE(hex.ok()) << hex.error;
  ASSERT_EQ(hex.records.size(), 2u);
  EXPECT_EQ(hex.records[0].address, 0x1004u);
  EXPECT_EQ(hex.records[0].data, (vt::Bytes{4}));
  EXPECT_EQ(hex.records[0].line, 5);
  EXPECT_EQ(hex.records[1].address, 0x10010u);
  EXPECT_EQ(hex.records[1].data, (vt::Bytes{1, 2, 3}));
  EXPECT_EQ(hex.records[1].line, 2);

  // Lower-case digits and CR LF line ends read the same.
  std::string lower;
  for (char c : rec(0x00, 0x0100, {0xAB, 0xCD}) + kEof) lower += c == '\n' ? std::string("\r\n") : std::string(1, std::tolower(c));
  const auto l = parseIntelHex(lower);
  ASSERT_TRUE(l.ok()) << l.error;
  ASSERT_EQ(l.records.size(), 1u);
  EXPECT_EQ(l.records[0].address, 0x100u);
  EXPECT_EQ(l.records[0].data, (vt::Bytes{0xAB, 0xCD}));
}

// A line of 0 stands for a fault that belongs to no single line, such as a missing end-of-file
// record.
struct Refusal {
  const char* name;
  std::string text;
  int line;
  const char* words;  // part of the reason
};

class IntelHexRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(IntelHexRefusal, NamesTheLineAndTheFault) {
  const auto hex = parseIntelHex(GetParam().text);
  EXPECT_FALSE(hex.ok());
  EXPECT_EQ(hex.errorLine, GetParam().line) << hex.error;
  EXPECT_NE(hex.error.find(GetParam().words), std::string::npos) << hex.error;
}

const std::string kGood = rec(0x00, 0x1000, {1, 2, 3, 4});

INSTANTIATE_TEST_SUITE_P(
    Faults, IntelHexRefusal,
    ::testing::Values(
        Refusal{"NoColon", kGood + "0400000001020304F2\n" + kEof, 2, "starts with ':'"},
        Refusal{"OddDigits", kGood + ":0400000001020304F\n" + kEof, 2, "odd number"},
        Refusal{"NotHex", kGood + ":04000000010203G4F2\n" + kEof, 2, "not a hex digit"},
        Refusal{"TooShort", ":00000001\n", 1, "too short"},
        Refusal{"CountDisagrees", kGood + ":0500000001020304F1\n" + kEof, 2, "says 5 data bytes, the line holds 4"},
        Refusal{"BadChecksum", kGood + kGood + ":0410080001020304FF\n" + kEof, 3, "bad checksum FF"},
        Refusal{"UnknownType", kGood + rec(0x06, 0, {1}) + kEof, 2, "record type 06"},
        Refusal{"ShortExtendedAddress", rec(0x04, 0, {1}) + kEof, 1, "needs 2 data bytes"},
        Refusal{"EndOfFileWithData", kGood + rec(0x01, 0, {1}), 2, "end-of-file record with data"},
        Refusal{"RecordAfterEnd", kGood + kEof + kGood, 3, "after the end-of-file record"},
        Refusal{"NoEndOfFile", kGood, 0, "without an end-of-file record"},
        Refusal{"Overlap", kGood + rec(0x00, 0x0800, {9}) + rec(0x00, 0x1003, {5, 6}) + kEof, 3,
                "overlaps the one on line 1 (0x001000..0x001003)"},
        Refusal{"OverlapThroughABase", rec(0x00, 0x1000, {1}) + rec(0x02, 0, {0x01, 0x00}) + rec(0x00, 0, {2}) + kEof,
                3, "overlaps the one on line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
