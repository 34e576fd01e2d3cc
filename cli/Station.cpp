/*
 * Runs a programming station in which each port is a slot with its own worker thread. A worker
 * opens its port, probes until a board answers, writes the image, then waits for silence before it
 * takes the next board; SlotMachine decides each step from probe and write results. Workers post
 * texts, results and their end to the Station, which counts units and draws them on its own
 * thread. They share the unit counter, the board reservations and the stop flags. Once no new
 * boards are wanted and the last worker has ended, end() prints the summary and sets the exit
 * code.
 */
#include "cli/Station.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/Gang.h"
#include "cli/Json.h"
#include "cli/Output.h"
#include "link/PlatformBackend.h"
#include "protocol/Commands.h"
#include "scan/AutoScan.h"

namespace vt::cli {

const char* slotStateName(SlotState s) {
  switch (s) {
    case SlotState::Absent: return "absent";
    case SlotState::Unavailable: return "unavailable";
    case SlotState::Empty: return "empty";
    case SlotState::Writing: return "writing";
    case SlotState::Retry: return "retry";
    case SlotState::Done: return "done";
  }
  return "?";
}

// --- SlotMachine -------------------------------------------------------------

int SlotMachine::waitMs() const {
  switch (state_) {
    case SlotState::Absent: return kAbsentCheckMs;
    case SlotState::Unavailable: return kUnavailableRetryMs;
    case SlotState::Empty: return kEmptyProbeMs;
    case SlotState::Writing: return 0;
    case SlotState::Retry:
    case SlotState::Done: return kRemovalProbeMs;
  }
  return kEmptyProbeMs;
}

void SlotMachine::portGone() {
  state_ = SlotState::Absent;
  attempt_ = 0;
  firstMissMs_.reset();
}

// Turns one probe result into a state change. In Empty an answer starts attempt 1, but only if
// mayStart allows it. In Done an answer means the written board is still there, so it is not
// written twice; in Retry it starts the next attempt. A board counts as removed only after a long
// enough run of misses, and one answer in between starts that run again.
SlotMachine::Probed SlotMachine::probed(bool answered, bool mayStart, std::int64_t nowMs) {
  switch (state_) {
    case SlotState::Empty:
      if (!answered || !mayStart) return Probed::Nothing;
      state_ = SlotState::Writing;
      attempt_ = 1;
      return Probed::NewBoard;
    case SlotState::Retry:
    case SlotState::Done:
      if (answered) {
        firstMissMs_.reset();
        if (state_ == SlotState::Done) return Probed::Nothing;
        state_ = SlotState::Writing;
        ++attempt_;
        return Probed::Again;
      }
      if (!firstMissMs_) firstMissMs_ = nowMs;
      // Measured from the first miss: a miss at time t alone changes nothing, and the first miss
      // at t + kSilenceForRemovalMs or later frees the slot.
      if (nowMs - *firstMissMs_ < kSilenceForRemovalMs) return Probed::Nothing;
      state_ = SlotState::Empty;
      attempt_ = 0;
      firstMissMs_.reset();
      return Probed::Removed;
    default:
      return Probed::Nothing;
  }
}

// Must follow each write, as it is the normal way out of Writing. With three attempts allowed,
// failures 1 and 2 lead to Retry and the third to UnitFailed; a success ends the unit at any
// attempt.
SlotMachine::Ended SlotMachine::attemptEnded(bool ok) {
  firstMissMs_.reset();
  if (ok) {
    state_ = SlotState::Done;
    return Ended::UnitOk;
  }
  if (attempt_ < allowed_) {
    state_ = SlotState::Retry;
    return Ended::Retry;
  }
  state_ = SlotState::Done;
  return Ended::UnitFailed;
}

// --- the worker ----------------------------------------------------------------

namespace {

template <typename F>
void post(QObject* to, F&& f) {
  // Queued, so the call runs later in the event loop of the receiver's thread. The function must
  // therefore hold copies, not references to the worker's locals.
  QMetaObject::invokeMethod(to, std::forward<F>(f), Qt::QueuedConnection);
}

// The device a port stands for now ("" when it is not there).
std::string presentDevice(const job::PortSpec& p) {
  if (p.com) return link::comDevice(p.com);
  const QFileInfo f(QString::fromStdString(p.path));
  if (!f.exists()) return {};
  // Links are resolved to the real device, so a stable name that now points to another device no
  // longer matches the one that was opened.
  return f.canonicalFilePath().toStdString();
}

std::optional<std::string> stableNameOf(const std::string& device) {
  if (device.empty()) return std::nullopt;
  for (const auto& e : link::listComPorts())
    if (e.device == device) return e.stableName;
  return std::nullopt;
}

}  // namespace

// The slot loop on the worker's thread.
class SlotWorker::Loop {
 public:
  // The retries come on top of the first write, so 2 retries allow 3 attempts. backend_ is
  // declared before link_, which uses it, and so outlives it.
  Loop(SlotWorker& w)
      : w_(w), st_(w.station_), machine_(1 + st_.job().retries), link_(backend_) {
    if (st_.job().trace) {
      trace_.emplace(*st_.job().trace, w.label_);
      link_.setTrace(&*trace_);
    }
    link_.setStopFlag(&w.stop_);
  }
  ~Loop() {
    link_.closePort();
    // trace_ is declared after link_ and is destroyed before it, so the link must let go of the
    // pointer here, once closing the port has been traced.
    link_.setTrace(nullptr);
  }

