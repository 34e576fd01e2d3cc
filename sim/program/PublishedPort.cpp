/*
 * Runs one port: sets up its pseudo-terminal and link, carries bytes between host and device, and
 * takes it down again. With the lock held, openPort comes first; then readFromHost feeds the
 * device and queues its timed replies in pending, from which flushDue writes those that are due.
 * unpublishPort leaves the device, the drop counters and the lock alone.
 */
#include "sim/program/PublishedPort.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <vector>

#include "sim/program/Clock.h"
#include "sim/program/DeviceSetup.h"

namespace fs = std::filesystem;

namespace vt::sim {

// Works on a port that is half open or already closed, since each descriptor and the link are
// tested first. publishAll relies on this when it closes all ports after one failure. Replies
// still pending are discarded without being counted as dropped.
void unpublishPort(Port& p) {
  if (p.master >= 0) close(p.master);
  if (p.slave >= 0) close(p.slave);
  p.master = p.slave = -1;
  p.pending.clear();
  p.blocked = false;
  if (p.linked) {
    std::error_code ec;
    // Remove the link only while it is still the one this program made.
    if (fs::is_symlink(p.link, ec) && fs::read_symlink(p.link, ec) == p.slavePath) fs::remove(p.link, ec);
    p.linked = false;
  }
}

void closePort(Port& p) {
  // The link goes before the lock, so no other simulator can publish the name while the link is
  // being removed.
  unpublishPort(p);
  p.lock.release();
}

// Publishes the port's pseudo-terminal as DIR/COMN. The lock is held.
bool openPort(Port& p, const fs::path& dir) {
  p.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
    std::perror("veltrane-sim: pseudo-terminal");
    return false;
  }
  // Without O_NONBLOCK, a read with no input or a write to a full terminal would stall the whole
  // program, not just this port.
  fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
  fcntl(p.master, F_SETFD, FD_CLOEXEC);
  const char* name = ptsname(p.master);
  if (!name) {
    std::perror("veltrane-sim: ptsname");
    return false;
  }
  // Copied at once, because a later ptsname call may overwrite the buffer that name points to.
  p.slavePath = name;
  p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) {
    std::perror("veltrane-sim: open slave");
    return false;
  }
  termios t{};
  if (tcgetattr(p.slave, &t) == 0) {
    // In the default mode the terminal would echo input and translate or act on control bytes,
    // which would damage binary frames.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(p.slave, TCSANOW, &t);
  }
  p.link = dir / p.name();
  std::error_code ec;
  // A link left by a simulator that did not end cleanly is replaced (no live
  // simulator holds the lock); anything else in the way is left alone.
  const auto st = fs::symlink_status(p.link, ec);
  if (fs::exists(st) && !fs::is_symlink(st)) {
    std::cerr << "veltrane-sim: " << p.link.string() << " exists and is not a link; it is left alone\n";
    return false;
  }
  const fs::path tmp = dir / ("." + p.name() + "." + std::to_string(getpid()) + ".tmp");
  // create_symlink fails on an existing name, so a leftover from an earlier process with the same
  // pid has to go first.
  fs::remove(tmp, ec);
  fs::create_symlink(p.slavePath, tmp, ec);
  if (!ec) fs::rename(tmp, p.link, ec);
  if (ec) {
    std::cerr << "veltrane-sim: cannot create " << p.link << ": " << ec.message() << "\n";
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  p.linked = true;
  return true;
}

bool readFromHost(Port& p, std::uint8_t* buf, std::size_t size) {
  const ssize_t n = read(p.master, buf, size);
  if (n > 0) {
    const ByteView bytes(buf, static_cast<std::size_t>(n));
    if (p.trace) p.trace->arrived(bytes);
    if (!p.device) return true;  // a silent port swallows everything
    p.device->receive(bytes, nowUs());
    for (const TimedByte& b : p.device->takeOutput()) {
      // With 16380 bytes waiting, a reply of 10 bytes has its first 4 queued and the other 6
      // counted as dropped.
      if (p.pending.size() < kMaxPending)
        p.pending.push_back(b);
      else
        ++p.pendingDropped;
    }
    reportDrops(p, nowUs(), false);
    reportNotes(p.number, *p.device);
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    std::perror("veltrane-sim: read");
    unpublishPort(p);
    return false;
  }
  return true;
}

// Reports, at most once a second per port (and always when `final`), what was
// dropped since the last report.
void reportDrops(Port& p, std::uint64_t now, bool final) {
  // Zero means that nothing has been reported yet. After a report at 5000000 the next may come at
  // 6000000; what is held back is not lost, since the reported counts move only when a message is
  // printed.
  if (!final && p.lastReportUs != 0 && now - p.lastReportUs < 1000000) return;
  bool said = false;
  if (p.device && p.device->rxDropped() > p.rxReported) {
    std::cerr << "veltrane-sim: " << p.name() << ": input faster than 115200 baud, "
              << p.device->rxDropped() - p.rxReported << " bytes dropped beyond the receive backlog of "
              << BootLoaderSim::kRxBacklog << " (" << p.device->rxDropped() << " in all)\n";
    p.rxReported = p.device->rxDropped();
    said = true;
  }
  if (p.pendingDropped > p.pendingReported) {
    std::cerr << "veltrane-sim: " << p.name() << ": the host does not read its replies, "
              << p.pendingDropped - p.pendingReported << " reply bytes dropped (" << p.pendingDropped
              << " in all)\n";
    p.pendingReported = p.pendingDropped;
    said = true;
  }
  if (p.device && p.device->framesNotLogged() > 0 && !p.logFullReported) {
    std::cerr << "veltrane-sim: " << p.name() << ": frame log full at " << p.device->frames().size()
              << " frames; later frames are counted only\n";
    p.logFullReported = true;
    said = true;
  }
  // A report made at time 0 is stored as 1, as 0 would read as "none yet" and switch off the
  // limit.
  if (said) p.lastReportUs = now == 0 ? 1 : now;
}

// Writes every pending byte whose time has come.
void flushDue(Port& p, std::uint64_t now) {
  std::vector<std::uint8_t> buf;
  // Stops at the first byte that is not due, so the replies leave in queue order.
  for (auto it = p.pending.begin(); it != p.pending.end() && it->atUs <= now; ++it) buf.push_back(it->byte);
  if (buf.empty()) return;
  const ssize_t n = write(p.master, buf.data(), buf.size());
  if (n < 0) {
    p.blocked = errno == EAGAIN || errno == EWOULDBLOCK;
    if (!p.blocked && errno != EINTR) std::perror("veltrane-sim: write");
    return;
  }
  if (p.trace && n > 0) p.trace->written(ByteView(buf.data(), static_cast<std::size_t>(n)));
  // Only what the terminal took is removed: if it takes 60 of 100 due bytes, 40 stay at the front
  // for a later call and blocked becomes true. After an error nothing is removed.
  p.pending.erase(p.pending.begin(), p.pending.begin() + n);
  p.blocked = static_cast<std::size_t>(n) < buf.size();
}

}  // namespace vt::sim
