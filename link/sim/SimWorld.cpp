/*
 * Simulates serial ports, the devices behind them and timers on a virtual clock, so that link code
 * runs without hardware or real waiting. Timer ticks, arriving bytes and scheduled actions share
 * one event queue ordered by due time; a yield moves the clock, then runs what is due. A host
 * write is recorded and handed to the attached peer at once, while the peer's reply is queued and
 * reaches the receive buffer when its time comes. One host port object serves every name, so a
 * single port is open at a time.
 */
#include "link/sim/SimWorld.h"

#include <algorithm>
#include <sstream>

#include "link/PortNames.h"

namespace vt::link::sim {

// ---------------------------------------------------------------------------
// Virtual timer: ticks every interval while enabled with an interval above 0.
// A generation number cancels ticks scheduled before a restart.

class SimWorld::VTimer : public Timer {
 public:
  explicit VTimer(SimWorld& w) : world_(w), alive_(std::make_shared<bool>(true)) {}
  ~VTimer() override { *alive_ = false; }

  bool enabled() const override { return enabled_; }
  void setEnabled(bool on) override {
    // Enabling a running timer again returns here and keeps its phase; setInterval restarts the
    // phase even with the same value.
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
  void scheduleAt(std::uint64_t due) {
    const std::uint64_t gen = generation_;
    auto alive = alive_;
    world_.schedule(due, [this, gen, due, alive] {
      // The queue cannot withdraw an event, so a stale one must recognise itself. The shared flag
      // is tested first, because generation_ is gone once the timer is destroyed.
      if (!*alive || gen != generation_) return;
      // Keep the phase: the next tick is one interval after this one.
      scheduleAt(due + static_cast<std::uint64_t>(interval_) * 1000);
      // Called after the next tick is queued: a handler that stops or restarts the timer raises
      // the generation, which cancels that tick. With a 10 ms interval, a tick due at 15000 us but
      // run at 17000 is followed by one due at 25000.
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
// The host's end of the simulated ports.

class SimWorld::HostPort : public Port {
 public:
  explicit HostPort(SimWorld& w) : world_(w) {}

  std::string open(const std::string& name, const LineSettings&) override {
    if (open_) throw LinkError("Port already open");
    const int n = comNumber(name);
    if (!n) throw LinkError(name + ": device paths are not supported here");
    // Set before the port's state is checked, so lastPort() and openAttempts() also show opens
    // that fail.
    port_ = n;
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
    if (st.peer) st.peer->opened(world_.port(port_));
    return {};
  }
  void close() override {
    if (!open_) return;
    open_ = false;
    world_.state(port_).rx.clear();
  }
  bool isOpen() const override { return open_; }
  void write(ByteView bytes) override {
    requireOpen();
    world_.writes_.push_back({port_, world_.now_, Bytes(bytes.begin(), bytes.end())});
    auto& st = world_.state(port_);
    // A reply sent through SimPort is queued even with no delay, so it becomes readable after the
    // next yield or processEvents.
    if (st.kind == PortKind::Peer && st.peer) st.peer->fromHost(bytes, world_.now_, world_.port(port_));
  }
  std::size_t bytesWaiting() override {
    requireOpen();
    return world_.state(port_).rx.size();
  }
  Bytes read(std::size_t max) override {
    requireOpen();
    auto& rx = world_.state(port_).rx;
    const std::size_t n = std::min(rx.size(), max);
    Bytes out(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  std::size_t discardInput() override {
    requireOpen();
    auto& rx = world_.state(port_).rx;
    const std::size_t n = rx.size();
    rx.clear();
    return n;
  }

  int number() const { return port_; }
  void lost(int n) {
    if (open_ && port_ == n) {
      // Closed before onLost runs, so the callback already sees a closed port; lostPort_ lets
      // later calls name the reason until the next open.
      open_ = false;
      lostPort_ = n;
      world_.state(n).rx.clear();
      if (onLost) onLost("COM" + std::to_string(n) + ": the port went away");
    }
  }
  void arrived(std::uint8_t byte) {
    // The view points at this call's parameter, so a listener must copy the byte to keep it.
    if (onArrived) onArrived(ByteView(&byte, 1));
  }

 private:
  void requireOpen() const {
    if (open_) return;
    if (lostPort_ && lostPort_ == port_) throw LinkError("COM" + std::to_string(port_) + ": the port went away");
    throw LinkError("Port is not open");
  }

  SimWorld& world_;
  int port_ = 1;
  bool open_ = false;
  int lostPort_ = 0;  // the port that went away while it was open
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
  // Each write uses up one reply, even an empty one. Three bytes with delay 2000 and spacing 100,
  // answering a write at 5000, arrive at 7000, 7100 and 7200.
  const std::size_t k = writes_++;
  if (k >= script_.size() || script_[k].bytes.empty()) return;
  const auto& r = script_[k];
  port.toHost(r.bytes, atUs + r.delayUs, r.spacingUs);
}

// ---------------------------------------------------------------------------

SimWorld::SimWorld(std::uint32_t tickBase, std::uint64_t stepUs)
    : tickBase_(tickBase), step_(stepUs == 0 ? 1 : stepUs), host_(std::make_unique<HostPort>(*this)) {}

// Defined here because destroying host_ needs the complete HostPort.
SimWorld::~SimWorld() = default;

Port& SimWorld::port(const std::string&) { return *host_; }

int SimWorld::openPort() const { return host_->isOpen() ? host_->number() : 0; }

int SimWorld::lastPort() const { return host_->number(); }

std::unique_ptr<Timer> SimWorld::createTimer() { return std::make_unique<VTimer>(*this); }

std::uint32_t SimWorld::tickCount() {
  // The sum wraps at 32 bits: a base of 4294967290 gives 4 after 10 ms.
  return tickBase_ + static_cast<std::uint32_t>(now_ / 1000);
}

void SimWorld::yield() {
  ++yields_;
  now_ += step_;
  runDue();
}

void SimWorld::advance(std::uint64_t us) {
  // Whole steps can overshoot: with a step of 100, advance(250) from 0 ends at 300.
  const std::uint64_t target = now_ + us;
  while (now_ < target) yield();
}

void SimWorld::runDue() {
  while (!events_.empty() && events_.top().atUs <= now_) {
    // Copied and popped before the call, since the action may queue events or yield itself, and
    // must not run twice.
    auto fn = events_.top().fn;
    events_.pop();
    fn();
  }
}

void SimWorld::schedule(std::uint64_t atUs, std::function<void()> fn) {
  // A past time becomes now, and the sequence number keeps events of equal time in the order they
  // were queued.
  events_.push({std::max(atUs, now_), seq_++, std::move(fn)});
}

// Creates an absent port on first use. Map references stay valid when other ports are added, so
// callers may hold one across a peer's callback.
SimWorld::PortState& SimWorld::state(int n) { return ports_[n]; }

void SimWorld::setPort(int n, PortKind kind) {
  auto& st = state(n);
  st.kind = (n >= 1 && n <= 15) ? kind : PortKind::Absent;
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
  // Judged when the byte falls due, not when it was sent.
  if (!host_->isOpen() || host_->number() != n) return;  // nobody listening
  state(n).rx.push_back(byte);
  host_->arrived(byte);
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
    // Marked absent before the host is told, so reopening from onLost fails. The peer stays
    // attached, and setPort with Peer brings it back.
    state(n).kind = PortKind::Absent;
    host_->lost(n);
  });
}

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
