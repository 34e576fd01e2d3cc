#include "image/Image.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/Files.h"
#include "util/Hex.h"

namespace vt::image {

Image::Image(std::shared_ptr<const ImageSnapshot> snapshot) : snapshot_(std::move(snapshot)) {
  // A null snapshot leaves the image as if nothing had been opened: header zero, problem
  // CannotOpen.
  if (!snapshot_) return;
  header_ = snapshot_->header;
  problem_ = Problem::None;
}

bool Image::open(const std::string& utf8Path, std::unique_ptr<ImageFormat> format) {
  format_ = format ? std::move(format) : makeHeaderFormat();
  snapshot_.reset();
  header_ = {};
  missing_.clear();
  problem_ = Problem::CannotOpen;
  openError_.clear();
  openWords_.clear();
  if (!file_.open(utf8Path)) {
    const int error = errno;
    openError_ = whyNotOpened(utf8Path, error, false);
    openWords_ = whyNotOpened(utf8Path, error, true);
    return false;
  }
  header_ = format_->readHeader(file_);
  // A header whose slice is impossible, or lies wholly beyond the end of the
  // file, is not the header of an image at all: said so before any
  // arithmetic about blocks.
  const bool startBeyondFile = format_->filePositionOf(header_.StartAddress) > file_.size();
  if (header_.EndAddress < header_.StartAddress)
    problem_ = Problem::SliceReversed;
  else if (startBeyondFile) {
    problem_ = Problem::FileTooShort;
    missing_ = "not an image of this boot loader (its header announces the slice " +
               util::hexRange(header_.StartAddress, header_.EndAddress) +
               ", which lies beyond the end of the file's " + std::to_string(file_.size()) + " bytes)";
  } else if (sliceLength() % kBlockSize != 0)
    problem_ = Problem::SliceNotWholeBlocks;
  else if (!(missing_ = format_->missingSlice(file_, header_)).empty())
    problem_ = Problem::FileTooShort;
  else
    problem_ = Problem::None;
  return true;
}

std::string Image::whyNotOpened(const std::string& utf8Path, int error, bool inWords) {
  if (utf8Path.empty()) return "no file name given";
  std::error_code ec;
  const auto path = BufferedFile::pathFromUtf8(utf8Path);
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status)) return "it is a folder";
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return "not a regular file";
  return inWords ? util::openFailureText(error) : std::generic_category().message(error);
}

std::uint64_t Image::filePositionOf(std::uint32_t address) const {
  // The address must not lie below StartAddress, or the 32-bit difference wraps. With StartAddress
  // 0x1000 firstPosition is 4133, and address 0x1080 gives 4133 + 128 = 4261.
  if (snapshot_) return snapshot_->firstPosition + (address - header_.StartAddress);
  return format_ ? format_->filePositionOf(address) : std::uint64_t{0};
}

std::uint64_t Image::sliceLength() const {
  if (header_.EndAddress < header_.StartAddress) return 0;
  // Widened before the arithmetic: the slice 0..0xFFFFFFFF has 2^32 bytes, which 32 bits can't
  // hold.
  return std::uint64_t{header_.EndAddress} - header_.StartAddress + 1;
}

std::uint32_t Image::blockCount() const {
  // Rounds up: 129 bytes give (129 + 127) / 128 = 2 blocks. Even 2^32 bytes make only 2^25 blocks,
  // so the cast loses nothing.
  return static_cast<std::uint32_t>((sliceLength() + kBlockSize - 1) / kBlockSize);
}

std::string Image::problemText() const {
  const std::string start = util::hexAddress(header_.StartAddress);
  const std::string end = util::hexAddress(header_.EndAddress);
  switch (problem_) {
    case Problem::None:
      return {};
    case Problem::CannotOpen:
      return openError_.empty() ? std::string("the image file cannot be opened")
                                : "the image file cannot be opened (" + openError_ + ")";
    case Problem::SliceReversed:
      return "not an image of this boot loader (its header's end address " + end + " lies below its start address " +
             start + ")";
    case Problem::SliceNotWholeBlocks:
      return "the slice " + start + ".." + end + " is not a whole number of " + std::to_string(kBlockSize) +
             "-byte blocks (" + std::to_string(sliceLength()) + " bytes)";
    case Problem::FileTooShort:
      return missing_;
    case Problem::ChangedWhileRead:
      return "the image file changed while it was checked";
  }
  return {};
}

