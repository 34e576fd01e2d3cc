// Reading image files, the range checksum, the slice check, Image through
// its format interface and the open command, on image files written to a temporary folder.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/Image.h"
#include "image/ImageHeader.h"
#include "link/SerialLink.h"
#include "util/Bytes.h"

using namespace vt::image;
using vt::Bytes;

namespace {

// An image: 36 header bytes with the address fields set, then `bodyLength`
// body bytes of `fill`.
Bytes makeImage(std::uint32_t start, std::uint32_t end, std::size_t bodyLength,
                std::uint8_t fill = 0) {
  // The fill also lands in the header bytes, but the encoded header is copied over them
  // afterwards. A test that wants special header bytes must therefore set them after this call.
  Bytes img(kHeaderSize + bodyLength, fill);
  const auto head = encodeHeader(ImageHeader::make({}, {}, 0, 0, start, end));
  std::copy(head.begin(), head.end(), img.begin());
  return img;
}

// Base fixture for the suites that need real files. Each test gets its own folder, so the same
// file name can be used in several tests without one seeing the other's content.
class TempFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to write into a
  // folder that could not be created.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // Only joins the names and creates nothing, which is why tests also use it for files that must
  // not exist.
  std::string path(const std::string& name) const {
    return dir_.path().toStdString() + "/" + name;
  }

  // Returns the full path so that a call can be passed straight to an open. The stream closes on
  // return, so the bytes are on file before the caller reads them. The check is an EXPECT because
  // gtest's ASSERT macros only work in functions returning void.
  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::string p = path(name);
    std::ofstream out(BufferedFile::pathFromUtf8(p), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << p;
    return p;
  }

 private:
  // Removes the folder and all files in it when the fixture is destroyed, after the test's local
  // BufferedFile objects are gone.
  QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------
// BufferedFile

using ImageFileTest = TempFiles;

TEST_F(ImageFileTest, ReadsExactlyNBytesWithZerosBeyondTheEnd) {
  Bytes content(300);
  // Since 7 is odd, the values repeat only after 256 bytes, so a read that starts a few bytes off
  // gives different content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = std::uint8_t(i * 7 + 1);
  BufferedFile file(write("a.bin", content));
  ASSERT_TRUE(file.isOpen());
  EXPECT_EQ(file.size(), 300u);

  // The third column is how many of the n bytes come from the file. Offset 250 with n 128 has 300
  // - 250 = 50 real bytes, followed by 78 zeros.
  const struct {
    std::uint64_t offset;
    std::size_t n;
    std::size_t real;
  } cases[] = {
      {0, 128, 128}, {200, 50, 50}, {250, 128, 50}, {299, 4, 1},
      {300, 16, 0},  {5000, 128, 0}, {100, 0, 0},   {10, 5, 5},  // the last seeks back
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a read that leaves the count unset fails, also where
    // the expected count is 0.
    std::size_t real = 999;
    const Bytes got = file.read(c.offset, c.n, &real);
    ASSERT_EQ(got.size(), c.n);
    EXPECT_EQ(real, c.real) << c.offset;
    for (std::size_t i = 0; i < c.n; ++i) {
      // The condition also keeps the test from indexing content past its own end, as with offset
      // 5000.
      const std::uint8_t want = i < c.real ? content[c.offset + i] : 0;
      ASSERT_EQ(got[i], want) << "offset " << c.offset << " byte " << i;
    }
  }
}

// Position 2 is the second byte, at offset 1, so reading two bytes there gives 0x20 and 0x30.
TEST_F(ImageFileTest, PositionsAreOneBased) {
  BufferedFile file(write("p.bin", Bytes{0x10, 0x20, 0x30}));
  std::array<std::uint8_t, 2> buf{};
  EXPECT_EQ(file.readAtPosition(2, buf), 2u);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 2>{0x20, 0x30}));
  // Filled with non-zero bytes first, so the zeros expected below must have been written by the
  // refused read.
  buf = {0xAA, 0xAA};
  EXPECT_EQ(file.readAtPosition(0, buf), 0u);  // there is no position 0
  EXPECT_EQ(buf, (std::array<std::uint8_t, 2>{0, 0}));
}

