// Serial numbers: formats, values, list files, pools and one unit's image.

#include <gtest/gtest.h>

#include "serial/PoolReport.h"
#include "serial/Serial.h"
#include "serial/Setup.h"
#include "serial/UnitImage.h"

#include <QFile>
#include <QTemporaryDir>
#include "util/Hex.h"

using namespace vt;
using namespace vt::serial;

namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot stand in a function that returns a value.
// A name that does not parse therefore marks the test as failed and the caller goes on with a
// default Format, instead of reading an empty optional.
Format fmt(const std::string& name) {
  std::string why;
  const auto f = parseFormat(name, why);
  EXPECT_TRUE(f) << name << ": " << why;
  return f.value_or(Format{});
}

// Goes through bytes:16 because C++ has no integer literal for values up to 2^128 - 1. Hexadecimal
// text with 0x works as well, in spite of the parameter's name. The result is dereferenced
// unchecked, so the text must be a valid value.
Value big(const char* decimalText) {
  std::string why;
  return *parseValue(fmt("bytes:16"), decimalText, why);
}

}  // namespace

// The largest value follows from the kind and the width: 256^N - 1 for the binary formats, 10^W -
// 1 for ascii and 16^W - 1 for hexascii. So bytes:6 ends at 2^48 - 1 = 281474976710655 and
// hexascii:4 at 16^4 - 1 = 65535.
TEST(SerialFormat, NamesAndWidths) {
  struct Case {
    const char* text;
    int width;
    const char* largest;
  } cases[] = {
      {"u32le", 4, "4294967295"},
      {"u32be", 4, "4294967295"},
      {"u64le", 8, "18446744073709551615"},
      {"u64be", 8, "18446744073709551615"},
      {"bytes:1", 1, "255"},
      {"bytes:6", 6, "281474976710655"},
      {"bytes:16", 16, "340282366920938463463374607431768211455"},
      {"ascii:1", 1, "9"},
      {"ascii:20", 20, "99999999999999999999"},
      {"hexascii:4", 4, "65535"},
      {"hexascii:20", 20, "1208925819614629174706175"},
  };
  for (const auto& c : cases) {
    const Format f = fmt(c.text);
    // The name has to give back the text it was parsed from, because a stored pool definition
    // keeps its format as that text.
    EXPECT_EQ(f.name(), c.text);
    EXPECT_EQ(f.width, c.width) << c.text;
    EXPECT_EQ(decimal(f.largest()), c.largest) << c.text;
  }
}

// Covers one step beyond each limit (0 and 17 for bytes, 21 for ascii), a missing and a
// non-numeric width, and a name in capitals, since the names are case-sensitive.
TEST(SerialFormat, RefusesWhatIsNotOne) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"u16le", "not a format (u32le, u32be"},
      {"", "not a format"},
      {"bytes:0", "bytes:N takes N from 1 to 16"},
      {"bytes:17", "bytes:N takes N from 1 to 16"},
      {"ascii:21", "ascii:N takes N from 1 to 20"},
      {"hexascii:", "hexascii:N takes N from 1 to 20"},
      {"ascii:x", "ascii:N takes N"},
      {"U32LE", "not a format"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parseFormat(c.text, why)) << c.text;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.text << " -> " << why;
    // rfind with position 0 can match at the very start and nowhere else, so this checks that the
    // message begins with the option's name.
    EXPECT_EQ(why.rfind("--serial-format ", 0), 0u) << why;
  }
}