std::string Image::problemInWords() const {
  if (problem_ != Problem::CannotOpen) return problemText();
  return openWords_.empty() ? std::string("the image file cannot be opened")
                            : "the image file cannot be opened (" + openWords_ + ")";
}

std::size_t Image::readBlock(std::uint32_t address, std::span<std::uint8_t, kBlockSize> out) {
  // Cleared first, so that each early return below hands back zeros and not the caller's old
  // bytes.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (snapshot_) {
    if (address < header_.StartAddress) return 0;
    const std::uint64_t from = address - header_.StartAddress;
    if (from >= snapshot_->slice.size()) return 0;
    // A block that runs over the end of the slice is cut: with 256 bytes from 0x1000, address
    // 0x10C0 gives from = 192 and n = 64.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), snapshot_->slice.size() - from));
    std::copy_n(snapshot_->slice.begin() + static_cast<std::ptrdiff_t>(from), n, out.begin());
    return n;
  }
  // Asked anew for each block, so once a change shows, later blocks report 0 bytes.
  if (!format_ || !file_.unchangedSinceOpen()) return 0;
  return format_->readBody(file_, address, out);
}

std::uint16_t Image::rangeChecksum(const std::function<void()>& beforeEachBlock) {
  // A snapshot's checksum is ready, so beforeEachBlock isn't called at all.
  if (snapshot_) return snapshot_->checksum;
  if (!format_) return 0;
  return format_->rangeChecksum(file_, header_, beforeEachBlock);
}

std::shared_ptr<const ImageSnapshot> Image::takeSnapshot() {
  if (snapshot_) return snapshot_;
  // ChangedWhileRead stays set after a failed attempt, so later calls give null until the file is
  // opened again.
  if (problem_ != Problem::None || !format_) return nullptr;
  auto s = std::make_shared<ImageSnapshot>();
  s->header = header_;
  s->fileSize = file_.size();
  s->firstPosition = format_->filePositionOf(header_.StartAddress);
  s->slice.resize(static_cast<std::size_t>(sliceLength()));
  const std::size_t got = format_->readBody(file_, header_.StartAddress, s->slice);
  // The slice is a whole number of blocks and lies in the file, so the
  // window's checksum of it is the plain 16-bit sum of its bytes.
  std::uint32_t sum = 0;
  // The mask keeps the sum modulo 65536: 0xFFF0 + 0x20 becomes 0x0010.
  for (std::uint8_t b : s->slice) sum = (sum + b) & 0xFFFFu;
  s->checksum = static_cast<std::uint16_t>(sum);
  // Asked after the read, so that a change during it is noticed too; the copy and its sum are then
  // dropped.
  if (got != s->slice.size() || !file_.unchangedSinceOpen()) {
    problem_ = Problem::ChangedWhileRead;
    return nullptr;
  }
  return s;
}

// ---------------------------------------------------------------------------

std::uint16_t rangeChecksum(BufferedFile& file, std::uint32_t startAddress, std::uint32_t endAddress,
                            const std::function<void()>& beforeEachBlock) {
  std::array<std::uint8_t, kBlockSize> buffer{};
  std::uint32_t sum = 0;
  std::uint64_t position = fileOffsetOf(startAddress) + 1;
  // For 0x1000..0x10FF the position runs 4133, 4261, 4389; the end is 4351, so two blocks are
  // summed. The position is 37 ahead of the address, so a tail of up to 37 bytes after the last
  // whole block is left out, and a longer one is summed as a full block.
  do {
    if (beforeEachBlock) beforeEachBlock();
    file.readAtPosition(position, buffer);
    for (std::uint8_t b : buffer) sum = (sum + b) & 0xFFFFu;
    position += kBlockSize;
  } while (position <= endAddress);  // endAddress itself, not its position
  return static_cast<std::uint16_t>(sum);
}

bool sliceInFile(std::uint64_t fileSize, const ImageHeader& header) {
  if (header.EndAddress < header.StartAddress) return false;
  const std::uint64_t length = std::uint64_t{header.EndAddress} - header.StartAddress + 1;
  if (length % kBlockSize != 0) return false;
  // Start 0 and end 0x7F need 127 + 36 + 1 = 164 bytes.
  return fileSize >= fileOffsetOf(header.EndAddress) + 1;
}

}  // namespace vt::image
