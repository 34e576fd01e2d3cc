/*
 * Builds the sample image in memory, header first and then a reproducible pseudo-random body, and
 * writes it out in one go.
 */
#include "sim/program/SampleImage.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <vector>

#include "image/ImageHeader.h"

namespace vt::sim {

bool writeSampleImage(const Options& o) {
  // The end address is inclusive, hence the extra byte.
  std::vector<std::uint8_t> file(vt::image::fileOffsetOf(o.imageEnd) + 1, 0);
  const SimConfig& c = o.config;
  constexpr std::uint32_t kSpan = 0x100;
  // The range reaches 0x100 to either side of item 3 and is clamped where it would wrap: 0x50
  // gives 0 to 0x150.
  const std::uint32_t low = c.item3Value >= kSpan ? c.item3Value - kSpan : 0;
  const std::uint32_t high = c.item3Value <= 0xFFFFFFFFu - kSpan ? c.item3Value + kSpan : 0xFFFFFFFFu;
  const auto header = vt::image::encodeHeader(
      vt::image::ImageHeader::make(c.checkWord1, c.checkWord2, low, high, o.imageStart, o.imageEnd));
  std::copy(header.begin(), header.end(), file.begin());
  std::uint32_t x = 0x2545F491u;  // xorshift32, fixed seed
  // Starts behind the header so as not to overwrite it.
  for (std::size_t i = vt::image::kHeaderSize; i < file.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    file[i] = static_cast<std::uint8_t>(x >> 24);
  }
  std::ofstream out(o.writeImage, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) {
    std::cerr << "veltrane-sim: cannot write " << o.writeImage << "\n";
    return false;
  }
  return true;
}

}  // namespace vt::sim
