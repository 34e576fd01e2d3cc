// The number-text conversions and the hexadecimal texts.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <tuple>

#include "util/Conversions.h"
#include "util/Hex.h"

using namespace vt::util;

namespace {

// Inputs below 10 get 48 added and larger ones 55, so 9 gives 57 and 10 gives 65. The sum goes on
// outside the hexadecimal digits: 16 gives 71 and -1 gives 47.
TEST(Ascii, DigitsThenCapitalLetters) {
  const std::pair<int, int> cases[] = {{0, 48}, {5, 53}, {9, 57}, {10, 65}, {12, 67},
                                       {15, 70}, {16, 71}, {-1, 47}, {200, 255}};
  for (auto [in, out] : cases) EXPECT_EQ(ascii(in), out) << in;
}

// Outside the digits the result wraps as a 16-bit signed number does, for
// every int: no argument overflows on the way (the compile-time evaluation
// below refuses any that would).
constexpr std::pair<int, int> kAsciiWrapCases[] = {
    {32712, 32767},       {32713, -32768},      {32767, -32714},        {65536 + 5, 60},
    {-32816, 32768 - 65536}, {-32817, 32767},   {INT_MAX - 48, 6},     {INT_MAX - 55, 65535 - 65536},
    {INT_MAX, 54},        {INT_MIN, 48},        {INT_MIN + 1, 49},      {-65536 + 9, 57},
};
// Being constexpr, the loop can run in the compiler, where a signed overflow is an error instead
// of a silent wrap. For INT_MAX the low 16 bits read as -1, and -1 + 55 gives the expected 54.
constexpr bool asciiWrapsEverywhere() {
  for (auto [in, out] : kAsciiWrapCases)
    if (ascii(in) != out) return false;
  return true;
}
static_assert(asciiWrapsEverywhere());

// The same table runs again here because a failure names its input, while the static_assert only
// says that some pair failed.
TEST(Ascii, WrapsAsItsSixteenBitResultForEveryInt) {
  for (auto [in, out] : kAsciiWrapCases) EXPECT_EQ(ascii(in), out) << in;
}

TEST(Bin2Dec, ValueOrEmpty) {
  struct Case {
    std::string key;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"101", 5.0},
      {"0", 0.0},  // a value, not empty
      {"1", 1.0},
      {"0001", 1.0},
      {"10000000000000000000000000000000", 2147483648.0},  // beyond 32 bits
      {"12", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"10a", std::nullopt},
  };
  // Whole optionals are compared, so an empty result does not pass for 0.0. Exact equality works
  // because a double holds these integers without rounding.
  for (const auto& c : cases) EXPECT_EQ(bin2dec(c.key), c.value) << '"' << c.key << '"';
}

TEST(Bin2Hex, OneDigitPerGroupOfFourTheTextHolds) {
  // Groups are cut from the left: 111100001 splits into 1111, 0000 and 1 and gives F01, not the
  // 1E1 of the whole number. A group with a foreign character, such as 1x11, gives 0.
  const std::pair<const char*, const char*> cases[] = {
      {"1010", "A"}, {"1111", "F"},  {"12", "0"},           {"10101111", "AF"}, {"101", "5"},
      {"", ""},      {"0000", "0"},  {"111100001", "F01"},  {"1x111111", "0F"}, {"0", "0"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(bin2hex(in), out) << '"' << in << '"';
}

TEST(AHex, ValueAndTheCallersTextUpperCased) {
  struct Case {
    std::string in;
    std::optional<double> value;
    std::string after;
  };
  // A character that is no hexadecimal digit counts as zero but keeps its place: "F F" is 15 * 256
  // + 15 = 3855.
  const Case cases[] = {
      {"1f", 31.0, "1F"},     {"ff", 255.0, "FF"},     {"FF", 255.0, "FF"},
      {"G1", 1.0, "G1"},      {"1G", 16.0, "1G"},      {"F F", 3855.0, "F F"},
      {"", std::nullopt, ""}, {"abc0", 43968.0, "ABC0"}, {"0", 0.0, "0"},
  };
  for (const auto& c : cases) {
    // AHex rewrites its argument, so it gets a copy and the row stays intact for the messages.
    std::string a = c.in;
    EXPECT_EQ(AHex(a), c.value) << '"' << c.in << '"';
    EXPECT_EQ(a, c.after) << '"' << c.in << '"';
  }
}

TEST(Dec2Bin, DigitsWithoutLeadingZerosAndThePositiveArgumentConsumed) {
  struct Case {
    std::int32_t n;
    const char* text;
    std::int32_t after;
  };
  const Case cases[] = {
      {5, "101", 0}, {8, "1000", 0}, {1, "1", 0}, {0, "", 0}, {-3, "", -3},
      {2147483647, "1111111111111111111111111111111", 0},
  };
  for (const auto& c : cases) {
    // A positive argument comes back as 0 and -3 comes back unchanged, so the copy is checked
    // after the call.
    std::int32_t n = c.n;
    EXPECT_EQ(dec2bin(n), c.text) << c.n;
    EXPECT_EQ(n, c.after) << c.n;
  }
}

// The one hexadecimal formatting: bytes with or without a separator, numbers
// to a minimum of digits, device addresses.
TEST(Hex, BytesNumbersAndAddresses) {
  const vt::Bytes frame{0x24, 0x39, 0x30, 0x0D};
  EXPECT_EQ(hexBytes(frame), "24 39 30 0D");
  EXPECT_EQ(hexBytes(frame, ""), "2439300D");
  EXPECT_EQ(hexBytes(vt::Bytes{}), "");
  // The digit count is a minimum: 0xA600 with 2 keeps its four digits. Padding stops at eight, so
  // 12 still gives 00000001.
  const std::tuple<std::uint32_t, int, const char*> numbers[] = {
      {0, 1, "0"},          {0xF, 1, "F"},          {0xA600, 6, "00A600"}, {0xA600, 2, "A600"},
      {0, 8, "00000000"},   {0xFFFFFFFF, 1, "FFFFFFFF"}, {0x100, 0, "100"},  {0x1, 12, "00000001"},
  };
  for (auto [value, digits, text] : numbers) EXPECT_EQ(hexNumber(value, digits), text) << value << " " << digits;
  EXPECT_EQ(hexAddress(0xA600), "0x00A600");
  EXPECT_EQ(hexAddress(0xFFFFFF), "0xFFFFFF");
  // The addresses of a file being read go past 24 and 32 bits.
  EXPECT_EQ(hexAddress(0x1000FFFFull), "0x1000FFFF");
  EXPECT_EQ(hexAddress(0x10000FFFFull), "0x10000FFFF");
  EXPECT_EQ(hexAddress(~0ull), "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(hexRange(0x1000, 0x4FFF), "0x001000..0x004FFF");
}

}  // namespace
