#pragma once
// `veltrane-flash station`: every port is a slot that flashes each board
// as it is inserted, counts the boards and records every attempt.
//
// A slot cycles through the states of SlotMachine:
//   absent       the port is not there; its presence is checked every 250 ms
//   unavailable  the port is there but cannot be opened (busy, no
//                permission); tried again every 2 s
//   empty        the port is held open (never reopened per probe, so the
//                modem lines stay as they are) and probed every 250 ms
//   writing      a board answered: Download Code, as `write` runs it
//   retry        a failed attempt with attempts left: probed as in done;
//                an answer writes the board again
//   done         waits for the board's removal: the port disappears, or
//                the probes go unanswered for 500 ms (two probes 500 ms
//                apart, and the one between them). Probing every 250 ms
//                rather than every 500 ms sees a removal within about
//                0.8 s, so a board inserted 1 s after the last one left is
//                never taken for the old one still in place.
// A board that stays in place is never written twice.
//
// One worker thread per slot (its own Qt backend, link and event loop) runs
// the machine; the main thread (Station) shows the slots, counts the boards
// and prints the results, which the workers post after their record is
// committed.

#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/ProgressBoard.h"
#include "cli/Recording.h"
#include "job/Job.h"
#include "job/PortFilter.h"
#include "link/TraceFile.h"
#include "records/RecordStore.h"

namespace vt::cli {

enum class SlotState { Absent, Unavailable, Empty, Writing, Retry, Done };
const char* slotStateName(SlotState s);

// The slot's states and rules, without any I/O: the worker reports what it
// saw and asks what to do next.
class SlotMachine {
 public:
  static constexpr int kEmptyProbeMs = 250;
  static constexpr int kAbsentCheckMs = 250;
  static constexpr int kUnavailableRetryMs = 2000;
  static constexpr int kRemovalProbeMs = 250;
  static constexpr int kSilenceForRemovalMs = 500;

  explicit SlotMachine(int attemptsAllowed) : allowed_(attemptsAllowed < 1 ? 1 : attemptsAllowed) {}

  SlotState state() const { return state_; }
  int attempt() const { return attempt_; }  // of the board in the slot, from 1
  int attemptsAllowed() const { return allowed_; }
  // The pause before the next step in this state.
  int waitMs() const;

  // What a probe, an open or the port list showed.
  void portGone();  // absent (a board in the slot is removed with it)
  void openFailed() { state_ = SlotState::Unavailable; }
  void opened() { state_ = SlotState::Empty; }

  enum class Probed {
    Nothing,     // no change
    NewBoard,    // empty slot, a board answered: start writing (if allowed)
    Again,       // retry: the board is still there, write it again
    Removed,     // done or retry: the board is gone, the slot is empty
  };
  // `mayStart`: a new board may be started (no stop, the count not reached);
  // `nowMs`: when the probe was sent, on any monotonic clock.
  Probed probed(bool answered, bool mayStart, std::int64_t nowMs);

  enum class Ended {
    UnitOk,      // the unit passed
    UnitFailed,  // the unit failed: every attempt allowed was made
    Retry,       // attempts are left: waiting to see whether the board stays
  };
  Ended attemptEnded(bool ok);

 private:
  SlotState state_ = SlotState::Absent;
  int allowed_;
  int attempt_ = 0;
  std::optional<std::int64_t> firstMissMs_;  // of the unanswered probes in a row
};

struct StationJob {
  std::vector<job::PortSpec> ports;  // the slots given (--port)
  bool all = false;                  // --all: every port of the scan's range, as it appears
  std::vector<job::PortFilter> filters;  // --all: only the ports that match every one
  int count = 0;                     // --count: end after that many boards (0: no end)
  int retries = 0;
  bool json = false;
  ProgressBoard::Mode display = ProgressBoard::Mode::Plain;
  RecordContext context;
  records::RecordStore* store = nullptr;  // nullptr: --no-record
  link::TraceFile* trace = nullptr;
  const FixedImage* image = nullptr;
};

// What a worker posts when an attempt has ended (its record committed).
struct AttemptReport {
  std::string line;  // the result line (or the JSON object)
  std::string recordError;  // empty: recorded (or nothing to record)
  bool interrupted = false;
};

class Station;

class SlotWorker : public QThread {
 public:
  SlotWorker(Station& station, int index, std::string label, job::PortSpec port, bool endWhenGone);
  std::atomic<bool>& stopFlag() { return stop_; }
  const std::string& key() const { return key_; }

