/*
 * Runs a station: a worker per slot, on its own thread, opens the port, probes for a board, writes
 * it and records the attempt. What a worker sees is posted as queued calls to the Station, whose
 * handlers keep the totals and tell the observer. In the other direction the workers ask the
 * Station whether a new board may start and reserve a place in the count. The station ends when no
 * new board is wanted and the last worker has reported its end; end() then flushes the store and
 * settles the exit code.
 */
#include "station/Station.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <cmath>
#include <optional>

#include "job/Hints.h"
#include "job/Job.h"
#include "job/PortThread.h"
#include "job/ProgressThrottle.h"
#include "link/PlatformBackend.h"
#include "link/PortNames.h"
#include "protocol/Commands.h"

namespace vt::station {

namespace {

// Runs `f` later on the thread that `to` lives in, in the order posted by one thread. The function
// that posted has usually returned by then, so callers capture copies and the Station pointer, not
// references to their locals. Calls still queued when `to` is destroyed are dropped.
template <typename F>
void post(QObject* to, F&& f) {
  QMetaObject::invokeMethod(to, std::forward<F>(f), Qt::QueuedConnection);
}

// The device a port stands for now ("" when it is not there). A device
// server's port is always there: whether it answers is the open's to say.
std::string presentDevice(const job::PortSpec& p) {
  if (p.com) return job::deviceOf(p);
  if (link::isSocketName(p.path)) return p.path;
  const QFileInfo f(QString::fromStdString(p.path));
  if (!f.exists()) return {};
  // Links are followed to their target, so a stable name that comes back pointing to another
  // device no longer compares equal to the device that was opened.
  return f.canonicalFilePath().toStdString();
}

// Empty both for a device that is not listed and for one listed without a stable name.
std::optional<std::string> stableNameOf(const std::string& device) {
  if (device.empty()) return std::nullopt;
  for (const auto& e : link::listComPorts())
    if (e.device == device) return e.stableName;
  return std::nullopt;
}

}  // namespace

// --- the texts -----------------------------------------------------------------

std::string stillWaitingLine(std::int64_t waiting) {
  if (waiting <= 0) return {};
  return std::to_string(waiting) + (waiting == 1 ? " record" : " records") +
         " still waiting for the server (sent at the next run or with records --sync)";
}

// The part known before the store's last flush: end() passes a summary holding just these figures
// to ending(), while tailLines() needs what the flush and the store report afterwards.
std::vector<std::string> Summary::headLines() const {
  std::vector<std::string> l{"station: " + std::to_string(boards) + (boards == 1 ? " board, " : " boards, ") +
                             std::to_string(ok) + " OK, " + std::to_string(failed) + " failed"};
  l.insert(l.end(), failedLines.begin(), failedLines.end());
  return l;
}

std::vector<std::string> Summary::tailLines() const {
  std::vector<std::string> l;
  if (recordsWaiting > 0) l.push_back("station: " + stillWaitingLine(recordsWaiting));
  if (recordFailures > 0)
    l.push_back("station: " + std::to_string(recordFailures) +
                (recordFailures == 1 ? " record could not be written: " : " records could not be written: ") +
                firstRecordError);
  if (!storeReplaced.empty()) l.push_back("station: " + storeReplaced);
  return l;
}

std::vector<std::string> Summary::lines() const {
  std::vector<std::string> l = headLines();
  for (std::string& t : tailLines()) l.push_back(std::move(t));
  return l;
}

std::string Station::counterLine(int ok, int failed, double hours, std::int64_t waiting, bool serverNotAnswering) {
  const int boards = ok + failed;
  // Over the first minute the rate says more about the moment the first
  // board went in than about the station.
  const std::string perHour = hours >= kRateAfterHours ? std::to_string(std::lround(boards / hours)) : "-";
  std::string line = std::to_string(ok) + " OK  " + std::to_string(failed) + " failed  " + std::to_string(boards) +
                     (boards == 1 ? " board  " : " boards  ") + perHour + " boards/h";
  if (waiting > 0)
    line += "  " + std::to_string(waiting) + (waiting == 1 ? " record" : " records") + " waiting for the server" +
            (serverNotAnswering ? ", which is not answering" : "");
  return line;
}

// The slot's label opens the line, so the port is blanked in a copy of the result.
// job::resultLine() then starts with its bare separator, two characters that the substr drops.
std::string Station::resultLine(const std::string& slot, std::int64_t unit, const job::Result& r, int attempt,
                                int allowed, const std::string& serial) {
  job::Result named = r;
  named.port.clear();
  std::string body = job::resultLine(named).substr(2);  // without ": "
  std::string line = slot + ": unit " + std::to_string(unit) + ": ";
  if (!serial.empty()) line += "serial " + serial + ": ";
  line += body;
  if (allowed > 1) line += " (attempt " + std::to_string(attempt) + " of " + std::to_string(allowed) + ")";
  return line;
}

std::string Station::serialWaitingText(int boards) {
  return std::to_string(boards) + (boards == 1 ? " board" : " boards") +
         " waiting for serial numbers (the server is unreachable)";
}

// Takes over the plain options. The image, store, serial pool and trace are not set here, and the
// image has to be there before a slot writes, since write() dereferences it.
Config Config::from(const Settings& s) {
  Config c;
  c.ports = s.ports;
  c.all = s.all;
  c.filters = s.filters;
  c.count = s.count;
  c.retries = s.retries;
  c.context = s.context;
  return c;
}

// --- the slot ------------------------------------------------------------------

class SlotWorker {
 public:
  SlotWorker(Station& station, int index, std::string label, job::PortSpec port, bool endWhenGone)
      : station_(station), label_(std::move(label)), port_(std::move(port)), index_(index), endWhenGone_(endWhenGone),
        thread_([this](job::PortThread::Port& p) { run(p); }, station.config().trace, label_) {
    // The name under which addSlot() enters the slot in `activeKeys_`. It is set before start(),
    // so the thread finds it complete.
    key_ = port_.com ? port_.given : port_.path;
  }
  void start() { thread_.start(); }
  void requestStop() { thread_.requestStop(); }
  void wait() { thread_.wait(); }
  const std::string& key() const { return key_; }
  Slot slot() const { return Slot{index_, label_, {}}; }

