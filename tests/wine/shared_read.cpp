// Two handles on one port, in one process (Wine opens a port twice;
// Windows refuses the second open): the link's port on the first, and a
// thief on the second that takes the bytes the first port's driver has just
// counted, at varying moments after they arrive. Every exchange of the
// link on the first handle must end by the link's own rules (its reply
// timer), whatever the thief took: none may wait in a read for bytes that
// are gone.
//
//   vt_wine_shared_read.exe PORT EXCHANGES
//
// Against a simulated device on PORT: EXCHANGES pin output settings, each
// after a discard of what waits, then, with the thief gone, one that must
// succeed, a close, an open and another. Exit 0 when every exchange ended
// and the port was never lost (the line "shared read: ..." gives the
// figures), 1 when one did not end within the bound, the port was lost or
// the link alone got no reply, 2 on a usage or setup error. The bound is a
// failure of a hang, not a timing goal: an exchange ends with its 30 ms
// reply timer.
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "link/PlatformBackend.h"
#include "link/PortNames.h"
#include "link/SerialLink.h"
#include "link/TraceSink.h"
#include "protocol/Commands.h"

namespace {

constexpr int kHangBoundSeconds = 20;

// Busy for `us` microseconds (a sleep is far too coarse for the window
// between a count and its read).
void spin(long us) {
  LARGE_INTEGER f, t0, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  do QueryPerformanceCounter(&t);
  while ((t.QuadPart - t0.QuadPart) * 1000000 / f.QuadPart < us);
}

// Keeps the link's events (the loss of the port, with the system's words).
struct Events : vt::link::TraceSink {
  std::string last;
  void written(vt::ByteView) override {}
  void arrived(vt::ByteView) override {}
  void event(const std::string& text) override { last = text; }
};

struct Thief {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::atomic<bool> stop{false};
  std::atomic<long> bytes{0};
  std::atomic<long> takes{0};

  void run() {
    std::mt19937 random(20270102);
    // The moments after arrival spread over what a count and a read of the
    // link's port take under Wine (tens to hundreds of microseconds).
    std::uniform_int_distribution<long> delayUs(0, 600);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[256];
    while (!stop.load()) {
      DWORD errors = 0;
      COMSTAT stat{};
      if (!ClearCommError(h, &errors, &stat) || stat.cbInQue == 0) {
        std::this_thread::yield();
        continue;
      }
      spin(delayUs(random));
      ResetEvent(ov.hEvent);
      DWORD got = 0;
      const DWORD n = stat.cbInQue < sizeof buf ? stat.cbInQue : DWORD{sizeof buf};
      if (!ReadFile(h, buf, n, &got, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) continue;
        if (WaitForSingleObject(ov.hEvent, 1000) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
        GetOverlappedResult(h, &ov, &got, TRUE);
      }
      if (got) {
        bytes += static_cast<long>(got);
        ++takes;
      }
    }
    CloseHandle(ov.hEvent);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: vt_wine_shared_read PORT EXCHANGES\n");
    return 2;
  }
  const std::string port = argv[1];
  const int exchanges = std::atoi(argv[2]);
  const int com = vt::link::comNumber(port);
  if (!com || exchanges <= 0) {
    std::fprintf(stderr, "vt_wine_shared_read: PORT is COMn, EXCHANGES a positive number\n");
    return 2;
  }

  auto backend = vt::link::makePlatformBackend();
  vt::link::SerialLink link(*backend);
  Events events;
  link.setTrace(&events);
  try {
    link.openPort(port);
  } catch (const vt::link::LinkError& e) {
    std::fprintf(stderr, "vt_wine_shared_read: %s\n", e.what());
    return 2;
  }
  Thief thief;
  const std::wstring path = L"\\\\.\\COM" + std::to_wstring(com);
  thief.h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                        nullptr);
  if (thief.h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "vt_wine_shared_read: the second open of %s was refused (error %lu): nothing to test here\n",
                 port.c_str(), GetLastError());
    return 2;
  }
  // The thief's reads end within 5 ms when what it counted is gone.
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 5;
  SetCommTimeouts(thief.h, &t);

  // The watchdog: an exchange that has not ended within the bound is a hang
  // (the main thread is stuck in a read, so it is told from here).
  std::atomic<int> ended{0};
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int now = ended.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(kHangBoundSeconds)) {
        if (now < exchanges)
          std::printf("shared read: FAIL: exchange %d of %d has not ended after %d s (the thief took %ld bytes)\n",
                      now + 1, exchanges, kHangBoundSeconds, thief.bytes.load());
        else
          std::printf("shared read: FAIL: the steps after the exchanges (alone, closing, opening) have not ended "
                      "after %d s\n",
                      kHangBoundSeconds);
        std::fflush(stdout);
        ExitProcess(1);
      }
    }
  });
  std::thread stealer([&] { thief.run(); });

  int ok = 0, failed = 0, lost = 0;
  std::uint32_t longestMs = 0;
  for (int i = 0; i < exchanges; ++i) {
    const std::uint32_t t0 = link.tickCount();
    try {
      link.discardInput();
    } catch (const vt::link::LinkError&) {
      ++lost;
      break;
    }
    if (vt::protocol::setPinOutput(link, 0x5A5A0000u | static_cast<std::uint32_t>(i)))
      ++ok;
    else
      ++failed;
    const std::uint32_t took = link.tickCount() - t0;
    if (took > longestMs) longestMs = took;
    ++ended;
    if (!link.portOpen()) {
      ++lost;
      break;
    }
  }
  const std::string why = events.last;
  thief.stop = true;
  stealer.join();
  CloseHandle(thief.h);

  // Alone on the port again, the link gets whole replies; closing with the
  // arrival read pending and opening again leaves it as good.
  auto answers = [&] {
    try {
      link.drainInput();
    } catch (const vt::link::LinkError&) {
      return false;
    }
    return vt::protocol::setPinOutput(link, 0x00A5A5A5u);
  };
  bool alone = !lost && answers();
  link.closePort();
  if (alone) {
    try {
      link.openPort(port);
      alone = answers();
    } catch (const vt::link::LinkError&) {
      alone = false;
    }
  }
  link.closePort();
  done = true;
  watchdog.join();

  std::printf("shared read: %d exchanges ended (%d OK, %d failed), the longest %u ms; the thief took %ld bytes in %ld "
              "reads%s; alone again, the port %s\n",
              ok + failed, ok, failed, longestMs, thief.bytes.load(), thief.takes.load(),
              lost ? ("; the port was lost: " + why).c_str() : "",
              alone ? "answers, also after closing and opening" : "does NOT answer");
  if (lost || !alone) return 1;
  // The thief must have taken bytes, or nothing was tried.
  if (thief.bytes.load() == 0) {
    std::printf("shared read: FAIL: the second handle took no bytes\n");
    return 1;
  }
  return 0;
}
