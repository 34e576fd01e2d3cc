// The station at work: 8 bays of one veltrane-sim fixture pacing the wire
// at 115200 baud, a 64 KiB slice (512 blocks) per board. Each board is
// removed as soon as its write ends and a new one is inserted 1 s later,
// for 40 boards. The station's wire trace, read while it is written, gives
// the time of each board's first handshake byte.
//
// Figures: boards per hour; the station's own overhead per board (from the
// removal to the next board's first handshake byte, minus the 1 s the slot
// stays empty; goal: median at most 1.0 s); insertion to first handshake
// byte (median and worst; goal at most 300 ms); CPU per idle slot (goal
// under 1 % of a core) and per writing slot (under 10 %).
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

#ifndef VT_SIM_EXE
#define VT_SIM_EXE "veltrane-sim"
#endif
#ifndef VT_FLASH_EXE
#define VT_FLASH_EXE "veltrane-flash"
#endif

#include "tests/SimProcess.h"
#include "BenchClock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSlots = 8;
constexpr int kFirstCom = 3;
constexpr int kBoards = 40;
const QByteArray kProbeFrame = "24 39 30 36 39 0D";

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp;
  const QString dir = tmp.filePath("ports"), image = tmp.filePath("image.bin"), trace = tmp.filePath("trace.txt");
  if (QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "0", "--end", "FFFF"}) != 0) return 1;
  QStringList simArgs{"--pacing", "on"};
  for (int i = 0; i < kSlots; ++i) simArgs << "--absent" << QString::number(kFirstCom + i);
  SimProcess sim(SimProcess::fixture(dir, simArgs));
  if (!sim.waitReady()) return 1;

  QProcess station;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir);
  station.setProcessEnvironment(env);
  station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList args{"station", image, "--no-record", "--quiet", "--trace", trace};
  for (int i = 0; i < kSlots; ++i) args << "--port" << QStringLiteral("COM%1").arg(kFirstCom + i);
  station.start(VT_FLASH_EXE, args);
  if (!station.waitForStarted()) return 1;
  const qint64 pid = station.processId();

  // Idle: eight empty bays probing.
  QThread::sleep(2);
  const double idleCpu0 = cpuOf(pid);
  const auto idle0 = Clock::now();
  QThread::sleep(5);
  const double idleCpu = (cpuOf(pid) - idleCpu0) / secondsSince(idle0) / kSlots;

  // The trace clock against ours: each line is read no earlier than it was
  // written, so the smallest difference is the offset.
  QFile traceFile(trace);
  if (!traceFile.open(QIODevice::ReadOnly)) return 1;
  const auto t0 = Clock::now();
  double offset = std::numeric_limits<double>::max();
  QByteArray pending;

  enum class Phase { WaitHandshake, Writing, Empty };
  struct Slot {
    Phase phase = Phase::Empty;
    double insertAt = 0, removedAt = -1, insertDue = 0;
  };
  std::vector<Slot> bays(kSlots);
  struct Board {
    int slot;
    double insertAt, removedBefore, handshakeTrace;
  };
  std::vector<Board> boards;
  int started = 0, finished = 0;
  double writeCpu0 = -1, writeT0 = 0, writeCpu = 0;
  int handshakes = 0;

  auto insert = [&](int s) {
    bays[s].insertAt = secondsSince(t0);
    sim.command("insert " + QByteArray::number(kFirstCom + s));
    bays[s].phase = Phase::WaitHandshake;
    ++started;
  };
  for (int s = 0; s < kSlots; ++s) insert(s);

  while (finished < kBoards) {
    if (station.state() != QProcess::Running) {
      std::fprintf(stderr, "bench_station: the station ended early\n");
      return 1;
    }
    pending += traceFile.readAll();
    const double seen = secondsSince(t0);
    for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
      const QByteArray line = pending.left(nl);
      pending.remove(0, nl + 1);
      const QList<QByteArray> f = line.split(' ');
      if (f.size() < 3) continue;
      const double t = f[0].toDouble();
      offset = std::min(offset, seen - t);
      const int s = f[1].mid(3).toInt() - kFirstCom;
      if (s < 0 || s >= kSlots) continue;
      Slot& slot = bays[s];
      if (f[2] == ">" && slot.phase == Phase::WaitHandshake && line.mid(line.indexOf('>') + 2) != kProbeFrame) {
        boards.push_back(Board{s, slot.insertAt, slot.removedAt, t});
        slot.phase = Phase::Writing;
        if (++handshakes == kSlots) {
          writeCpu0 = cpuOf(pid);
          writeT0 = seen;
        }
      } else if (f[2] == "#" && f.size() >= 4 && f[3] == "outcome" && slot.phase == Phase::Writing) {
        if (finished == 0 && writeCpu0 >= 0) writeCpu = (cpuOf(pid) - writeCpu0) / (seen - writeT0) / kSlots;
        ++finished;
        sim.command("remove " + QByteArray::number(kFirstCom + s));
        slot.removedAt = secondsSince(t0);
        slot.phase = Phase::Empty;
        slot.insertDue = slot.removedAt + 1.0;
      }
    }
    for (int s = 0; s < kSlots; ++s)
      if (bays[s].phase == Phase::Empty && started < kBoards && secondsSince(t0) >= bays[s].insertDue) insert(s);
    QThread::msleep(2);
  }
  const double wall = secondsSince(t0);
  ::kill(static_cast<pid_t>(pid), SIGINT);
  station.waitForFinished(30000);

  std::vector<double> latency, overhead;
  for (const Board& b : boards) {
    const double handshake = b.handshakeTrace + offset;
    latency.push_back(handshake - b.insertAt);
    if (b.removedBefore >= 0) overhead.push_back(handshake - b.removedBefore - 1.0);
  }
  std::printf("station: %d slots, %d boards of 512 blocks (64 KiB), pacing at 115200 baud\n", kSlots, kBoards);
  std::printf("  boards per hour:                 %.0f (%d boards in %.1f s)\n", kBoards * 3600.0 / wall, kBoards,
              wall);
  std::printf("  overhead per board (median):     %.3f s  (goal <= 1.0 s; worst %.3f s)\n", median(overhead),
              overhead.empty() ? 0 : *std::max_element(overhead.begin(), overhead.end()));
  std::printf("  insertion to first handshake:    median %.0f ms, worst %.0f ms  (goal <= 300 ms)\n",
              median(latency) * 1000, latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end()) * 1000);
  std::printf("  CPU per idle slot:               %.2f %% of a core  (goal < 1 %%)\n", idleCpu * 100);
  std::printf("  CPU per writing slot:            %.2f %% of a core  (goal < 10 %%)\n", writeCpu * 100);
  return 0;
}