// The folder is a case of its own because on Linux a directory can be opened for reading at system
// level and fails only when read. None of the three paths may count as open, and reads still
// return the requested length, all zero, with a real count of 0.
TEST_F(ImageFileTest, WhatCannotBeOpenedReadsAsZero) {
  const std::string dirPath = path("folder");
  std::filesystem::create_directory(BufferedFile::pathFromUtf8(dirPath));
  for (const std::string& p : {path("missing.bin"), dirPath, std::string()}) {
    BufferedFile file(p);
    EXPECT_FALSE(file.isOpen()) << p;
    EXPECT_EQ(file.size(), 0u);
    std::size_t real = 999;
    EXPECT_EQ(file.read(0, 8, &real), Bytes(8, 0)) << p;
    EXPECT_EQ(real, 0u);
  }
}

// The name holds a two-byte and a three-byte UTF-8 sequence, so it only works if writing and
// opening convert the path the same way.
TEST_F(ImageFileTest, OpensUtf8PathsAndClosesOnRequest) {
  const std::string p = write("\xC3\xA4nderung \xE2\x82\xAC.bin", Bytes{1, 2, 3});
  BufferedFile file;
  ASSERT_TRUE(file.open(p));
  EXPECT_EQ(file.read(0, 3), (Bytes{1, 2, 3}));
  file.close();
  EXPECT_FALSE(file.isOpen());
  // A closed file behaves like one that was never opened: zeros of the requested length and no
  // error.
  EXPECT_EQ(file.read(0, 3), Bytes(3, 0));
  // Reopening another file replaces the first.
  ASSERT_TRUE(file.open(write("b.bin", Bytes{9})));
  // The new file has one byte, so the second must be 0. A 2 here would be left over from the first
  // file.
  EXPECT_EQ(file.read(0, 2), (Bytes{9, 0}));
}

// ---------------------------------------------------------------------------
// rangeChecksum

struct ChecksumRun {
  std::uint16_t sum;
  int blocks;
};

// The callback passed to rangeChecksum runs once per block, so counting its calls tells how many
// blocks were summed, including those that add nothing to the sum.
ChecksumRun sumRange(BufferedFile& file, std::uint32_t start, std::uint32_t end) {
  int blocks = 0;
  const std::uint16_t sum = rangeChecksum(file, start, end, [&] { ++blocks; });
  return {sum, blocks};
}

using RangeChecksumTest = TempFiles;

TEST_F(RangeChecksumTest, SumsTheBytesOfTheRangeModulo65536) {
  // All zero gives 0.
  {
    BufferedFile file(write("zero.bin", makeImage(0, 127, 128, 0)));
    const auto r = sumRange(file, 0, 127);
    EXPECT_EQ(r.sum, 0u);
    EXPECT_EQ(checksumText(r.sum), "0");
  }
  // One 0xFF in the block gives FF; bytes outside the block do not count.
  {
    // Everything around the block is 0x11 and the block itself is zero except for one byte, so a
    // single neighbouring byte taken in by mistake would change the expected FF.
    Bytes img = makeImage(0x80, 0xFF, 0x200, 0x11);
    std::fill(img.begin() + 36 + 0x80, img.begin() + 36 + 0x100, std::uint8_t{0});
    img[36 + 0x90] = 0xFF;
    BufferedFile file(write("ff.bin", img));
    const auto r = sumRange(file, 0x80, 0xFF);
    EXPECT_EQ(checksumText(r.sum), "FF");
    EXPECT_EQ(r.blocks, 1);
  }
  // 512 bytes of 0xFF: 130,560 modulo 65536.
  {
    BufferedFile file(write("fe00.bin", makeImage(0, 511, 512, 0xFF)));
    const auto r = sumRange(file, 0, 511);
    // 512 * 255 = 130560, and taking off 65536 leaves 65024, which is 0xFE00.
    EXPECT_EQ(r.sum, 0xFE00u);
    EXPECT_EQ(checksumText(r.sum), "FE00");
    EXPECT_EQ(r.blocks, 4);
  }
}

