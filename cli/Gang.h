#pragma once
// `write` on one port or several at once: one worker thread per port, each
// with its own Qt backend (serial port, timers, event loop), its own link and
// its own job. Workers share nothing; they report progress and their result
// to the main thread through queued calls.

#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/ProgressBoard.h"
#include "cli/Recording.h"
#include "job/Job.h"
#include "link/TraceFile.h"

namespace vt::cli {

// How the ports of one worker are chosen.
enum class Select {
  Given,      // the port given; no device there is a failure
  ScanFirst,  // the scan's ports in turn, the first that answers the probe
  Candidate,  // one port of --all: no device there just drops out
};

struct PortResult {
  bool skipped = false;  // a --all port without a device
  job::Result job;
  std::string recordError;  // --record: why the record could not be written
};

struct WriteJob;

class PortWorker : public QThread {
 public:
  PortWorker(QObject* gang, int index, Select select, job::PortSpec port, const job::ImageInfo& image,
             const WriteJob& job);
  std::atomic<bool>& stopFlag() { return stop_; }

 protected:
  void run() override;

 private:
  void post(const job::Status& s, const std::string& label);

  QObject* gang_;
  int index_;
  Select select_;
  job::PortSpec port_;
  const job::ImageInfo& image_;
  const WriteJob& job_;
  std::atomic<bool> stop_{false};
};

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
  RecordContext context;
  // --record: of the same read as `image`.
  std::string imageSha256;
  std::int64_t imageSize = 0;
};

// Runs the job in the running application's event loop and returns the
// exit code. An image that would be refused ends the job before any port is
// opened.
class Gang : public QObject {
 public:
  explicit Gang(WriteJob job);
  ~Gang() override;
  // Starts the workers; the loop ends (QCoreApplication::exit) with the code.
  void start();
  // Asks every worker to stop at its next step (a signal arrived).
  void interrupt();
  bool interrupted() const { return interrupted_; }

  // Called on the main thread by the workers.
  void progress(int index, const std::string& label, const job::Status& s);
  void finished(int index, const PortResult& r);

  // The result line and JSON object of one port; exposed for tests.
  // `traceFailure`: why the trace is incomplete ("" while it is whole).
  static std::string resultLine(const job::Result& r, const std::string& traceFailure = {});
  // "2 of 5 ports OK", after the lines of a write to several ports.
  static std::string summaryLine(int ok, int ports);
  static std::string resultJson(const job::Result& r, const job::ImageInfo& image,
                                const std::string& traceFailure = {});

 private:
  void report(int index, const job::Result& r);
  void end();

  WriteJob job_;
  ProgressBoard board_;
  std::vector<std::unique_ptr<PortWorker>> workers_;
  std::vector<std::optional<PortResult>> results_;
  int running_ = 0;
  bool interrupted_ = false;
};

}  // namespace vt::cli
