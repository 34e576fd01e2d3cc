#pragma once
// What a job knows about an image before anything is sent: the
// header, the texts the window shows for it, and whether Download Code would
// refuse it.

#include <cstdint>
#include <string>

#include "image/ImageFile.h"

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
  std::string refused;  // why Download Code would refuse it ("" when it would not)
};

ImageInfo inspectImage(const std::string& path);

}  // namespace vt::job