// Address 0 lies right behind the 36 header bytes, so the range ends at file offset 36 + 0x3FFF =
// 16419. The marker values differ, so a wrong sum shows which edge slipped: 0x80 too much means
// the header was included, 0x40 too much means one byte past the end.
TEST_F(RangeChecksumTest, RangeFromZeroTo3FFFSumsFileOffsets36To16419) {
  Bytes img = makeImage(0, 0x3FFF, 0x4000 + 64, 0);
  img[35] = 0x80;     // last header byte: outside
  img[36] = 3;        // first byte of the range
  img[16419] = 5;     // last byte of the range
  img[16420] = 0x40;  // first byte after it: outside
  img[1000] = 7;
  BufferedFile file(write("r.bin", img));
  const auto r = sumRange(file, 0, 0x3FFF);
  EXPECT_EQ(r.blocks, 128);
  EXPECT_EQ(r.sum, 3 + 5 + 7);
}

// The end address is compared with the one-based file position of a block, not with its address.
// Block k starts at position start + 37 + 128 * k; the first block is summed whatever the end is,
// and a later one if its position is not above the end. The second block has position start + 165,
// so an end of start + 164 gives one block and start + 165 gives two. For slices of whole blocks
// this yields exactly the blocks of the slice.
TEST_F(RangeChecksumTest, EndIsComparedWithThePositionItself) {
  // Every body byte is 1, so the sum is 128 per block summed.
  const std::uint32_t start = 0x100;
  // The addresses in this header play no part, as the range is passed to sumRange directly.
  BufferedFile file(write("ones.bin", makeImage(0, 0, 0x1000, 1)));
  const struct {
    std::uint32_t end;
    int blocks;
  } cases[] = {
      {0, 1},                  // below the start
      {start - 1, 1},          // just below the start
      {start, 1},
      {start + 127, 1},        // a one-block slice
      {start + 164, 1},        // the last end that still gives one block
      {start + 165, 2},        // the position of the second block
      {start + 255, 2},        // a two-block slice
      {start + 128 * 10 - 1, 10},
  };
  for (const auto& c : cases) {
    const auto r = sumRange(file, start, c.end);
    EXPECT_EQ(r.blocks, c.blocks) << "end " << c.end;
    EXPECT_EQ(r.sum, 128 * c.blocks) << "end " << c.end;
  }
}

TEST_F(RangeChecksumTest, BytesBeyondTheEndOfTheFileCountAsZero) {
  // The body holds 200 bytes of 2: the second block is cut short, the rest
  // of the range lies beyond the file.
  BufferedFile file(write("short.bin", makeImage(0, 0x3FF, 200, 2)));
  // The second block has 200 - 128 = 72 real bytes. The six blocks after it have none, yet they
  // are still visited and counted.
  const auto r = sumRange(file, 0, 0x3FF);
  EXPECT_EQ(r.blocks, 8);
  EXPECT_EQ(r.sum, 2 * 200);

  const auto far = sumRange(file, 0x10000, 0x1007F);
  EXPECT_EQ(far.blocks, 1);
  EXPECT_EQ(far.sum, 0u);

  // A file that never opened goes through the same eight blocks, so the callback runs as often as
  // for a real file.
  BufferedFile none(path("missing.bin"));
  const auto closed = sumRange(none, 0, 0x3FF);
  EXPECT_EQ(closed.blocks, 8);
  EXPECT_EQ(closed.sum, 0u);
}

// ---------------------------------------------------------------------------
// sliceInFile

