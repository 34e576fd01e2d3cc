#pragma once
// Binary reading of an image file by path, and the range checksum the
// window shows after an image has been opened.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "image/ImageHeader.h"
#include "util/Bytes.h"

namespace vt::image {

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
  ~ImageFile() = default;

  // Opens a regular file for reading (closing any file open before); false
  // when it cannot be opened. Paths in std::string are UTF-8.
  bool open(const std::filesystem::path& path);
  bool open(const std::string& utf8Path);
  bool open(const char* utf8Path) { return open(std::string(utf8Path ? utf8Path : "")); }
  void close();
  bool isOpen() const { return open_; }

  // Length of the file when it was opened; 0 when none is open.
  std::uint64_t size() const { return size_; }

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
  static constexpr std::uint64_t kUnknownPos = ~std::uint64_t{0};

  std::ifstream stream_;
  bool open_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = kUnknownPos;  // stream position, to skip needless seeks
};

// The 16-bit sum shown with an opened image: 128-byte blocks from the byte of
// device address startAddress (position startAddress + 37) on, the position
// advancing by 128 after each block, while the position is <= endAddress.
// The position is compared with endAddress itself, not with its position, so
// the first block is always summed and a range whose length is a multiple of
// 128 is summed exactly. Bytes beyond the end of the file count as zero.
// beforeEachBlock (may be empty) runs before every block; the window lets
// its pending events run there.
std::uint16_t rangeChecksum(ImageFile& file, std::uint32_t startAddress, std::uint32_t endAddress,
                            const std::function<void()>& beforeEachBlock);

// True when the slice StartAddress..EndAddress can be sent as it stands: it
// is not empty, its length is a whole multiple of 128, and a file of
// fileSize bytes holds the header and every byte of it (36 + EndAddress + 1).
bool sliceInFile(std::uint64_t fileSize, const ImageHeader& header);

}  // namespace vt::image
