// The window's own path of Download Code: an offscreen Form1 on the Qt
// backend writes a 64 KiB slice (512 blocks) to veltrane-sim, which paces the
// wire at 115200 baud and answers without delay. The block phase (first block
// written to the first write after the last block) against the line time of
// its frames and acknowledges, with the window's status panels, progress bar
// and blinking result line doing what they do for an operator.
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/Form1.h"
#include "link/SerialLink.h"
#include "link/TraceSink.h"
#include "link/PlatformBackend.h"
#include "protocol/Protocol.h"
#include "image/ImageHeader.h"
#include "tests/SimProcess.h"

#ifndef VT_SIM_EXE
#define VT_SIM_EXE "veltrane-sim"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Times the block phase from the wire trace of the window's link.
struct BlockClock : vt::link::TraceSink {
  Clock::time_point first, afterLast;
  bool inBlocks = false, done = false;
  void written(vt::ByteView bytes) override {
    const bool block = bytes.size() == vt::protocol::kBlockFrameSize;
    if (block && !inBlocks && !done) {
      inBlocks = true;
      first = Clock::now();
    } else if (!block && inBlocks) {
      inBlocks = false;
      done = true;
      afterLast = Clock::now();
    }
  }
  void arrived(vt::ByteView) override {}
  void event(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QTemporaryDir tmp;
  const QString image = tmp.filePath("image.bin"), memory = tmp.filePath("memory.bin"), ports = tmp.filePath("ports");
  constexpr int kBlocks = 512;

  if (QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "1000", "--end", "10FFF"}) != 0) return 1;
  SimProcess sim({"--dir", ports, "--com", "3", "--pacing", "on", "--delay-us", "0", "--memory-out", memory});
  if (!sim.waitReady()) return 1;
  qputenv("VELTRANE_COM_DIR", ports.toLocal8Bit());

  BlockClock clock;
  QString caption, panel;
  try {
    vt::link::PlatformBackend backend;
    vt::app::Form1 form(backend);
    form.show();
    form.ImagePath = image.toStdString();
    form.ImageLoaded = true;
    form.link().openPort(3);
    form.MSComm1().PCMasterChange(true);
    form.CommPort_Value = 3;
    form.link().setTrace(&clock);
    form.Cmd_DownloadCode->setVisible(true);
    form.Cmd_DownloadCode->click();
    form.link().setTrace(nullptr);
    caption = form.Label1->text();
    panel = form.transferText();
    form.link().closePort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_window: %s\n", e.what());
    return 1;
  }

  sim.terminate();
  QFile img(image), mem(memory);
  img.open(QIODevice::ReadOnly);
  mem.open(QIODevice::ReadOnly);
  const bool match = mem.readAll() == img.readAll().mid(static_cast<qsizetype>(vt::image::fileOffsetOf(0x1000)), kBlocks * qsizetype{vt::protocol::kBlockSize});

  const double blocks = std::chrono::duration<double>(clock.afterLast - clock.first).count();
  const double ideal = kBlocks * double(vt::protocol::kBlockFrameSize + vt::protocol::kBlockAckLength) * 10.0 / 115200.0;
  std::printf("window (offscreen), 64 KiB slice, %d blocks, veltrane-sim pacing 115200 baud, no processing delay\n", kBlocks);
  std::printf("result:            %s; device memory %s the slice\n", caption.toStdString().c_str(),
              match ? "equals" : "DIFFERS FROM");
  std::printf("second panel:      %s\n", panel.toStdString().c_str());
  std::printf("block phase:       wall %.3f s\n", blocks);
  std::printf("line time:         %.3f s (%d x %zu bytes x 10 bits / 115200)\n", ideal, kBlocks,
              vt::protocol::kBlockFrameSize + vt::protocol::kBlockAckLength);
  std::printf("ratio wall/line:   %.4f (target <= 1.04)\n", blocks / ideal);
  return caption == "Uart Update Code OK" && match && clock.done ? 0 : 1;
}
