/*
 * Drives the backend's serial control and two timers by polling. A wait loop yields to the
 * backend, which runs pending events; timer ticks delivered there only set flags, and the loop
 * reads those flags and the count of waiting bytes once the yield returns. exchange() builds on
 * this to write a frame and test its reply, leaving the bytes in RxBytes. Stopping works through
 * the same yields, which throw and so unwind whatever loop is waiting.
 */
#include "link/SerialLink.h"

#include <algorithm>
#include <string>

namespace vt::link {

SerialLink::SerialLink(Backend& backend)
    : backend_(backend), replyTimer_(backend.createTimer()), giveUpTimer_(backend.createTimer()) {
  replyTimer_->setInterval(10);
  replyTimer_->onTick = [this] { onReplyTimerTick(); };
  giveUpTimer_->setInterval(0);
  giveUpTimer_->onTick = [this] { onGiveUpTimerTick(); };
  backend_.comm().onComm = [this] { MSComm1_OnComm(); };
}

// The control belongs to the backend and its handler captures this object, so the handler must go
// first. The backend has to outlive the link.
SerialLink::~SerialLink() { backend_.comm().onComm = nullptr; }

void SerialLink::writeFrame(ByteView frame) {
  auto& c = MSComm1();
  c.setInputLen(0);
  c.output(frame);
}

int SerialLink::bytesWaiting() { return MSComm1().inBufferCount(); }

void SerialLink::readAll() {
  auto& c = MSComm1();
  c.setInputLen(0);
  RxBytes = c.input();
}

std::size_t SerialLink::discardInput() {
  auto& c = MSComm1();
  c.setInputLen(0);
  const Bytes dropped = c.input();
  if (!dropped.empty()) traceEvent("discard " + std::to_string(dropped.size()));
  return dropped.size();
}

void SerialLink::drainInput() {
  if (discardInput() == 0) return;
  // With bytes dropped at 0 ms and again at 2 ms, the line counts as quiet at 5 ms. The overall
  // limit is tested in every cycle that goes on, so a device that keeps sending cannot hold the
  // loop.
  const std::uint32_t start = tickCount();
  std::uint32_t lastByte = start;
  for (;;) {
    yield();
    const std::uint32_t now = tickCount();
    if (bytesWaiting() > 0) {
      discardInput();
      lastByte = now;
    } else if (static_cast<std::uint32_t>(now - lastByte) >= kQuietLineMs) {
      return;
    }
    if (static_cast<std::uint32_t>(now - start) >= kDrainLimitMs) return;
  }
}

namespace {

void checkGoOn(bool ending, bool stop) {
  // Ending is tested first and wins when a stop is requested as well.
  if (ending) throw ProgramEnding();
  if (stop) throw StopRequested();
}

}  // namespace

void SerialLink::yield() {
  // Checked before, so that a pending stop does not wait through a sleep, and again after, since
  // events run inside the yield, or another thread, may have asked for it meanwhile.
  checkGoOn(ending_, stopRequested());
  backend_.yield();
  checkGoOn(ending_, stopRequested());
}

void SerialLink::yieldToEvents() {
  checkGoOn(ending_, stopRequested());
  backend_.yieldToEvents();
  checkGoOn(ending_, stopRequested());
}

void SerialLink::processEvents() {
  checkGoOn(ending_, stopRequested());
  backend_.processEvents();
  checkGoOn(ending_, stopRequested());
}

void SerialLink::openPort(int commPort) {
  auto& c = MSComm1();
  // Number, path and settings may change only while the port is closed, so closing comes first.
  c.setPortOpen(false);
  // A path left from an earlier open would take precedence over the COM number.
  c.setDevicePath({});
  c.setCommPort(commPort);
  c.setSettings(kSettings);
  c.setRThreshold(0);
  c.setInputLen(0);
  c.setPortOpen(true);
}

void SerialLink::openPort(const std::string& devicePath) {
  auto& c = MSComm1();
  c.setPortOpen(false);
  c.setDevicePath(devicePath);
  c.setSettings(kSettings);
  c.setRThreshold(0);
  c.setInputLen(0);
  c.setPortOpen(true);
}

void SerialLink::closePort() noexcept {
  try {
    MSComm1().setPortOpen(false);
  } catch (...) {
  }
}

void SerialLink::restartTimer(Timer& t, int intervalMs) {
  t.setEnabled(false);
  t.setInterval(intervalMs);
  t.setEnabled(true);
}

void SerialLink::stopTimer(Timer& t) { t.setEnabled(false); }

bool SerialLink::readWaiting() {
  try {
    readAll();
  } catch (const LinkError&) {
    RxBytes.clear();
  }
  return !RxBytes.empty();
}

void SerialLink::setProgramDriven(bool on) {
  auto& c = MSComm1();
  if (on) {
    ProgramDriven = true;
    // Each step is suppressed on its own: on a closed port the discard throws, and the threshold
    // must still be set.
    suppressed([&] { discardInput(); });
    suppressed([&] { c.setRThreshold(0); });
  } else {
    ProgramDriven = false;
    suppressed([&] { c.setRThreshold(0); });
    suppressed([&] { discardInput(); });
    suppressed([&] { c.setRThreshold(-1); });
  }
}

void SerialLink::delay(std::int32_t timeMs) {
  const std::uint32_t start = tickCount();
  std::uint32_t now;
  do {
    yield();
    // Compared in 64 bits so that a negative timeMs is not turned into a huge unsigned one; it
    // ends the wait after one yield. With 0 the loop runs until the tick count changes.
    now = tickCount();
  } while (static_cast<std::int64_t>(static_cast<std::uint32_t>(now - start)) <= timeMs);
}

void SerialLink::tickBoundedWait(int n, std::uint32_t limitMs) {
  WaitStartTick = static_cast<std::int32_t>(tickCount());
  const auto start = static_cast<std::uint32_t>(WaitStartTick);
  for (;;) {
    yield();
    const std::uint32_t now = tickCount();
    const int c = bytesWaiting();
    // Tested after a yield, so even bytes already waiting cost one yield.
    if (c >= n || static_cast<std::uint32_t>(now - start) > limitMs) break;
  }
}

bool SerialLink::exchange(const Exchange& x, WaitRecord* record) {
  WaitRecord seen;
  const bool withResend = x.giveUpMs > 0;
  restartTimer(replyTimer(), x.replyMs);
  if (withResend) restartTimer(giveUpTimer(), x.giveUpMs);
  // A flag left set by an earlier exchange would end this one, or trigger a resend, in its first
  // cycle.
  ReplyTimedOut = false;
  if (withResend) OperationTimedOut = false;
  writeFrame(x.frame);
  seen.writes = 1;
  // A reference, not a copy: the tick handler sets the flag during yieldToEvents() and the loop
  // condition has to see it.
  const bool& ended = withResend ? OperationTimedOut : ReplyTimedOut;
  bool accepted = false;
  std::uint32_t lastPoll = tickCount();
  do {
    yieldToEvents();
    const std::uint32_t now = tickCount();
    seen.longestPollGapMs = std::max(seen.longestPollGapMs, static_cast<std::uint32_t>(now - lastPoll));
    lastPoll = now;
    // Clearing the flag makes one tick cause one resend, not one in every later cycle.
    if (withResend && ReplyTimedOut) {
      // Written once more; the timers keep running from the first write.
      ReplyTimedOut = false;
      traceEvent("resend");
      writeFrame(x.frame);
      ++seen.writes;
      if (x.onResend) x.onResend();
    }
    // For a reply of 20 bytes, 19 stay in the buffer for a later cycle, and 21 are not read at all
    // but show up in waitingAtEnd. Stray input should therefore be dropped before the exchange.
    if (bytesWaiting() == x.replyLength) {
      readAll();
      if (x.accept(RxBytes)) {
        accepted = true;
        stopTimer(replyTimer());
        if (withResend) stopTimer(giveUpTimer());
      } else {
        // The rejected bytes have already left the control's buffer, so the next reply is counted
        // from zero.
        seen.lastRejected = RxBytes;
        ++seen.rejectedCount;
      }
    }
  } while (!accepted && !ended);
  seen.acceptedAtTheEnd = accepted && ended;
  const bool inTime = accepted && !ended;
  if (record) {
    seen.waitingAtEnd = bytesWaiting();
    *record = std::move(seen);
  }
  return inTime;
}

bool SerialLink::timerBoundedWait(ByteView frame, int n, int intervalMs, const ReplyTest& accept,
                                  WaitRecord* record) {
  // giveUpMs stays 0, which makes the reply timer's tick end the wait.
  Exchange x;
  x.frame = frame;
  x.replyLength = n;
  x.accept = accept;
  x.replyMs = intervalMs;
  return exchange(x, record);
}

// --- Kept operations that no program reaches today (see SerialLink.h) -------

bool SerialLink::testPort(int commPortValue) {
  suppressed([&] { openPort(commPortValue); });
  return MSComm1().portOpen();
}

void SerialLink::MSComm1_OnComm() {
  // A read here would take the bytes that a polling loop is counting.
  if (ProgramDriven) return;
  int ev = 0;
  try {
    ev = MSComm1().commEvent();
  } catch (const LinkError&) {
    return;
  }
  if (ev == comEvReceive) readOnReceive();
}

void SerialLink::readOnReceive() {
  suppressed([&] { readAll(); });
}

}  // namespace vt::link
