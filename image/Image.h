#pragma once
// The image as every front end reads it: the one reader of an image file
// (the window's open command, `info`, the update and the job), the range
// checksum the window shows, and a snapshot of the slice that several ports
// can send at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "image/BufferedFile.h"
#include "image/ImageFormat.h"
#include "image/ImageHeader.h"
#include "protocol/Protocol.h"
#include "util/Bytes.h"

namespace vt::image {

using protocol::kBlockSize;

// The slice of an image as it was read at one moment, with the header and
// the checksum of that same read; shared read-only by the ports that send it.
struct ImageSnapshot {
  ImageHeader header;
  std::uint64_t fileSize = 0;
  std::uint64_t firstPosition = 0;  // file position of the slice's first byte
  Bytes slice;                      // StartAddress..EndAddress
  std::uint16_t checksum = 0;       // the window's range checksum of these bytes
};

// An image file opened once, its header read by its format, checked, and its
// blocks read by device address from that open file (or from a snapshot).
class Image {
 public:
  // Why Download Code would refuse the image.
  enum class Problem {
    None,
    CannotOpen,          // no such file, not a regular file, no permission
    SliceReversed,       // EndAddress below StartAddress
    SliceNotWholeBlocks, // the slice's length is not a whole number of blocks
    FileTooShort,        // the file ends before the slice does
    ChangedWhileRead,    // the file changed while its snapshot was taken
  };

  Image() = default;
  // An image that reads the bytes of a snapshot: never changes.
  explicit Image(std::shared_ptr<const ImageSnapshot> snapshot);
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Opens the file and reads its header in `format` (the 36-byte header
  // layout when null); false when the file cannot be opened (problem() is
  // then CannotOpen and the header all zero).
  bool open(const std::string& utf8Path, std::unique_ptr<ImageFormat> format = nullptr);
  void close() { file_.close(); }
  bool isOpen() const { return file_.isOpen() || snapshot_ != nullptr; }

  const ImageHeader& header() const { return header_; }
  std::uint64_t fileSize() const { return snapshot_ ? snapshot_->fileSize : file_.size(); }
  std::uint32_t startAddress() const { return header_.StartAddress; }
  std::uint32_t endAddress() const { return header_.EndAddress; }
  // EndAddress - StartAddress + 1; 0 when the slice is reversed.
  std::uint64_t sliceLength() const;
  // Blocks of the slice (the last one counted even when partial).
  std::uint32_t blockCount() const;

  Problem problem() const { return problem_; }
  // The reason in words ("" for Problem::None), e.g. "the slice 0x1000..0x1FFE
  // is not a whole number of 128-byte blocks (4095 bytes)". A file that
  // cannot be opened is said with the system's reason as the system words
  // it: the window's text.
  std::string problemText() const;
  // The same for the command line and the station: a file that cannot be
  // opened said in plain words ("no such file", "permission denied"), the
  // system's text only where there is none (util::openFailureText).
  std::string problemInWords() const;

  // The 1-based file position of the byte for device address `address`.
  std::uint64_t filePositionOf(std::uint32_t address) const;

  // Reads the block at device address `address`; returns how many of its
  // bytes came from the file (the rest are zero). 0 when the file has changed
  // since it was opened: nothing read then is trusted.
  std::size_t readBlock(std::uint32_t address, std::span<std::uint8_t, kBlockSize> out);
  bool unchangedSinceOpen() const { return snapshot_ ? true : file_.unchangedSinceOpen(); }

  // The window's range checksum (see rangeChecksum below) of this image.
  std::uint16_t rangeChecksum(const std::function<void()>& beforeEachBlock = {});

  // The slice as it is now, read from the open file, with its checksum; for
  // an image without a problem. When the file changed while it was read, the
  // problem becomes ChangedWhileRead and null comes back.
  std::shared_ptr<const ImageSnapshot> takeSnapshot();

 private:
  BufferedFile file_;
  std::unique_ptr<ImageFormat> format_;
  std::shared_ptr<const ImageSnapshot> snapshot_;
  ImageHeader header_;
  Problem problem_ = Problem::CannotOpen;
  std::string missing_;  // the format's words for FileTooShort
  std::string openError_;  // the system's reason for CannotOpen
  std::string openWords_;  // the same in plain words
  static std::string whyNotOpened(const std::string& utf8Path, int error, bool inWords);
};

// The 16-bit sum shown with an opened image of the 36-byte header layout: 128-byte blocks from the byte of
// device address startAddress on, the 1-based file position advancing by 128
// after each block, while that position is <= endAddress. The position is
// compared with endAddress itself, not with its position, so the first block
// is always summed and a range whose length is a multiple of 128 is summed
// exactly. Bytes beyond the end of the file count as zero. beforeEachBlock
// (may be empty) runs before every block; the window lets its pending events
// run there.
std::uint16_t rangeChecksum(BufferedFile& file, std::uint32_t startAddress, std::uint32_t endAddress,
                            const std::function<void()>& beforeEachBlock);

// True when the slice StartAddress..EndAddress can be sent as it stands: it
// is not empty, its length is a whole multiple of 128, and a file of
// fileSize bytes holds the header and every byte of it (36 + EndAddress + 1).
bool sliceInFile(std::uint64_t fileSize, const ImageHeader& header);

}  // namespace vt::image