  // One round handles the current state and then pauses for that state's period. A soft stop
  // (noNewBoard) is checked before a board is taken or retried, but not in Writing, so a write
  // under way runs to its end. The stop flag ends the loop in any state, and a unit still waiting
  // for a retry is then counted as failed.
  void run() {
    text("waiting for the port");
    while (!w_.stop_.load()) {
      switch (machine_.state()) {
        case SlotState::Absent:
        case SlotState::Unavailable:
          if (st_.noNewBoard()) return;
          // A slot found by watching ends when its port vanishes, and watchPorts() makes a new one
          // if it returns. A slot named by the user keeps waiting, and a port that is there but
          // does not open ends neither.
          if (!tryOpen() && w_.endWhenGone_ && machine_.state() == SlotState::Absent) return;
          break;
        case SlotState::Empty:
          if (st_.noNewBoard()) return;
          if (!stillThere()) break;
          onProbe(probe());
          break;
        case SlotState::Writing:
          write();
          continue;  // no pause after a write
        case SlotState::Retry:
          if (st_.noNewBoard()) {  // a stop leaves the unit failed as it stands
            endUnit(false);
            return;
          }
          [[fallthrough]];
        case SlotState::Done:
          // Retry falls through to here too, hence the check of the state: only a finished slot
          // may leave without ending its unit.
          if (machine_.state() == SlotState::Done && st_.noNewBoard()) return;
          if (!stillThere()) {
            // The board went with the port before its retry, so its last failure becomes the
            // unit's result.
            if (pendingUnit_) endUnit(false);
            break;
          }
          onProbe(probe());
          break;
      }
      // The probes keep their period: the time a probe took counts.
      if (machine_.state() != SlotState::Writing) pause(machine_.waitMs());
    }
    if (pendingUnit_) endUnit(false);
  }

 private:
  void text(const std::string& t) {
    if (t == shown_) return;
    shown_ = t;
    Station* s = &st_;
    const int i = w_.index_;
    const std::string label = w_.label_;
    post(s, [s, i, label, t] { s->slotText(i, label, t); });
  }