// Pairs what goes into the image (bytes) with what is shown and stored (text). 1017 is 0x3F9, so
// u32le writes F9 03 00 00, u32be 00 00 03 F9, ascii:6 the padded digits 001017 and hexascii:4 the
// characters 03F9. For bytes:N, colons, dashes, 0x-hexadecimal and decimal input all lead to the
// same colon-separated text in capitals.
TEST(SerialFormat, BytesAndTextOfANumber) {
  struct Case {
    const char* format;
    const char* value;
    const char* bytes;
    const char* text;
  } cases[] = {
      {"u32le", "1017", "F9 03 00 00", "1017"},
      {"u32be", "1017", "00 00 03 F9", "1017"},
      {"u32le", "0xA1B2C3D4", "D4 C3 B2 A1", "2712847316"},
      {"u64le", "0x0102030405060708", "08 07 06 05 04 03 02 01", "72623859790382856"},
      {"u64be", "1", "00 00 00 00 00 00 00 01", "1"},
      {"bytes:6", "00:1B:44:00:00:2A", "00 1B 44 00 00 2A", "00:1B:44:00:00:2A"},
      {"bytes:6", "00-1b-44-00-00-2a", "00 1B 44 00 00 2A", "00:1B:44:00:00:2A"},
      {"bytes:6", "0x1B4400002A", "00 1B 44 00 00 2A", "00:1B:44:00:00:2A"},
      {"bytes:2", "258", "01 02", "01:02"},
      {"bytes:1", "FF", "", ""},  // not a value: see RefusesValues
      {"ascii:6", "1017", "30 30 31 30 31 37", "001017"},
      {"ascii:4", "0x10", "30 30 31 36", "0016"},
      {"hexascii:4", "1017", "30 33 46 39", "03F9"},
      {"hexascii:2", "0xab", "41 42", "AB"},
  };
  for (const auto& c : cases) {
    const Format f = fmt(c.format);
    std::string why;
    const auto v = parseValue(f, c.value, why);
    // An empty text marks a row whose value must be refused. FF is neither decimal digits nor a
    // number with 0x, and the row has to be left here because v holds nothing to convert.
    if (std::string(c.text).empty()) {
      EXPECT_FALSE(v) << c.value;
      continue;
    }
    ASSERT_TRUE(v) << c.format << " " << c.value << ": " << why;
    const Number n = numberOf(f, *v);
    EXPECT_EQ(util::hexBytes(n.bytes), c.bytes) << c.format << " " << c.value;
    EXPECT_EQ(n.text, c.text) << c.format << " " << c.value;
    // The text reads back as the same number.
    const auto back = numberFromText(f, n.text);
    ASSERT_TRUE(back) << n.text;
    EXPECT_EQ(*back, n);
  }
}

// The last byte is the lowest one, so adding 1 to ...:00:FF carries into the byte before it and
// gives ...:01:00. The second half puts the carry across the 64-bit border: 0xFFFFFFFFFFFFFFFF + 1
// must set the eighth byte of sixteen, where 64-bit arithmetic would wrap to zero.
TEST(SerialFormat, BytesNCountsAsOneIntegerOfNBytes) {
  const Format mac = fmt("bytes:6");
  std::string why;
  const auto v = parseValue(mac, "00:1B:44:00:00:FF", why);
  ASSERT_TRUE(v);
  EXPECT_EQ(numberOf(mac, *v + 1).text, "00:1B:44:00:01:00");
  const Format wide = fmt("bytes:16");
  EXPECT_EQ(numberOf(wide, big("0xFFFFFFFFFFFFFFFF") + 1).text, "00:00:00:00:00:00:00:01:00:00:00:00:00:00:00:00");
}

// Each row sits just past a limit or breaks the syntax. The value
// 340282366920938463463374607431768211456 is 2^128 itself: reduced to 128 bits it would become 0,
// which fits u32le, so the parser has to notice the overflow while it reads the digits. Byte pairs
// must match the width exactly; a shorter list is not padded.
TEST(SerialFormat, RefusesValues) {
  struct Case {
    const char* format;
    const char* value;
    const char* says;
  } cases[] = {
      {"u32le", "4294967296", "4294967296 does not fit u32le (at most 4294967295)"},
      {"u32be", "0x100000000", "does not fit u32be"},
      {"u64le", "18446744073709551616", "does not fit u64le (at most 18446744073709551615)"},
      {"u32le", "340282366920938463463374607431768211456", "does not fit u32le"},  // beyond 2^128
      {"ascii:4", "10000", "10000 does not fit ascii:4 (at most 9999: 4 digits)"},
      {"hexascii:4", "0x10000", "does not fit hexascii:4 (at most 65535 = 0xFFFF: 4 hexadecimal digits)"},
      {"bytes:6", "00:1B:44:00:00:00:01", "has 7 byte pairs; bytes:6 takes 6"},
      {"bytes:6", "00:1B:44", "has 3 byte pairs; bytes:6 takes 6"},
      {"bytes:6", "00:1G:44:00:00:00", "is not a number (decimal or 0x-hexadecimal, or 6 byte pairs"},
      {"bytes:2", "0x10000", "does not fit bytes:2 (at most FF:FF)"},
      {"u32le", "12x", "12x is not a number (decimal or 0x-hexadecimal)"},
      {"u32le", "-1", "-1 is not a number"},
      {"u32le", "0x", "0x is not a number"},
      {"u32le", "", "an empty value is not a number"},
      {"u32le", "00:01:02:03", "is not a number"},  // byte pairs only for bytes:N
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parseValue(fmt(c.format), c.value, why)) << c.format << " " << c.value;
    // Looks for a part of the message, so the rows can state the piece that matters and leave out
    // the rest.
    EXPECT_NE(why.find(c.says), std::string::npos) << c.format << " " << c.value << " -> " << why;
  }
}

