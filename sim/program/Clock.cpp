#include "sim/program/Clock.h"

#include <algorithm>
#include <cerrno>

namespace vt::sim {

namespace {

std::uint64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000 + std::uint64_t(ts.tv_nsec) / 1000;
}

}  // namespace

std::uint64_t nowUs() {
  static const std::uint64_t t0 = monotonicUs();
  return monotonicUs() - t0;
}

int waitEvents(std::vector<pollfd>& fds, const timespec* timeout, const sigset_t* mask) {
#if defined(__linux__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
  return ppoll(fds.data(), fds.size(), timeout, mask);
#else
  // Without ppoll a signal can slip in just before poll(); the bounded wait
  // keeps that from delaying the exit for long.
  int ms = 100;
  if (timeout) ms = static_cast<int>(std::min<long long>(ms, (timeout->tv_sec * 1000000000LL + timeout->tv_nsec + 999999) / 1000000));
  sigset_t old;
  sigprocmask(SIG_SETMASK, mask, &old);
  const int r = poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
  const int saved = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
#endif
}

}  // namespace vt::sim