 private:
  class Loop;
  void run(job::PortThread::Port& p);

  Station& station_;
  std::string label_;
  job::PortSpec port_;
  std::string key_;
  int index_;
  bool endWhenGone_;  // --all: a slot whose port vanished ends (a new one comes with the port)
  // Declared last because its function uses the members above: they are built before it and
  // destroyed after it.
  job::PortThread thread_;
};

// The slot loop on the slot's thread.
class SlotWorker::Loop {
 public:
  // Retries are counted on top of the first attempt, so 2 retries allow 3 attempts.
  Loop(SlotWorker& w, job::PortThread::Port& p)
      : w_(w), st_(w.station_), machine_(1 + st_.config().retries), port_(p), link_(p.link) {}

  // Each turn takes the step that fits the machine's state, then pauses. A soft stop is noticed
  // state by state and returns from inside the switch; a stop request ends the loop through its
  // condition, and the lines after the loop settle what is still open. A slot that returns early
  // while it holds a board for a serial number is taken off the waiting list by slotEnded().
  void run() {
    text("waiting for the port");
    while (!port_.stop.load()) {
      switch (machine_.state()) {
        case SlotState::Absent:
        case SlotState::Unavailable:
          if (st_.noNewBoard()) return;
          // Ends an --all slot whose port has vanished. A port that is there but does not open
          // leaves the machine in Unavailable, and the slot stays.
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
          // A stop leaves the unit failed as it stands; the pool's last
          // number reached lets its unit have its attempts.
          if (st_.noNewBoard() && !st_.onlySerialsUsedUp()) {
            endUnit(false);
            return;
          }
          [[fallthrough]];
        case SlotState::Done:
          // A finished board does not have to be pulled out before the station can end. A retry
          // that fell through to here is not affected and goes on to its probe.
          if (machine_.state() == SlotState::Done && st_.noNewBoard()) return;
          if (!stillThere()) {
            if (pendingUnit_) endUnit(false);
            break;
          }
          onProbe(probe());
          break;
      }
      // The probes keep their period: the time a probe took counts.
      if (machine_.state() != SlotState::Writing) pause(machine_.waitMs());
    }
    // A stop between two attempts leaves a failed unit that was not counted yet; it is counted as
    // failed here, so the totals include it.
    if (pendingUnit_) endUnit(false);
    if (holding_) holdFor({});
  }

 private:
  Slot slot() const { return Slot{w_.index_, w_.label_, stable_.value_or("")}; }