// Positions count from 0, so position p holds first + p: 1017 in a range from 1000 is at 17, and
// the last of the 1000 numbers is at 999. A text outside the range and a text that is no number
// both give an empty position, not an error.
TEST(SerialPool, RangeGivesItsNumbersInOrder) {
  std::string why;
  const auto p = Pool::range(fmt("u32le"), 0x1F00, 1000, 1999, why);
  ASSERT_TRUE(p) << why;
  EXPECT_EQ(p->size(), 1000);
  EXPECT_EQ(p->at(0).text, "1000");
  EXPECT_EQ(p->at(999).text, "1999");
  EXPECT_EQ(p->positionOf("1017"), 17);
  EXPECT_FALSE(p->positionOf("2000"));
  EXPECT_FALSE(p->positionOf("abc"));
  EXPECT_EQ(p->describe(), "u32le at 0x001F00, 1000..1999");

  // An upside-down range is refused, not swapped. The two values are the smallest possible case, 9
  // below 10, so equal ends are not covered by it.
  EXPECT_FALSE(Pool::range(fmt("u32le"), 0, 10, 9, why));
  EXPECT_EQ(why, "--serial-last 9 lies below --serial-first 10");

  // Without a last number the range ends at the format's largest.
  const Format f = fmt("u64be");
  const auto whole = Pool::range(f, 0, 0, f.largest(), why);
  ASSERT_TRUE(whole);
  // The range holds 2^64 numbers, more than a signed 64-bit count can express, so size() stops at
  // the largest int64 value. Code that needs the exact count of a wide pool cannot take it from
  // size().
  EXPECT_EQ(whole->size(), std::numeric_limits<std::int64_t>::max());
}

// A pool must survive being turned into a definition and back, because the definition is the form
// that the pool listings in this file carry. The pairs of ends include a full u64 range, whose
// size is capped, and ends given as byte pairs and as hexadecimal.
TEST(SerialPool, DefinitionReadsBackAsTheSamePool) {
  std::string why;
  struct Case {
    const char* format;
    const char* first;
    const char* last;
  } cases[] = {
      {"u32le", "1000", "1999"},
      {"u64be", "0", "0xFFFFFFFFFFFFFFFF"},
      {"bytes:6", "00:1B:44:00:00:00", "00:1B:44:00:FF:FF"},
      {"ascii:8", "17", "99999999"},
      {"hexascii:6", "0xABC000", "0xABCFFF"},
  };
  for (const auto& c : cases) {
    const Format f = fmt(c.format);
    const auto p = Pool::range(f, 0x100, *parseValue(f, c.first, why), *parseValue(f, c.last, why), why);
    ASSERT_TRUE(p) << why;
    const records::PoolDefinition d = p->definition("app");
    EXPECT_EQ(d.name, "app");
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.address, 0x100);
    // An empty list is what tells a range's definition from that of a list.
    EXPECT_TRUE(d.list.empty());
    const auto back = Pool::fromDefinition(d);
    ASSERT_TRUE(back) << c.format;
    EXPECT_EQ(back->definition("app"), d);
    EXPECT_EQ(back->at(1), p->at(1));
    EXPECT_EQ(back->size(), p->size());
  }
  // A list keeps its values, text ones too.
  const Format f = fmt("hexascii:4");
  // The three lines take three routes: 00FF has exactly four characters and stands as text, sn-1
  // is a text that is no number, and 0x10 is the value 16, written with four hexadecimal digits as
  // 0010.
  const auto values = parseList(f, "00FF\nsn-1\n0x10\n", "list.txt", why);
  ASSERT_TRUE(values) << why;
  const Pool list = Pool::list(f, 0x200, *values);
  const records::PoolDefinition d = list.definition("l");
  // The definition stores the texts as they are written to the device, one per line, not the lines
  // of the source file. Reading 0010 back gives the same text because a line of exactly the
  // format's width is taken as it stands.
  EXPECT_EQ(d.list, "00FF\nsn-1\n0010\n");
  EXPECT_EQ(d.size, 3);
  const auto back = Pool::fromDefinition(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(1).text, "sn-1");
  EXPECT_EQ(back->positionOf("0010"), 2);
  EXPECT_EQ(back->describe(), "hexascii:4 at 0x000200, a list of 3 values");
}

