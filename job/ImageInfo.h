#pragma once
// What a job knows about an image before anything is sent: the
// header, the texts the window shows for it, whether Download Code would
// refuse it, and the slice as it was read at the check. The file is opened
// once; every port of the job sends that snapshot, so a file renamed over
// the path or changed after the check is never sent, and the report's
// figures are those of the bytes sent.

#include <cstdint>
#include <memory>
#include <string>

#include "image/Image.h"
#include "image/ImageFormat.h"

namespace vt::job {

struct ImageInfo {
  std::string path;
  bool opened = false;        // the file could be opened (the header is known)
  image::ImageHeader header;
  std::uint64_t fileSize = 0;
  std::uint64_t sliceLength = 0;
  std::uint32_t blocksTotal = 0;
  std::uint16_t checksum = 0;  // the window's range checksum
  std::string startText, endText, checksumText, informationLine;
  std::string refused;  // why Download Code would refuse it, in plain words ("" when it would not)
  // The slice read at the check (null when refused); checksum and texts
  // above are computed from it.
  std::shared_ptr<const image::ImageSnapshot> snapshot;
};

// `format` reads the file's layout (null: the 36-byte header layout); a
// front end that offers other layouts passes image::formatNamed(name), or
// the maker of a layout whose fields the operator gives.
ImageInfo inspectImage(const std::string& path, std::unique_ptr<image::ImageFormat> format = nullptr);

// Whether the check words and the item-3 range of the image's header can be
// taken over for another image of the same product (pack --like, info
// --words): the header was read and is this boot loader's. A slice that
// would be refused for its length or a file cut short still has sound
// words. False with the reason otherwise.
bool headerWordsUsable(const ImageInfo& info, std::string& why);
// The header's words as pack takes them:
// "--check-word1 X --check-word2 Y --range-low A --range-high B".
std::string packWords(const image::ImageHeader& header);

// The time the frames and replies of a whole update of `blocks` blocks take
// on the line at 115200 baud (10 bits a byte): the handshake, the six
// configuration items, the blocks with their acknowledges and the two
// closing items; the device's own processing comes on top.
double lineSeconds(std::uint32_t blocks);

}  // namespace vt::job
