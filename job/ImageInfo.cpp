#include "job/ImageInfo.h"

namespace vt::job {

ImageInfo inspectImage(const std::string& path) {
  ImageInfo info;
  info.path = path;
  image::Image img;
  info.opened = img.open(path);
  if (img.problem() == image::Image::Problem::None) info.snapshot = img.takeSnapshot();
  if (img.problem() != image::Image::Problem::None) info.refused = img.problemText();
  if (!info.opened) return info;
  info.header = img.header();
  info.fileSize = img.fileSize();
  info.sliceLength = img.sliceLength();
  info.blocksTotal = img.blockCount();
  info.checksum = info.snapshot ? info.snapshot->checksum : img.rangeChecksum();
  info.startText = image::addressText(info.header.StartAddressBytes);
  info.endText = image::addressText(info.header.EndAddressBytes);
  info.checksumText = image::checksumText(info.checksum);
  info.informationLine = image::informationLine(info.header, info.checksum);
  return info;
}

}  // namespace vt::job