// Windows line ends, blanks around a value, lines of spaces, indented comments and a last line
// without an end must all be accepted. The expected order 01, 03, 02 is that of the file: the list
// is not sorted.
TEST(SerialList, ValuesInOrderWithoutBlankAndCommentLines) {
  std::string why;
  const auto l = parseList(fmt("bytes:6"),
                           "# MAC addresses of batch 7\r\n"
                           "00:1B:44:00:00:01\r\n"
                           "\r\n"
                           "   \n"
                           "00-1B-44-00-00-03  \n"
                           "  # a comment after spaces\n"
                           "0x1B44000002",  // no line end at the end
                           "macs.txt", why);
  ASSERT_TRUE(l) << why;
  std::vector<std::string> texts;
  for (const Number& n : *l) texts.push_back(n.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"00:1B:44:00:00:01", "00:1B:44:00:00:03", "00:1B:44:00:00:02"}));

  // ascii:W and hexascii:W also take any printable text of exactly W characters.
  const auto s = parseList(fmt("ascii:9"), "SN-A00017\n42\nsn a 0018\n", "sn.txt", why);
  // The width counts inner spaces, so "sn a 0018" is a text of nine characters. 42 is shorter and
  // therefore a value, padded with zeros to nine digits.
  ASSERT_TRUE(s) << why;
  EXPECT_EQ((*s)[0].text, "SN-A00017");
  EXPECT_EQ((*s)[1].text, "000000042");
  EXPECT_EQ((*s)[2].text, "sn a 0018");
  EXPECT_EQ(util::hexBytes((*s)[0].bytes, ""), "534E2D413030303137");
}

// For ascii:W and hexascii:W a line of exactly W characters is the text as
// it stands, also when it reads as a number; a line of another length is a
// value, written as the range's values are. Doubles are found by the bytes
// written.
TEST(SerialList, ALineOfTheTextsWidthIsWrittenAsItStands) {
  struct Case {
    const char* format;
    const char* content;
    std::vector<std::string> texts;
  } cases[] = {
      {"hexascii:8", "00000042\n0000A1B2\n00001234\n42\n0x12AB\n  0000BEEF \n",
       {"00000042", "0000A1B2", "00001234", "0000002A", "000012AB", "0000BEEF"}},
      // A line written as a 0x-hexadecimal value is one, whatever its length.
      {"ascii:8", "00000017\n42\n0x000042\n", {"00000017", "00000042", "00000066"}},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto l = parseList(fmt(c.format), c.content, "s.txt", why);
    ASSERT_TRUE(l) << c.format << ": " << why;
    std::vector<std::string> texts;
    for (const Number& n : *l) texts.push_back(n.text);
    EXPECT_EQ(texts, c.texts) << c.format;
    // For the text formats the bytes are the characters themselves, so a string built from them
    // must equal the expected text.
    EXPECT_EQ(std::string((*l)[0].bytes.begin(), (*l)[0].bytes.end()), c.texts[0]);
  }
  // The value 42 and the text 0000002A are the same bytes in hexascii:8.
  std::string why;
  EXPECT_FALSE(parseList(fmt("hexascii:8"), "42\n0000002A\n", "s.txt", why));
  EXPECT_NE(why.find("s.txt: line 2: 0000002A is given twice (first on line 1)"), std::string::npos) << why;
}

TEST(SerialList, RefusesABadLineWithItsNumber) {
  struct Case {
    const char* format;
    const char* content;
    const char* says;
  } cases[] = {
      {"u32le", "1\n2\n\n# x\n3y\n", "s.txt: line 5: 3y is not a number"},
      {"u32le", "1\n4294967296\n", "s.txt: line 2: 4294967296 does not fit u32le"},
      {"u32le", "17\n18\n0x11\n", "s.txt: line 3: 17 is given twice (first on line 1)"},
      {"bytes:6", "00:1B:44:00:00:01\n00-1b-44-00-00-01\n", "s.txt: line 2: 00:1B:44:00:00:01 is given twice (first on line 1)"},
      {"bytes:6", "00:1B:44:00:00\n", "s.txt: line 1: 00:1B:44:00:00 has 5 byte pairs; bytes:6 takes 6"},
      {"ascii:4", "ABCD\nABCDE\n", "s.txt: line 2: ABCDE is neither a number nor a text of exactly 4 characters (ascii:4)"},
      {"ascii:4", "12345\n", "s.txt: line 1: 12345 does not fit ascii:4"},
      {"ascii:4", "AB\tD\n", "s.txt: line 1: not printable ASCII text"},
      {"ascii:4", "0042\n42\n", "s.txt: line 2: 0042 is given twice (first on line 1)"},
      {"u32le", "# only a comment\n\n", "s.txt: no values"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parseList(fmt(c.format), c.content, "s.txt", why)) << c.content;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.format << " " << c.content << " -> " << why;
  }
}

