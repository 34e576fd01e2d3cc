#pragma once
// How an image file's layout is read: where its header fields come from and
// where the byte of each device address lies. Image reads every file through
// one of these; the layout with the 36-byte header (ImageHeader.h) is the
// one the programs use.
//
// The formats the front ends name (`--format`, the window's open dialog) are
// the table of Formats.h: a raw binary or an Intel HEX file is made into an
// image of this layout in memory by its reader there. A second layout of an
// image file is one class in a new file that implements this interface, its
// maker declared here, plus its line in formatNamed() (HeaderFormat.cpp);
// the front end passes it to job::inspectImage.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "image/BufferedFile.h"
#include "image/ImageHeader.h"

namespace vt::image {

class ImageFormat {
 public:
  virtual ~ImageFormat() = default;

  // The name that picks it ("header").
  virtual std::string_view name() const = 0;

  // The header of the open file: check words, range and slice. Fields the
  // file does not hold read as zero.
  virtual ImageHeader readHeader(BufferedFile& file) = 0;

  // The 1-based position in the file of the byte for device address
  // `address` (as the file is read, for messages and the range checksum).
  virtual std::uint64_t filePositionOf(std::uint32_t address) const = 0;

  // Fills `out` with the bytes for device addresses from `address` on;
  // returns how many of them came from the file (the rest are zero).
  virtual std::size_t readBody(BufferedFile& file, std::uint32_t address, std::span<std::uint8_t> out) = 0;

  // "" when the file holds every byte of the header's slice, else why not
  // ("the file (N bytes) ends before the slice ...").
  virtual std::string missingSlice(const BufferedFile& file, const ImageHeader& header) const = 0;

  // The 16-bit sum the window shows after the image has been opened.
  // beforeEachBlock (may be empty) runs before every 128-byte block.
  virtual std::uint16_t rangeChecksum(BufferedFile& file, const ImageHeader& header,
                                      const std::function<void()>& beforeEachBlock) = 0;
};

// The layout with the 36-byte header in front of the body.
std::unique_ptr<ImageFormat> makeHeaderFormat();

// The format of that name, or null for a name no format has.
std::unique_ptr<ImageFormat> formatNamed(std::string_view name);

}  // namespace vt::image
