// A 64 KiB slice (512 blocks) through the Qt backend to veltrane-sim, which
// paces the wire at 115200 baud and answers without delay: the wall time of
// the block phase against the line time of its frames and acknowledges, and
// the CPU the program uses meanwhile.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "BenchClock.h"
#include "tests/TcpRelay.h"
#include "image/ImageHeader.h"
#include "protocol/Protocol.h"
#include "tests/SimProcess.h"
#include "link/SerialLink.h"
#include "link/PlatformBackend.h"
#include "update/CodeUpdate.h"

#ifndef VT_SIM_EXE
#define VT_SIM_EXE "veltrane-sim"  // from PATH when the build has no simulator target
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the caption and times the block phase (its start to its end).
struct TimingView : vt::update::UpdateObserver {
  Clock::time_point blocksStart, blocksEnd;
  double cpuStart = 0, cpuEnd = 0;
  std::string caption;
  void finished(const vt::update::Result& r) override { caption = r.caption; }
  void phase(vt::update::Phase p) override {
    if (p != vt::update::Phase::Blocks) return;
    blocksStart = Clock::now();
    cpuStart = cpuSeconds();
  }
  void blocksEnded() override {
    blocksEnd = Clock::now();
    cpuEnd = cpuSeconds();
  }
};


}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QTemporaryDir tmp;
  const QString image = tmp.filePath("image.bin"), memory = tmp.filePath("memory.bin"), ports = tmp.filePath("ports");
  constexpr int kBlocks = 512;

  if (QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "1000", "--end", "10FFF"}) != 0) return 1;
  // Killed on every way out.
  SimProcess sim({"--dir", ports, "--com", "3", "--pacing", "on", "--delay-us", "0", "--memory-out", memory});
  if (!sim.waitReady()) return 1;
  qputenv("VELTRANE_COM_DIR", ports.toLocal8Bit());

  // The pseudo-terminal first, then the same device through a serial
  // device server of the benchmark's own (a TCP relay to the same
  // pseudo-terminal) as socket://127.0.0.1:PORT.
  TimingView view, netView;
  double wall = 0, cpu = 0, netWall = 0;
  vt::testing::TcpRelay relay(QDir(ports).filePath("COM3").toStdString());
  auto run = [&](const std::string& port, TimingView& v, double& w, double* c) {
    vt::link::PlatformBackend backend;
    vt::link::SerialLink link(backend);
    link.openPort(port);
    link.discardInput();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    const auto res = vt::update::DownloadCode(link, v, image.toStdString());
    w = std::chrono::duration<double>(Clock::now() - t0).count();
    if (c) *c = cpuSeconds() - cpu0;
    link.closePort();
    if (!res.ok()) std::fprintf(stderr, "bench_transfer: %s: %s: %s\n", port.c_str(), res.caption.c_str(), res.detail().c_str());
    return res.ok();
  };
  try {
    if (!run("COM3", view, wall, &cpu)) return 1;
    if (!run(relay.name(), netView, netWall, nullptr)) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_transfer: %s\n", e.what());
    return 1;  // the guard above kills the simulator
  }

  sim.terminate();
  QFile img(image), mem(memory);
  img.open(QIODevice::ReadOnly);
  mem.open(QIODevice::ReadOnly);
  const bool match = mem.readAll() == img.readAll().mid(static_cast<qsizetype>(vt::image::fileOffsetOf(0x1000)), kBlocks * qsizetype{vt::protocol::kBlockSize});

  const double blocks = std::chrono::duration<double>(view.blocksEnd - view.blocksStart).count();
  const double blockCpu = view.cpuEnd - view.cpuStart;
  const double ideal = kBlocks * double(vt::protocol::kBlockFrameSize + vt::protocol::kBlockAckLength) * vt::link::kByteTimeSeconds;
  std::printf("64 KiB slice, %d blocks, veltrane-sim pacing 115200 baud, no processing delay\n", kBlocks);
  std::printf("result:            %s; device memory %s the slice\n", view.caption.c_str(), match ? "equals" : "DIFFERS FROM");
  std::printf("whole update:      wall %.3f s, cpu %.3f s (%.1f%%)\n", wall, cpu, 100.0 * cpu / wall);
  std::printf("block phase:       wall %.3f s, cpu %.3f s (%.1f%%, target < 10%%)\n", blocks, blockCpu,
              100.0 * blockCpu / blocks);
  std::printf("line time:         %.3f s (%d x %zu bytes x 10 bits / 115200)\n", ideal, kBlocks,
              vt::protocol::kBlockFrameSize + vt::protocol::kBlockAckLength);
  std::printf("ratio wall/line:   %.4f (target <= 1.05)\n", blocks / ideal);
  const double netBlocks = std::chrono::duration<double>(netView.blocksEnd - netView.blocksStart).count();
  std::printf("socket:// relay:   block phase wall %.3f s, ratio wall/line %.4f (%+.2f points beside the pseudo-terminal; target <= +1)\n",
              netBlocks, netBlocks / ideal, 100.0 * (netBlocks - blocks) / ideal);
  return view.caption == vt::update::kCodeOk && netView.caption == vt::update::kCodeOk && match ? 0 : 1;
}