// Six hexadecimal digits reach 0xFFFFFF, the top of a 24-bit address space; a seventh digit is
// refused even in 1000000, one past that top. The 0x is optional, but at least one digit must
// follow it.
TEST(SerialAddress, HexadecimalUpToSixDigits) {
  EXPECT_EQ(parseAddress("1F000"), 0x1F000u);
  EXPECT_EQ(parseAddress("0x1f000"), 0x1F000u);
  EXPECT_EQ(parseAddress("FFFFFF"), 0xFFFFFFu);
  EXPECT_FALSE(parseAddress("1000000"));
  EXPECT_FALSE(parseAddress("0x"));
  EXPECT_FALSE(parseAddress(""));
  EXPECT_FALSE(parseAddress("12g"));
  EXPECT_FALSE(parseAddress("-1"));
}

namespace {

// The header's end address is inclusive, hence start + length - 1, and length must be at least 1.
// The checksum is computed last because it is taken from the snapshot with its slice already
// filled.
image::ImageSnapshot snapshotOf(std::uint32_t start, std::size_t length, std::uint8_t fill) {
  image::ImageSnapshot s;
  s.header = image::ImageHeader::make({1, 2, 3, 4}, {5, 6, 7, 8}, 0, 0, start, start + static_cast<std::uint32_t>(length) - 1);
  s.slice.assign(length, fill);
  s.checksum = unitChecksum(s);
  return s;
}

}  // namespace

// An empty string means the place is accepted. The slice is 0x1000..0x1FFF, so four bytes at
// 0x1FFC end exactly on its last byte, and at 0x1FFD they would need 0x2000. The last two calls
// start below the slice and far above it, the latter with an end beyond the 24-bit address range.
TEST(UnitImage, TheNumberLiesInsideTheSlice) {
  const image::ImageHeader h = snapshotOf(0x1000, 0x1000, 0xFF).header;
  EXPECT_EQ(placementProblem(h, 0x1000, 4), "");
  EXPECT_EQ(placementProblem(h, 0x1FFC, 4), "");
  EXPECT_EQ(placementProblem(h, 0x1FFD, 4),
            "--serial-at 0x001FFD: the 4 bytes of the number (0x001FFD..0x002000) do not lie inside the image's "
            "slice 0x001000..0x001FFF");
  EXPECT_NE(placementProblem(h, 0x0FFF, 1), "");
  EXPECT_NE(placementProblem(h, 0xFFFFFF, 16), "");
}

// Bytes that are all 0xFF or all 0x00 count as unused, so either fill passes. The slice starts at
// address 0 here, which makes index 17 the second of the four bytes at address 16; one differing
// byte is enough for the warning.
TEST(UnitImage, WarnsWhenThePlaceHoldsCode) {
  image::ImageSnapshot s = snapshotOf(0, 256, 0xFF);
  EXPECT_EQ(placementWarning(s, 16, 4), "");
  s.slice.assign(256, 0x00);
  EXPECT_EQ(placementWarning(s, 16, 4), "");
  s.slice[17] = 0x3A;
  EXPECT_EQ(placementWarning(s, 16, 4),
            "the image's bytes at 0x000010..0x000013 are neither all 0xFF nor all 0x00 (00 3A 00 00): is --serial-at "
            "the place kept for the number?");
}

