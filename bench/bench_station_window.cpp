// The station window at work beside the command line's station, in the
// same run: 8 bays of one veltrane-sim fixture pacing the wire at 115200
// baud with no processing delay, a 64 KiB slice (512 blocks) per board, the
// 8 boards inserted at once. First `veltrane-flash station`, then
// `veltrane-station` (offscreen), each with the same options.
//
// Figures, for each: every slot's transfer time (from its result line)
// against the line time of its frames and replies (goal: at most 1.05),
// and the CPU the program uses while the boards are written (goal for the
// window: under 15 % of one core in all).
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#ifndef VT_SIM_EXE
#define VT_SIM_EXE "veltrane-sim"
#endif
#ifndef VT_FLASH_EXE
#define VT_FLASH_EXE "veltrane-flash"
#endif
#ifndef VT_STATION_EXE
#define VT_STATION_EXE "veltrane-station"
#endif

#include "job/ImageInfo.h"
#include "tests/SimProcess.h"
#include "BenchClock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSlots = 8;
constexpr int kFirstCom = 3;
constexpr int kBlocks = 512;

struct Figures {
  bool ok = false;
  std::vector<double> transfer;  // seconds, one per slot
  double cpuShare = 0;           // of one core, while the boards are written
  double wall = 0;
  int code = -1;
};

Figures run(const QString& program, const QStringList& first, const QString& image, const QString& dir) {
  Figures f;
  QStringList simArgs{"--pacing", "on", "--delay-us", "0"};
  for (int i = 0; i < kSlots; ++i) simArgs << "--absent" << QString::number(kFirstCom + i);
  SimProcess sim(SimProcess::fixture(dir, simArgs));
  if (!sim.waitReady()) return f;

  QProcess station;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  station.setProcessEnvironment(env);
  station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList args = first;
  args << image << "--no-record" << "--quiet";
  for (int i = 0; i < kSlots; ++i) args << "--port" << QStringLiteral("COM%1").arg(kFirstCom + i);
  station.start(program, args);
  if (!station.waitForStarted()) return f;
  const qint64 pid = station.processId();
  QThread::sleep(2);  // every slot open and probing

  const double cpu0 = cpuOf(pid);
  const auto t0 = Clock::now();
  for (int i = 0; i < kSlots; ++i) sim.command("insert " + QByteArray::number(kFirstCom + i));
  QByteArray out;
  const QRegularExpression ok(R"(^COM\d+: unit \d+: Uart Update Code OK \(512 blocks, \d+ bytes in ([0-9.]+) s)",
                              QRegularExpression::MultilineOption);
  while (secondsSince(t0) < 120) {
    station.waitForReadyRead(100);
    out += station.readAllStandardOutput();
    if (out.count("Uart Update Code") >= kSlots) break;
    if (station.state() != QProcess::Running) break;
  }
  f.wall = secondsSince(t0);
  f.cpuShare = (cpuOf(pid) - cpu0) / f.wall;
  for (auto it = ok.globalMatch(QString::fromUtf8(out)); it.hasNext();) f.transfer.push_back(it.next().captured(1).toDouble());
  ::kill(static_cast<pid_t>(pid), SIGINT);
  if (!station.waitForFinished(30000)) {
    station.kill();
    station.waitForFinished(3000);
  }
  f.code = station.exitStatus() == QProcess::NormalExit ? station.exitCode() : -1;
  f.ok = static_cast<int>(f.transfer.size()) == kSlots;
  return f;
}

void print(const char* name, const Figures& f, double line, double cpuGoal) {
  std::printf("%s: exit %d, %zu of %d boards OK, %.2f s from the insertion to the last result\n", name, f.code,
              f.transfer.size(), kSlots, f.wall);
  if (!f.transfer.empty()) {
    const auto [lo, hi] = std::minmax_element(f.transfer.begin(), f.transfer.end());
    std::printf("  transfer per slot:      %.3f to %.3f s = %.4f to %.4f x the line time  (goal <= 1.05)\n", *lo, *hi,
                *lo / line, *hi / line);
  }
  std::printf("  CPU while writing:      %.1f %% of one core in all", f.cpuShare * 100);
  if (cpuGoal > 0) std::printf("  (goal < %.0f %%)", cpuGoal * 100);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp;
  const QString image = tmp.filePath("image.bin");
  if (QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "0", "--end", "FFFF"}) != 0) return 1;
  const double line = vt::job::lineSeconds(kBlocks);
  std::printf("%d slots, a board of %d blocks (64 KiB) in each at once; veltrane-sim pacing 115200 baud, no delay\n",
              kSlots, kBlocks);
  std::printf("line time of one board's frames and replies: %.3f s\n", line);
  const Figures cli = run(VT_FLASH_EXE, {"station"}, image, tmp.filePath("ports-cli"));
  print("veltrane-flash station", cli, line, 0);
  const Figures window = run(VT_STATION_EXE, {}, image, tmp.filePath("ports-window"));
  print("veltrane-station (offscreen)", window, line, 0.15);
  return cli.ok && window.ok ? 0 : 1;
}
