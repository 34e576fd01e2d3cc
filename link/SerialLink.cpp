/*
 * Runs the exchange of frames and replies over a port that the backend provides. Timer ticks only
 * set flags; the wait loops yield to the backend, then look at the flags and the waiting bytes.
 * Public steps that look at or take input first end a hold on arrival events, while the poll loop
 * of an exchange uses waitingNow and readNow, which leave the hold in place. A port must be opened
 * before any step on it, or port() throws LinkError.
 */
#include "link/SerialLink.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "link/PortNames.h"

namespace vt::link {

SerialLink::SerialLink(Backend& backend)
    : backend_(backend), replyTimer_(backend.createTimer()), giveUpTimer_(backend.createTimer()) {
  replyTimer_->setInterval(10);
  replyTimer_->onTick = [this] { replyTimedOut_ = true; };
  giveUpTimer_->setInterval(0);
  giveUpTimer_->onTick = [this] { giveUpTimedOut_ = true; };
}

// The callbacks capture this, so they must be gone from the port before the link is. The port
// itself is not closed here.
SerialLink::~SerialLink() {
  releaseHold();
  if (port_) {
    port_->onArrived = nullptr;
    port_->onLost = nullptr;
  }
}

Port& SerialLink::port(const char* what) {
  if (!port_) throw LinkError(std::string(what) + ": port is not open");
  return *port_;
}

void SerialLink::attach(Port& p) {
  releaseHold();
  if (port_ && port_ != &p) {
    port_->onArrived = nullptr;
    port_->onLost = nullptr;
  }
  port_ = &p;
  p.onArrived = [this](ByteView bytes) {
    if (trace_ && !bytes.empty()) trace_->arrived(bytes);
    if (onArrived_) onArrived_();
  };
  p.onLost = [this](const std::string& why) { traceEvent("lost " + why); };
}

void SerialLink::writeFrame(ByteView frame) {
  Port& p = port("Output");
  if (trace_ && !frame.empty() && p.isOpen()) trace_->written(frame);
  p.write(frame);
  backend_.noteActivity();
}

int SerialLink::bytesWaiting() {
  releaseHold();
  return waitingNow();
}

int SerialLink::waitingNow() {
  const std::size_t n = port("InBufferCount").bytesWaiting();
  // Capped, so 40000 waiting bytes count as 32767; readNow still asks for all of them.
  return n > 32767 ? 32767 : static_cast<int>(n);
}

Bytes SerialLink::readAll() {
  releaseHold();
  return readNow();
}

Bytes SerialLink::readNow() {
  Bytes got = port("Input").read(std::numeric_limits<std::size_t>::max());
  if (!got.empty()) backend_.noteActivity();
  return got;
}

void SerialLink::holdFor(int n) {
  if (trace_ || onArrived_ || !port_ || n <= 0) return;
  held_ = port_;
  held_->holdArrivals(static_cast<std::size_t>(n));
}

void SerialLink::releaseHold() noexcept {
  // held_ is cleared before the call, so the hold counts as ended even when holdArrivals throws,
  // and a second release does nothing.
  Port* p = std::exchange(held_, nullptr);
  if (!p) return;
  try {
    p->holdArrivals(0);
  } catch (...) {
    // A port that failed meanwhile says so at its next step.
  }
}

std::size_t SerialLink::discardInput() {
  releaseHold();
  const std::size_t dropped = port("Input").discardInput();
  if (dropped) {
    backend_.noteActivity();
    traceEvent("discard " + std::to_string(dropped));
  }
  return dropped;
}

void SerialLink::drainInput() {
  if (discardInput() == 0) return;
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
    // Checked after input was dropped too, so a device that never stops sending cannot keep the
    // loop going.
    if (static_cast<std::uint32_t>(now - start) >= kDrainLimitMs) return;
  }
}

namespace {

// When both are set, the ending of the program wins over the stop.
void checkGoOn(bool ending, bool stop) {
  if (ending) throw ProgramEnding();
  if (stop) throw StopRequested();
}

}  // namespace

