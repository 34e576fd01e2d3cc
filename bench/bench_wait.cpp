// A timer-bounded wait of 1500 ms on an open port that stays silent, on the
// Qt backend: how much CPU the wait uses (a spinning loop would use 100%).
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "BenchClock.h"
#include "link/SerialLink.h"
#include "link/PlatformBackend.h"

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);

  // A pseudo-terminal that nobody answers, published as COM1.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
  const char* slave = ptsname(master);
  const int keep = ::open(slave, O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(keep, &t);
  cfmakeraw(&t);
  tcsetattr(keep, TCSANOW, &t);
  QTemporaryDir dir;
  if (::symlink(slave, QDir(dir.path()).filePath("COM1").toLocal8Bit().constData()) != 0) return 1;
  qputenv("VELTRANE_COM_DIR", dir.path().toLocal8Bit());

  try {
    vt::link::PlatformBackend backend;
    vt::link::SerialLink link(backend);
    link.openPort(1);

    const vt::Bytes frame{0x24, 0x33, 0x32, 0x01, 0x00, 0x36, 0x36, 0x0D};
    std::printf("timer-bounded wait of 1500 ms, silent port, Qt backend\n");
    for (int run = 1; run <= 3; ++run) {
      const double cpu0 = cpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = link.timerBoundedWait(frame, 6, 1500, [](vt::ByteView) { return true; }).inTime;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = cpuSeconds() - cpu0;
      std::printf("run %d: %s, wall %.3f s, cpu %.4f s, cpu/wall %.2f%% (target < 5%%)\n", run,
                  ok ? "answered?!" : "timed out", wall, cpu, 100.0 * cpu / wall);
      if (ok) return 1;
      // Drain what the frame left in the pseudo-terminal.
      char buf[64];
      fcntl(master, F_SETFL, O_NONBLOCK);
      while (::read(master, buf, sizeof buf) > 0) {
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_wait: %s\n", e.what());
    return 1;
  }
  ::close(keep);
  ::close(master);
  return 0;
}
