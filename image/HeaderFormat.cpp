// The image layout with the 36-byte header (ImageHeader.h): the body begins
// with device address 0 right after the header.

#include <array>

#include "image/Image.h"
#include "image/ImageFormat.h"
#include "util/Hex.h"

namespace vt::image {

namespace {

// Holds no state of its own: each call works out a file offset from the device address and leaves
// the reading to the BufferedFile passed in.
class HeaderFormat : public ImageFormat {
 public:
  std::string_view name() const override { return "header"; }

  ImageHeader readHeader(BufferedFile& file) override {
    std::array<std::uint8_t, kHeaderSize> head{};
    // The count is ignored: in a file shorter than the header, readAt leaves the missing bytes
    // zero, and parseHeader gets those zeros.
    file.readAt(0, head);
    return parseHeader(head);
  }

  std::uint64_t filePositionOf(std::uint32_t address) const override { return fileOffsetOf(address) + 1; }

  std::size_t readBody(BufferedFile& file, std::uint32_t address, std::span<std::uint8_t> out) override {
    return file.readAt(fileOffsetOf(address), out);
  }

  std::string missingSlice(const BufferedFile& file, const ImageHeader& h) const override {
    // The last byte's offset plus one: EndAddress 0x1FFF (8191) needs 8191 + 36 + 1 = 8228 bytes.
    const std::uint64_t needed = fileOffsetOf(h.EndAddress) + 1;
    if (file.size() >= needed) return {};
    return "the file (" + std::to_string(file.size()) + " bytes) ends before the slice " +
           util::hexRange(h.StartAddress, h.EndAddress) + " (needs " +
           std::to_string(needed) + " bytes)";
  }

  std::uint16_t rangeChecksum(BufferedFile& file, const ImageHeader& h,
                              const std::function<void()>& beforeEachBlock) override {
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return image::rangeChecksum(file, h.StartAddress, h.EndAddress, beforeEachBlock);
  }
};

}  // namespace

std::unique_ptr<ImageFormat> makeHeaderFormat() { return std::make_unique<HeaderFormat>(); }

std::unique_ptr<ImageFormat> formatNamed(std::string_view name) {
  if (name == "header") return makeHeaderFormat();
  // Image::open takes null as the header layout, so a caller must test for an unknown name before
  // passing the result on.
  return nullptr;
}

}  // namespace vt::image