  // Sleeps in short slices, letting the port's events run, until `ms` have
  // passed or a stop comes.
  void pause(int ms) {
    const bool probing = machine_.state() == SlotState::Empty || machine_.state() == SlotState::Done ||
                         machine_.state() == SlotState::Retry;
    // In probing states the period runs from the start of the last probe: with a period of 500 ms
    // and a probe of 120 ms, 380 ms remain. In the other states it runs from now.
    const auto until = (probing ? probeStart_ : std::chrono::steady_clock::now()) + std::chrono::milliseconds(ms);
    while (!w_.stop_.load()) {
      backend_.processEvents();
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return;
      QThread::msleep(static_cast<unsigned long>(
          std::min<long long>(20, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1)));
      // A soft stop cuts the wait short while no board is in the slot; Retry and Done finish their
      // period and see it in the next round of run().
      if (machine_.state() != SlotState::Retry && machine_.state() != SlotState::Done && st_.noNewBoard()) return;
    }
  }

  // Absent or unavailable: is the port there now, and does it open?
  bool tryOpen() {
    device_ = presentDevice(w_.port_);
    if (device_.empty()) {
      machine_.portGone();
      text("no port, waiting for it");
      return false;
    }
    std::string why;
    if (!job::open(link_, w_.port_, why)) {
      machine_.openFailed();
      text("unavailable: " + why + "; trying again every 2 s");
      return false;
    }
    link::suppressed([&] { link_.discardInput(); });
    // Taken from the link, so that stillThere() compares the present device with the one really
    // opened.
    device_ = link_.openedDevice();
    machine_.opened();
    text("waiting for a board");
    return true;
  }

  // The port held open is still the port of the slot.
  bool stillThere() {
    // The same name may by now belong to another device, so existing is not enough: it must be the
    // opened device and the port must still be open.
    const std::string now = presentDevice(w_.port_);
    if (!now.empty() && now == device_ && link_.portOpen()) return true;
    gone();
    return false;
  }

  void gone() {
    link_.closePort();
    machine_.portGone();
    text("no port, waiting for it");
  }

  // The probe on the port held open; a failing port counts as gone.
  std::optional<bool> probe() {
    try {
      // Let bytes that came since the last probe reach the input, which the
      // probe then discards.
      probeStart_ = std::chrono::steady_clock::now();
      backend_.processEvents();
      return protocol::probeDevice(link_);
    } catch (const link::LinkError&) {
      // No value means the port itself failed, unlike false, which means that no board answered.
      return std::nullopt;
    } catch (const link::StopRequested&) {
      // A stop reads as no answer; run() then leaves at its loop condition.
      return false;
    }
  }

  void onProbe(std::optional<bool> answered) {
    if (!answered) {
      if (pendingUnit_) endUnit(false);
      gone();
      return;
    }
    const bool empty = machine_.state() == SlotState::Empty;
    // reserveBoard() stands last because it takes a place in the board count: it must run only
    // when the write will surely start. A retry needs no new place, as its unit already has one.
    const bool mayStart = empty && *answered && !st_.noNewBoard() && st_.reserveBoard();
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(probeStart_.time_since_epoch()).count();
    switch (machine_.probed(*answered, mayStart, nowMs)) {
      case SlotMachine::Probed::NewBoard: {
        std::string why;
        // The number is taken once per board and stays for its retries. A store error is kept and
        // reported with each attempt of the unit.
        unit_ = st_.nextUnit(why);
        unitStoreError_ = why;
        break;
      }
      case SlotMachine::Probed::Removed:
        if (pendingUnit_) endUnit(false);
        text("waiting for a board");
        break;
      case SlotMachine::Probed::Again:
      case SlotMachine::Probed::Nothing:
        break;
    }
  }