  SlotEvent event(std::string t) const {
    SlotEvent e;
    e.slot = slot();
    e.state = machine_.state();
    e.text = std::move(t);
    // `unit_` keeps the last board's number after that board has left. An empty slot has attempt 0
    // and no pending unit, so its events carry 0 instead of the old number, and no serial number
    // either.
    e.unit = machine_.attempt() > 0 || pendingUnit_ ? unit_ : 0;
    if (e.unit && unitSerial_) e.serial = unitSerial_->number.text;
    e.attempt = machine_.attempt();
    e.attempts = machine_.attemptsAllowed();
    return e;
  }

  // A state shown with its text (each text once in a row, as the terminal
  // shows it); `detail` and `hint` say why.
  void text(const std::string& t, const std::string& detail = {}, const std::string& hint = {}) {
    if (t == shown_) return;
    shown_ = t;
    SlotEvent e = event(t);
    e.detail = detail;
    e.hint = hint;
    // The lambda takes the Station pointer instead of `this`: the Loop lives on the worker's stack
    // and can be gone when the call is handled.
    Station* s = &st_;
    post(s, [s, e] { s->slotChanged(e); });
  }

  // Sleeps in short slices, letting the port's events run, until `ms` have
  // passed or a stop comes.
  void pause(int ms) {
    const bool probing = machine_.state() == SlotState::Empty || machine_.state() == SlotState::Done ||
                         machine_.state() == SlotState::Retry;
    // In the probing states the pause runs from the start of the last probe: a probe that took 100
    // ms leaves 150 of a 250 ms wait. The other states count from now.
    const auto until = (probing ? probeStart_ : std::chrono::steady_clock::now()) + std::chrono::milliseconds(ms);
    while (!port_.stop.load()) {
      port_.backend.processEvents();
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return;
      // Slices of at most 20 ms let a stop be noticed soon. The 1 ms added makes up for the cast
      // cutting off fractions; without it the last part of a millisecond would be spent in sleeps
      // of 0.
      QThread::msleep(static_cast<unsigned long>(
          std::min<long long>(20, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1)));
      // Retry keeps its full pause on a soft stop. When the stop came just from used-up serial
      // numbers, run() goes on probing there, and an early return would make it probe without a
      // break.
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
      text("unavailable: " + why + "; trying again every 2 s", why);
      return false;
    }
    link::suppressed([&] { link_.discardInput(); });
    // The device really opened replaces the one looked up, and stillThere() compares later lookups
    // with it. The stable name is filled in before text(), because slot() copies it into the
    // event.
    device_ = link_.openedDevice();
    stable_ = stableNameOf(device_);
    machine_.opened();
    text("waiting for a board");
    return true;
  }

  // The port held open is still the port of the slot.
  bool stillThere() {
    // Another device under the same name counts as gone, like a missing or closed port. On false
    // the port has been closed and the machine has left its state, so callers must not probe.
    const std::string now = presentDevice(w_.port_);
    if (!now.empty() && now == device_ && link_.portOpen()) return true;
    gone();
    return false;
  }

  void gone() {
    link_.closePort();
    // Needed for device servers too: it clears the attempt count and the time of the first missed
    // probe, which openFailed() leaves as they are.
    machine_.portGone();
    if (link::isSocketName(w_.port_.path)) {
      // A dropped connection: the slot is unavailable until the server
      // takes one again.
      machine_.openFailed();
      const std::string why = "the connection to the device server was lost";
      text("unavailable: " + why + "; trying again every 2 s", why);
      return;
    }
    text("no port, waiting for it");
  }

  // The probe on the port held open; a failing port counts as gone.
  std::optional<bool> probe() {
    // Three results: true for an answer, false for silence, nullopt when the port itself failed. A
    // stop counts as silence, so it does not close the port and show it as gone.
    try {
      // Let bytes that came since the last probe reach the input, which the
      // probe then discards.
      probeStart_ = std::chrono::steady_clock::now();
      port_.backend.processEvents();
      return protocol::probeDevice(link_);
    } catch (const link::LinkError&) {
      return std::nullopt;
    } catch (const link::StopRequested&) {
      return false;
    }
  }