 protected:
  void run() override;

 private:
  class Loop;
  Station& station_;
  int index_;
  std::string label_;
  job::PortSpec port_;
  std::string key_;
  bool endWhenGone_;  // --all: a slot whose port vanished ends (a new one comes with the port)
  std::atomic<bool> stop_{false};
};

class Station : public QObject {
 public:
  explicit Station(StationJob job);
  ~Station() override;

  // Starts the slots; the event loop ends (QCoreApplication::exit) with the
  // exit code once the station has ended.
  void start();
  // First stop: no new board; writes in progress finish, then the summary.
  // `why` (if any) is told on standard error, unless --quiet.
  void finishSoftly(const std::string& why = {});
  // Second stop: writes in progress are interrupted.
  void interrupt();

  // --- for the workers (any thread) ---------------------------------------
  const StationJob& job() const { return job_; }
  bool noNewBoard() const { return noNewBoard_.load(); }
  // Reserves one board of --count; false when the count is reached.
  bool reserveBoard();
  // The next unit number (from the store, so a restarted station goes on).
  std::int64_t nextUnit(std::string& storeError);
  // Commits the record; the error text, or empty.
  std::string commit(const records::Record& r);

  // --- on the main thread, posted by the workers ---------------------------
  void slotText(int index, const std::string& label, const std::string& text);
  void slotProgress(int index, const std::string& label, const job::Status& s);
  void attemptDone(int index, const AttemptReport& a);
  void unitDone(int index, bool ok, int exitCode, const std::string& line);
  void slotEnded(int index);

  // The boards/h figure shows from the first minute on ("-" before).
  static constexpr double kRateAfterHours = 1.0 / 60;
  // "12 OK  1 failed  13 boards  118 boards/h" (and the records waiting).
  static std::string counterLine(int ok, int failed, double hours, std::int64_t waiting);
  // "COM3: unit 17: Uart Update Code OK (...)" with " (attempt 2 of 3)" when retries are allowed.
  static std::string resultLine(const std::string& slot, std::int64_t unit, const job::Result& r, int attempt,
                                int allowed);

 private:
  // A message on standard error between the live lines: tell() is left out
  // with --quiet, warn() is not.
  void tell(const std::string& text);
  void warn(const std::string& text);
  void tellStoreNotices();
  void addSlot(const std::string& label, const job::PortSpec& port, bool endWhenGone);
  void watchPorts();
  void updateCounter();
  void maybeEnd();
  void end();

  StationJob job_;
  ProgressBoard board_;
  QTimer watch_, counter_;
  std::map<int, std::unique_ptr<SlotWorker>> workers_;
  std::map<std::string, int> activeKeys_;  // the port names of the slots (--all: key and device)
  // --all with --port-filter: devices present that match no filter, so that
  // they cost no listing on every check; forgotten once they are gone.
  std::set<std::string> filteredOut_;
  int nextIndex_ = 0;
  std::atomic<bool> noNewBoard_{false};
  std::atomic<int> reserved_{0};
  bool interrupted_ = false;
  bool ended_ = false;
  qint64 startedMs_ = 0;

  int ok_ = 0, failed_ = 0;
  int firstFailCode_ = 0;
  bool writeInterrupted_ = false;
  std::vector<std::string> failedLines_;
  int recordFailures_ = 0;
  std::string firstRecordError_;

  std::mutex unitMutex_;
  std::int64_t localUnit_ = 0;  // without a store, or when the store fails
};

}  // namespace vt::cli
