#pragma once
// The link in virtual time, for tests.
//
// SimWorld is a Backend whose clock only moves when the program yields: each
// yield() advances the virtual clock by a fixed step and then delivers, in
// time order, every byte arrival, timer tick and scheduled action that has
// become due. Fifteen ports (COM1..COM15) can each be absent, busy (opening
// fails), silent (opens, swallows writes) or attached to a peer that plays
// the device. Every timing rule of the program can be tested exactly and
// instantly here.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "link/Backend.h"

namespace vt::link::sim {

class SimWorld;

// What a peer sees of its port: the clock, and a way to send bytes back.
class SimPort {
 public:
  SimPort(SimWorld& world, int number) : world_(world), number_(number) {}
  int number() const { return number_; }
  std::uint64_t nowUs() const;
  // Bytes reach the host's receive buffer at atUs (never before now).
  void toHost(std::uint8_t byte, std::uint64_t atUs);
  void toHost(ByteView bytes, std::uint64_t atUs, std::uint64_t spacingUs = 0);
  // The port disappears at atUs, as an unplugged adapter does.
  void vanish(std::uint64_t atUs);

 private:
  SimWorld& world_;
  int number_;
};

// The device side of a simulated port.
class SimPeer {
 public:
  virtual ~SimPeer() = default;
  // The host wrote these bytes at atUs (the moment of the write).
  virtual void fromHost(ByteView bytes, std::uint64_t atUs, SimPort& port) = 0;
  // The host opened the port.
  virtual void opened(SimPort&) {}
};

// A peer given by a function.
class LambdaPeer : public SimPeer {
 public:
  using Fn = std::function<void(ByteView, std::uint64_t, SimPort&)>;
  explicit LambdaPeer(Fn fn) : fn_(std::move(fn)) {}
  void fromHost(ByteView bytes, std::uint64_t atUs, SimPort& port) override { fn_(bytes, atUs, port); }

 private:
  Fn fn_;
};

// A scripted peer: the k-th write of the host is answered by the k-th reply
// of the script, after its delay (bytes spaced by spacingUs). A write beyond
// the script, or a reply with no bytes, is not answered.
class ScriptedPeer : public SimPeer {
 public:
  struct Reply {
    Bytes bytes;
    std::uint64_t delayUs = 0;
    std::uint64_t spacingUs = 0;
  };
  ScriptedPeer() = default;
  explicit ScriptedPeer(std::vector<Reply> script) : script_(std::move(script)) {}
  ScriptedPeer& then(Bytes bytes, std::uint64_t delayUs = 0, std::uint64_t spacingUs = 0);
  void fromHost(ByteView bytes, std::uint64_t atUs, SimPort& port) override;
  std::size_t writes() const { return writes_; }

 private:
  std::vector<Reply> script_;
  std::size_t writes_ = 0;
};

class SimWorld : public Backend {
 public:
  enum class PortKind { Absent, Busy, Silent, Peer };

  struct Write {
    int port;
    std::uint64_t atUs;
    Bytes bytes;
  };

  // tickBase: the tick count at virtual time 0 (to test its wrap).
  explicit SimWorld(std::uint32_t tickBase = 0, std::uint64_t stepUs = 100);
  ~SimWorld() override;

  // Backend. Every name opens the one simulated serial port: "COMn" for n
  // of 1 to 15 reaches port n; any other name (a device path) is refused.
  Port& port(const std::string& name) override;
  std::unique_ptr<Timer> createTimer() override;
  std::uint32_t tickCount() override;
  void yield() override;
  // Runs what is due now; the clock does not move.
  void processEvents() override { runDue(); }

  // Clock
  std::uint64_t nowUs() const { return now_; }
  std::uint64_t stepUs() const { return step_; }
  void setStepUs(std::uint64_t us) { step_ = us; }
  std::uint64_t yields() const { return yields_; }
  // Yields until the clock has reached now + us.
  void advance(std::uint64_t us);

  // Ports (1..15; any other number is absent)
  void setPort(int n, PortKind kind);
  void attachPeer(int n, std::shared_ptr<SimPeer> peer);
  PortKind portKind(int n) const;
  SimPort& port(int n);

  // Actions at a virtual time, run inside a yield (a click, an unplug, ...).
  void at(std::uint64_t atUs, std::function<void()> action);
  void after(std::uint64_t us, std::function<void()> action) { at(now_ + us, std::move(action)); }

  // Bytes that reach the host's receive buffer of port n at atUs; dropped if
  // the port is not open then.
  void toHost(int n, ByteView bytes, std::uint64_t atUs, std::uint64_t spacingUs = 0);
  // Port n disappears at atUs: an open port is closed, later opens fail.
  void unplug(int n, std::uint64_t atUs);
  // The number of the port the host holds open; 0 when none is open.
  int openPort() const;
  // The number of the port the host opened or tried last (1 before any).
  int lastPort() const;

  // Records
  const std::vector<Write>& writes() const { return writes_; }
  std::vector<Write> writesTo(int n) const;
  const std::vector<int>& openAttempts() const { return openAttempts_; }
  // Number of bytes in the host's receive buffer of the port now selected.
  std::size_t hostBuffered(int n) const;

 private:
  friend class SimPort;
  class HostPort;
  class VTimer;
  struct Event {
    std::uint64_t atUs;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return atUs != o.atUs ? atUs > o.atUs : seq > o.seq; }
  };
  struct PortState {
    PortKind kind = PortKind::Absent;
    std::shared_ptr<SimPeer> peer;
    std::unique_ptr<SimPort> handle;
    Bytes rx;  // host receive buffer
  };

  void schedule(std::uint64_t atUs, std::function<void()> fn);
  void runDue();
  PortState& state(int n);
  void arrive(int n, std::uint8_t byte);

  std::uint32_t tickBase_;
  std::uint64_t step_;
  std::uint64_t now_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t yields_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  std::map<int, PortState> ports_;
  std::unique_ptr<HostPort> host_;
  std::vector<Write> writes_;
  std::vector<int> openAttempts_;
};

}  // namespace vt::link::sim