  // Passes the probe's result to the machine and does what follows from the answer. The write is
  // not started here: the machine moves to Writing and run() calls write() in its next turn.
  void onProbe(std::optional<bool> answered) {
    if (!answered) {
      // The unit is closed before gone() resets the machine, so the event posted with it still
      // carries the attempt.
      if (pendingUnit_) endUnit(false);
      gone();
      return;
    }
    const bool empty = machine_.state() == SlotState::Empty;
    // The order matters because reserveBoard() takes a place in the count: it is reached only for
    // an answering board in an empty slot while new boards are wanted. takeSerial() gives the
    // place back itself when it has to turn the board down.
    bool mayStart = empty && *answered && !st_.noNewBoard() && st_.reserveBoard();
    if (mayStart && st_.config().serials) mayStart = takeSerial();
    if (empty && !*answered && holding_) holdFor({});  // the board left while it waited for a number
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(probeStart_.time_since_epoch()).count();
    switch (machine_.probed(*answered, mayStart, nowMs)) {
      case SlotMachine::Probed::NewBoard: {
        if (heldUnit_) {  // taken with the serial number
          unit_ = *heldUnit_;
          heldUnit_.reset();
        } else {
          std::string why;
          unit_ = st_.units().next(why);
          // Kept until write() reports it with an attempt whose own record brought no error.
          unitStoreError_ = why;
        }
        break;
      }
      case SlotMachine::Probed::Removed:
        // The machine is already in Empty here, so endUnit() counts the unit without asking for
        // the board's removal.
        if (pendingUnit_) endUnit(false);
        text("waiting for a board");
        break;
      case SlotMachine::Probed::Again:
      case SlotMachine::Probed::Nothing:
        break;
    }
  }

  // A new board's serial number, taken (committed in the store) before the
  // board is written. False when the board must wait: no number at hand
  // (the slot says so and tries again at the next probe), or none left.
  bool takeSerial() {
    unitSerial_.reset();
    // A waiting board hands its unit number in again: held as unit 7 at the first probe, it passes
    // 7 at the next one. The number also outlives a board that leaves while waiting, and the
    // slot's next board takes it over.
    const Units::New n = st_.units().begin(heldUnit_);
    if (!heldUnit_) unitStoreError_ = n.unitError;
    // A unit the store could not number is numbered again at the next try.
    if (n.unitError.empty()) heldUnit_ = n.unit;
    else heldUnit_.reset();
    switch (n.status) {
      case Units::Serial::None:
      case Units::Serial::Taken:
        unitSerial_ = n.serial;
        if (holding_) holdFor({}, false);  // the write's progress follows
        if (n.last) {
          // The pool's last number: this board is written, no new one is taken.
          Station* s = &st_;
          const std::string line = st_.units().serials()->usedUpLine();
          post(s, [s, line] { s->serialsUsedUp(line); });
        }
        return true;
      case Units::Serial::Failed:
        // A board that waits must not occupy a place in the count. With a count of 1 it would
        // otherwise keep the other slots from writing theirs.
        st_.releaseBoard();
        holdFor(n.error);
        return false;
      case Units::Serial::Waiting:
        st_.releaseBoard();
        holdFor(n.reachable ? "waiting for serial numbers" : "waiting for serial numbers (the server is unreachable)");
        return false;
      case Units::Serial::UsedUp: {
        st_.releaseBoard();
        if (holding_) holdFor({});
        Station* s = &st_;
        const std::string line = st_.units().serials()->usedUpLine();
        post(s, [s, line] { s->serialsUsedUp(line); });
        return false;
      }
    }
    return false;
  }

  // Holds the board in the slot with `why` on show, or ends holding it
  // (empty `why`; `backToWaiting`: the board left, the slot waits again).
  void holdFor(const std::string& why, bool backToWaiting = true) {
    const bool now = !why.empty();
    if (now) text(why);
    else if (holding_ && backToWaiting) text("waiting for a board");
    // The Station hears only of changes, so probes repeated while a board waits post nothing new
    // here.
    if (now != holding_) {
      holding_ = now;
      Station* s = &st_;
      const int i = w_.index_;
      post(s, [s, i, now] { s->serialWaiting(i, now); });
    }
  }

  // Fills in the unit, serial number and attempt that the job's status lacks, and replaces its
  // port by the slot's label. Bytes come from blocks times the block size, cast first so that the
  // product is formed in long long.
  ProgressEvent progressOf(const job::Status& st) const {
    ProgressEvent e;
    e.slot = slot();
    e.unit = unit_;
    if (unitSerial_) e.serial = unitSerial_->number.text;
    e.attempt = machine_.attempt();
    e.attempts = machine_.attemptsAllowed();
    e.status = st;
    e.status.port = w_.label_;
    const FixedImage& image = *st_.config().image;
    e.bytesTotal = static_cast<long long>(image.info().blocksTotal) * protocol::kBlockSize;
    e.bytesDone = static_cast<long long>(st.blocksDone) * protocol::kBlockSize;
    e.rate = st.rate();
    return e;
  }

