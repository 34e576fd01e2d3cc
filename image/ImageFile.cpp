/*
 * Reads an image through one file stream and sums or checks address ranges in it. open records the
 * length, and readAt limits each read to it and fills the rest with zeros; the other reading calls
 * end up there. pos_ remembers where the stream stands, so that reads in sequence need no seek;
 * whatever moves the stream or fails must keep it true or set it to kUnknownPos.
 */
#include "image/ImageFile.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace vt::image {

std::filesystem::path ImageFile::pathFromUtf8(const std::string& utf8Path) {
  // Through char8_t the path takes the bytes as UTF-8 on every platform, not in the system's
  // narrow encoding.
  return std::filesystem::path(std::u8string(utf8Path.begin(), utf8Path.end()));
}

bool ImageFile::open(const std::string& utf8Path) {
  if (utf8Path.empty()) {
    close();
    return false;
  }
  return open(pathFromUtf8(utf8Path));
}

bool ImageFile::open(const std::filesystem::path& path) {
  close();
  // Only regular files: opening a FIFO would block, a directory or a device
  // is not an image.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto length = std::filesystem::file_size(path, ec);
  if (ec) return false;

  stream_.open(path, std::ios::in | std::ios::binary);
  if (!stream_.is_open()) {
    // The failed open set failbit; it is cleared so the object is left as close() leaves it.
    stream_.clear();
    return false;
  }
  open_ = true;
  size_ = length;
  // A freshly opened stream stands at its start, so a first read at offset 0 goes without a seek.
  pos_ = 0;
  return true;
}

void ImageFile::close() {
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  open_ = false;
  size_ = 0;
  pos_ = kUnknownPos;
}

std::size_t ImageFile::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (!open_ || out.empty() || offset >= size_) return 0;

  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  // Blocks in a row skip this: after 128 bytes at offset 36, pos_ is 164, just where the next
  // block begins. A seek may throw away what the stream has buffered.
  if (offset != pos_) {
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!stream_) {
      stream_.clear();
      pos_ = kUnknownPos;
      return 0;
    }
  }
  stream_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(want));
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(stream_.gcount(), 0));
  // A read shorter than want sets failbit, so this branch means all of it arrived. Otherwise the
  // flags must be cleared, or later reads would fail too, and the next read has to seek.
  if (stream_) {
    pos_ = offset + got;
  } else {
    // The file shrank or the read failed: what was not read stays zero.
    stream_.clear();
    pos_ = kUnknownPos;
  }
  return got;
}

std::size_t ImageFile::readAtPosition(std::uint64_t position, std::span<std::uint8_t> out) {
  if (position == 0) {  // there is no position 0
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return 0;
  }
  return readAt(position - 1, out);
}

Bytes ImageFile::read(std::uint64_t offset, std::size_t n, std::size_t* real) {
  Bytes bytes(n, 0);
  const std::size_t got = readAt(offset, bytes);
  if (real) *real = got;
  return bytes;
}

std::uint16_t rangeChecksum(ImageFile& file, std::uint32_t startAddress, std::uint32_t endAddress,
                            const std::function<void()>& beforeEachBlock) {
  std::array<std::uint8_t, kBlockSize> buffer{};
  std::uint32_t sum = 0;
  // 1-based position of the byte for device address startAddress.
  std::uint64_t position = std::uint64_t{startAddress} + kHeaderSize + 1;
  // For 0..0xFF the position runs 37, 165, 293; 293 is past 255, so two blocks are summed. The
  // body runs before the test, so even a one-byte range sums a block.
  do {
    if (beforeEachBlock) beforeEachBlock();
    file.readAtPosition(position, buffer);
    for (std::uint8_t b : buffer) sum = (sum + b) & 0xFFFFu;
    position += kBlockSize;
  } while (position <= endAddress);  // endAddress itself, not its position
  return static_cast<std::uint16_t>(sum);
}

bool sliceInFile(std::uint64_t fileSize, const ImageHeader& header) {
  // Tested before the subtraction, which would wrap for a reversed slice.
  if (header.EndAddress < header.StartAddress) return false;
  const std::uint64_t length = std::uint64_t{header.EndAddress} - header.StartAddress + 1;
  if (length % kBlockSize != 0) return false;
  return fileSize >= kHeaderSize + std::uint64_t{header.EndAddress} + 1;
}

}  // namespace vt::image
