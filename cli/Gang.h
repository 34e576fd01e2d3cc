#pragma once
// `write` on one port or several at once: one worker thread per port, each
// with its own Qt backend (serial port, timers, event loop), its own link and
// its own update. Workers share nothing; they report progress and their
// result to the main thread through queued calls.

#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/ImageInfo.h"
#include "cli/Outcome.h"
#include "cli/Ports.h"
#include "cli/ProgressBoard.h"
#include "link/TraceFile.h"
#include "update/CodeUpdate.h"

namespace vt::cli {

// How the ports of one worker are chosen.
enum class Select {
  Given,      // the port given; no device there is a failure
  ScanFirst,  // COM1 to COM15 in turn, the first that answers the probe
  Candidate,  // one port of --all: no device there just drops out
};

struct PortResult {
  bool skipped = false;  // a --all port without a device
  std::string port;      // "COM3", or the path as given
  std::string device;    // the system device it resolved to ("" unknown)
  PortOutcome outcome = PortOutcome::LinkFailed;
  std::string caption;
  std::string detail;
  bool updateRan = false;  // `update` holds the update's result
  update::Result update;
};

class PortWorker : public QThread {
 public:
  PortWorker(QObject* gang, int index, Select select, PortSpec port, std::string image, int blocksTotal,
             link::TraceFile* trace);
  std::atomic<bool>& stopFlag() { return stop_; }

 protected:
  void run() override;

 private:
  void post(const PortProgress& p, const std::string& label);
  PortResult work();

  QObject* gang_;
  int index_;
  Select select_;
  PortSpec port_;
  std::string image_;
  int blocksTotal_;
  link::TraceFile* trace_;
  std::atomic<bool> stop_{false};
};

struct WriteJob {
  std::string image;
  Select select = Select::Given;  // Candidate: --all
  std::vector<PortSpec> ports;  // Given: the ports in the order given
  bool json = false;
  ProgressBoard::Mode progress = ProgressBoard::Mode::Plain;
  link::TraceFile* trace = nullptr;
};

// Runs the job in the running application's event loop and returns the
// exit code. The image is checked first: one that would be refused ends the
// job before any port is opened.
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
  void progress(int index, const std::string& label, const PortProgress& p);
  void finished(int index, const PortResult& r);

  // The result line and JSON object of one port; exposed for tests.
  static std::string resultLine(const PortResult& r);
  static std::string resultJson(const PortResult& r, const ImageInfo& image);

 private:
  void report(int index, const PortResult& r);
  void end();

  WriteJob job_;
  ImageInfo image_;
  ProgressBoard board_;
  std::vector<std::unique_ptr<PortWorker>> workers_;
  std::vector<std::optional<PortResult>> results_;
  int running_ = 0;
  bool interrupted_ = false;
};

}  // namespace vt::cli
