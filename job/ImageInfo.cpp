/*
 * Inspects an image once before a job and derives what the job needs from it: the header, sizes,
 * texts, a possible refusal and the snapshot to send. It also judges whether the header's words
 * may be reused, prints them as pack options and estimates the line time of an update.
 */
#include "job/ImageInfo.h"

#include <utility>

#include "link/LineSettings.h"
#include "protocol/Protocol.h"
#include "util/Hex.h"

namespace vt::job {

ImageInfo inspectImage(const std::string& path, std::unique_ptr<image::ImageFormat> format) {
  ImageInfo info;
  info.path = path;
  image::Image img;
  info.opened = img.open(path, std::move(format));
  if (img.problem() == image::Image::Problem::None) info.snapshot = img.takeSnapshot();
  // The problem is asked for again because taking the snapshot can itself reveal one; an else
  // branch would miss it.
  if (img.problem() != image::Image::Problem::None) info.refused = img.problemInWords();
  if (!info.opened) return info;
  info.header = img.header();
  info.fileSize = img.fileSize();
  info.sliceLength = img.sliceLength();
  info.blocksTotal = img.blockCount();
  // Without a snapshot the checksum is computed from the open image, so a refused file still gets
  // its figures.
  info.checksum = info.snapshot ? info.snapshot->checksum : img.rangeChecksum();
  info.startText = image::addressText(info.header.StartAddressBytes);
  info.endText = image::addressText(info.header.EndAddressBytes);
  info.checksumText = image::checksumText(info.checksum);
  info.informationLine = image::informationLine(info.header, info.checksum);
  return info;
}

bool headerWordsUsable(const ImageInfo& info, std::string& why) {
  // rfind with position 0 tests for a prefix. A refusal for another reason, such as the length,
  // passes.
  if (!info.opened || info.refused.rfind("not an image", 0) == 0) {
    why = info.path + ": " + (info.refused.empty() ? std::string("the image cannot be read") : info.refused);
    return false;
  }
  return true;
}

std::string packWords(const image::ImageHeader& h) {
  return "--check-word1 " + util::hexBytes(h.CheckWord1, "") + " --check-word2 " + util::hexBytes(h.CheckWord2, "") +
         " --range-low " + util::hexNumber(h.RangeLow, 8) + " --range-high " + util::hexNumber(h.RangeHigh, 8);
}

// The fixed part is paid even for zero blocks; each block then adds one frame and one acknowledge.
// Sums are in double, so a large block count cannot overflow.
double lineSeconds(std::uint32_t blocks) {
  using namespace protocol;
  const double requestedItems = 3.0 * (kItemRequestFrameLength + kLongItemReplyLength);     // items 1, 2, 3
  const double setItems = 2.0 * (kItemSetFrameLength + kLongItemReplyLength);               // items 9, 10
  const double shortItems = 3.0 * (kItemRequestFrameLength + kShortItemReplyLength);        // items 4, 5, 7
  const double bytes = double(kHandshakeFrameLength + kHandshakeReplyLength) + requestedItems + setItems + shortItems +
                       double(blocks) * double(kBlockFrameSize + kBlockAckLength);
  return bytes * link::kByteTimeSeconds;
}

}  // namespace vt::job