  void write() {
    const StationJob& job = st_.job();
    const FixedImage& image = *job.image;
    Station* s = &st_;
    const int i = w_.index_;
    const std::string label = w_.label_;
    post(s, [s, i, label] { s->slotProgress(i, label, job::Status{"configuring", 0, 0, 0, 0, label}); });
    auto last = std::chrono::steady_clock::now();
    job::Hooks hooks;
    hooks.stop = &w_.stop_;
    hooks.onStatus = [&](const job::Status& st) {
      const auto now = std::chrono::steady_clock::now();
      // Passes on at most one status per 50 ms, so fast blocks do not flood the event queue. A
      // status with no blocks left to do, such as 200 of 200 or 0 of 0, is passed on at once.
      if (now - last < std::chrono::milliseconds(50) && st.blocksDone < st.blocksTotal) return;
      last = now;
      post(s, [s, i, label, st] { s->slotProgress(i, label, st); });
    };
    const std::optional<std::string> stable = stableNameOf(device_);
    const std::string startedAt = records::isoUtcNow();
    update::UpdateObserver view;
    job::Result r;
    try {
      r = job::writeImage(link_, view, image.info(), hooks);  // the snapshot taken at the start
    } catch (const link::ProgramEnding&) {
      r.outcome = job::Outcome::Interrupted;
      r.detail = "interrupted";
    }
    const std::string endedAt = records::isoUtcNow();
    r.port = label;
    if (r.device.empty()) r.device = device_;
    link_.traceEvent(std::string("outcome ") + r.outcomeName());

    const int attempt = machine_.attempt();
    const int allowed = machine_.attemptsAllowed();
    records::Record rec = makeRecord(r, image.info(), image.givenPath(), image.sha256(), image.size(), job.context);
    rec.unit = unit_;
    rec.attempt = attempt;
    rec.attempts_allowed = allowed;
    rec.slot = label;
    rec.stable_name = stable;
    rec.started_at = startedAt;
    rec.ended_at = endedAt;

    AttemptReport a;
    a.interrupted = r.outcome == job::Outcome::Interrupted;
    a.recordError = unitStoreError_;
    if (job.store) {
      // Committed before the report is posted, so the report can carry the error. It replaces an
      // earlier unit number error.
      const std::string why = st_.commit(rec);
      if (!why.empty()) a.recordError = why;
    }
    const std::string line = Station::resultLine(label, unit_, r, attempt, allowed);
    a.line = job.json ? records::toStationJson(rec) : line;
    // Posted before endUnit() posts unitDone(), and events for one receiver keep their order: the
    // result line is printed before the unit is counted.
    post(s, [s, i, a] { s->attemptDone(i, a); });

    // Kept because a unit waiting for a retry may end later, without another write, and then
    // reports this attempt.
    lastLine_ = line;
    lastCode_ = r.exitCode();
    const SlotMachine::Ended e = machine_.attemptEnded(r.ok());
    // An interrupted unit ends here even when attempts are left.
    if (a.interrupted) {
      endUnit(false);
      return;
    }
    switch (e) {
      case SlotMachine::Ended::UnitOk:
        endUnit(true);
        break;
      case SlotMachine::Ended::UnitFailed:
        endUnit(false);
        break;
      case SlotMachine::Ended::Retry:
        pendingUnit_ = true;
        text("failed, writing it again while it stays in place");
        break;
    }
  }

  void endUnit(bool ok) {
    pendingUnit_ = false;
    Station* s = &st_;
    const int i = w_.index_;
    const int code = ok ? 0 : lastCode_;
    const std::string line = lastLine_;
    post(s, [s, i, ok, code, line] { s->unitDone(i, ok, code, line); });
    // When the port is gone or the slot already empty there is no board to remove, so the text for
    // that state is left alone.
    if (machine_.state() == SlotState::Done || machine_.state() == SlotState::Retry)
      text(ok ? "OK, remove the board" : "failed, remove the board");
  }

