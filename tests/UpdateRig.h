#pragma once
// A code update in virtual time: a SimWorld with a simulated boot loader on
// COM3 (already opened, as a scan leaves it), an image file written to match
// the device, and a view that records what the update shows.

#include <algorithm>
#include <functional>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/ImageHeader.h"
#include "link/SerialLink.h"
#include "link/sim/SimWorld.h"
#include "sim/DevicePeer.h"
#include "update/CodeUpdate.h"

#include <QTemporaryDir>

namespace vt::testing {

// Records what the update reports as a window shows it: the result line's
// captions, the progress values shown, the blink's starts and stops.
struct RecordingUpdateView : update::UpdateObserver {
  std::vector<std::string> captions;
  std::vector<int> progress;
  bool resultVisible = false, red = false, progressVisible = false;
  int blinkStarts = 0, blinkStops = 0;
  std::vector<update::Phase> phases;
  int finishedCalls = 0;
  // Called after every acknowledged block and every resend.
  std::function<void(const update::Progress&)> onProgress;
  void phase(update::Phase p) override {
    phases.push_back(p);
    if (p != update::Phase::Blocks) return;
    resultVisible = red = true;
    captions.push_back(update::kCodeRunning);
    progress.push_back(0);
    progressVisible = true;
    ++blinkStarts;
  }
  void blockAcknowledged(const update::Progress& at, int p) override {
    if (p != progress.back()) progress.push_back(p);
    if (onProgress) onProgress(at);
  }
  void blockResent(const update::Progress& at) override {
    if (onProgress) onProgress(at);
  }
  void blocksEnded() override { ++blinkStops; }
  void finished(const update::Result& r) override {
    ++finishedCalls;
    if (r.ok()) progress.push_back(100);
    resultVisible = red = true;
    captions.push_back(r.caption);
  }
  std::string caption() const { return captions.empty() ? std::string() : captions.back(); }
  int lastProgress() const { return progress.empty() ? -1 : progress.back(); }
  // The last value before the final 100 of a successful update.
  int progressBeforeEnd() const {
    for (auto it = progress.rbegin(); it != progress.rend(); ++it)
      if (*it != 100) return *it;
    return -1;
  }
};

struct ImageSpec {
  std::uint32_t start = 0x1000;
  std::uint32_t end = 0x4FFF;
  std::array<std::uint8_t, 4> checkWord1{0x12, 0x34, 0x56, 0x78};
  std::array<std::uint8_t, 4> checkWord2{0x9A, 0xBC, 0xDE, 0xF0};
  std::uint32_t rangeLow = 0x80;
  std::uint32_t rangeHigh = 0x200;
  std::int64_t truncateBy = 0;  // bytes cut off the end of the file
  std::uint32_t seed = 1;
};

// Writes an image file and returns its bytes.
inline Bytes writeImage(const std::string& path, const ImageSpec& s) {
  const std::size_t size = 36 + static_cast<std::size_t>(std::max(s.start, s.end)) + 1;
  Bytes f(size);
  std::mt19937 rng(s.seed);
  for (std::size_t i = 36; i < size; ++i) f[i] = static_cast<std::uint8_t>(rng());
  const auto head =
      image::encodeHeader(image::ImageHeader::make(s.checkWord1, s.checkWord2, s.rangeLow, s.rangeHigh, s.start, s.end));
  std::copy(head.begin(), head.end(), f.begin());
  if (s.truncateBy > 0) f.resize(f.size() - static_cast<std::size_t>(s.truncateBy));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return f;
}

struct UpdateRig {
  explicit UpdateRig(sim::SimConfig config = {}, ImageSpec spec = {}, int port = 3)
      : link(world), device(std::make_shared<sim::ModelPeer>(std::move(config))), spec(spec) {
    world.attachPeer(port, device);
    link.openPort(port);
    link.discardInput();
    path = dir.filePath("image.bin").toStdString();
    file = writeImage(path, spec);
  }
  update::Result run() { return update::DownloadCode(link, view, path); }
  const sim::BootLoaderSim& model() const { return device->model(); }

  // The device holds exactly the slice, and nothing outside it changed.
  ::testing::AssertionResult memoryHoldsExactlyTheSlice() const {
    const Bytes& m = model().memory();
    for (std::size_t a = 0; a < m.size(); ++a) {
      const bool inside = a >= spec.start && a <= spec.end;
      const std::uint8_t want = inside ? file[36 + a] : 0xFF;
      if (m[a] != want) return ::testing::AssertionFailure() << "device byte at 0x" << std::hex << a << " differs";
    }
    return ::testing::AssertionSuccess();
  }
  bool memoryUntouched() const {
    const Bytes& m = model().memory();
    return std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0xFF; });
  }
  // Frames the host wrote, by command character.
  std::vector<link::sim::SimWorld::Write> written(std::uint8_t cmd) const {
    std::vector<link::sim::SimWorld::Write> out;
    for (const auto& w : world.writes())
      if (w.bytes.size() > 1 && w.bytes[1] == cmd) out.push_back(w);
    return out;
  }

  QTemporaryDir dir;
  link::sim::SimWorld world;
  link::SerialLink link;
  std::shared_ptr<sim::ModelPeer> device;
  ImageSpec spec;
  std::string path;
  Bytes file;
  RecordingUpdateView view;
};

inline sim::SimConfig deviceWith(const std::vector<std::string>& faults, std::uint32_t item3 = 0x100) {
  sim::SimConfig c;
  c.item3Value = item3;
  for (const std::string& f : faults) {
    auto rule = sim::parseFaultRule(f);
    if (!rule) throw std::runtime_error("bad fault rule " + f);
    c.faults.push_back(*rule);
  }
  return c;
}

}  // namespace vt::testing
