#pragma once
// A regular file opened for binary reading through a buffer, so that walking
// a large range in small blocks costs few system calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "util/Bytes.h"

namespace vt::image {

// A file opened for binary reading, closed when the object goes away.
// Reads never fail: whatever cannot be read (beyond the end of the file, a
// file that is not open, a failing read) comes back as zero bytes, and each
// read reports how many of its bytes were real.
class BufferedFile {
 public:
  BufferedFile() = default;
  explicit BufferedFile(const std::filesystem::path& path) { open(path); }
  explicit BufferedFile(const std::string& utf8Path) { open(utf8Path); }
  explicit BufferedFile(const char* utf8Path) { open(utf8Path); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() { close(); }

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
  // Reads go through a window of the file. Only what the file held while it
  // was unchanged is ever in it (the image checks before each block).
  static constexpr std::size_t kWindowSize = 64 * 1024;

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtimeNs_ = 0;
  Bytes window_;
  std::uint64_t windowOffset_ = 0;
};

}  // namespace vt::image
