#pragma once
// A station: every port is a slot that flashes each board as it is
// inserted, counts the boards and records every attempt. The slots follow
// SlotMachine's rules, one job::PortThread each; the Station itself lives
// on the front end's thread, watches the port list for --all, keeps the
// counters and the summary, and tells an Observer everything (on that
// thread). A front end:
//
//   station::FixedImage image;  image.take(path, why);
//   station::Config c;  c.ports = ...;  c.image = &image;  c.store = store.get();
//   MyObserver view;                       // prints, or paints tiles
//   station::Station s(c, view);
//   return s.exec();                       // or s.start() in a running event loop
//
// Nothing here prints; the texts (result lines, counters, summary) are
// made here and shown by the front end.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "job/AttemptRecord.h"
#include "job/PortFilter.h"
#include "job/Result.h"
#include "link/TraceFile.h"
#include "records/RecordStore.h"
#include "station/FixedImage.h"
#include "station/Observer.h"
#include "station/Options.h"
#include "station/SlotMachine.h"
#include "station/Units.h"

namespace vt::station {

// What a station runs with.
struct Config {
  std::vector<job::PortSpec> ports;      // the slots given (--port)
  bool all = false;                      // --all: every port of the scan's range, as it appears
  std::vector<job::PortFilter> filters;  // --all: only the ports that match every one
  int count = 0;                         // end after that many boards (0: no end)
  int retries = 0;                       // a failed board is written again up to this often
  job::RecordContext context;
  records::RecordStore* store = nullptr;  // nullptr: no records
  link::TraceFile* trace = nullptr;
  const FixedImage* image = nullptr;      // the snapshot taken once, before the start
  // Serial numbers per unit (station::openSerials; null: none). A unit takes
  // its number when its first attempt starts; its retries use the same.
  std::shared_ptr<serial::UnitSerials> serials;

  // The settings' slots, count, retries and context (store, trace and image
  // are the front end's to open).
  static Config from(const Settings& s);
};

// "N record(s) still waiting for the server (...)" for a summary (a
// station's or a write's), or "" when nothing waits.
std::string stillWaitingLine(std::int64_t waiting);

class SlotWorker;

class Station : public QObject {
 public:
  Station(Config config, Observer& observer);
  ~Station() override;

  // Starts the slots in the running event loop; the observer's summary()
  // says when the station has ended.
  void start();
  // start(), then an event loop until the station has ended; the exit code.
  int exec();
  // First stop: no new board; writes in progress finish, then the summary.
  // `why` (if any) goes to the observer's message().
  void finishSoftly(const std::string& why = {});
  // Second stop: writes in progress are interrupted.
  void interrupt();
  bool noNewBoard() const { return noNewBoard_.load(); }
  // No new board only because the pool's numbers are used up: a unit in
  // the middle of its retries keeps them.
  bool onlySerialsUsedUp() const { return usedUpOnly_.load(); }
  bool ended() const { return ended_; }
  int exitCode() const { return exitCode_; }

  // --- the texts -------------------------------------------------------------
  // The boards/h figure shows from the first minute on ("-" before).
  static constexpr double kRateAfterHours = 1.0 / 60;
  // "12 OK  1 failed  13 boards  118 boards/h" (and the records waiting,
  // and whether the server is not answering).
  static std::string counterLine(int ok, int failed, double hours, std::int64_t waiting,
                                 bool serverNotAnswering = false);
  // "COM3: unit 17: Uart Update Code OK (...)" with " (attempt 2 of 3)" when retries are allowed,
  // and "COM3: unit 17: serial 1017: ..." with a serial number.
  static std::string resultLine(const std::string& slot, std::int64_t unit, const job::Result& r, int attempt,
                                int allowed, const std::string& serial = {});
  // "  1 board waiting for serial numbers (the server is unreachable)" for the counter line.
  static std::string serialWaitingText(int boards);
  // The counter lines' twice-a-second period.
  static constexpr int kCountersEveryMs = 500;

  // --- for the slots (any thread) --------------------------------------------
  const Config& config() const { return config_; }
  // Reserves one board of the count; false when the count is reached.
  bool reserveBoard();
  // Gives a reserved board back (it was not started: no serial number).
  void releaseBoard();
  // The units: numbered by the store (so a restarted station goes on),
  // their serial numbers and their records.
  Units& units() { return units_; }

  // --- on the station's thread, posted by the slots --------------------------
  void slotChanged(const SlotEvent& e);
  void slotProgress(const ProgressEvent& e);
  void attemptDone(const ResultEvent& e);
  void unitDone(int index, bool ok, int exitCode, const std::string& line);
  // A slot holds a board because no serial number is at hand (or no longer).
  void serialWaiting(int index, bool waiting);
  // The pool has no number left: no new board, the writes finish.
  void serialsUsedUp(const std::string& line);
  void slotEnded(int index);

 private:
  void addSlot(const std::string& label, const job::PortSpec& port, bool endWhenGone);
  void watchPorts();
  void updateCounters();
  void tellStoreNotices();
  void maybeEnd();
  void end();

  Config config_;
  Units units_;
  Observer& observer_;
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
  int exitCode_ = 0;
  QElapsedTimer started_;  // monotonic: boards/h never follow a step of the wall clock

  int ok_ = 0, failed_ = 0;
  int firstFailCode_ = 0;
  bool writeInterrupted_ = false;
  std::vector<std::string> failedLines_;
  int recordFailures_ = 0;
  std::string firstRecordError_;

  std::function<void()> whenEnded_;  // exec()'s loop
  std::set<int> waitingForSerials_;  // the slots that hold a board for a number
  bool usedUpTold_ = false;
  std::atomic<bool> usedUpOnly_{false};
};

}  // namespace vt::station