  // Makes one attempt on the slot's thread: write, record, then tell the machine. The result is
  // posted before endUnit() posts the unit's end, so the Station handles them in that order.
  void write() {
    const Config& config = st_.config();
    const FixedImage& image = *config.image;
    Station* s = &st_;
    {
      // The state with the board's unit and attempt; the terminal shows the
      // progress instead.
      const SlotEvent e = event({});
      post(s, [s, e] { s->slotChanged(e); });
      const ProgressEvent p = progressOf(job::Status{"configuring", 0, 0, 0, 0, w_.label_});
      post(s, [s, p] { s->slotProgress(p); });
    }
    job::Hooks hooks;
    // The port thread's own stop flag, so that requestStop() is seen by a write under way.
    hooks.stop = &port_.stop;
    hooks.onStatus = job::throttled(link_, [&](const job::Status& st) {
      const ProgressEvent p = progressOf(st);
      post(s, [s, p] { s->slotProgress(p); });
    });
    job::Attempt a;
    a.startedAt = records::isoUtcNow();
    update::UpdateObserver view;
    job::Result r;
    // The snapshot taken at the start, or this unit's copy of it with its
    // serial number.
    job::ImageInfo unitImage;
    if (unitSerial_) {
      // A copy, because the image in the config is shared by the slots; just the snapshot is
      // exchanged for the unit's own.
      unitImage = image.info();
      unitImage.snapshot = unitSerial_->snapshot;
    }
    try {
      r = job::writeImage(link_, view, unitSerial_ ? unitImage : image.info(), hooks);
    } catch (const link::ProgramEnding&) {
      // Turned into an ordinary result so that the interrupted attempt still goes through the
      // recording and reporting below.
      r.outcome = job::Outcome::Interrupted;
      r.detail = "interrupted";
    }
    a.endedAt = records::isoUtcNow();
    r.port = w_.label_;
    if (r.device.empty()) r.device = device_;
    job::traceOutcome(link_, r);

    a.result = r;
    a.unit = unit_;
    a.attempt = machine_.attempt();
    a.attemptsAllowed = machine_.attemptsAllowed();
    a.slot = w_.label_;
    a.stableName = stable_;

    ResultEvent e;
    e.slot = slot();
    e.unit = unit_;
    e.attempt = a.attempt;
    e.attempts = a.attemptsAllowed;
    e.result = r;
    // The record is given the shared image's info, with the unit's serial number beside it, not
    // the copy that was written.
    Units::Recorded rec = st_.units().record(a, image.info(), image.identity(), unitSerial_ ? &*unitSerial_ : nullptr);
    e.record = std::move(rec.record);
    if (unitSerial_) e.serial = unitSerial_->number.text;
    e.recorded = rec.committed;
    e.recordError = rec.error.empty() ? unitStoreError_ : rec.error;
    e.line = Station::resultLine(w_.label_, unit_, r, a.attempt, a.attemptsAllowed, e.serial);

    // Kept for endUnit(), which after a failure with attempts left may run much later, when the
    // board is removed or a stop comes.
    lastLine_ = e.line;
    lastCode_ = r.exitCode();
    const SlotMachine::Ended ended = machine_.attemptEnded(r.ok());
    const bool interrupted = r.outcome == job::Outcome::Interrupted;
    // An interruption ends the unit whatever the machine says: interrupted at attempt 1 of 3 it
    // answers Retry, yet no further attempt follows.
    e.unitEnded = interrupted || ended != SlotMachine::Ended::Retry;
    post(s, [s, e] { s->attemptDone(e); });
    if (interrupted) {
      endUnit(false);
      return;
    }
    switch (ended) {
      case SlotMachine::Ended::UnitOk:
        endUnit(true);
        break;
      case SlotMachine::Ended::UnitFailed:
        endUnit(false);
        break;
      case SlotMachine::Ended::Retry:
        // The unit is not counted yet. A later attempt, the board's removal, the loss of the port
        // or a stop closes it through endUnit().
        pendingUnit_ = true;
        text("failed, writing it again while it stays in place", r.detail, r.hint);
        break;
    }
  }

