#pragma once
// `write` on one port or several at once, as the terminal shows it: the
// ports run in job::writeAll (one job::PortThread each); this prints their
// progress on the board, their result lines or JSON objects, the summary
// line, and says the exit code.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "cli/ProgressBoard.h"
#include "job/AttemptRecord.h"
#include "job/WriteAll.h"
#include "link/TraceFile.h"
#include "records/RecordStore.h"
#include "serial/Setup.h"
#include "station/Units.h"

#include <map>
#include <memory>
#include <mutex>

namespace vt::cli {

using job::Select;

struct WriteJob {
  // The image as it was checked, once, before anything was opened: its
  // snapshot is what every port sends; `path` is the name given.
  job::ImageInfo image;
  Select select = Select::Given;  // Candidate: --all
  std::vector<job::PortSpec> ports;  // Given: the ports in the order given
  // ScanFirst, Candidate: the ports to choose from (--port-filter); empty:
  // COM1 to COM15.
  std::vector<job::PortSpec> among;
  bool json = false;
  ProgressBoard::Mode progress = ProgressBoard::Mode::Plain;
  link::TraceFile* trace = nullptr;
  // --record: every attempt is committed here before its result line.
  records::RecordStore* store = nullptr;
  job::RecordContext context;
  // --record: of the same read as `image`.
  job::ImageIdentity identity;
  // --serial-at: each port's board takes its number once its device has
  // answered, committed in `store` before anything is sent.
  std::shared_ptr<serial::UnitSerials> serials;
};

class Gang {
 public:
  explicit Gang(WriteJob job);
  // Writes every port and returns the exit code. An image that would be
  // refused ends the job before any port is opened.
  int run();
  // Asks every port to stop at its next step (a signal arrived; any thread).
  void interrupt();
  bool interrupted() const { return stop_.load(); }

  // The result line and JSON object of one port; exposed for tests.
  // `traceFailure`: why the trace is incomplete ("" while it is whole).
  static std::string resultLine(const job::Result& r, const std::string& traceFailure = {});
  // "2 of 5 ports OK", after the lines of a write to several ports.
  static std::string summaryLine(int ok, int ports);
  // `unrecorded`: the port's record could not be written.
  static std::string resultJson(const job::Result& r, const job::ImageInfo& image,
                                const std::string& traceFailure = {}, bool unrecorded = false);

 private:
  void report(int index, const job::Result& r, bool unrecorded = false);
  int end(const std::vector<job::PortWrite>& results);

  WriteJob job_;
  ProgressBoard board_;
  // Numbers the units, takes their serial numbers, commits their records.
  station::Units units_;
  // Serial numbers: each port's unit and number, from its port thread.
  struct Unit {
    std::int64_t unit = 0;
    std::optional<serial::UnitSerial> serial;
  };
  std::mutex unitsMutex_;
  std::map<int, Unit> portUnits_;
  Unit unitOf(int index);
  std::vector<bool> done_;
  std::atomic<bool> stop_{false};
};

}  // namespace vt::cli