// The address is turned into an index by subtracting the slice's start: 0x1000 + 130 is index 130.
// 1000 is 0x3E8, so the four bytes there become E8 03 00 00 and the others must equal the base.
TEST(UnitImage, OnlyTheNumbersBytesDiffer) {
  const image::ImageSnapshot base = snapshotOf(0x1000, 256, 0xFF);
  const Number n = numberOf(fmt("u32le"), 1000);
  const auto unit = unitSnapshot(base, 0x1000 + 130, n.bytes);
  ASSERT_EQ(unit->slice.size(), base.slice.size());
  EXPECT_EQ(unit->header, base.header);
  for (std::size_t i = 0; i < base.slice.size(); ++i) {
    if (i >= 130 && i < 134)
      EXPECT_EQ(unit->slice[i], n.bytes[i - 130]) << i;
    else
      EXPECT_EQ(unit->slice[i], base.slice[i]) << i;
  }
  // The base is left as it was.
  EXPECT_EQ(base.slice[130], 0xFF);
  // The checksum is the sum of the slice's bytes. 256 bytes of 0xFF give 0xFF00; taking out four
  // of them (1020) and adding 0xE8 + 0x03 = 235 gives 64495 = 0xFBEF. It must belong to the unit's
  // slice, not to the base image.
  EXPECT_EQ(unit->checksum, 0xFBEF);
  EXPECT_EQ(unitChecksumText(*unit), "FBEF");
  EXPECT_EQ(unitSha256(*unit), "3958a8d2de5ab72752ee0387cfe632ec608afb1cc847af226d24e317b88a023c");
  // A number that straddles a block boundary changes those two blocks only.
  const auto straddling = unitSnapshot(base, 0x1000 + 126, n.bytes);
  // The number covers indexes 126 to 129, so E8 03 falls before the border at 128 and 00 00 behind
  // it.
  EXPECT_EQ(straddling->slice[126], 0xE8);
  EXPECT_EQ(straddling->slice[129], 0x00);
}

// Follows positions 0..14 of a pool of 100 through all the states. The counts must add up to the
// pool's size: 3 used + 1 taken + 6 leased + 5 gaps + 85 left = 100.
TEST(PoolReport, UsedTakenLeasedAndGaps) {
  std::string why;
  const auto pool = Pool::range(fmt("u32le"), 0x1F00, 1000, 1099, why);
  records::PoolListing l;
  l.pool = pool->definition("app");
  // st-a leased 0..4 and took 0, 1, 2; st-b leased 10..14 and took 10;
  // 5..9 were leased by a station whose spool was lost (no lease kept).
  l.leases = {{"st-b", 10, 14, ""}, {"st-a", 0, 4, ""}};
  l.taken = {{0, "1000", "st-a", 1, ""}, {1, "1001", "st-a", 2, ""}, {2, "1002", "st-a", 3, ""}, {10, "1010", "st-b", 1, ""}};
  auto rec = [](const char* station, std::int64_t unit, int attempt, const char* outcome, const char* serial) {
    records::Record r;
    r.station = station;
    r.unit = unit;
    r.attempt = attempt;
    r.outcome = outcome;
    r.serial = serial;
    return r;
  };
  // st-a's unit 3 has no record; a record of the same station and unit
  // with another number (a station restarted after a kill) is not its.
  const std::vector<records::Record> recs{rec("st-a", 1, 1, "transfer_failed", "1000"), rec("st-a", 1, 2, "ok", "1000"),
                                          rec("st-a", 2, 1, "no_handshake", "1001"), rec("st-b", 1, 1, "ok", "1010"),
                                          rec("st-a", 3, 1, "ok", "1099")};
  const PoolReport r = poolReport(l, recs);
  EXPECT_EQ(r.title, "pool app: u32le at 0x001F00, 1000..1099 (100 numbers)");
  const std::string table = formatPoolReport(r, records::ListFormat::Table);
  EXPECT_EQ(table,
            "pool app: u32le at 0x001F00, 1000..1099 (100 numbers)\n"
            "serial          status  station  unit  outcome\n"
            "1000            used    st-a     1     ok\n"
            "1001            used    st-a     2     no_handshake\n"
            "1002            taken   st-a     3\n"
            "1003..1004 (2)  leased  st-a\n"
            "1005..1009 (5)  gap\n"
            "1010            used    st-b     1     ok\n"
            "1011..1014 (4)  leased  st-b\n"
            "3 used, 1 taken without a record, 6 leased and not used, 5 gaps, 85 left\n");
  const std::string csv = formatPoolReport(r, records::ListFormat::Csv);
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "first,last,count,status,station,unit,outcome");
  // A gap has no station, unit or outcome, but its cells are still written empty, which gives the
  // three commas at the end and keeps the columns aligned with the header.
  EXPECT_NE(csv.find("\n1005,1009,5,gap,,,\n"), std::string::npos) << csv;
  const std::string json = formatPoolReport(r, records::ListFormat::JsonLines);
  // A single number is written with the same fields as a range, with first and last equal and
  // count 1.
  EXPECT_NE(json.find(R"({"count":1,"first":"1001","last":"1001","outcome":"no_handshake","station":"st-a","status":"used","unit":2})"),
            std::string::npos)
      << json;
}

