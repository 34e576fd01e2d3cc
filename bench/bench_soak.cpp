// Soak of Download Code against random device faults, in virtual time: the
// random-fault property of the update tests over many more runs. Each run
// draws up to two fault rules and a slice of 1 to 32 blocks, as the test
// does, and runs the update against the simulated boot loader.
//
// Prints how often each outcome occurred and every violation:
//  - a false OK: "Uart Update Code OK" while the device memory is not exactly
//    the slice (and untouched outside it);
//  - any block written outside the announced range, whatever the outcome;
//  - a run without faults that did not end OK.
// Exits non-zero when there was any.
//
//   bench_soak [RUNS]     (default 10000; VT_SEED=n picks another seed)
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchClock.h"
#include "image/ImageHeader.h"
#include "link/SerialLink.h"
#include "link/sim/SimWorld.h"
#include "protocol/Protocol.h"
#include "sim/RandomFaults.h"
#include "sim/DevicePeer.h"
#include "update/CodeUpdate.h"

using namespace vt;
using update::Outcome;

namespace {

// An image of the slice start..end with the check words and range the
// simulated device answers with (as the update tests write it).
Bytes writeImage(const std::string& path, std::uint32_t start, std::uint32_t end, std::uint32_t seed) {
  Bytes f(image::fileOffsetOf(end) + 1);
  std::mt19937 rng(seed);
  for (std::size_t i = image::kHeaderSize; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(rng());
  const auto head =
      image::encodeHeader(image::ImageHeader::make({0x12, 0x34, 0x56, 0x78}, {0x9A, 0xBC, 0xDE, 0xF0}, 0x80, 0x200, start, end));
  std::copy(head.begin(), head.end(), f.begin());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return f;
}

// The device holds exactly the slice and nothing outside it changed.
bool holdsExactlyTheSlice(const Bytes& memory, const Bytes& file, std::uint32_t start, std::uint32_t end) {
  auto erased = [](auto from, auto to) { return std::all_of(from, to, [](std::uint8_t b) { return b == 0xFF; }); };
  return erased(memory.begin(), memory.begin() + start) &&
         std::equal(memory.begin() + start, memory.begin() + end + 1, file.begin() + static_cast<std::ptrdiff_t>(image::fileOffsetOf(start))) &&
         erased(memory.begin() + end + 1, memory.end());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
  const char* env = std::getenv("VT_SEED");
  const std::uint32_t seed = env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 0x5eed;

  QTemporaryDir dir;
  const std::string path = dir.filePath("image.bin").toStdString();

  std::mt19937 rng(seed);
  std::map<Outcome, int> counts;
  int falseOk = 0, outside = 0, faultFreeNotOk = 0, faultFree = 0;
  std::uint64_t virtualUs = 0;

  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  for (int run = 0; run < runs; ++run) {
    const std::vector<std::string> rules = sim::randomFaultRules(rng);
    const std::uint32_t start = 0x1000;
    const std::uint32_t end = start + protocol::kBlockSize * (1 + rng() % 32) - 1;
    const Bytes file = writeImage(path, start, end, static_cast<std::uint32_t>(rng()));

    sim::SimConfig config;
    config.item3Value = 0x100;
    for (const std::string& r : rules) config.faults.push_back(*sim::parseFaultRule(r));

    link::sim::SimWorld world;
    link::SerialLink link(world);
    auto device = std::make_shared<sim::ModelPeer>(std::move(config));
    world.attachPeer(3, device);
    link.openPort(3);
    const std::uint64_t t0 = world.nowUs();
    update::UpdateObserver view;
    const update::Result res = update::DownloadCode(link, view, path);
    virtualUs += world.nowUs() - t0;
    ++counts[res.outcome];

    std::string problem;
    const auto& model = device->model();
    if (model.blocksOutsideRange() != 0) {
      ++outside;
      problem += " blocks outside the announced range;";
    }
    if (res.outcome == Outcome::Ok && (res.caption != update::kCodeOk || !holdsExactlyTheSlice(model.memory(), file, start, end))) {
      ++falseOk;
      problem += " OK without exactly the slice in the device;";
    }
    if (rules.empty()) {
      ++faultFree;
      if (res.outcome != Outcome::Ok) {
        ++faultFreeNotOk;
        problem += " no fault, but not OK;";
      }
    }
    if (!problem.empty()) {
      std::printf("seed %u run %d faults:", seed, run);
      for (const auto& r : rules) std::printf(" %s", r.c_str());
      std::printf(" ->%s\n", problem.c_str());
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = cpuSeconds() - cpu0;

  std::printf("soak: %d runs, seed %u, %.1f s wall, %.1f s CPU, %.0f s of virtual time\n", runs, seed, wall, cpu,
              virtualUs / 1e6);
  for (const auto& [o, c] : counts) std::printf("  %-20s %6d\n", update::outcomeName(o), c);
  std::printf("  false OK: %d, runs with blocks outside the range: %d, fault-free runs not OK: %d of %d\n", falseOk,
              outside, faultFreeNotOk, faultFree);
  return falseOk || outside || faultFreeNotOk ? 1 : 0;
}
