#pragma once
// The write on several ports at once: one PortThread per port, each running
// job::run on its own port. What the ports report reaches the caller on the
// caller's thread (the thread that called writeAll), while writeAll runs an
// event loop there until every port has ended.
//
//   std::vector<job::WriteTarget> targets = job::writeTargets(job::Select::Given, ports, {});
//   job::WriteAllHooks hooks;
//   hooks.onResult = [](const job::PortWrite& w) { std::puts(job::resultLine(w.result).c_str()); };
//   const std::vector<job::PortWrite> all = job::writeAll(targets, job::inspectImage(path), hooks);

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/ImageInfo.h"
#include "job/Ports.h"
#include "job/Result.h"
#include "link/TraceFile.h"

namespace vt::job {

// How the port of one target is chosen.
enum class Select {
  Given,      // the port given; no device there is a failure
  ScanFirst,  // the scan's ports (or `among`) in turn, the first that answers the probe
  Candidate,  // one port of --all: no device there just drops out (skipped)
};

struct WriteTarget {
  Select select = Select::Given;
  PortSpec port;                // Given, Candidate; ScanFirst: the scan's range name
  std::vector<PortSpec> among;  // ScanFirst: the ports to walk (empty: COM1 to COM15)
};

// The targets of a write: every port given (Given), one scan over `among`
// or COM1 to COM15 (ScanFirst), or each of `among` or COM1 to COM15 (Candidate).
std::vector<WriteTarget> writeTargets(Select select, const std::vector<PortSpec>& ports,
                                      const std::vector<PortSpec>& among);

// How one port's write ended.
struct PortWrite {
  int index = 0;          // of the target
  bool skipped = false;   // a Candidate without a device
  Result result;
  std::string startedAt, endedAt;  // UTC, ISO 8601 (records::isoUtc)
  std::string recordError;         // what onEnded returned
};

struct WriteAllHooks {
  // A stop for every port at once (a signal); nullptr: none.
  const std::atomic<bool>* stop = nullptr;
  link::TraceFile* trace = nullptr;
  // On the caller's thread: the progress of target `index`, thinned by
  // ProgressThrottle.
  std::function<void(int index, const Status&)> onStatus;
  // On the port's thread once its write has ended and before onResult (the
  // record is committed here, before its line is printed); returns why
  // that failed, or "".
  std::function<std::string(const PortWrite&)> onEnded;
  // On the caller's thread, as each port ends.
  std::function<void(const PortWrite&)> onResult;
  // On the port's thread: Hooks::unitImage of target `index`.
  std::function<std::optional<ImageInfo>(int index, std::string& refuse)> unitImage;
};

// Writes the image on every target at once and returns when all have
// ended; results in the order of the targets. The image must not be
// refused (the caller reports a refused image without opening a port).
std::vector<PortWrite> writeAll(const std::vector<WriteTarget>& targets, const ImageInfo& image,
                                const WriteAllHooks& hooks);

}  // namespace vt::job