// Pools wider than 2^63 numbers show their true counts.
TEST(PoolReport, CountsAboveTwoToTheSixtyThreeAreExact) {
  // The count is largest - first + 1, so the first row is 10^20 - 18446744073709551615 =
  // 81553255926290448385. For a whole bytes:16 pool it is 2^128, one more than the largest value
  // 16 bytes can hold, so even a 128-bit count would wrap to 0.
  struct Case {
    const char* format;
    const char* first;
    const char* size;
    const char* left;  // after positions 0 and 1 were taken
  } cases[] = {
      {"ascii:20", "18446744073709551615", "81553255926290448385", "81553255926290448383"},
      {"ascii:20", "0", "100000000000000000000", "99999999999999999998"},
      {"u64le", "0", "18446744073709551616", "18446744073709551614"},
      {"bytes:16", "0", "340282366920938463463374607431768211456", "340282366920938463463374607431768211454"},
      {"u32le", "1", "4294967295", "4294967293"},
  };
  for (const auto& c : cases) {
    std::string why;
    const Format f = fmt(c.format);
    const auto first = parseValue(f, c.first, why);
    ASSERT_TRUE(first) << why;
    const auto pool = Pool::range(f, 0x1F00, *first, f.largest(), why);
    ASSERT_TRUE(pool) << why;
    records::PoolListing l;
    l.pool = pool->definition("big");
    l.taken = {{0, pool->at(0).text, "st-a", 1, ""}, {1, pool->at(1).text, "st-a", 2, ""}};
    const std::string table = formatPoolReport(poolReport(l, {}), records::ListFormat::Table);
    // The opening bracket before the size keeps a longer number that merely ends in the same
    // digits from matching.
    EXPECT_NE(table.find(std::string(" (") + c.size + " numbers)\n"), std::string::npos) << table;
    EXPECT_NE(table.find(std::string("0 gaps, ") + c.left + " left\n"), std::string::npos) << table;
  }
}

// What the stores hold cannot forge a pool's listing: control characters of
// a pool's or a station's name or of an outcome are escaped in the table (its
// title too) and in the CSV, and a CSV cell that a spreadsheet would run as
// a formula starts with a "'", as in the records' own listing.
TEST(PoolReport, StoredTextsCannotForgeTheListing) {
  std::string why;
  const auto pool = Pool::range(fmt("u32le"), 0x1F00, 1000, 1099, why);
  ASSERT_TRUE(pool) << why;
  records::PoolListing l;
  l.pool = pool->definition("p\x1b[31mool");
  // The first number is matched by the record below, so its row also carries the outcome; the
  // second has no record and tests a station name that starts with a plus sign.
  l.taken = {{0, "1000", "=ev\x1b[2Kil\x07", 1, ""}, {1, "1001", "+SUM(1)", 1, ""}};
  records::Record r;
  r.station = "=ev\x1b[2Kil\x07";
  r.unit = 1;
  r.attempt = 1;
  r.outcome = "\r\x1b[2Kok";
  r.serial = "1000";
  const PoolReport report = poolReport(l, {r});
  const std::string table = formatPoolReport(report, records::ListFormat::Table);
  const std::string csv = formatPoolReport(report, records::ListFormat::Csv);
  // The table and the CSV must hold no control character except the line feed between rows. The
  // cast to unsigned char matters where char is signed: bytes from 0x80 up would otherwise be
  // negative and count as control characters.
  for (const std::string* text : {&table, &csv})
    EXPECT_EQ(std::count_if(text->begin(), text->end(),
                            [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F; }),
              0)
        << *text;
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5) << "the title, a header, two rows, the counts\n" << table;
  EXPECT_EQ(table.substr(0, table.find('\n')), "pool p\\x1B[31mool: u32le at 0x001F00, 1000..1099 (100 numbers)");
  // The table escapes the control characters but leaves the leading equals sign alone; the quote
  // in front of it belongs to the CSV.
  EXPECT_NE(table.find("\n1000    used    =ev\\x1B[2Kil\\x07  1     \\x0D\\x1B[2Kok\n"), std::string::npos) << table;
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
  // The outcome gets the quote too, although its escaped form begins with a backslash: its stored
  // text begins with a carriage return.
  EXPECT_NE(csv.find("\n1000,1000,1,used,'=ev\\x1B[2Kil\\x07,1,'\\x0D\\x1B[2Kok\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n1001,1001,1,taken,'+SUM(1),1,\n"), std::string::npos) << csv;
}

