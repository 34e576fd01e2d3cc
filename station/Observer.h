#pragma once
// What a station tells its front end: everything a terminal, a window or a
// service shows of it. Every call arrives on the thread that runs the
// station (the front end's main thread, in its event loop), never on a
// slot's thread; a front end may touch its widgets or print from any of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/Result.h"
#include "records/Record.h"
#include "station/SlotMachine.h"

namespace vt::station {

// A slot: its number in this run (stable while the slot lives), its label
// (COMn or the path as given) and, once its port has been opened, the
// system's stable name of the device (/dev/serial/by-path/...), if any.
struct Slot {
  int index = 0;
  std::string label;
  std::string stableName;
};

// A slot's state changed, or what it says in that state did.
struct SlotEvent {
  Slot slot;
  SlotState state = SlotState::Absent;
  // What the terminal shows for the slot ("waiting for a board", "OK,
  // remove the board", "unavailable: ...; trying again every 2 s"); empty
  // while writing (progress follows).
  std::string text;
  std::int64_t unit = 0;  // the board in the slot (0: none yet)
  std::string serial;     // its serial number as records show it ("" without serial numbers)
  int attempt = 0;        // of the board in the slot, from 1 (0: none)
  int attempts = 1;       // allowed per board (1 + --retries)
  // The reason of a failure or of an unavailable port, and what to try.
  std::string detail, hint;
};

// The transfer in a slot (at most ten a second, the last block always).
struct ProgressEvent {
  Slot slot;
  std::int64_t unit = 0;
  std::string serial;  // the unit's serial number ("" without serial numbers)
  int attempt = 0, attempts = 1;
  job::Status status;     // phase, or blocks done/total, resends, time in the block phase
  long long bytesDone = 0;
  long long bytesTotal = 0;
  job::Rate rate;         // bytes a second and seconds left (0 before the first block)
};

// An attempt has ended: its record has been committed (or could not be).
struct ResultEvent {
  Slot slot;
  std::int64_t unit = 0;
  std::string serial;  // the unit's serial number ("" without serial numbers); also in record.serial
  int attempt = 1, attempts = 1;
  job::Result result;
  std::string line;          // "COM3: unit 17: Uart Update Code OK (...)"
  records::Record record;    // as committed (toStationJson for JSON lines)
  bool recorded = false;     // committed to the store
  std::string recordError;   // why it was not ("" when it was, or no store)
  bool unitEnded = false;    // the board's last attempt (passed, or no attempt left)
};

struct Counters {
  int ok = 0, failed = 0, boards = 0;
  std::optional<long> boardsPerHour;  // from the first minute on
  std::int64_t recordsWaiting = 0;    // for the line's server
  int waitingForSerials = 0;          // boards held: no serial number at hand (the server unreachable)
  std::string line;                   // "12 OK  1 failed  13 boards  118 boards/h"
};

struct Summary {
  int boards = 0, ok = 0, failed = 0;
  std::vector<std::string> failedLines;  // each failed unit's last result line
  std::int64_t recordsWaiting = 0;       // after the final flush
  int recordFailures = 0;
  std::string firstRecordError;
  // The store's file (or spool) was deleted or replaced during the run: the
  // line that says so (records are missing at that path; exit 13).
  std::string storeReplaced;
  bool interrupted = false;
  int exitCode = 0;

  // "station: 13 boards, 12 OK, 1 failed" and the failed units' lines.
  std::vector<std::string> headLines() const;
  // What is left after the flush: records still waiting, records lost.
  std::vector<std::string> tailLines() const;
  std::vector<std::string> lines() const;  // both
};

class Observer {
 public:
  virtual ~Observer() = default;
  // A message for the operator ("station: every port of COM1 to COM15 is a
  // slot ..."; "stopping: ..."): information a quiet front end leaves out.
  virtual void message(const std::string& text) { (void)text; }
  virtual void slotAdded(const Slot& slot) { (void)slot; }
  virtual void slotChanged(const SlotEvent& e) { (void)e; }
  virtual void progress(const ProgressEvent& e) { (void)e; }
  virtual void result(const ResultEvent& e) { (void)e; }
  // The slot has ended (its port vanished under --all, or the station ends).
  virtual void slotRemoved(const Slot& slot) { (void)slot; }
  // Twice a second and after every board.
  virtual void counters(const Counters& c) { (void)c; }
  // What the record store has to say (the server away or back, a refusal).
  virtual void storeNotice(const std::string& text) { (void)text; }
  // Every slot has ended; the records still waiting are sent now (for at
  // most records::kFinalFlush). `s` has no records_waiting yet.
  virtual void ending(const Summary& s) { (void)s; }
  // The last call.
  virtual void summary(const Summary& s) { (void)s; }
};

}  // namespace vt::station
