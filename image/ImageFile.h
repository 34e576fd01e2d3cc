#pragma once
// Binary reading of an image file by path, the image as Download Code sees
// it, and the range checksum the window shows after an image has been opened.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "image/ImageHeader.h"
#include "protocol/Frames.h"
#include "util/Bytes.h"

namespace vt::image {

using protocol::kBlockSize;

// A file opened for binary reading, closed when the object goes away.
// Reads never fail: whatever cannot be read (beyond the end of the file, a
// file that is not open, a failing read) comes back as zero bytes, and each
// read reports how many of its bytes were real.
class ImageFile {
 public:
  ImageFile() = default;
  explicit ImageFile(const std::filesystem::path& path) { open(path); }
  explicit ImageFile(const std::string& utf8Path) { open(utf8Path); }
  explicit ImageFile(const char* utf8Path) { open(utf8Path); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile() { close(); }

  // Opens a regular file for reading (closing any file open before); false
  // when it cannot be opened. Paths in std::string are UTF-8.
  bool open(const std::filesystem::path& path);
  bool open(const std::string& utf8Path);
  bool open(const char* utf8Path) { return open(std::string(utf8Path ? utf8Path : "")); }
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Length of the file when it was opened; 0 when none is open.
  std::uint64_t size() const { return size_; }
  // True while the open file still has the size and modification time it
  // had when it was opened (asked of the open file, not of its path: a file
  // replaced by a rename keeps its old content here and counts as unchanged).
  bool unchangedSinceOpen() const;

  // Fills `out` with the bytes from 0-based `offset` on; returns how many
  // of them came from the file (the rest are zero).
  std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out);
  // The same at a 1-based position: position P is the byte at offset P - 1.
  std::size_t readAtPosition(std::uint64_t position, std::span<std::uint8_t> out);
  // Exactly n bytes from `offset`; *real (when given) receives the count of
  // bytes that came from the file.
  Bytes read(std::uint64_t offset, std::size_t n, std::size_t* real = nullptr);

  static std::filesystem::path pathFromUtf8(const std::string& utf8Path);

 private:
  // Reads go through a window of the file, so that walking a large range
  // in small blocks costs few system calls. Only what the file held while it
  // was unchanged is ever in it (the image checks before each block).
  static constexpr std::size_t kWindowSize = 64 * 1024;

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtimeNs_ = 0;
  Bytes window_;
  std::uint64_t windowOffset_ = 0;
};

// An image opened for Download Code: the parsed header, the slice it
// announces, and the blocks of that slice read by device address. This is
// the one place that maps a device address to a place in the file.
class Image {
 public:
  // Why Download Code would refuse the image.
  enum class Problem {
    None,
    CannotOpen,          // no such file, not a regular file, no permission
    SliceReversed,       // EndAddress below StartAddress
    SliceNotWholeBlocks, // the slice's length is not a whole number of blocks
    FileTooShort,        // the file ends before the slice does
  };

  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Opens the file and reads its header; false when the file cannot be
  // opened (problem() is then CannotOpen and the header all zero).
  bool open(const std::string& utf8Path);
  void close() { file_.close(); }
  bool isOpen() const { return file_.isOpen(); }

  const ImageHeader& header() const { return header_; }
  std::uint64_t fileSize() const { return file_.size(); }
  std::uint32_t startAddress() const { return header_.StartAddress; }
  std::uint32_t endAddress() const { return header_.EndAddress; }
  // EndAddress - StartAddress + 1; 0 when the slice is reversed.
  std::uint64_t sliceLength() const;
  // Blocks of the slice (the last one counted even when partial).
  std::uint32_t blockCount() const;

  Problem problem() const { return problem_; }
  // The reason in words ("" for Problem::None), e.g. "the slice 0x1000..0x1FFE
  // is not a whole number of 128-byte blocks (4095 bytes)".
  std::string problemText() const;

  // The 1-based file position of the byte for device address `address`.
  static std::uint64_t filePosition(std::uint32_t address) { return fileOffsetOf(address) + 1; }

  // Reads the block at device address `address`; returns how many of its
  // bytes came from the file (the rest are zero). 0 when the file has changed
  // since it was opened: nothing read then is trusted.
  std::size_t readBlock(std::uint32_t address, std::span<std::uint8_t, kBlockSize> out);
  bool unchangedSinceOpen() const { return file_.unchangedSinceOpen(); }

  ImageFile& file() { return file_; }

 private:
  ImageFile file_;
  ImageHeader header_;
  Problem problem_ = Problem::CannotOpen;
};

// The 16-bit sum shown with an opened image: 128-byte blocks from the byte of
// device address startAddress on, the 1-based file position advancing by 128
// after each block, while that position is <= endAddress. The position is
// compared with endAddress itself, not with its position, so the first block
// is always summed and a range whose length is a multiple of 128 is summed
// exactly. Bytes beyond the end of the file count as zero. beforeEachBlock
// (may be empty) runs before every block; the window lets its pending events
// run there.
std::uint16_t rangeChecksum(ImageFile& file, std::uint32_t startAddress, std::uint32_t endAddress,
                            const std::function<void()>& beforeEachBlock);

// True when the slice StartAddress..EndAddress can be sent as it stands: it
// is not empty, its length is a whole multiple of 128, and a file of
// fileSize bytes holds the header and every byte of it (36 + EndAddress + 1).
bool sliceInFile(std::uint64_t fileSize, const ImageHeader& header);

}  // namespace vt::image