  void endUnit(bool ok) {
    // Cleared first, so that the check after the loop in run() does not count the same unit twice.
    pendingUnit_ = false;
    Station* s = &st_;
    const int i = w_.index_;
    const int code = ok ? 0 : lastCode_;
    const std::string line = lastLine_;
    post(s, [s, i, ok, code, line] { s->unitDone(i, ok, code, line); });
    // In the other states the board or its port has already gone, so there is nothing to remove.
    if (machine_.state() == SlotState::Done || machine_.state() == SlotState::Retry)
      text(ok ? "OK, remove the board" : "failed, remove the board");
  }

  SlotWorker& w_;
  Station& st_;
  SlotMachine machine_;
  job::PortThread::Port& port_;
  link::SerialLink& link_;
  std::string device_;
  std::optional<std::string> stable_;
  std::string shown_;
  std::chrono::steady_clock::time_point probeStart_ = std::chrono::steady_clock::now();
  std::int64_t unit_ = 0;
  std::string unitStoreError_;
  bool pendingUnit_ = false;
  // Serial numbers: the unit's (kept for its retries), and the unit number
  // taken for a board that waits for its serial number.
  std::optional<serial::UnitSerial> unitSerial_;
  std::optional<std::int64_t> heldUnit_;
  // What the Station was last told about this slot waiting for a serial number.
  bool holding_ = false;
  std::string lastLine_;
  int lastCode_ = 0;
};

void SlotWorker::run(job::PortThread::Port& p) {
  {
    Loop loop(*this, p);
    loop.run();
  }
  // The thread's last post, made after the Loop is gone. Everything the slot posted before is
  // therefore handled while the worker is still in `workers_`.
  Station* s = &station_;
  const int i = index_;
  post(s, [s, i] { s->slotEnded(i); });
}

// --- Station -------------------------------------------------------------------

Station::Station(Config config, Observer& observer)
    : config_(std::move(config)), units_(config_.store, config_.serials, config_.context), observer_(observer) {
  watch_.setInterval(SlotMachine::kAbsentCheckMs);
  connect(&watch_, &QTimer::timeout, this, [this] { watchPorts(); });
  counter_.setInterval(kCountersEveryMs);
  connect(&counter_, &QTimer::timeout, this, [this] { updateCounters(); });
}

// The threads use this object, so each one is stopped and joined before its members go.
Station::~Station() {
  for (auto& [i, w] : workers_) {
    w->requestStop();
    w->wait();
  }
}

void Station::start() {
  started_.start();
  if (config_.all) {
    std::string now;
    for (const job::PortSpec& p : job::candidatePorts())
      if (!job::deviceOf(p).empty()) now += (now.empty() ? "" : ", ") + p.given;
    if (now.empty() && job::noSerialPorts())
      // Slots still come as adapters appear (one per board).
      observer_.message("station: " + std::string(job::kNoPorts) + "; " + job::noPortsHint() + " (every port of " +
                        job::candidatesText() + " that appears becomes a slot)");
    else if (config_.filters.empty())
      observer_.message("station: every port of " + job::candidatesText() +
                        " is a slot, also one that appears later (now: " + (now.empty() ? std::string("none") : now) +
                        "); --port P narrows it");
    else
      observer_.message("station: every port of " + job::candidatesText() + " that matches --port-filter " +
                        job::filtersText(config_.filters) + " is a slot, also one that appears later");
    // Looks for ports at once; the timer would first fire after a full interval.
    watchPorts();
    watch_.start();
  } else {
    for (const job::PortSpec& p : config_.ports) addSlot(p.given, p, false);
  }
  updateCounters();
  counter_.start();
  // A pool used up before the first board: said at once, and the station ends.
  if (config_.serials) {
    bool usedUp = false;
    try {
      usedUp = config_.serials->usedUp();
    } catch (const records::StoreError&) {
      // Said when a board asks for its number.
    }
    if (usedUp) serialsUsedUp(config_.serials->usedUpLine());
  }
}

int Station::exec() {
  if (ended_) return exitCode_;
  QEventLoop loop;
  // Refers to the local event loop, so it is cleared again before this function returns.
  whenEnded_ = [&loop] { loop.quit(); };
  start();
  // start() may already have ended the station: with --all, no port there and the serial numbers
  // used up, there is no worker to wait for. The quit() has then come before exec() and would have
  // no effect, so the loop is not entered.
  if (!ended_) loop.exec();
  whenEnded_ = nullptr;
  return exitCode_;
}

void Station::tellStoreNotices() {
  if (!config_.store) return;
  for (const std::string& n : config_.store->takeNotices()) observer_.storeNotice(n);
}

void Station::addSlot(const std::string& label, const job::PortSpec& port, bool endWhenGone) {
  const int index = nextIndex_++;
  auto w = std::make_unique<SlotWorker>(*this, index, label, port, endWhenGone);
  activeKeys_[w->key()] = index;
  // A slot added after an interrupt starts with its stop already requested, so it ends through the
  // normal path and is reported by slotEnded().
  if (interrupted_) w->requestStop();
  observer_.slotAdded(w->slot());
  // Starting before the emplace is fine because the worker's posts are queued: none is handled
  // before this function has put the worker where the handlers look it up. The observer has heard
  // of the slot by then as well.
  w->start();
  workers_.emplace(index, std::move(w));
}

void Station::watchPorts() {
  if (noNewBoard_) return;
  // A slot per device, named by its stable name where the system has one, so
  // that a vanishing adapter moves no other slot; COMn is only the label.
  bool fresh = false;
  std::set<std::string> present;
  for (const job::PortSpec& p : job::candidatePorts()) {
    const std::string dev = job::deviceOf(p);
    if (dev.empty()) continue;
    present.insert(dev);
    fresh = fresh || (!activeKeys_.count(dev) && !filteredOut_.count(dev));
  }
  // Devices that left are forgotten, so one that appears later under the same name is matched
  // against the filters again.
  std::erase_if(filteredOut_, [&](const std::string& dev) { return !present.count(dev); });
  // The detailed port list is read only when a device turned up that is neither a slot nor
  // filtered out.
  if (!fresh) return;
  for (const auto& e : link::listComPorts()) {
    const std::string key = e.stableName.value_or(e.device);
    if (activeKeys_.count(key) || activeKeys_.count(e.device)) continue;
    if (!job::matchesAll(config_.filters, e)) {
      filteredOut_.insert(e.device);
      continue;
    }
    job::PortSpec spec{job::comPort(e.com).given, 0, key};
    addSlot(spec.given, spec, true);
    // A second key for the slot just added, whose index is nextIndex_ - 1. The check above knows
    // ports by device, so without it a slot entered by its stable name would look new at each
    // tick.
    activeKeys_[e.device] = nextIndex_ - 1;
  }
}

void Station::releaseBoard() {
  if (config_.count > 0) reserved_.fetch_sub(1);
}

void Station::serialWaiting(int index, bool waiting) {
  const std::size_t before = waitingForSerials_.size();
  if (waiting)
    waitingForSerials_.insert(index);
  else
    waitingForSerials_.erase(index);
  if (waitingForSerials_.size() != before) updateCounters();
}

// More than one slot can post this, as can start(); the first call is the one told to the
// observer.
void Station::serialsUsedUp(const std::string& line) {
  if (usedUpTold_) return;
  usedUpTold_ = true;
  observer_.storeNotice(line);
  // Set before finishSoftly() raises `noNewBoard_`: a slot in retry that saw the stop first would
  // give up its unit instead of making the attempts left.
  if (!noNewBoard_) usedUpOnly_ = true;
  finishSoftly();
}

bool Station::reserveBoard() {
  if (config_.count <= 0) return true;
  // fetch_add returns the value before the addition. With a count of 2 the callers that get 0 and
  // 1 may start; the next gets 2 and puts its place back. Being atomic, it cannot give two slots
  // the same last place.
  if (reserved_.fetch_add(1) < config_.count) return true;
  reserved_.fetch_sub(1);
  return false;
}

void Station::slotChanged(const SlotEvent& e) {
  if (!workers_.count(e.slot.index)) return;
  observer_.slotChanged(e);
}

void Station::slotProgress(const ProgressEvent& e) {
  if (!workers_.count(e.slot.index)) return;
  observer_.progress(e);
}

void Station::attemptDone(const ResultEvent& e) {
  if (e.result.outcome == job::Outcome::Interrupted) writeInterrupted_ = true;
  if (!e.recordError.empty()) {
    // Counts attempts, not units: a unit whose two attempts both fail to be recorded adds 2.
    ++recordFailures_;
    if (firstRecordError_.empty()) firstRecordError_ = e.recordError;
  }
  observer_.result(e);
}

void Station::unitDone(int, bool ok, int exitCode, const std::string& line) {
  if (ok) {
    ++ok_;
  } else {
    ++failed_;
    failedLines_.push_back(line);
    // The first failed unit decides the exit code. A failed unit that brings code 0 gets the link
    // code, so it cannot pass for success.
    if (!firstFailCode_) firstFailCode_ = exitCode ? exitCode : job::kExitLink;
  }
  updateCounters();
  // Failed units count towards the number asked for, as they do in reserveBoard().
  if (config_.count > 0 && ok_ + failed_ >= config_.count) finishSoftly();
}

void Station::slotEnded(int index) {
  auto it = workers_.find(index);
  if (it == workers_.end()) return;
  // Joins the thread before the worker is erased below. The slot is copied out first because the
  // observer is told about it afterwards.
  it->second->wait();
  const Slot slot = it->second->slot();
  // A slot may have two keys, its stable name and its device. Both must go, or the port could not
  // become a slot again when it returns.
  for (auto k = activeKeys_.begin(); k != activeKeys_.end();)
    k = k->second == index ? activeKeys_.erase(k) : std::next(k);
  workers_.erase(it);
  if (waitingForSerials_.erase(index)) updateCounters();
  observer_.slotRemoved(slot);
  maybeEnd();
}

void Station::finishSoftly(const std::string& why) {
  // Comes before the early return, so that a stop asked for after the numbers ran out still ends
  // the retries.
  if (!why.empty()) usedUpOnly_ = false;  // a stop asked for
  if (noNewBoard_.exchange(true)) return;
  if (!why.empty()) observer_.message(why);
  watch_.stop();
  // Ends the station here if no slot is left; otherwise the workers notice the stop themselves and
  // the last slotEnded() does it.
  maybeEnd();
}

// Unlike finishSoftly() it also stops the workers in the middle of a write, and it has its effect
// even after a soft stop.
void Station::interrupt() {
  usedUpOnly_ = false;
  interrupted_ = true;
  noNewBoard_ = true;
  watch_.stop();
  for (auto& [i, w] : workers_) w->requestStop();
  maybeEnd();
}

void Station::maybeEnd() {
  if (noNewBoard_ && workers_.empty()) end();
}

void Station::updateCounters() {
  Counters c;
  bool notAnswering = false;
  if (config_.store) {
    const records::SendState state = config_.store->sendState();
    c.recordsWaiting = state.waiting;
    notAnswering = state.notAnswering;
    tellStoreNotices();
  }
  // Milliseconds to hours: 5400000 ms are 1.5 h, in which 100 boards make a rate of 67. Before
  // start() the time is 0 and the rate stays unset.
  const double hours = (started_.isValid() ? started_.elapsed() : 0) / 3600000.0;
  c.ok = ok_;
  c.failed = failed_;
  c.boards = ok_ + failed_;
  if (hours >= kRateAfterHours) c.boardsPerHour = std::lround(c.boards / hours);
  c.line = counterLine(ok_, failed_, hours, c.recordsWaiting, notAnswering);
  c.waitingForSerials = static_cast<int>(waitingForSerials_.size());
  if (c.waitingForSerials > 0) c.line += "  " + serialWaitingText(c.waitingForSerials);
  observer_.counters(c);
}

void Station::end() {
  if (ended_) return;
  counter_.stop();
  Summary s;
  s.boards = ok_ + failed_;
  s.ok = ok_;
  s.failed = failed_;
  s.failedLines = failedLines_;
  s.interrupted = writeInterrupted_ || interrupted_;
  // Called before the flush, so the observer already has the board totals while finish() runs.
  observer_.ending(s);
  if (config_.store) {
    s.recordsWaiting = config_.store->finish(records::kFinalFlush).waiting;
    tellStoreNotices();
    s.storeReplaced = config_.store->replaced();
  }
  s.recordFailures = recordFailures_;
  s.firstRecordError = firstRecordError_;
  // An interruption outranks a failed unit, which outranks records that were not written or a
  // replaced store. One failed board and one lost record thus give the failed board's code.
  int code = job::kExitOk;
  if (s.interrupted)
    code = job::kExitInterrupted;
  else if (firstFailCode_)
    code = firstFailCode_;
  else if (recordFailures_ > 0 || !s.storeReplaced.empty())
    code = job::kExitIncomplete;
  s.exitCode = code;
  exitCode_ = code;
  // The code and this flag are set before the calls below, because exec() returns the code once
  // the callback has quit its loop.
  ended_ = true;
  observer_.summary(s);
  if (whenEnded_) whenEnded_();
}

}  // namespace vt::station