void SerialLink::yield() {
  // Checked on both sides: a request made earlier must not cost another wait, and one made while
  // the backend ran events must end the operation now.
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

void SerialLink::openPort(int commPort) { openPort(comName(commPort)); }

void SerialLink::openPort(const std::string& name) {
  // Closed before name_ changes, so that the "close" event is still traced under the old port's
  // name.
  closePort();
  name_ = name;
  device_.clear();
  Port& p = backend_.port(name);
  attach(p);
  std::string device;
  try {
    device = p.open(name, kProtocolLine);
  } catch (const LinkError& e) {
    device_ = e.device();
    throw;
  }
  device_ = device;
  traceEvent("open " + (device.empty() ? name : device));
}

void SerialLink::closePort() noexcept {
  releaseHold();
  if (!port_ || !port_->isOpen()) return;
  port_->close();
  traceEvent("close");
}

bool SerialLink::portOpen() const { return port_ && port_->isOpen(); }

void SerialLink::restartTimer(Timer& t, int intervalMs) {
  // Switched off and on again, so that the count starts afresh even for a timer that was already
  // running.
  t.setEnabled(false);
  t.setInterval(intervalMs);
  t.setEnabled(true);
}

void SerialLink::stopTimer(Timer& t) { t.setEnabled(false); }

Bytes SerialLink::readWaiting() {
  try {
    return readAll();
  } catch (const LinkError&) {
    return {};
  }
}

void SerialLink::delay(std::int32_t timeMs) {
  const std::uint32_t start = tickCount();
  std::uint32_t now;
  do {
    yield();
    // Compared in 64 bits: a negative timeMs ends after one yield, and timeMs 5 ends once 6 ms
    // have passed.
    now = tickCount();
  } while (static_cast<std::int64_t>(static_cast<std::uint32_t>(now - start)) <= timeMs);
}

Bytes SerialLink::tickBoundedWait(int n, std::uint32_t limitMs) {
  const std::uint32_t start = tickCount();
  for (;;) {
    yield();
    const std::uint32_t now = tickCount();
    const int c = bytesWaiting();
    if (c >= n || static_cast<std::uint32_t>(now - start) > limitMs) break;
  }
  return readWaiting();
}

Reply SerialLink::exchange(const Exchange& x) {
  Reply out;
  WaitRecord& seen = out.seen;
  const bool withResend = x.giveUpMs > 0;
  // Before the timers start: the driver may take a moment to set it.
  holdFor(x.replyLength);
  restartTimer(replyTimer(), x.replyMs);
  if (withResend) restartTimer(giveUpTimer(), x.giveUpMs);
  // Cleared before the write, so that a tick left over from an earlier wait cannot end this one.
  replyTimedOut_ = false;
  if (withResend) giveUpTimedOut_ = false;
  writeFrame(x.frame);
  seen.writes = 1;
  // A reference, not a copy: the loop condition must see the flag that a tick sets during a yield.
  const bool& ended = withResend ? giveUpTimedOut_ : replyTimedOut_;
  bool accepted = false;
  std::uint32_t lastPoll = tickCount();
  do {
    yieldToEvents();
    const std::uint32_t now = tickCount();
    seen.longestPollGapMs = std::max(seen.longestPollGapMs, static_cast<std::uint32_t>(now - lastPoll));
    lastPoll = now;
    if (withResend && replyTimedOut_) {
      // Written once more; the timers keep running from the first write.
      replyTimedOut_ = false;
      traceEvent("resend");
      writeFrame(x.frame);
      ++seen.writes;
      if (x.onResend) x.onResend();
    }
    // The count must match exactly: with a replyLength of 6, 7 waiting bytes are not read and stay
    // until a later step takes them.
    if (waitingNow() == x.replyLength) {
      Bytes reply = readNow();
      if (x.accept(reply)) {
        accepted = true;
        out.bytes = std::move(reply);
        stopTimer(replyTimer());
        if (withResend) stopTimer(giveUpTimer());
      } else {
        seen.lastRejected = std::move(reply);
        ++seen.rejectedCount;
        holdFor(x.replyLength);  // the next reply, whole
      }
    }
  } while (!accepted && !ended);
  if (!accepted) releaseHold();
  // Stopping a timer leaves its flag alone, so a tick seen in the accepting cycle still shows
  // here.
  seen.acceptedAtTheEnd = accepted && ended;
  out.inTime = accepted && !ended;
  // After an accepted reply this counts only bytes that came behind it.
  seen.waitingAtEnd = waitingNow();
  return out;
}

Reply SerialLink::timerBoundedWait(ByteView frame, int n, int intervalMs, const ReplyTest& accept) {
  Exchange x;
  x.frame = frame;
  x.replyLength = n;
  x.accept = accept;
  x.replyMs = intervalMs;
  return exchange(x);
}

}  // namespace vt::link