// Checks the options first each on their own and in combination, then a list with a bad line, and
// at the end what an accepted setup contains. The image is 0x1000..0x1FFF filled with 0xFF, so a
// number placed inside it raises no warning.
TEST(SerialSetup, OptionsCheckedAgainstTheImage) {
  const image::ImageSnapshot img = snapshotOf(0x1000, 0x1000, 0xFF);
  QTemporaryDir tmp;
  const std::string list = tmp.filePath("macs.txt").toStdString();
  {
    QFile f(QString::fromStdString(list));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("# batch 7\n00:1B:44:00:00:01\n\n00:1B:44:00:00:02\nxx\n");
  }
  struct Case {
    // Fields that a row does not name keep their defaults, which is why rows without a format are
    // judged as u32le.
    Args args;
    const char* says;  // "" when accepted
  } cases[] = {
      {{}, ""},
      {{.format = "u32be"}, "the serial options go with --serial-at ADDR"},
      {{.at = "1FFC"}, "--serial-at needs the numbers: --serial-first V [--serial-last V], or --serial-list FILE"},
      {{.at = "1FFD", .first = "1"}, "--serial-at 0x001FFD: the 4 bytes of the number (0x001FFD..0x002000) do not lie inside the image's slice 0x001000..0x001FFF (u32le is 4 bytes)"},
      {{.at = "0x1000", .format = "bytes:6", .first = "00:1B:44:00:00:00", .last = "00:1B:44:00:00:FF"}, ""},
      {{.at = "1000", .first = "1", .list = list}, "not both"},
      {{.at = "1000", .last = "9"}, "--serial-last goes with --serial-first"},
      {{.at = "1000", .first = "4294967296"}, "--serial-first 4294967296 does not fit u32le"},
      {{.at = "1000", .format = "ascii:4", .first = "1", .last = "10000"}, "--serial-last 10000 does not fit ascii:4 (at most 9999: 4 digits)"},
      {{.at = "1000", .first = "9", .last = "1"}, "--serial-last 1 lies below --serial-first 9"},
      {{.at = "1000", .list = tmp.filePath("none.txt").toStdString()}, "cannot read it (no such file)"},
      {{.at = "1000", .list = tmp.path().toStdString()}, "cannot read it (a folder, not a file)"},
      {{.at = "1000", .first = "1", .lease = "0"}, "--serial-lease takes a number of serial numbers, 1 to 100000"},
      {{.at = "1000000", .first = "1"}, "--serial-at takes a hexadecimal device address"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto s = setup(c.args, img, "/x/app-image.bin", why);
    // Just the message is checked for these rows. The first one asks for no serial numbers at all,
    // which is no error either, so the result itself is not looked at.
    if (std::string(c.says).empty()) {
      EXPECT_EQ(why, "");
      continue;
    }
    EXPECT_FALSE(s);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
  std::string why;
  Args macs{.at = "1000", .format = "bytes:6", .list = list};
  EXPECT_FALSE(setup(macs, img, "/x/app-image.bin", why));
  EXPECT_NE(why.find("macs.txt: line 5: xx is not a number"), std::string::npos) << why;

  const auto s = setup({.at = "0x1000", .first = "1000", .last = "1999"}, img, "/x/app-image.bin", why);
  ASSERT_TRUE(s) << why;
  // Without a pool name the image's file name is used, with folder and extension removed:
  // /x/app-image.bin gives app-image.
  EXPECT_EQ(s->name, "app-image");
  EXPECT_EQ(s->lease, kDefaultLease);
  EXPECT_EQ(s->warning, "");
  EXPECT_EQ(s->pool.describe(), "u32le at 0x001000, 1000..1999");
  image::ImageSnapshot code = img;
  // The number at 0x1000 covers slice indexes 0 to 3, so this byte lies under it. The setup still
  // succeeds and passes the finding on as a warning, which leaves the decision to the caller.
  code.slice[1] = 0x12;
  const auto w = setup({.at = "1000", .first = "1", .pool = "line"}, code, "/x/app-image.bin", why);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name, "line");
  EXPECT_NE(w->warning.find("neither all 0xFF nor all 0x00"), std::string::npos);
}
