/*
 * Simulates serial ports and timers on one queue of events ordered by virtual time. A host write
 * goes from the control straight into the port's peer; the peer's answer is queued as one event
 * per byte, and a later yield or processEvents delivers those bytes into the port's receive buffer
 * and raises the control's receive event. Timer ticks, unplugs and test actions pass through the
 * same queue, so their order is repeatable. Control and timers work directly on the world's clock,
 * port table and records.
 */
#include "link/sim/SimWorld.h"

#include <algorithm>
#include <sstream>

namespace vt::link::sim {

// ---------------------------------------------------------------------------
// Virtual timer: ticks every interval while enabled with an interval above 0.
// A generation number cancels ticks scheduled before a restart.

class SimWorld::VTimer : public Timer {
 public:
  explicit VTimer(SimWorld& w) : world_(w), alive_(std::make_shared<bool>(true)) {}
  ~VTimer() override { *alive_ = false; }

  bool enabled() const override { return enabled_; }
  // Setting the state it already has returns early, so a running timer keeps its phase;
  // setInterval on a running timer starts a full new interval even for an unchanged value.
  void setEnabled(bool on) override {
    if (on == enabled_) return;
    enabled_ = on;
    rearm();
  }
  int interval() const override { return interval_; }
  void setInterval(int ms) override {
    interval_ = ms;
    if (enabled_) rearm();
  }

 private:
  void rearm() {
    ++generation_;
    if (!enabled_ || interval_ <= 0) return;
    scheduleAt(world_.now_ + static_cast<std::uint64_t>(interval_) * 1000);
  }
  // A queued tick can outlive the timer, so the lambda holds its own share of the alive flag and
  // tests that before it touches any member through this. The next due time counts from the
  // planned one, not from the clock: with a 10 ms interval and 3000 us steps, the tick due at
  // 10000 runs at 12000 and the next is still due at 20000.
  void scheduleAt(std::uint64_t due) {
    const std::uint64_t gen = generation_;
    auto alive = alive_;
    world_.schedule(due, [this, gen, due, alive] {
      if (!*alive || gen != generation_) return;
      // Keep the phase: the next tick is one interval after this one.
      scheduleAt(due + static_cast<std::uint64_t>(interval_) * 1000);
      // Comes after the next tick is queued, so a handler that disables the timer or changes its
      // interval cancels that tick as well.
      if (onTick) onTick();
    });
  }

  SimWorld& world_;
  std::shared_ptr<bool> alive_;
  bool enabled_ = false;
  int interval_ = 0;
  std::uint64_t generation_ = 0;
};

// ---------------------------------------------------------------------------
// The serial control over the simulated ports.

class SimWorld::Comm : public CommControl {
 public:
  explicit Comm(SimWorld& w) : world_(w) {}