TEST(SliceInFile, AcceptsOnlyWholeBlocksThatTheFileHolds) {
  // A slice from start to end has end - start + 1 bytes, which must be a multiple of 128, and the
  // file must hold 36 + end + 1 bytes. For 0x107F that is 36 + 0x1080, so one byte less is
  // refused. An end just below the start gives length 0, which is also a multiple of 128 and so
  // has to be refused separately.
  const struct {
    std::uint32_t start, end;
    std::uint64_t fileSize;
    bool ok;
  } cases[] = {
      {0x1000, 0x107F, 36 + 0x1080, true},      // one block, file ends with it
      {0x1000, 0x107F, 36 + 0x107F, false},     // one byte short
      {0x1000, 0x107F, 36 + 0x10000, true},     // file longer than the slice
      {0, 0x3FFF, 36 + 0x4000, true},
      {0, 0xFFFFFF, 36 + 0x1000000, true},      // the whole address space
      {0, 0xFFFFFF, 36 + 0xFFFFFF, false},
      {0x1000, 0x1000, 36 + 0x2000, false},     // one byte
      {0x1000, 0x10A7, 36 + 0x2000, false},     // 128 + 40 bytes
      {0x1000, 0x1093, 36 + 0x2000, false},     // 128 + 20 bytes
      {0x1000, 0x0FFF, 36 + 0x2000, false},     // empty: end below start
      {0x1000, 0x0F80, 36 + 0x2000, false},     // end below start, "length" -127
      {0, 0, 0, false},
  };
  for (const auto& c : cases) {
    ImageHeader h;
    h.StartAddress = c.start;
    h.EndAddress = c.end;
    EXPECT_EQ(sliceInFile(c.fileSize, h), c.ok)
        << std::hex << c.start << ".." << c.end << " in " << c.fileSize;
  }
}

// ---------------------------------------------------------------------------
// Image through its format

TEST(ImageFormatNamed, OnlyTheHeaderLayoutHasAName) {
  // Names match exactly, with no folding of case and no trimming. An unknown name gives null,
  // which callers must check themselves, because Image::open takes a null format as the default
  // layout.
  EXPECT_EQ(makeHeaderFormat()->name(), "header");
  ASSERT_NE(formatNamed("header"), nullptr);
  EXPECT_EQ(formatNamed("header")->name(), "header");
  for (const char* name : {"", "Header", "header ", "hex", "raw"}) EXPECT_EQ(formatNamed(name), nullptr) << name;
}

using ImageOpenTest = TempFiles;

// Every header the reader accepts or refuses, opened with the format picked
// by name and with the default one: the same problem, words and counts.
TEST_F(ImageOpenTest, HeadersGoodAndRefused) {
  // The block count is rounded up and is given for refused files too: 16383 bytes count as 128
  // blocks, and a reversed slice as 0. In the 10-byte file both addresses read as zero, which
  // makes a slice of one byte. That is no whole block either, but the file is reported as too
  // short. The sizes in the texts include the header: 36 + 0x4FFF = 20515.
  const struct {
    const char* name;
    std::uint32_t start, end;
    std::size_t body;  // bytes after the header; SIZE_MAX: a 10-byte file
    Image::Problem problem;
    const char* text;
    std::uint32_t blocks;
  } cases[] = {
      {"good", 0x1000, 0x4FFF, 0x5000, Image::Problem::None, "", 128},
      {"longer file", 0x1000, 0x107F, 0x8000, Image::Problem::None, "", 1},
      {"reversed", 0x2000, 0x1FFF, 0x3000, Image::Problem::SliceReversed,
       "not an image of this boot loader (its header's end address 0x001FFF lies below its start address 0x002000)", 0},
      {"part block", 0x1000, 0x4FFE, 0x5000, Image::Problem::SliceNotWholeBlocks,
       "the slice 0x001000..0x004FFE is not a whole number of 128-byte blocks (16383 bytes)", 128},
      {"short file", 0x1000, 0x4FFF, 0x4FFF, Image::Problem::FileTooShort,
       "the file (20515 bytes) ends before the slice 0x001000..0x004FFF (needs 20516 bytes)", 128},
      {"no header", 0, 0, SIZE_MAX, Image::Problem::FileTooShort,
       "not an image of this boot loader (its header announces the slice 0x000000..0x000000, which lies beyond the "
       "end of the file's 10 bytes)",
       1},
  };
  for (const auto& c : cases) {
    const std::string p = write(std::string(c.name) + ".bin",
                                c.body == SIZE_MAX ? Bytes(10, 0) : makeImage(c.start, c.end, c.body, 0x5A));
    for (const bool byName : {true, false}) {
      Image img;
      // Opening succeeds even for an image that is refused; the refusal is reported by problem()
      // alone. Only a file that cannot be opened, as in the last part of this test, makes open
      // return false.
      ASSERT_TRUE(img.open(p, byName ? formatNamed("header") : nullptr)) << c.name;
      EXPECT_EQ(img.problem(), c.problem) << c.name;
      EXPECT_EQ(img.problemText(), c.text) << c.name;
      EXPECT_EQ(img.blockCount(), c.blocks) << c.name;
    }
  }
  Image missing;
  EXPECT_FALSE(missing.open(path("none.bin"), formatNamed("header")));
  EXPECT_EQ(missing.problem(), Image::Problem::CannotOpen);
  EXPECT_EQ(missing.problemText(), "the image file cannot be opened (No such file or directory)");
}

