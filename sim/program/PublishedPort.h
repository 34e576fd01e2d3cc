#pragma once
// One port that veltrane-sim publishes: a pseudo-terminal whose slave is
// linked as DIR/COMN, the device behind it (none: the port takes every byte
// and never answers) and the reply bytes on their way to the host.
//
// The program keeps a slave descriptor of the terminal open itself, so the
// master never sees a hang-up while the program under test closes and
// reopens the port. A link is made under a temporary name and renamed into
// place, so COMN is never missing or half made, and it is removed only
// while it is still the one this program made.
//
// Bounds: reply bytes that the host does not read pile up to at most
// kMaxPending bytes; what is dropped (here and in the device's receive
// backlog and frame log) is counted and reported on stderr, at most once a
// second.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/PortDevice.h"
#include "sim/TraceText.h"
#include "sim/program/PortLock.h"

namespace vt::sim {

// Reply bytes that may wait for the host to read them; beyond that the host's
// receive buffer has overflowed and further bytes are dropped.
inline constexpr std::size_t kMaxPending = 16384;

struct Port {
  int number = 0;
  std::unique_ptr<PortDevice> device;  // the board; none: the port is silent
  std::size_t boards = 0;              // boards the port has had, this one too
  std::unique_ptr<TraceWriter> trace;  // --trace
  int master = -1;
  int slave = -1;
  std::string slavePath;
  std::filesystem::path link;
  bool linked = false;
  PortLock lock;
  std::deque<TimedByte> pending;
  bool blocked = false;  // the last write could not take everything
  // Dropped bytes and frames, and how much of that has been reported.
  std::uint64_t pendingDropped = 0;
  std::uint64_t rxReported = 0, pendingReported = 0;
  bool logFullReported = false;
  std::uint64_t lastReportUs = 0;

  std::string name() const { return "COM" + std::to_string(number); }
  bool published() const { return master >= 0; }
};

// Publishes the port's pseudo-terminal as DIR/COMN. The lock is held.
bool openPort(Port& p, const std::filesystem::path& dir);
// Closes the terminal and removes the link (the host sees the port go).
void unpublishPort(Port& p);
// unpublishPort, then lets the lock go.
void closePort(Port& p);

// Bytes the host wrote: read from the terminal, traced and handed to the
// device, whose replies join the pending bytes. False when the terminal
// failed (the port is closed then).
bool readFromHost(Port& p, std::uint8_t* buf, std::size_t size);
// Writes every pending byte whose time has come.
void flushDue(Port& p, std::uint64_t now);
// Reports, at most once a second per port (and always when `final`), what
// was dropped since the last report.
void reportDrops(Port& p, std::uint64_t now, bool final);

}  // namespace vt::sim
