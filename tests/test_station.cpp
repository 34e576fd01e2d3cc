// The station as a front end sees it: station::Station run in this process
// against a veltrane-sim fixture, everything it reports taken through a
// recording Observer. Waits are for what the station reports, bounded
// generously; nothing is timed.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "job/ProgressThrottle.h"
#include "station/Options.h"
#include "station/Station.h"

namespace {

using vt::job::ProgressThrottle;
using vt::job::Status;

// --- the throttle -----------------------------------------------------------

TEST(ProgressThrottle, TenBlockUpdatesASecondThePhasesAndTheLastBlockAlways) {
  struct {
    Status status;
    std::uint32_t ms;
    bool shown;
  } steps[] = {
      {{"probing", 0, 0, 0, 0, "COM3"}, 0, true},
      {{"", 0, 100, 0, 0, "COM3"}, 1, true},       // the start of the blocks
      {{"", 1, 100, 0, 12, "COM3"}, 13, true},     // the first block
      {{"", 2, 100, 0, 24, "COM3"}, 25, false},    // 12 ms later
      {{"", 3, 100, 1, 111, "COM3"}, 112, false},  // 99 ms after the one shown
      {{"", 4, 100, 1, 112, "COM3"}, 113, true},   // 100 ms
      {{"", 5, 100, 2, 149, "COM3"}, 150, false},
  };
  ProgressThrottle t;
  for (const auto& s : steps) EXPECT_EQ(t.admit(s.status, s.ms), s.shown) << s.status.blocksDone;
  EXPECT_EQ(t.resends(), 2) << "a held status's resends are counted";
  EXPECT_EQ(t.held(), 3);
  EXPECT_TRUE(t.admit(Status{"", 100, 100, 2, 150, "COM3"}, 151)) << "the last block, however soon";

  // The tick count may wrap between two statuses.
  ProgressThrottle wrap;
  EXPECT_TRUE(wrap.admit(Status{"", 1, 10, 0, 5, ""}, 0xFFFFFFF0u));
  EXPECT_FALSE(wrap.admit(Status{"", 2, 10, 0, 6, ""}, 0x00000010u)) << "32 ms across the wrap";
  EXPECT_TRUE(wrap.admit(Status{"", 3, 10, 0, 7, ""}, 0x00000060u)) << "112 ms across the wrap";
}

// --- the option table -------------------------------------------------------

TEST(StationOptions, TableReadsIntoSettingsWithTheCommandLinesWords) {
  QCommandLineParser p;
  for (const vt::station::Option& o : vt::station::options()) p.addOption(vt::station::commandLineOption(o));
  struct {
    QStringList args;
    std::string why;  // "" : read
  } rows[] = {
      {{"x.bin", "--port", "COM3", "--count", "2", "--retries", "1", "--no-record", "--station", "s1"}, ""},
      {{"x.bin"}, "give --port P (once or more) or --all"},
      {{"x.bin", "--port", "COM3", "--port", "com3"}, "COM3 given twice"},
      {{"x.bin", "--port", "COM3", "--count", "0"}, "--count takes a number of boards, 1 or more"},
      {{"x.bin", "--all", "--retries", "-1"}, "--retries takes a number, 0 or more"},
      {{"x.bin", "--port", "COM3", "--port-filter", "vid=0403"},
       "--port-filter picks among the ports of --all, not --port"},
      {{"x.bin", "--all", "--record", "a.db", "--no-record"}, "give --record or --no-record, not both"},
      {{"x.bin", "--all", "--spool", "s.db"}, "--spool goes with --record postgresql://..."},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(p.parse(QStringList{"station"} + row.args)) << p.errorText().toStdString();
    std::string why;
    const auto s = vt::station::readSettings(p, p.positionalArguments(), p.values("port"), why);
    EXPECT_EQ(why, row.why) << row.args.join(' ').toStdString();
    EXPECT_EQ(s.has_value(), row.why.empty());
    if (s) {
      EXPECT_EQ(s->image, "x.bin");
      ASSERT_EQ(s->ports.size(), 1u);
      EXPECT_EQ(s->ports[0].com, 3);
      EXPECT_EQ(s->count, 2);
      EXPECT_EQ(s->retries, 1);
      EXPECT_EQ(s->recordTarget, "none");
      EXPECT_EQ(s->context.station, "s1");
    }
  }
  ASSERT_NE(vt::station::option("verify"), nullptr);
  EXPECT_TRUE(vt::station::option("verify")->hidden);
  EXPECT_EQ(vt::station::option("frobnicate"), nullptr);
}

#ifdef VT_SIM_EXE

// Every call the station makes, with the thread it came on.
class Recorder : public vt::station::Observer {
 public:
  std::vector<std::string> calls;
  std::vector<vt::station::SlotEvent> slotEvents;
  std::vector<vt::station::ProgressEvent> progresses;
  std::vector<vt::station::ResultEvent> results;
  std::vector<vt::station::Counters> counts;
  std::optional<vt::station::Summary> last;
  bool offThread = false;

