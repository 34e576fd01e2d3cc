// File names shown as text: which bytes are well-formed UTF-8, and one
// U+FFFD for each byte that is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Utf8.h"

using vt::util::displayText;
using vt::util::isValidUtf8;

TEST(Utf8, EveryByteThatIsNotWellFormedShowsAsOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string bytes;
    bool valid;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"", true, ""},
      {"plain.bin", true, "plain.bin"},
      {"gr\xC3\xBC\xC3\x9F.bin", true, "gr\xC3\xBC\xC3\x9F.bin"},  // two-byte forms
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // three and four bytes
      {"x\xFF.bin", false, "x" + r + ".bin"},
      {"\x80", false, r},                       // a continuation byte alone
      {"\xC0\xAF", false, r + r},               // overlong '/'
      {"\xE0\x80\xAF", false, r + r + r},       // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},       // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"ab\xE2\x82", false, "ab" + r + r},      // cut off at the end
      {"\xE2\x82" "A", false, r + r + "A"},     // cut off by an ASCII byte
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isValidUtf8(row.bytes), row.valid) << row.shown;
    EXPECT_EQ(displayText(row.bytes), row.shown);
    EXPECT_TRUE(isValidUtf8(displayText(row.bytes)));
  }
}
