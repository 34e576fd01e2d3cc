#include "link/SerialLink.h"

#include <string>

namespace vt::link {

SerialLink::SerialLink(Backend& backend)
    : backend_(backend), timer2_(backend.createTimer()), timer3_(backend.createTimer()) {
  timer2_->setInterval(10);
  timer2_->onTick = [this] { Timer2_Timer(); };
  timer3_->setInterval(0);
  timer3_->onTick = [this] { Timer3_Timer(); };
  backend_.comm().onComm = [this] { MSComm1_OnComm(); };
}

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

void SerialLink::discardInput() {
  auto& c = MSComm1();
  c.setInputLen(0);
  const Bytes dropped = c.input();
  if (!dropped.empty()) traceEvent("discard " + std::to_string(dropped.size()));
}

namespace {

void checkGoOn(bool ending, bool stop) {
  if (ending) throw ProgramEnding();
  if (stop) throw StopRequested();
}

}  // namespace

void SerialLink::yield() {
  checkGoOn(ending_, stopRequested());
  backend_.yield();
  checkGoOn(ending_, stopRequested());
}

void SerialLink::processEvents() {
  checkGoOn(ending_, stopRequested());
  backend_.processEvents();
  checkGoOn(ending_, stopRequested());
}

void SerialLink::openPort(int commPort) {
  auto& c = MSComm1();
  c.setPortOpen(false);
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

bool SerialLink::Getdata() {
  try {
    readAll();
  } catch (const LinkError&) {
    RxBytes.clear();
  }
  return !RxBytes.empty();
}

void SerialLink::PCMasterChange(bool x) {
  auto& c = MSComm1();
  if (x) {
    PCMasterMode = true;
    suppressed([&] { discardInput(); });
    suppressed([&] { c.setRThreshold(0); });
  } else {
    PCMasterMode = false;
    suppressed([&] { c.setRThreshold(0); });
    suppressed([&] { discardInput(); });
    suppressed([&] { c.setRThreshold(-1); });
  }
}

bool SerialLink::TestComPort(int commPortValue) {
  suppressed([&] { openPort(commPortValue); });
  return MSComm1().portOpen();
}

void SerialLink::delay(std::int32_t timeMs) {
  const std::uint32_t start = tickCount();
  std::uint32_t now;
  do {
    yield();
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
    if (c >= n || static_cast<std::uint32_t>(now - start) > limitMs) break;
  }
}

bool SerialLink::timerBoundedWait(ByteView frame, int n, int intervalMs, const ReplyTest& accept,
                                  WaitRecord* record) {
  WaitRecord seen;
  restartTimer(Timer2(), intervalMs);
  ReplyTimedOut = false;
  writeFrame(frame);
  bool done = false;
  while (!done) {
    yield();
    if (bytesWaiting() == n) {
      readAll();
      if (accept(RxBytes)) {
        stopTimer(Timer2());
        done = true;
      } else {
        seen.lastRejected = RxBytes;
        ++seen.rejectedCount;
      }
    }
    if (ReplyTimedOut) done = true;
  }
  if (record) {
    seen.waitingAtEnd = bytesWaiting();
    *record = std::move(seen);
  }
  return !ReplyTimedOut;
}

void SerialLink::MSComm1_OnComm() {
  if (PCMasterMode) return;
  int ev = 0;
  try {
    ev = MSComm1().commEvent();
  } catch (const LinkError&) {
    return;
  }
  if (ev == comEvReceive) Receive_process();
}

void SerialLink::Receive_process() {
  suppressed([&] { readAll(); });
}

}  // namespace vt::link
