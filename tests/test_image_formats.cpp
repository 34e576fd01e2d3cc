// The table of image formats: what auto makes of a name, and the rules a new
// line of the table must keep.

#include <gtest/gtest.h>

#include <string>

#include "image/Formats.h"

namespace {

using namespace vt::image;

TEST(ImageFormats, AutoPicksByTheLastNamesExtension) {
  struct Row {
    const char* path;
    const char* format;
  };
  const Row rows[] = {
      {"app.hex", "hex"},        {"APP.HEX", "hex"},     {"fw/app.IhX", "hex"},  {"app.ihex", "hex"},
      {"app.bin", "raw"},        {"app", "raw"},         {"fw.hex/app", "raw"},  {"app.hex.bin", "raw"},
      {"app.bin.hex", "hex"},    {"app.hexa", "raw"},    {"app.", "raw"},
  };
  for (const Row& r : rows) EXPECT_EQ(autoFormatFor(r.path).name, r.format) << r.path;
}

TEST(ImageFormats, TheTableKeepsItsRules) {
  const auto& all = fileFormats();
  ASSERT_FALSE(all.empty());
  // The default of --format is the image file itself.
  EXPECT_EQ(all.front().name, "image");
  EXPECT_FALSE(all.front().takesFields());
  int fallbacks = 0;
  for (const FileFormat& f : all) {
    EXPECT_EQ(fileFormatNamed(f.name), &f) << f.name;
    EXPECT_NE(f.name, "auto");
    // The window has no place for pack's fields.
    EXPECT_FALSE(f.window && f.takesFields()) << f.name;
    if (f.takesFields() && f.extensions.empty()) ++fallbacks;
  }
  EXPECT_EQ(fallbacks, 1) << "auto needs one format with fields for a name no format lists";
  EXPECT_EQ(fileFormatNamed("auto"), nullptr);
  EXPECT_EQ(fileFormatNamed("elf"), nullptr);
}

}  // namespace
