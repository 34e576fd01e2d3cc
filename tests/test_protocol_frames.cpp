// Frames of every command, the checksum characters and every reply test.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/Frame.h"
#include "protocol/FrameSplitter.h"
#include "protocol/Protocol.h"

using namespace vt;
using namespace vt::protocol;

namespace {

// Checks the byte layout of the protocol without a port: frames are built and compared with
// literal bytes, and the reply tests are run on good and slightly spoiled replies. Most checks
// walk a table of cases, and the parameterized ones become one named test per row. Long replies
// and block acknowledges come from small builders that compute their own checksum, so an error in
// the tested checksum code cannot hide itself. This function turns bytes into spaced hex pairs, so
// that a failed comparison can be read byte by byte. The last test joins all kinds of frames into
// one stream and cuts them apart again.
std::string hex(ByteView b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Known frames, every byte given

struct FrameCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Holds a plain function such as probeFrame as well as a lambda that fixes the arguments. It is
  // called in the test body, not while the table is set up.
  std::function<Bytes()> build;
  Bytes expected;
};
// GoogleTest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// The checksum adds the bytes after the leading 24 and sends the low byte as two characters, each
// 0x30 plus a nibble. For the probe 39 + 30 = 69 gives 36 39. For pins_all_enabled 37 + 34 + FF +
// FC + 7F + FF = 0x3E4, cut to E4, gives 3E 34. The device ID frames are four bytes long and carry
// no checksum.
const FrameCase kFrames[] = {
    {"probe", probeFrame, {0x24, 0x39, 0x30, 0x36, 0x39, 0x0D}},
    {"handshake", handshakeFrame, {0x24, 0x31, 0x30, 0x36, 0x31, 0x0D}},
    {"cmd70", cmd70Frame, {0x24, 0x37, 0x30, 0x36, 0x37, 0x0D}},
    {"pins_all_clear", [] { return pinOutputFrame(0); }, {0x24, 0x37, 0x34, 0, 0, 0, 0, 0x36, 0x3B, 0x0D}},
    {"pin_P0_0", [] { return pinOutputFrame(0x00000001); }, {0x24, 0x37, 0x34, 0, 0, 0, 0x01, 0x36, 0x3C, 0x0D}},
    {"pin_P0_31", [] { return pinOutputFrame(0x80000000); }, {0x24, 0x37, 0x34, 0x80, 0, 0, 0, 0x3E, 0x3B, 0x0D}},
    {"pins_all_enabled", [] { return pinOutputFrame(0xFFFC7FFF); },
     {0x24, 0x37, 0x34, 0xFF, 0xFC, 0x7F, 0xFF, 0x3E, 0x34, 0x0D}},
    {"item1", [] { return itemRequestFrame(1); }, {0x24, 0x33, 0x32, 1, 0, '6', '6', 0x0D}},
    {"item2", [] { return itemRequestFrame(2); }, {0x24, 0x33, 0x32, 2, 0, '6', '7', 0x0D}},
    {"item3", [] { return itemRequestFrame(3); }, {0x24, 0x33, 0x32, 3, 0, '6', '8', 0x0D}},
    {"item4", [] { return itemRequestFrame(4); }, {0x24, 0x33, 0x32, 4, 0, '6', '9', 0x0D}},
    {"item5", [] { return itemRequestFrame(5); }, {0x24, 0x33, 0x32, 5, 0, '6', ':', 0x0D}},
    {"item7", [] { return itemRequestFrame(7); }, {0x24, 0x33, 0x32, 7, 0, '6', '<', 0x0D}},
    {"item9_set_0x1000", [] { return itemSetFrame(9, {0x00, 0x10, 0x00}); },
     {0x24, 0x33, 0x35, 0x09, 0x00, 0x00, 0x10, 0x00, 0x38, 0x31, 0x0D}},
    // 33 + 35 + 0A + 00 + FF * 3 = 0x36F: only the low byte 0x6F is sent.
    {"item10_set_sum_over_255", [] { return itemSetFrame(10, {0xFF, 0xFF, 0xFF}); },
     {0x24, 0x33, 0x35, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, '6', '?', 0x0D}},
    {"device_id_0", [] { return deviceIdFrame(0x30); }, {0x24, 0x44, 0x30, 0x0D}},
    {"device_id_10", [] { return deviceIdFrame(0x41); }, {0x24, 0x44, 0x41, 0x0D}},
    {"device_id_15", [] { return deviceIdFrame(0x46); }, {0x24, 0x44, 0x46, 0x0D}},
    {"device_id_16", [] { return deviceIdFrame(0x47); }, {0x24, 0x44, 0x47, 0x0D}},
};

class KnownFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(KnownFrame, HasTheExactBytes) {
  const auto& c = GetParam();
  // Compared as text, so a failure shows both frames in hex.
  EXPECT_EQ(hex(c.build()), hex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Frames, KnownFrame, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockWriteFrame, LayoutAddressLowByteFirstAndChecksumOverAllPayload) {
  Bytes data(128);
  for (int i = 0; i < 128; ++i) data[i] = static_cast<std::uint8_t>(0x80 + i);  // sum far above 255
  const Bytes f = blockWriteFrame(0xAB1234, data);
  // 7 bytes before the data, 128 of data, 2 checksum characters and the closing 0D.
  ASSERT_EQ(f.size(), 138u);
  EXPECT_EQ(hex(ByteView(f).first(7)), "24 35 B4 34 12 AB 80");
  EXPECT_EQ(hex(ByteView(f).subspan(7, 128)), hex(data));
  // 35 + B4 + 34 + 12 + AB + 80 + sum(80..FF) = 0x25A + 0x5FC0 = 0x621A -> 0x1A.
  EXPECT_EQ(hex(ByteView(f).last(3)), "31 3A 0D");
  // The same test that judges replies must agree with the builder, which ties the two halves of
  // the checksum code together.
  EXPECT_TRUE(checksumMatches(f));
}

TEST(BlockWriteFrame, AddressAboveTwentyFourBitsIsCutAndTheFrameStaysFullLength) {
  // 0x01001080 needs 25 bits: its top byte 01 is dropped and 80 10 00 goes out, low byte first.
  const Bytes f = blockWriteFrame(0x01001080, Bytes(128, 0xFF));
  EXPECT_EQ(hex(ByteView(f).subspan(3, 3)), "80 10 00");
  // Short data is sent padded with zeros, never read beyond its end.
  const Bytes shortData(5, 0x11);
  // The data starts at index 7, so five bytes fill 7 to 11, and the padding runs from 12 to 134,
  // the last data position.
  const Bytes g = blockWriteFrame(0, shortData);
  ASSERT_EQ(g.size(), 138u);
  EXPECT_EQ(g[11], 0x11);
  EXPECT_EQ(g[12], 0x00);
  EXPECT_EQ(g[134], 0x00);
  // The padded frame must still carry a checksum that fits what is really sent.
  EXPECT_TRUE(checksumMatches(g));
}

// ---------------------------------------------------------------------------
// Checksum characters and the received-checksum test

TEST(ChecksumChars, NibblesRunFromZeroToQuestionMark) {
  struct Case {
    std::uint8_t sum;
    char hi, lo;
  };
  // 0x6B splits into 6 and B: 0x30 + 6 is '6' and 0x30 + 0xB is ';'. Nibbles above 9 run on
  // through the characters after '9' and never become hex letters.
  const Case cases[] = {{0xFF, '?', '?'}, {0x0A, '0', ':'}, {0x00, '0', '0'}, {0x6B, '6', ';'}, {0xC5, '<', '5'}};
  for (const auto& c : cases) {
    auto [hi, lo] = checksumChars(c.sum);
    EXPECT_EQ(hi, c.hi) << int(c.sum);
    EXPECT_EQ(lo, c.lo) << int(c.sum);
  }
}

// The two characters are weighed as (hi - 0x30) * 16 + (lo - 0x30), without a check that each
// stands for a single nibble. For '5' 'L' that is 0x50 + 0x1C = 0x6C, the same as '6' '<' and
// equal to the sum 38 + 34. The letter in '6' 'C' weighs 0x13, which makes 0x73 and fails.
TEST(ChecksumMatches, ArithmeticOnTheCharactersOnly) {
  struct Case {
    const char* name;
    Bytes reply;
    bool ok;
  };
  const Case cases[] = {
      {"pin reply all clear", {0x24, 0x38, 0x34, 0, 0, 0, 0, '6', '<', 0x0D}, true},
      {"'5' 'L' weighs the same as '6' '<'", {0x24, 0x38, 0x34, 0, 0, 0, 0, '5', 'L', 0x0D}, true},
      {"hex letter for nibble 12 fails", {0x24, 0x38, 0x34, 0, 0, 0, 0, '6', 'C', 0x0D}, false},
      {"'2' '0' for a sum of 0x20", {0x24, 0x10, 0x10, '2', '0', 0x0D}, true},
      {"'0' 'P' passes where '2' '0' would", {0x24, 0x10, 0x10, '0', 'P', 0x0D}, true},
      {"off by one", {0x24, 0x38, 0x34, 0, 0, 0, 0, '6', '=', 0x0D}, false},
      {"too short to hold a checksum", {0x24, 0x30, '0', '0', 0x0D}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checksumMatches(c.reply), c.ok) << c.name;
}

// ---------------------------------------------------------------------------
// Reply tests with fixed prefixes

struct PrefixCase {
  // Shown only in the failure message, so spaces and punctuation are fine here.
  const char* name;
  Bytes reply;
  bool ok;
};

TEST(ProbeReply, OnlyTheFirstThreeBytesCount) {
  const PrefixCase cases[] = {
      {"complete", {0x24, 0x30, 0x30, 0x36, 0x30, 0x0D}, true},
      {"wrong checksum, no CR", {0x24, 0x30, 0x30, 0x3F, 0x3F, 0x00}, true},
      {"three bytes", {0x24, 0x30, 0x30}, true},
      {"eight bytes", {0x24, 0x30, 0x30, 0x36, 0x30, 0x0D, 0x55, 0x66}, true},
      {"two bytes", {0x24, 0x30}, false},
      {"empty", {}, false},
      {"third byte wrong", {0x24, 0x30, 0x31, 0x36, 0x31, 0x0D}, false},
      {"shifted by a stray byte", {0x00, 0x24, 0x30, 0x30, 0x36, 0x30}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isProbeReply(c.reply), c.ok) << c.name;
}

// Unlike in the probe reply, the two checksum characters belong to the compared prefix, so a wrong
// one is refused. Only the sixth byte is free.
TEST(HandshakeReply, FirstFiveBytes) {
  const PrefixCase cases[] = {
      {"complete", {0x24, 0x32, 0x30, 0x36, 0x32, 0x0D}, true},
      {"last byte any", {0x24, 0x32, 0x30, 0x36, 0x32, 0xA5}, true},
      {"wrong checksum char", {0x24, 0x32, 0x30, 0x36, 0x33, 0x0D}, false},
      {"probe reply", {0x24, 0x30, 0x30, 0x36, 0x30, 0x0D}, false},
      {"four bytes", {0x24, 0x32, 0x30, 0x36}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHandshakeReply(c.reply), c.ok) << c.name;
}

// The byte value 0x06 is wanted, not the character '6', which is 0x36. Two bytes are enough, and
// what follows them is not looked at.
TEST(DeviceIdReply, DollarThenByteSix) {
  const PrefixCase cases[] = {
      {"three bytes", {0x24, 0x06, 0x0D}, true},
      {"two bytes", {0x24, 0x06}, true},
      {"digit six", {0x24, 0x36, 0x0D}, false},
      {"no dollar", {0x23, 0x06, 0x0D}, false},
      {"one byte", {0x24}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDeviceIdReply(c.reply), c.ok) << c.name;
}

// ---------------------------------------------------------------------------
// Item replies

// Appends the two checksum characters of r[1..] (computed here, apart from
// the code under test) and the last byte.
void finishReply(Bytes& r, std::uint8_t last = 0x0D) {
  unsigned s = 0;
  // Starts at 1 because the leading 24 is not part of the sum.
  for (std::size_t i = 1; i < r.size(); ++i) s += r[i];
  // Without this cut a sum above 255 would put more than a nibble into the first character: 0x36F
  // has to become 6F, sent as 36 3F.
  s &= 0xFF;
  r.push_back(static_cast<std::uint8_t>(0x30 + (s >> 4)));
  r.push_back(static_cast<std::uint8_t>(0x30 + (s & 15)));
  // Added after the sum, so a test can choose any last byte and the checksum stays right.
  r.push_back(last);
}

// A long item reply with the right checksum; `tweak` may then spoil it.
Bytes longReply(std::uint8_t item, std::array<std::uint8_t, 4> d, std::function<void(Bytes&)> tweak = nullptr) {
  // Eleven bytes, with the data at index 7 to 10. finishReply then puts the checksum characters at
  // 11 and 12 and the last byte at 13, 14 in all; the tweaks in the table rely on these positions.
  Bytes r{0x24, 0x34, 0x38, 0x08, 0x06, item, 0x01, d[0], d[1], d[2], d[3]};
  finishReply(r);
  // Runs after the checksum is in place and does not renew it, so changing a byte from 1 to 10
  // also spoils the checksum. The item 1 cases can still single out one header byte, because that
  // item's checksum is ignored.
  if (tweak) tweak(r);
  return r;
}

// Index 12 is the low checksum character. Flipping its lowest bit moves its weight by exactly one,
// so the result can never match by chance.
void badChecksum(Bytes& r) { r[12] ^= 0x01; }

// The expected values that the item cases are measured against. The two check words differ, and so
// do the two addresses, so that a reply compared with the wrong field is noticed.
ItemContext header() {
  ItemContext c;
  c.checkWord1 = {0x11, 0x22, 0x33, 0x44};
  c.checkWord2 = {0xA5, 0x5A, 0x00, 0xFF};
  c.rangeLow = 0x00010000;
  c.rangeHigh = 0x80000010;  // top byte 0x80: must compare unsigned
  // Compared with the last three data bytes of the item 9 reply, in this order; the first data
  // byte must be zero. The end address below serves item 10 in the same way.
  c.startAddress = {0x00, 0x10, 0x00};
  c.endAddress = {0x00, 0x10, 0x7F};
  return c;
}

// One reply to one requested item. The item number asked for stands apart from the one inside the
// reply, so a case can pair a request with another item's answer.
struct ItemCase {
  const char* name;
  int item;
  Bytes reply;
  bool ok;
  // Changes this case's own copy of header(); left empty, the values stay as they are.
  std::function<void(ItemContext&)> context = nullptr;
};
void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

// Three kinds of check meet here: items 1 and 2 compare data and ignore the checksum; items 3, 9
// and 10 need a right checksum and fitting data; items 4, 5 and 7 must match byte for byte. That
// is why '6' 'G' fails for item 4, although 0x60 + 0x17 = 0x77 weighs the same as '7' '7'. The
// range of item 3 includes both ends. Compared as signed numbers, 0x80000010 would be negative and
// item3_at_low would fail.
const ItemCase kItemCases[] = {
    // items 1 and 2: check words, checksum ignored
    {"item1_match", 1, longReply(1, {0x11, 0x22, 0x33, 0x44}), true},
    {"item1_bad_checksum_still_accepted", 1, longReply(1, {0x11, 0x22, 0x33, 0x44}, badChecksum), true},
    {"item1_last_byte_any", 1, longReply(1, {0x11, 0x22, 0x33, 0x44}, [](Bytes& r) { r[13] = 0x00; }), true},
    {"item1_data_differs", 1, longReply(1, {0x11, 0x22, 0x33, 0x45}), false},
    {"item1_gets_check_word2", 1, longReply(1, {0xA5, 0x5A, 0x00, 0xFF}), false},
    {"item1_answer_for_item2", 1, longReply(2, {0x11, 0x22, 0x33, 0x44}), false},
    {"item1_byte3_wrong", 1, longReply(1, {0x11, 0x22, 0x33, 0x44}, [](Bytes& r) { r[3] = 0x09; }), false},
    {"item1_byte6_wrong", 1, longReply(1, {0x11, 0x22, 0x33, 0x44}, [](Bytes& r) { r[6] = 0x00; }), false},
    {"item1_length_char_wrong", 1, longReply(1, {0x11, 0x22, 0x33, 0x44}, [](Bytes& r) { r[2] = 0x34; }), false},
    {"item1_13_bytes", 1, longReply(1, {0x11, 0x22, 0x33, 0x44}, [](Bytes& r) { r.pop_back(); }), false},
    {"item2_match", 2, longReply(2, {0xA5, 0x5A, 0x00, 0xFF}), true},
    {"item2_bad_checksum_still_accepted", 2, longReply(2, {0xA5, 0x5A, 0x00, 0xFF}, badChecksum), true},
    {"item2_data_differs", 2, longReply(2, {0xA5, 0x5A, 0x01, 0xFF}), false},
    // item 3: checksum and unsigned range
    {"item3_at_low", 3, longReply(3, {0x00, 0x01, 0x00, 0x00}), true},
    {"item3_at_high_top_bit_set", 3, longReply(3, {0x80, 0x00, 0x00, 0x10}), true},
    {"item3_high_plus_one", 3, longReply(3, {0x80, 0x00, 0x00, 0x11}), false},
    {"item3_low_minus_one", 3, longReply(3, {0x00, 0x00, 0xFF, 0xFF}), false},
    {"item3_large_unsigned", 3, longReply(3, {0xFF, 0x00, 0x00, 0x00}), false},
    {"item3_bad_checksum", 3, longReply(3, {0x00, 0x01, 0x00, 0x00}, badChecksum), false},
    {"item3_low_above_high", 3, longReply(3, {0x00, 0x01, 0x00, 0x00}), false,
     [](ItemContext& c) { c.rangeLow = 0x00020000;
       // The reply's 0x00010000 equals this upper end but lies below the lower one, so a reversed
       // range accepts nothing and its ends are not swapped.
       c.rangeHigh = 0x00010000; }},
    {"item3_wrong_item_byte", 3, longReply(9, {0x00, 0x01, 0x00, 0x00}), false},
    // items 9 and 10: checksum, D0 = 0, address
    {"item9_start_0x1000", 9, {0x24, 0x34, 0x38, 0x08, 0x06, 0x09, 0x01, 0x00, 0x00, 0x10, 0x00, 0x39, 0x34, 0x0D},
     true},
    {"item9_last_byte_any", 9, longReply(9, {0x00, 0x00, 0x10, 0x00}, [](Bytes& r) { r[13] = 0xEE; }), true},
    {"item9_d0_is_1", 9, longReply(9, {0x01, 0x00, 0x10, 0x00}), false},
    {"item9_bad_checksum", 9, longReply(9, {0x00, 0x00, 0x10, 0x00}, badChecksum), false},
    {"item9_address_differs", 9, longReply(9, {0x00, 0x00, 0x10, 0x01}), false},
    {"item9_end_address", 9, longReply(9, {0x00, 0x00, 0x10, 0x7F}), false},
    {"item10_match", 10, longReply(10, {0x00, 0x00, 0x10, 0x7F}), true},
    {"item10_bad_checksum", 10, longReply(10, {0x00, 0x00, 0x10, 0x7F}, badChecksum), false},
    {"item10_start_address", 10, longReply(10, {0x00, 0x00, 0x10, 0x00}), false},
    {"item10_d0_nonzero", 10, longReply(10, {0x80, 0x00, 0x10, 0x7F}), false},
    // short replies, byte for byte
    {"item4_exact", 4, {0x24, 0x34, 0x34, 0x08, 0x02, 0x04, 0x01, '7', '7', 0x0D}, true},
    {"item4_last_byte_not_cr", 4, {0x24, 0x34, 0x34, 0x08, 0x02, 0x04, 0x01, '7', '7', 0x0A}, false},
    {"item4_checksum_weighs_same", 4, {0x24, 0x34, 0x34, 0x08, 0x02, 0x04, 0x01, '6', 'G', 0x0D}, false},
    {"item4_nine_bytes", 4, {0x24, 0x34, 0x34, 0x08, 0x02, 0x04, 0x01, '7', '7'}, false},
    {"item4_gets_item5_reply", 4, {0x24, 0x34, 0x34, 0x08, 0x02, 0x05, 0x01, '7', '8', 0x0D}, false},
    {"item5_exact", 5, {0x24, 0x34, 0x34, 0x08, 0x02, 0x05, 0x01, '7', '8', 0x0D}, true},
    {"item7_exact", 7, {0x24, 0x34, 0x34, 0x08, 0x02, 0x07, 0x01, '7', ':', 0x0D}, true},
    {"item7_hex_letter", 7, {0x24, 0x34, 0x34, 0x08, 0x02, 0x07, 0x01, '7', 'A', 0x0D}, false},
    // no such item
    {"item6_unknown", 6, {0x24, 0x34, 0x34, 0x08, 0x02, 0x06, 0x01, '7', '9', 0x0D}, false},
    {"empty_reply", 1, {}, false},
};

class ItemReply : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ItemReply, AcceptedExactlyWhenItsChecksPass) {
  const auto& c = GetParam();
  // A fresh context for each case, so a change made by one cannot reach the next.
  ItemContext ctx = header();
  if (c.context) c.context(ctx);
  // Compares with the expected result in both directions: a reply wrongly accepted fails the test
  // just like one wrongly refused.
  EXPECT_EQ(acceptsItemReply(c.item, c.reply, ctx), c.ok) << hex(c.reply);
}

INSTANTIATE_TEST_SUITE_P(Items, ItemReply, ::testing::ValuesIn(kItemCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Block acknowledge and pin output reply

// 24 36 34 lo mid hi x cs cs last, with the right checksum.
Bytes ack(std::uint32_t address, std::uint8_t x = 0x00, std::uint8_t last = 0x0D) {
  // The address goes low byte first, and the casts drop everything above 24 bits.
  Bytes r{0x24, 0x36, 0x34, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address >> 16), x};
  finishReply(r, last);
  return r;
}

TEST(BlockAck, AddressChecksumAndFixedBytes) {
  struct Case {
    const char* name;
    Bytes reply;
    bool ok;
  };
  // Its three bytes 02, 10 and 80 all differ, so a mix-up in their order would show.
  const std::uint32_t addr = 0x021080;
  Bytes badSum = ack(addr);
  // Index 8 is the low checksum character; 3C becomes 3D while the rest stays right.
  badSum[8] ^= 1;
  Bytes wrongCmd = ack(addr);
  wrongCmd[1] = 0x34;
  // The sum falls from FC to FA, so the low character goes from 3C to 3A and the high one needs no
  // change.
  wrongCmd[8] -= 2;  // keep the checksum right, so only the command differs
  Bytes shortAck = ack(addr);
  shortAck.pop_back();
  Bytes longAck = ack(addr);
  // Only the length is wrong here: the first ten bytes alone are a valid acknowledge, so extra
  // bytes must not be overlooked.
  longAck.push_back(0x0D);
  const Case cases[] = {
      {"current address", ack(addr), true},
      {"byte 6 and last byte any", ack(addr, 0x5A, 0x77), true},
      // 0x021080 = 80 10 02 on the line
      {"literal", {0x24, 0x36, 0x34, 0x80, 0x10, 0x02, 0x00, 0x3F, 0x3C, 0x0D}, true},
      {"previous block's address", ack(addr - 128), false},
      {"next block's address", ack(addr + 128), false},
      {"high byte differs", ack(addr + 0x010000), false},
      {"wrong checksum", badSum, false},
      {"wrong command character", wrongCmd, false},
      {"nine bytes", shortAck, false},
      {"eleven bytes", longAck, false},
      {"empty", {}, false},
  };
  // The neighbours at 128 bytes distance carry right checksums, so only the address comparison can
  // refuse them. This keeps a late acknowledge of one block from counting for the next.
  for (const auto& c : cases) EXPECT_EQ(isBlockAck(c.reply, addr), c.ok) << c.name << ": " << hex(c.reply);
}

// The reply answers 37 with 38 and repeats the four pattern bytes of the sent frame, high byte
// first. The cases with a differing bit and with reversed order have checksums that fit their own
// bytes: 80 00 00 00 and 00 00 00 80 both sum to EC with 38 and 34. So only the comparison with
// the sent frame can refuse them.
TEST(PinOutputReply, ChecksumHeaderAndEcho) {
  struct Case {
    const char* name;
    std::uint32_t sent;
    Bytes reply;
    bool ok;
  };
  const Case cases[] = {
      {"all clear", 0, {0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C, 0x0D}, true},
      {"tenth byte any", 0, {0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C, 0xFF}, true},
      {"checksum as '5' 'L'", 0, {0x24, 0x38, 0x34, 0, 0, 0, 0, 0x35, 0x4C, 0x0D}, true},
      {"checksum as hex letter", 0, {0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 'C', 0x0D}, false},
      {"P0.31 echoed", 0x80000000, {0x24, 0x38, 0x34, 0x80, 0, 0, 0, 0x3E, 0x3C, 0x0D}, true},
      {"one echo bit differs", 0, {0x24, 0x38, 0x34, 0, 0, 0, 0x01, 0x36, 0x3D, 0x0D}, false},
      {"byte order reversed", 0x80000000, {0x24, 0x38, 0x34, 0, 0, 0, 0x80, 0x3E, 0x3C, 0x0D}, false},
      {"command echoed, not answered", 0, {0x24, 0x37, 0x34, 0, 0, 0, 0, 0x36, 0x3B, 0x0D}, false},
      {"nine bytes", 0, {0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C}, false},
      {"shifted by a stray byte", 0, {0x55, 0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPinOutputReply(c.reply, pinOutputFrame(c.sent)), c.ok) << c.name << ": " << hex(c.reply);
  // A sent frame too short to compare with is never read past its end.
  const Bytes reply{0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C, 0x0D};
  // The reply itself is valid, so the refusal can only come from the short sent frame.
  EXPECT_FALSE(isPinOutputReply(reply, Bytes{0x24, 0x37, 0x34}));
}

// The splitter fed one byte at a time: every frame the program sends comes
// out whole at its last byte, whatever stands between them.
TEST(FrameSplitter, CutsEveryFrameOutOfAByteStream) {
  // The frames range from 4 to 138 bytes. The block data and the pin pattern are filled with 0x24,
  // the start character itself, so the splitter must go by the length of a frame and not start
  // anew at each '$' inside one.
  const std::vector<Bytes> frames = {probeFrame(),         handshakeFrame(),
                                     itemRequestFrame(1),  itemSetFrame(9, {0x00, 0x10, 0x00}),
                                     blockWriteFrame(0x1000, Bytes(kBlockSize, 0x24)),
                                     pinOutputFrame(0x24242424), cmd70Frame(), deviceIdFrame('1')};
  Bytes stream = {0x00, 'x', 0x0D};                     // noise before the first '$'
  // After each of these false starts the splitter must look for the next '$' again, or the frame
  // that follows would be lost.
  const Bytes unknownCommand = {kFrameStart, 'Q'};      // dropped
  const Bytes unknownLength = {kFrameStart, kCmdItem, '9'};  // dropped
  const Bytes restart = {kFrameStart, kFrameStart};     // the second '$' starts the frame
  std::vector<Bytes> got;
  FrameSplitter splitter;
  for (const Bytes& f : frames) {
    stream.insert(stream.end(), unknownCommand.begin(), unknownCommand.end());
    stream.insert(stream.end(), unknownLength.begin(), unknownLength.end());
    // Adds just one '$', since the frame's own first byte is the second. Before each frame the
    // stream thus reads '$' 'Q', then '$' with the item command and '9', then a lone '$'.
    stream.insert(stream.end(), restart.begin(), restart.end() - 1);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // One splitter takes the whole stream without a reset, so anything left over from one frame
  // would spoil the next. The frame is fetched as soon as push reports it complete.
  for (std::uint8_t b : stream)
    if (splitter.push(b)) got.push_back(splitter.frame());
  // Equal lists also prove the order, and that the noise produced no extra frame.
  EXPECT_EQ(got, frames);

  // A reset drops the frame being received.
  const Bytes probe = probeFrame();
  // Sends all but the last byte, so the frame is one step from complete when the reset comes.
  for (std::size_t i = 0; i + 1 < probe.size(); ++i) EXPECT_FALSE(splitter.push(probe[i]));
  splitter.reset();
  // Without the reset this byte would complete the probe frame; now it stands alone and starts
  // nothing.
  EXPECT_FALSE(splitter.push(probe.back()));
}

}  // namespace