  void seen(const std::string& what) {
    calls.push_back(what);
    offThread = offThread || QThread::currentThread() != QCoreApplication::instance()->thread();
  }
  void slotAdded(const vt::station::Slot& s) override { seen("added " + s.label); }
  void slotChanged(const vt::station::SlotEvent& e) override {
    seen(std::string("state ") + vt::station::slotStateName(e.state));
    slotEvents.push_back(e);
  }
  void progress(const vt::station::ProgressEvent& e) override {
    seen("progress");
    progresses.push_back(e);
  }
  void result(const vt::station::ResultEvent& e) override {
    seen("result");
    results.push_back(e);
  }
  void counters(const vt::station::Counters& c) override {
    seen("counters");
    counts.push_back(c);
  }
  void slotRemoved(const vt::station::Slot& s) override { seen("removed " + s.label); }
  void ending(const vt::station::Summary&) override { seen("ending"); }
  void summary(const vt::station::Summary& s) override {
    seen("summary");
    last = s;
  }
};

// One board that fails twice (--retries 1) and ends the station (--count 1):
// the slot's states with the unit, the attempt and the reason, the
// progress, both results with their lines and records, the counters and
// the summary, all on this thread and in this order.
TEST(StationObserver, OneFailingBoardFromInsertionToSummary) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), imagePath = tmp.filePath("image.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", imagePath, "--start", "1000", "--end", "4FFF"}), 0);
  SimProcess sim(SimProcess::fixture(dir, {"--absent", "3", "--pacing", "off", "--fault", "silent:block>=3"}));
  ASSERT_TRUE(sim.waitReady());
  qputenv("VELTRANE_COM_DIR", dir.toLocal8Bit());

  vt::station::FixedImage image;
  std::string why;
  ASSERT_TRUE(image.take(imagePath.toStdString(), why)) << why;
  vt::station::Config c;
  c.ports.push_back(vt::job::comPort(3));
  c.count = 1;
  c.retries = 1;
  c.context.station = "bench";
  c.image = &image;
  Recorder seen;
  vt::station::Station station(c, seen);
  // The board (and with it the port) goes in once the station runs.
  QTimer::singleShot(0, [&] { EXPECT_TRUE(sim.command("insert 3")); });
  QTimer giveUp;
  giveUp.setSingleShot(true);
  QObject::connect(&giveUp, &QTimer::timeout, [&] { station.interrupt(); });
  giveUp.start(60000);
  const int code = station.exec();
  qunsetenv("VELTRANE_COM_DIR");

  EXPECT_FALSE(seen.offThread);
  ASSERT_TRUE(seen.last);
  EXPECT_EQ(code, vt::job::kExitTransfer);
  EXPECT_EQ(seen.last->exitCode, code);
  EXPECT_EQ(seen.last->boards, 1);
  EXPECT_EQ(seen.last->failed, 1);
  const std::vector<std::string> head = seen.last->headLines();
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(head[0], "station: 1 board, 0 OK, 1 failed");
  EXPECT_EQ(head[1], seen.results.back().line);

  ASSERT_EQ(seen.results.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& r = seen.results[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.slot.label, "COM3");
    EXPECT_EQ(r.unit, 1);
    EXPECT_EQ(r.attempt, i + 1);
    EXPECT_EQ(r.attempts, 2);
    EXPECT_EQ(r.result.outcome, vt::job::Outcome::TransferFailed);
    EXPECT_EQ(r.unitEnded, i == 1);
    EXPECT_EQ(r.record.attempt, i + 1);
    EXPECT_EQ(r.record.slot, "COM3");
    EXPECT_EQ(r.record.station, "bench");
    EXPECT_EQ(r.record.image, imagePath.toStdString());
    EXPECT_FALSE(r.recorded) << "no store";
    EXPECT_EQ(r.line.rfind("COM3: unit 1: Uart Update Code Fail: block ", 0), 0u) << r.line;
    EXPECT_NE(r.line.find("(attempt " + std::to_string(i + 1) + " of 2)"), std::string::npos) << r.line;
  }

  // The states a tile shows, each with its unit and attempt; the retry and
  // the end with their reason.
  std::vector<std::string> states;
  for (const auto& e : seen.slotEvents) {
    states.push_back(vt::station::slotStateName(e.state) + std::string(e.unit ? " unit " + std::to_string(e.unit) : "") +
                     (e.attempt ? " attempt " + std::to_string(e.attempt) + " of " + std::to_string(e.attempts) : ""));
    if (e.state == vt::station::SlotState::Retry) {
      EXPECT_NE(e.detail.find("not acknowledged"), std::string::npos) << e.detail;
    }
  }
  // Each once in a row (the port may be looked for more than once before it is there).
  states.erase(std::unique(states.begin(), states.end()), states.end());
  const std::vector<std::string> expected{
      "absent", "empty", "writing unit 1 attempt 1 of 2", "retry unit 1 attempt 1 of 2",
      "writing unit 1 attempt 2 of 2", "done unit 1 attempt 2 of 2"};
  EXPECT_EQ(states, expected);

  ASSERT_FALSE(seen.progresses.empty());
  EXPECT_EQ(seen.progresses.front().status.phase, "configuring");
  bool blocks = false;
  for (const auto& p : seen.progresses) {
    EXPECT_EQ(p.unit, 1);
    EXPECT_EQ(p.bytesTotal, 128 * 128);
    blocks = blocks || p.status.blocksDone > 0;
  }
  EXPECT_TRUE(blocks);
  ASSERT_FALSE(seen.counts.empty());
  EXPECT_EQ(seen.counts.back().failed, 1);
  EXPECT_EQ(seen.counts.back().line.rfind("0 OK  1 failed  1 board  ", 0), 0u) << seen.counts.back().line;

  // The order of what a front end is told.
  std::vector<std::string> order;
  for (const std::string& call : seen.calls)
    if (call != "progress" && call != "counters" && call.rfind("state", 0) != 0) order.push_back(call);
  const std::vector<std::string> expectedOrder{"added COM3", "result", "result", "removed COM3", "ending", "summary"};
  EXPECT_EQ(order, expectedOrder);
}

#endif

}  // namespace