  int commPort() const override { return port_; }
  void setCommPort(int port) override {
    if (open_) throw LinkError("Port already open");
    if (port < 1) throw LinkError("Invalid port number");
    port_ = port;
  }
  std::string settings() const override { return settings_; }
  void setSettings(const std::string& s) override {
    // baud,parity,data,stop
    std::istringstream in(s);
    std::string part;
    int fields = 0;
    while (std::getline(in, part, ',')) ++fields;
    // Only the number of fields is checked, not what they hold: "9600,n,8,1" passes, "9600,n,8"
    // throws.
    if (fields != 4) throw LinkError("Invalid settings: " + s);
    settings_ = s;
  }
  bool portOpen() const override { return open_; }
  void setPortOpen(bool open) override {
    if (!open) {
      if (open_) {
        open_ = false;
        world_.state(port_).rx.clear();
        traceEvent("close");
      }
      return;
    }
    if (open_) throw LinkError("Port already open");
    // Recorded before the port's kind is looked at, so refused opens are listed too.
    world_.openAttempts_.push_back(port_);
    lostPort_ = 0;
    auto& st = world_.state(port_);
    switch (st.kind) {
      case PortKind::Absent:
        throw LinkError("COM" + std::to_string(port_) + ": no such port");
      case PortKind::Busy:
        throw LinkError("COM" + std::to_string(port_) + ": port already in use");
      case PortKind::Silent:
      case PortKind::Peer:
        break;
    }
    open_ = true;
    traceEvent("open COM" + std::to_string(port_));
    if (st.peer) st.peer->opened(world_.port(port_));
  }
  int inputLen() const override { return inputLen_; }
  void setInputLen(int n) override {
    if (n < 0) throw LinkError("Invalid input length");
    inputLen_ = n;
  }
  Bytes input() override {
    requireOpen();
    auto& rx = world_.state(port_).rx;
    // An input length of 0 takes the whole buffer. Otherwise at most that many bytes leave: with 5
    // held and a length of 3, 2 stay for the next call.
    const std::size_t n = inputLen_ == 0 ? rx.size() : std::min<std::size_t>(rx.size(), inputLen_);
    Bytes out(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  void output(ByteView bytes) override {
    requireOpen();
    world_.writes_.push_back({port_, world_.now_, Bytes(bytes.begin(), bytes.end())});
    traceWritten(bytes);
    auto& st = world_.state(port_);
    // The peer runs inside this call, but even an answer without delay waits in the queue until
    // events next run.
    if (st.kind == PortKind::Peer && st.peer) st.peer->fromHost(bytes, world_.now_, world_.port(port_));
  }
  int inBufferCount() override {
    requireOpen();
    return static_cast<int>(world_.state(port_).rx.size());
  }
  int rThreshold() const override { return rThreshold_; }
  void setRThreshold(int n) override { rThreshold_ = n; }
  int commEvent() const override { return event_; }

  // The event code is nonzero only while the handler runs.
  void raise(int code) {
    event_ = code;
    if (onComm) onComm();
    event_ = 0;
  }
  void lost(int n) {
    if (open_ && port_ == n) {
      open_ = false;
      lostPort_ = n;
      world_.state(n).rx.clear();
      traceEvent("lost COM" + std::to_string(n) + ": the port went away");
    }
  }
  void arrived(std::uint8_t byte) { traceArrived(ByteView(&byte, 1)); }

 private:
  void requireOpen() const {
    if (open_) return;
    // lostPort_ starts at 0, which no valid port number equals. It is cleared by the next open
    // attempt, not by a close.
    if (lostPort_ == port_) throw LinkError("COM" + std::to_string(port_) + ": the port went away");
    throw LinkError("Port is not open");
  }

  SimWorld& world_;
  int port_ = 1;
  std::string settings_ = kProtocolSettings;
  bool open_ = false;
  int lostPort_ = 0;  // the port that went away while it was open
  int inputLen_ = 0;
  int rThreshold_ = 0;
  int event_ = 0;
};

// ---------------------------------------------------------------------------

std::uint64_t SimPort::nowUs() const { return world_.nowUs(); }

void SimPort::toHost(std::uint8_t byte, std::uint64_t atUs) {
  const Bytes one{byte};
  world_.toHost(number_, one, atUs);
}

void SimPort::toHost(ByteView bytes, std::uint64_t atUs, std::uint64_t spacingUs) {
  world_.toHost(number_, bytes, atUs, spacingUs);
}

void SimPort::vanish(std::uint64_t atUs) { world_.unplug(number_, atUs); }

ScriptedPeer& ScriptedPeer::then(Bytes bytes, std::uint64_t delayUs, std::uint64_t spacingUs) {
  script_.push_back({std::move(bytes), delayUs, spacingUs});
  return *this;
}

void ScriptedPeer::fromHost(ByteView, std::uint64_t atUs, SimPort& port) {
  // Every write uses up a script position, including one that gets no answer.
  const std::size_t k = writes_++;
  if (k >= script_.size() || script_[k].bytes.empty()) return;
  const auto& r = script_[k];
  port.toHost(r.bytes, atUs + r.delayUs, r.spacingUs);
}

// ---------------------------------------------------------------------------

SimWorld::SimWorld(std::uint32_t tickBase, std::uint64_t stepUs)
    : tickBase_(tickBase), step_(stepUs == 0 ? 1 : stepUs), comm_(std::make_unique<Comm>(*this)) {}

// Defined here because destroying the unique_ptr needs the complete Comm type, which the header
// only declares.
SimWorld::~SimWorld() = default;

CommControl& SimWorld::comm() { return *comm_; }

std::unique_ptr<Timer> SimWorld::createTimer() { return std::make_unique<VTimer>(*this); }

std::uint32_t SimWorld::tickCount() {
  // The sum wraps at 32 bits: a base of 0xFFFFFFF0 gives 16 after 32 ms.
  return tickBase_ + static_cast<std::uint32_t>(now_ / 1000);
}

void SimWorld::yield() {
  ++yields_;
  now_ += step_;
  runDue();
}

// Moves in whole steps, so it can overshoot: 250 us with a step of 100 ends 300 us later.
void SimWorld::advance(std::uint64_t us) {
  const std::uint64_t target = now_ + us;
  while (now_ < target) yield();
}

void SimWorld::runDue() {
  while (!events_.empty() && events_.top().atUs <= now_) {
    // The event is copied and popped before it runs, because its function may schedule more events
    // or yield again, and both change the queue.
    auto fn = events_.top().fn;
    events_.pop();
    fn();
  }
}

void SimWorld::schedule(std::uint64_t atUs, std::function<void()> fn) {
  // A time already past becomes now. The sequence number keeps events of equal time in the order
  // they were scheduled, so bytes sent with no spacing stay in order.
  events_.push({std::max(atUs, now_), seq_++, std::move(fn)});
}

// Creates an absent port on first use. Map entries stay in place as others are added, so
// references to them remain valid.
SimWorld::PortState& SimWorld::state(int n) { return ports_[n]; }

void SimWorld::setPort(int n, PortKind kind) {
  auto& st = state(n);
  st.kind = (n >= 1 && n <= 15) ? kind : PortKind::Absent;
  // Setting Peer keeps an earlier peer, which brings back a port after unplug; with none attached,
  // writes go unanswered.
  if (kind != PortKind::Peer) st.peer.reset();
}

void SimWorld::attachPeer(int n, std::shared_ptr<SimPeer> peer) {
  auto& st = state(n);
  st.peer = std::move(peer);
  st.kind = (n >= 1 && n <= 15) ? PortKind::Peer : PortKind::Absent;
}

SimWorld::PortKind SimWorld::portKind(int n) const {
  auto it = ports_.find(n);
  return it == ports_.end() ? PortKind::Absent : it->second.kind;
}

SimPort& SimWorld::port(int n) {
  auto& st = state(n);
  if (!st.handle) st.handle = std::make_unique<SimPort>(*this, n);
  return *st.handle;
}

void SimWorld::at(std::uint64_t atUs, std::function<void()> action) { schedule(atUs, std::move(action)); }

void SimWorld::arrive(int n, std::uint8_t byte) {
  // Decided when the byte is due, not when it was sent.
  if (!comm_->portOpen() || comm_->commPort() != n) return;  // nobody listening
  auto& rx = state(n).rx;
  rx.push_back(byte);
  comm_->arrived(byte);
  // While the handler leaves bytes unread, each further byte at or above the threshold raises the
  // event again.
  if (comm_->rThreshold() > 0 && rx.size() >= static_cast<std::size_t>(comm_->rThreshold()))
    comm_->raise(comEvReceive);
}

void SimWorld::toHost(int n, ByteView bytes, std::uint64_t atUs, std::uint64_t spacingUs) {
  std::uint64_t t = atUs;
  for (auto b : bytes) {
    schedule(t, [this, n, b] { arrive(n, b); });
    t += spacingUs;
  }
}

void SimWorld::unplug(int n, std::uint64_t atUs) {
  schedule(atUs, [this, n] {
    state(n).kind = PortKind::Absent;
    comm_->lost(n);
  });
}

void SimWorld::raiseCommEvent(int code) { comm_->raise(code); }

std::vector<SimWorld::Write> SimWorld::writesTo(int n) const {
  std::vector<Write> out;
  for (const auto& w : writes_)
    if (w.port == n) out.push_back(w);
  return out;
}

std::size_t SimWorld::hostBuffered(int n) const {
  auto it = ports_.find(n);
  return it == ports_.end() ? 0 : it->second.rx.size();
}

}  // namespace vt::link::sim
