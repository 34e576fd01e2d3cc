/*
 * Runs the simulator until a stop signal, a failed wait or, with --exit-on-eof, the end of
 * standard input. Each pass of runLoop sends the replies that are due, works out the next moment
 * something falls due, waits for that or for input, then serves the hosts and lastly the control
 * lines. catchStopSignals must run first, since the wait uses the mask it prepares.
 */
#include "sim/program/Loop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <optional>

#include "sim/program/Clock.h"
#include "sim/program/Control.h"

namespace vt::sim {

namespace {

volatile sig_atomic_t gStop = 0;
sigset_t gWaitMask;  // the mask while waiting: the stop signals let through

void onSignal(int) { gStop = 1; }

}  // namespace

// The stop signals stay blocked except during the wait. One that arrives after the loop has tested
// gStop is held until the wait, which it then ends with EINTR, so it is not slept through.
void catchStopSignals() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &gWaitMask);
  sigdelset(&gWaitMask, SIGINT);
  sigdelset(&gWaitMask, SIGTERM);
  sigdelset(&gWaitMask, SIGHUP);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void runLoop(std::vector<Port>& ports, const Options& o) {
  std::vector<std::uint8_t> buf(4096);
  // Standard input is read with --control (its commands) and with
  // --exit-on-eof (its end); a command line longer than this is refused.
  constexpr std::size_t kMaxControlLine = 4096;
  bool stdinOpen = o.exitOnEof || o.control;
  std::string pendingLine;
  bool lineTooLong = false;
  while (!gStop) {
    std::uint64_t now = nowUs();
    std::optional<std::uint64_t> nextDue;
    auto due = [&](std::uint64_t t) { nextDue = nextDue ? std::min(*nextDue, t) : t; };
    for (Port& p : ports) {
      if (p.master < 0) continue;
      flushDue(p, now);
      if (p.device) {
        // A vanishing time still ahead counts as a due time, so the loop wakes for it.
        if (auto v = p.device->vanishedAt(); v && *v <= now) {
          if (p.trace) p.trace->event("lost COM" + std::to_string(p.number) + ": the port went away");
          unpublishPort(p);  // the device is gone: master closed, link removed
          continue;
        } else if (v) {
          due(*v);
        }
      }
      // A blocked port waits for POLLOUT instead; its overdue reply would make the timeout zero
      // and the loop spin.
      if (!p.pending.empty() && !p.blocked) due(p.pending.front().atUs);
    }

    std::vector<pollfd> fds;
    std::vector<Port*> owners;
    for (Port& p : ports) {
      if (p.master < 0) continue;
      // owners[i] belongs to fds[i], and standard input goes last, which is why fds.back() finds
      // it below.
      fds.push_back({p.master, static_cast<short>(POLLIN | (p.blocked ? POLLOUT : 0)), 0});
      owners.push_back(&p);
    }
    if (stdinOpen) fds.push_back({STDIN_FILENO, POLLIN, 0});

    timespec ts{};
    timespec* tsp = nullptr;
    if (nextDue) {
      const std::uint64_t wait = *nextDue > now ? *nextDue - now : 0;
      // A wait of 1500000 us becomes 1 s and 500000000 ns.
      ts.tv_sec = static_cast<time_t>(wait / 1000000);
      ts.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
      tsp = &ts;
    }
    const int r = waitEvents(fds, tsp, &gWaitMask);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("veltrane-sim: poll");
      break;
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      Port& p = *owners[i];
      if (fds[i].revents & POLLOUT) p.blocked = false;
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      readFromHost(p, buf.data(), buf.size());
    }
    if (stdinOpen && (fds.back().revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        if (o.exitOnEof) break;
        // At its end the input stays readable, so polling on would wake the loop without pause.
        stdinOpen = false;  // the fixture stays as it is
        continue;
      }
      if (n < 0 || !o.control) continue;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(buf[static_cast<std::size_t>(i)]);
        if (c != '\n') {
          // The 4097th byte sets the flag; the rest is dropped up to the line end, and the line is
          // refused whole.
          if (pendingLine.size() < kMaxControlLine)
            pendingLine += c;
          else
            lineTooLong = true;
          continue;
        }
        const std::string answer =
            lineTooLong ? "error: a command line is at most " + std::to_string(kMaxControlLine) + " bytes"
                        : runControlLine(pendingLine, ports, o);
        // endl flushes, so a test waiting on a pipe gets the answer at once.
        if (!answer.empty()) std::cout << answer << std::endl;
        pendingLine.clear();
        lineTooLong = false;
      }
    }
  }

}

}  // namespace vt::sim