// A second layout is one class: Image reads the header, the blocks, the
// file positions and the checks through it alone. This one is a bare body
// from device address 0x1000 on, its slice given when it is made.
class BareBodyFormat : public ImageFormat {
 public:
  explicit BareBodyFormat(std::uint32_t end) : end_(end) {}
  std::string_view name() const override { return "bare"; }
  ImageHeader readHeader(BufferedFile&) override { return ImageHeader::make({}, {}, 0, 0, kBase, end_); }
  // Positions are one-based, hence the + 1, while the offset given to readAt below is zero-based.
  // Address 0x1080 is position 0x81 but offset 0x80.
  std::uint64_t filePositionOf(std::uint32_t address) const override { return address - kBase + 1; }
  std::size_t readBody(BufferedFile& file, std::uint32_t address, std::span<std::uint8_t> out) override {
    return file.readAt(address - kBase, out);
  }
  std::string missingSlice(const BufferedFile& file, const ImageHeader& h) const override {
    // An empty text means that nothing is missing. The last byte of the slice sits at offset
    // EndAddress - kBase, so the size must be greater than that: 0x200 bytes are enough for an end
    // of 0x11FF, not for 0x127F.
    return file.size() > h.EndAddress - kBase ? "" : "too short";
  }
  // A fixed value that does not match the data: the test body really sums to 0xFF00. Getting
  // 0xBEEF back therefore proves that Image asks the format instead of summing the bytes itself.
  std::uint16_t rangeChecksum(BufferedFile&, const ImageHeader&, const std::function<void()>&) override {
    return 0xBEEF;
  }

 private:
  static constexpr std::uint32_t kBase = 0x1000;
  std::uint32_t end_;
};

TEST_F(ImageOpenTest, ASecondLayoutIsReadThroughTheInterfaceAlone) {
  Bytes body(0x200);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  const std::string p = write("bare.bin", body);

  Image img;
  ASSERT_TRUE(img.open(p, std::make_unique<BareBodyFormat>(0x11FF)));
  EXPECT_EQ(img.problem(), Image::Problem::None) << img.problemText();
  EXPECT_EQ(img.blockCount(), 4u);
  EXPECT_EQ(img.filePositionOf(0x1080), 0x81u);
  EXPECT_EQ(img.rangeChecksum(), 0xBEEF);
  std::array<std::uint8_t, kBlockSize> block{};
  EXPECT_EQ(img.readBlock(0x1080, block), kBlockSize);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), body.begin() + 0x80));
  // The slice covers the whole body, so the snapshot must equal it byte for byte, and its first
  // position is the format's one-based position of the start address.
  const auto snapshot = img.takeSnapshot();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->slice, body);
  EXPECT_EQ(snapshot->firstPosition, 1u);

  Image tooLong;
  // An end of 0x127F makes 640 bytes, five whole blocks, so only the length check can refuse it.
  // The problem text must be the format's own words, unchanged.
  ASSERT_TRUE(tooLong.open(p, std::make_unique<BareBodyFormat>(0x127F)));
  EXPECT_EQ(tooLong.problem(), Image::Problem::FileTooShort);
  EXPECT_EQ(tooLong.problemText(), "too short");
}

// ---------------------------------------------------------------------------
// The open command

}  // namespace
