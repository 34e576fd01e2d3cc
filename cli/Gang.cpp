#include "cli/Gang.h"

#include "cli/Json.h"
#include "cli/Output.h"
#include "job/Hints.h"
#include "job/Job.h"

namespace vt::cli {

Gang::Gang(WriteJob job)
    : job_(std::move(job)), board_(job_.progress), units_(job_.store, job_.serials, job_.context) {}

void Gang::interrupt() { stop_ = true; }

int Gang::run() {
  const job::ImageInfo& image = job_.image;
  const std::vector<job::WriteTarget> targets = job::writeTargets(job_.select, job_.ports, job_.among);
  done_.assign(targets.size(), false);

  if (!image.refused.empty()) {
    // Checked first: nothing is opened for an image that would be refused.
    const std::size_t shown = job_.select == Select::Given ? targets.size() : 1;
    std::vector<job::PortWrite> results(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      results[i].index = static_cast<int>(i);
      if (i >= shown) {
        results[i].skipped = true;
        continue;
      }
      results[i].result =
          job::refused(job_.select == Select::Given ? targets[i].port.given : job::scanRangeName(), image);
      report(static_cast<int>(i), results[i].result);
    }
    return end(results);
  }

  for (std::size_t i = 0; i < targets.size(); ++i)
    if (targets[i].select != Select::Candidate)
      board_.update(static_cast<int>(i), targets[i].port.given,
                    job::Status{"starting", 0, 0, 0, 0, targets[i].port.given});

  job::WriteAllHooks hooks;
  hooks.stop = &stop_;
  hooks.trace = job_.trace;
  hooks.onStatus = [&](int index, const job::Status& s) {
    if (done_.at(static_cast<std::size_t>(index))) return;  // a late report
    // A --all port shows its line once a device has answered there.
    if (targets[static_cast<std::size_t>(index)].select == Select::Candidate && s.phase == "probing") return;
    board_.update(index, s.port, s);
  };
  if (job_.serials)
    hooks.unitImage = [this](int index, std::string& refuse) -> std::optional<job::ImageInfo> {
      // The number is committed as taken before anything of the image is sent.
      const station::Units::New n = units_.begin();
      refuse = units_.refusal(n);
      Unit u;
      if (n.unitError.empty()) u.unit = n.unit;  // else the record numbers the unit again
      u.serial = n.serial;
      {
        std::lock_guard lock(unitsMutex_);
        portUnits_[index] = u;
      }
      if (!u.serial) return std::nullopt;
      job::ImageInfo own = job_.image;
      own.snapshot = u.serial->snapshot;
      return own;
    };
  if (job_.store)
    hooks.onEnded = [this](const job::PortWrite& w) -> std::string {
      // Committed before the result line is printed.
      const Unit u = unitOf(w.index);
      job::Attempt a;
      a.result = w.result;
      a.unit = u.unit;
      a.startedAt = w.startedAt;
      a.endedAt = w.endedAt;
      return units_.record(a, job_.image, job_.identity, u.serial ? &*u.serial : nullptr).error;
    };
  hooks.onResult = [&](const job::PortWrite& w) {
    done_.at(static_cast<std::size_t>(w.index)) = true;
    if (w.skipped)
      board_.drop(w.index);
    else
      report(w.index, w.result, !w.recordError.empty());
    if (!w.recordError.empty()) board_.message("the record could not be written: " + w.recordError);
  };
  return end(job::writeAll(targets, image, hooks));
}

Gang::Unit Gang::unitOf(int index) {
  std::lock_guard lock(unitsMutex_);
  const auto it = portUnits_.find(index);
  return it == portUnits_.end() ? Unit{} : it->second;
}

void Gang::report(int index, const job::Result& r, bool unrecorded) {
  const std::string traceFailure = job_.trace ? job_.trace->failure() : std::string();
  const Unit u = unitOf(index);
  if (!u.serial) {
    board_.finish(index, job_.json ? resultJson(r, job_.image, traceFailure, unrecorded) : resultLine(r, traceFailure));
    return;
  }
  // The number after the port: "COM3: serial 1017: Uart Update Code OK (...)".
  if (job_.json) {
    std::string o = resultJson(r, job_.image, traceFailure, unrecorded);
    o.pop_back();
    JsonObject s;
    s.add("serial", u.serial->number.text).add("serial_pool", job_.serials->poolName());
    s.add("unit_checksum", u.serial->checksumText).add("unit_sha256", u.serial->sha256);
    board_.finish(index, o + "," + s.str().substr(1));
    return;
  }
  const std::string line = resultLine(r, traceFailure);
  const std::string head = r.port + ": ";
  board_.finish(index, line.rfind(head, 0) == 0 ? head + "serial " + u.serial->number.text + ": " + line.substr(head.size())
                                                : line);
}

int Gang::end(const std::vector<job::PortWrite>& results) {
  board_.clear();
  int code = job::kExitOk;
  bool any = false, unrecorded = false;
  for (const job::PortWrite& r : results) {
    if (r.skipped) continue;
    any = true;
    unrecorded = unrecorded || !r.recordError.empty();
    if (!r.result.ok() && code == job::kExitOk) code = r.result.exitCode();
  }
  if (code == job::kExitOk && unrecorded) code = job::kExitIncomplete;
  if (!any && !interrupted()) {
    // --all found no device at all.
    job::Result r = job::noDeviceInRange();
    if (job_.among.empty()) job::sayWhenNoSerialPorts(r);
    if (!job_.among.empty()) {
      r.detail = std::string(job::kNoAnswer) + " on " + job::portsText(job_.among);
      r.hint = job::noAnswerHint();
    }
    report(-1, r);
    code = r.exitCode();
  }
  // After the result lines of several ports, how many went well (JSON: one
  // object per port and nothing else).
  int ran = 0, ok = 0;
  for (const job::PortWrite& r : results)
    if (!r.skipped) {
      ++ran;
      ok += r.result.ok() ? 1 : 0;
    }
  if (ran > 1 && !job_.json) out(summaryLine(ok, ran));
  if (interrupted()) code = job::kExitInterrupted;
  return code;
}

std::string Gang::summaryLine(int ok, int ports) {
  return std::to_string(ok) + " of " + std::to_string(ports) + " ports OK";
}

std::string Gang::resultLine(const job::Result& r, const std::string& traceFailure) {
  return job::resultLine(r, traceFailure);
}

std::string Gang::resultJson(const job::Result& r, const job::ImageInfo& image, const std::string& traceFailure,
                             bool unrecorded) {
  JsonObject o;
  o.add("port", r.port);
  if (r.device.empty())
    o.addNull("device");
  else
    o.add("device", r.device);
  o.add("outcome", r.outcomeName());
  o.add("caption", r.caption);
  // The code the program ends with for this port: an OK whose trace or
  // record could not be written completely ends with 13.
  o.add("exit_code", r.ok() && (!traceFailure.empty() || unrecorded) ? job::kExitIncomplete : r.exitCode());
  o.add("detail", r.detail);
  if (r.hint.empty())
    o.addNull("hint");
  else
    o.add("hint", r.hint);
  o.add("image", image.path);
  if (image.opened) {
    o.add("start", image.startText).add("end", image.endText).add("checksum", image.checksumText);
    o.add("start_address", image.header.StartAddress).add("end_address", image.header.EndAddress);
    o.add("blocks_total", image.blocksTotal);
  } else {
    o.addNull("start").addNull("end").addNull("checksum").addNull("start_address").addNull("end_address");
    o.addNull("blocks_total");
  }
  const job::Figures f = r.figures();
  o.add("blocks_acknowledged", f.blocks);
  o.add("resends", f.resends);
  if (r.updateRan)
    o.add("seconds", f.seconds);
  else
    o.addNull("seconds");
  if (f.bytesPerSecond > 0)
    o.add("bytes_per_second", f.bytesPerSecond);
  else
    o.addNull("bytes_per_second");
  if (traceFailure.empty())
    o.addNull("trace_incomplete");
  else
    o.add("trace_incomplete", traceFailure);
  return o.str();
}

}  // namespace vt::cli
