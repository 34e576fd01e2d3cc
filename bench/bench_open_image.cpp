// Opening an image whose range is the whole 16 MiB address space: the range
// checksum reads 131,072 blocks of 128 bytes and lets the window's events
// run before each one. Prints the wall time; the target is well under one
// second.
#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "image/Image.h"
#include "link/SerialLink.h"
#include "link/PlatformBackend.h"
#include "image/ImageHeader.h"
#include "util/Bytes.h"

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);

  using namespace vt::image;
  constexpr std::uint32_t kStart = 0;
  constexpr std::uint32_t kEnd = 0xFFFFFF;
  constexpr std::size_t kBody = std::size_t{kEnd} + 1;

  QTemporaryDir dir;
  if (!dir.isValid()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  const std::string path = dir.path().toStdString() + "/full.bin";
  std::uint32_t expected = 0;
  {
    vt::Bytes img(kHeaderSize + kBody);
    img[25] = 0xFF;  // EndAddress FF FF FF; StartAddress 00 00 00
    img[26] = 0xFF;
    img[27] = 0xFF;
    std::uint32_t seed = 12345;
    for (std::size_t i = kHeaderSize; i < img.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      img[i] = static_cast<std::uint8_t>(seed >> 24);
      expected += img[i];
    }
    std::ofstream out(BufferedFile::pathFromUtf8(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("image: %zu bytes\n", img.size());
  }

  // The step the window runs before each block, on the Qt backend.
  vt::link::PlatformBackend backend;
  vt::link::SerialLink link(backend);
  long blocks = 0;
  const auto t0 = std::chrono::steady_clock::now();
  BufferedFile file(path);
  const std::uint16_t sum = rangeChecksum(file, kStart, kEnd, [&] {
    ++blocks;
    link.processEvents();
  });
  file.close();
  const auto t1 = std::chrono::steady_clock::now();

  const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const std::uint16_t want = static_cast<std::uint16_t>(expected & 0xFFFF);
  std::printf("blocks: %ld\nchecksum: %s (expected %s)\nwall time: %.1f ms (target: well under 1000 ms)\n",
              blocks, checksumText(sum).c_str(), checksumText(want).c_str(), ms);
  return blocks == 131072 && sum == want ? 0 : 1;
}