  SlotWorker& w_;
  Station& st_;
  SlotMachine machine_;
  link::PlatformBackend backend_;
  link::SerialLink link_;
  std::optional<link::PortTrace> trace_;
  std::string device_;
  std::string shown_;
  std::chrono::steady_clock::time_point probeStart_ = std::chrono::steady_clock::now();
  std::int64_t unit_ = 0;
  std::string unitStoreError_;
  bool pendingUnit_ = false;
  std::string lastLine_;
  int lastCode_ = 0;
};

SlotWorker::SlotWorker(Station& station, int index, std::string label, job::PortSpec port, bool endWhenGone)
    : station_(station), index_(index), label_(std::move(label)), port_(std::move(port)), endWhenGone_(endWhenGone) {
  key_ = port_.com ? port_.given : port_.path;
}

void SlotWorker::run() {
  {
    // The inner block destroys the loop, and so closes the port, before slotEnded() is posted.
    Loop loop(*this);
    loop.run();
  }
  Station* s = &station_;
  const int i = index_;
  post(s, [s, i] { s->slotEnded(i); });
}

// --- Station -------------------------------------------------------------------

Station::Station(StationJob job) : job_(std::move(job)), board_(job_.display) {
  watch_.setInterval(SlotMachine::kAbsentCheckMs);
  connect(&watch_, &QTimer::timeout, this, [this] { watchPorts(); });
  counter_.setInterval(500);
  connect(&counter_, &QTimer::timeout, this, [this] { updateCounter(); });
}

Station::~Station() {
  for (auto& [i, w] : workers_) {
    // The workers hold references to this object, so each thread must have ended before the
    // members go.
    w->stopFlag() = true;
    w->wait();
  }
}

void Station::start() {
  startedMs_ = QDateTime::currentMSecsSinceEpoch();
  if (job_.all) {
    std::string now;
    for (int n = scan::kFirstPort; n <= scan::kLastPort; ++n)
      if (!link::comDevice(n).empty()) now += (now.empty() ? "" : ", ") + job::comPort(n).given;
    if (job_.filters.empty())
      tell("station: every port of " + job::scanRangeText() + " is a slot, also one that appears later (now: " +
           (now.empty() ? std::string("none") : now) + "); --port P narrows it");
    else
      tell("station: every port of " + job::scanRangeText() + " that matches --port-filter " +
           job::filtersText(job_.filters) + " is a slot, also one that appears later");
    watchPorts();
    watch_.start();
  } else {
    // With false the slot outlives its port and waits for it to come back.
    for (const job::PortSpec& p : job_.ports) addSlot(p.given, p, false);
  }
  updateCounter();
  counter_.start();
}

void Station::tell(const std::string& text) {
  if (job_.display != ProgressBoard::Mode::Quiet) board_.message(text);
}

void Station::warn(const std::string& text) { board_.message(text); }

void Station::tellStoreNotices() {
  if (!job_.store) return;
  for (const std::string& n : job_.store->takeNotices()) warn(n);
}

void Station::addSlot(const std::string& label, const job::PortSpec& port, bool endWhenGone) {
  const int index = nextIndex_++;
  auto w = std::make_unique<SlotWorker>(*this, index, label, port, endWhenGone);
  activeKeys_[w->key()] = index;
  // Set before the thread starts: a slot added after an interrupt ends without touching its port.
  w->stopFlag() = interrupted_;
  w->start();
  // The worker may post before this line, but its posts wait in the event queue, so the index is
  // known by the time they are handled.
  workers_.emplace(index, std::move(w));
}

void Station::watchPorts() {
  if (noNewBoard_) return;
  // A slot per device, named by its stable name where the system has one, so
  // that a vanishing adapter moves no other slot; COMn is only the label.
  bool fresh = false;
  std::set<std::string> present;
  // A first pass over the device names alone decides whether anything is new; the fuller listing
  // below is made only then. Ports already in use or filtered out do not trigger it.
  for (int n = scan::kFirstPort; n <= scan::kLastPort; ++n) {
    const std::string dev = link::comDevice(n);
    if (dev.empty()) continue;
    present.insert(dev);
    fresh = fresh || (!activeKeys_.count(dev) && !filteredOut_.count(dev));
  }
  // Forgets a rejected device once it is gone, because another adapter may appear later under the
  // same name and must be matched again.
  std::erase_if(filteredOut_, [&](const std::string& dev) { return !present.count(dev); });
  if (!fresh) return;
  for (const auto& e : link::listComPorts()) {
    if (e.com < scan::kFirstPort || e.com > scan::kLastPort) continue;
    const std::string key = e.stableName.value_or(e.device);
    if (activeKeys_.count(key) || activeKeys_.count(e.device)) continue;
    if (!job::matchesAll(job_.filters, e)) {
      filteredOut_.insert(e.device);
      continue;
    }
    // With com 0 the worker follows the path in key, not the COM number, which serves only as its
    // label.
    job::PortSpec spec{job::comPort(e.com).given, 0, key};
    addSlot(spec.given, spec, true);
    // A second key for the same slot: the first pass knows only device names and would otherwise
    // find this port new each time. slotEnded() removes both by index.
    activeKeys_[e.device] = nextIndex_ - 1;
  }
}

bool Station::reserveBoard() {
  if (job_.count <= 0) return true;
  // Adding first makes the check atomic between workers: with a count of 10, the caller that gets
  // 9 takes the last place, and one that gets 10 gives its step back and is refused. Places are
  // not returned after a failed unit. A count of 0 or less sets no limit.
  if (reserved_.fetch_add(1) < job_.count) return true;
  reserved_.fetch_sub(1);
  return false;
}

std::int64_t Station::nextUnit(std::string& storeError) {
  // Workers call this from their own threads, so the lock covers both the store call and
  // localUnit_.
  std::lock_guard<std::mutex> lock(unitMutex_);
  if (job_.store) {
    try {
      const std::int64_t u = job_.store->nextUnit(job_.context.station);
      // Follows the store's numbers, so that local ones continue from there: if the store gave 41
      // and then fails, the next unit is 42.
      localUnit_ = std::max(localUnit_, u);
      return u;
    } catch (const records::StoreError& e) {
      storeError = e.what();
    }
  }
  return ++localUnit_;
}

std::string Station::commit(const records::Record& r) { return job_.store ? job_.store->commit(r) : std::string(); }

void Station::slotText(int index, const std::string& label, const std::string& text) {
  // The board creates a line for an index it does not know, so a slot without a worker must not
  // reach it.
  if (!workers_.count(index)) return;
  board_.text(index, label, text);
}

void Station::slotProgress(int index, const std::string& label, const job::Status& s) {
  if (!workers_.count(index)) return;
  board_.update(index, label, s);
}

void Station::attemptDone(int, const AttemptReport& a) {
  board_.print(a.line);
  if (a.interrupted) writeInterrupted_ = true;
  // Counted per attempt, not per unit; only the first error is kept for the summary.
  if (!a.recordError.empty()) {
    ++recordFailures_;
    if (firstRecordError_.empty()) firstRecordError_ = a.recordError;
    warn("the record could not be written: " + a.recordError);
  }
}

void Station::unitDone(int, bool ok, int exitCode, const std::string& line) {
  if (ok) {
    ++ok_;
  } else {
    ++failed_;
    failedLines_.push_back(line);
    // The first failure decides the exit code, and a failed unit that carries code 0 still gives a
    // nonzero one.
    if (!firstFailCode_) firstFailCode_ = exitCode ? exitCode : job::kExitLink;
  }
  updateCounter();
  // Failed units count too: with a count of 10, nine OK and one failed end the run.
  if (job_.count > 0 && ok_ + failed_ >= job_.count) finishSoftly();
}

void Station::slotEnded(int index) {
  auto it = workers_.find(index);
  if (it == workers_.end()) return;
  // Its last post may arrive while the thread is still returning, and a QThread must not be
  // destroyed before it has finished.
  it->second->wait();
  for (auto k = activeKeys_.begin(); k != activeKeys_.end();)
    k = k->second == index ? activeKeys_.erase(k) : std::next(k);
  workers_.erase(it);
  board_.drop(index);
  maybeEnd();
}

void Station::finishSoftly(const std::string& why) {
  // Only the first call acts. Busy slots finish their write and end by themselves; maybeEnd()
  // covers the case where none is left to do so.
  if (noNewBoard_.exchange(true)) return;
  if (!why.empty()) tell(why);
  watch_.stop();
  maybeEnd();
}

void Station::interrupt() {
  interrupted_ = true;
  noNewBoard_ = true;
  watch_.stop();
  // Unlike finishSoftly(), this also sets the flag that the link and the writer watch, so a write
  // under way is cut short.
  for (auto& [i, w] : workers_) w->stopFlag() = true;
  maybeEnd();
}

void Station::maybeEnd() {
  if (noNewBoard_ && workers_.empty()) end();
}

std::string Station::counterLine(int ok, int failed, double hours, std::int64_t waiting) {
  const int boards = ok + failed;
  // Over the first minute the rate says more about the moment the first
  // board went in than about the station.
  const std::string perHour = hours >= kRateAfterHours ? std::to_string(std::lround(boards / hours)) : "-";
  std::string line = std::to_string(ok) + " OK  " + std::to_string(failed) + " failed  " + std::to_string(boards) +
                     (boards == 1 ? " board  " : " boards  ") + perHour + " boards/h";
  if (waiting > 0)
    line += "  " + std::to_string(waiting) + (waiting == 1 ? " record" : " records") + " waiting for the server";
  return line;
}

std::string Station::resultLine(const std::string& slot, std::int64_t unit, const job::Result& r, int attempt,
                                int allowed) {
  job::Result named = r;
  // With an empty port the shared line starts with ": ", which is then cut off so that the slot
  // and unit can stand in front, as in "COM3: unit 12: ..." followed by "(attempt 1 of 3)" when
  // retries are allowed.
  named.port.clear();
  std::string body = Gang::resultLine(named).substr(2);  // without ": "
  std::string line = slot + ": unit " + std::to_string(unit) + ": " + body;
  if (allowed > 1) line += " (attempt " + std::to_string(attempt) + " of " + std::to_string(allowed) + ")";
  return line;
}

void Station::updateCounter() {
  std::int64_t waiting = 0;
  if (job_.store) {
    waiting = job_.store->sendState().waiting;
    tellStoreNotices();
  }
  const double hours = (QDateTime::currentMSecsSinceEpoch() - startedMs_) / 3600000.0;
  board_.setFooter(counterLine(ok_, failed_, hours, waiting));
}

void Station::end() {
  // More than one path can lead here, and the summary must come only once.
  if (ended_) return;
  ended_ = true;
  counter_.stop();
  board_.clear();  // the live lines are gone for good before the summary
  auto flush = [this]() -> std::int64_t {
    if (!job_.store) return 0;
    const std::int64_t waiting = job_.store->finish(records::kFinalFlush).waiting;
    tellStoreNotices();
    return waiting;
  };
  const int boards = ok_ + failed_;
  if (job_.json) {
    // Standard output stays JSON lines: the summary is the last object.
    const std::int64_t waiting = flush();
    JsonObject s;
    s.add("boards", boards).add("ok", ok_).add("failed", failed_).add("records_waiting", waiting);
    s.add("records_failed", recordFailures_);
    out("{\"summary\":" + s.str() + "}");
  } else {
    out("station: " + std::to_string(boards) + (boards == 1 ? " board, " : " boards, ") + std::to_string(ok_) +
        " OK, " + std::to_string(failed_) + " failed");
    for (const std::string& l : failedLines_) out(l);
    // The results are already printed by now, so they are on the screen while the flush still
    // runs.
    if (const std::int64_t waiting = flush(); waiting > 0) out("station: " + stillWaitingLine(waiting));
    if (recordFailures_ > 0)
      out("station: " + std::to_string(recordFailures_) +
          (recordFailures_ == 1 ? " record could not be written: " : " records could not be written: ") +
          firstRecordError_);
  }
  int code = job::kExitOk;
  // An interrupt outranks a failed board, and that outranks a record that could not be written.
  if (writeInterrupted_ || interrupted_)
    code = job::kExitInterrupted;
  else if (firstFailCode_)
    code = firstFailCode_;
  else if (recordFailures_ > 0)
    code = job::kExitIncomplete;
  // exit() has no effect before the event loop runs, and end() can be reached that early; the zero
  // timer delays it until the loop is running.
  QTimer::singleShot(0, [code] { QCoreApplication::exit(code); });
}

}  // namespace vt::cli
