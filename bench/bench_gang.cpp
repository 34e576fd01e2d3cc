// Eight boards at once through veltrane-flash's gang path: one veltrane-sim
// with eight devices, pacing the wire at 115200 baud and answering without
// delay, a 64 KiB slice (512 blocks) each. The wall time of the whole gang
// run against a single-device run measured here too, and the CPU the
// program uses per device.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#ifndef VT_SIM_EXE
#define VT_SIM_EXE "veltrane-sim"
#endif
#ifndef VT_FLASH_EXE
#define VT_FLASH_EXE "veltrane-flash"
#endif

#include "image/ImageHeader.h"
#include "protocol/Protocol.h"
#include "tests/SimProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDevices = 8;
constexpr int kFirstCom = 3;
constexpr int kBlocks = 512;

// CPU time of the children that have ended (the flash runs; the simulator
// is still running while they are measured).
double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct RunFigures {
  int code = -1;
  double wall = 0, cpu = 0;
  QByteArray out;
};

RunFigures runFlash(const QStringList& args, const QString& ports) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", ports);
  p.setProcessEnvironment(env);
  RunFigures f;
  const double cpu0 = childCpuSeconds();
  const auto t0 = Clock::now();
  p.start(VT_FLASH_EXE, args);
  if (!p.waitForFinished(120000)) {
    p.kill();
    p.waitForFinished(3000);
    return f;
  }
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = childCpuSeconds() - cpu0;
  f.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  f.out = p.readAllStandardOutput();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp;
  const QString image = tmp.filePath("image.bin"), ports = tmp.filePath("ports");
  if (QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "1000", "--end", "10FFF"}) != 0) return 1;

  QStringList simArgs{"--dir", ports, "--pacing", "on", "--delay-us", "0", "--memory-out", tmp.filePath("mem%n.bin")};
  QStringList gangArgs{"write", image, "--quiet"};
  for (int i = 0; i < kDevices; ++i) {
    simArgs << "--com" << QString::number(kFirstCom + i);
    gangArgs << "--port" << QString("COM%1").arg(kFirstCom + i);
  }
  // Killed on every way out.
  SimProcess sim(simArgs);
  if (!sim.waitReady()) return 1;

  const RunFigures single = runFlash({"write", image, "--quiet", "--port", QString("COM%1").arg(kFirstCom)}, ports);
  const RunFigures gang = runFlash(gangArgs, ports);
  sim.terminate();

  QFile img(image);
  img.open(QIODevice::ReadOnly);
  const QByteArray slice = img.readAll().mid(static_cast<qsizetype>(vt::image::fileOffsetOf(0x1000)), kBlocks * qsizetype{vt::protocol::kBlockSize});
  int exact = 0;
  for (int i = 0; i < kDevices; ++i) {
    QFile mem(tmp.filePath(QString("mem%1.bin").arg(kFirstCom + i)));
    if (mem.open(QIODevice::ReadOnly) && mem.readAll() == slice) ++exact;
  }
  const int oks = static_cast<int>(gang.out.count("Uart Update Code OK"));
  std::printf("64 KiB slice, %d blocks per device, veltrane-sim pacing 115200 baud, no processing delay\n", kBlocks);
  std::printf("single device:     exit %d, wall %.3f s, cpu %.3f s (%.1f%% of one core)\n", single.code, single.wall,
              single.cpu, 100.0 * single.cpu / single.wall);
  std::printf("%d devices at once: exit %d, %d OK, %d memories equal the slice\n", kDevices, gang.code, oks, exact);
  std::printf("                   wall %.3f s, cpu %.3f s (%.1f%% of one core per device, target < 10%%)\n", gang.wall,
              gang.cpu, 100.0 * gang.cpu / gang.wall / kDevices);
  std::printf("ratio gang/single: %.4f (target <= 1.05)\n", gang.wall / single.wall);
  return single.code == 0 && gang.code == 0 && oks == kDevices && exact == kDevices ? 0 : 1;
}
