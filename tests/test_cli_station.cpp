// veltrane-flash station end to end: station processes against veltrane-sim
// fixtures whose boards are inserted and removed line by line. Each wait is
// for a line the programs print, bounded generously; nothing is timed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "SimProcess.h"
#include "cli/Station.h"
#include "ProcessSignal.h"

namespace {

using vt::cli::SlotMachine;
using vt::cli::SlotState;

// --- the slot's rules, without ports ----------------------------------------

TEST(SlotMachine, BoardIsWrittenOnceAndRemovedAfterHalfASecondOfSilence) {
  SlotMachine m(1);
  EXPECT_EQ(m.state(), SlotState::Absent);
  m.opened();
  EXPECT_EQ(m.probed(false, true, 0), SlotMachine::Probed::Nothing);
  EXPECT_EQ(m.probed(true, false, 250), SlotMachine::Probed::Nothing) << "not allowed to start: stays empty";
  EXPECT_EQ(m.probed(true, true, 500), SlotMachine::Probed::NewBoard);
  EXPECT_EQ(m.attemptEnded(true), SlotMachine::Ended::UnitOk);
  EXPECT_EQ(m.waitMs(), 250);
  // Still there: never written again.
  for (int t = 1000; t < 3000; t += 250) EXPECT_EQ(m.probed(true, true, t), SlotMachine::Probed::Nothing);
  // Silence shorter than 500 ms, then an answer: starts over.
  EXPECT_EQ(m.probed(false, true, 3000), SlotMachine::Probed::Nothing);
  EXPECT_EQ(m.probed(false, true, 3250), SlotMachine::Probed::Nothing);
  EXPECT_EQ(m.probed(true, true, 3499), SlotMachine::Probed::Nothing);
  EXPECT_EQ(m.probed(false, true, 3750), SlotMachine::Probed::Nothing);
  EXPECT_EQ(m.probed(false, true, 4000), SlotMachine::Probed::Nothing);
  EXPECT_EQ(m.probed(false, true, 4250), SlotMachine::Probed::Removed);
  EXPECT_EQ(m.state(), SlotState::Empty);
  EXPECT_EQ(m.probed(true, true, 4500), SlotMachine::Probed::NewBoard) << "the next board";
}

TEST(SlotMachine, RetriesWhileTheBoardStaysAndFailsOnlyAfterTheLastAttempt) {
  SlotMachine m(3);
  m.opened();
  ASSERT_EQ(m.probed(true, true, 0), SlotMachine::Probed::NewBoard);
  EXPECT_EQ(m.attemptEnded(false), SlotMachine::Ended::Retry);
  EXPECT_EQ(m.probed(true, true, 100), SlotMachine::Probed::Again);
  EXPECT_EQ(m.attempt(), 2);
  EXPECT_EQ(m.attemptEnded(false), SlotMachine::Ended::Retry);
  EXPECT_EQ(m.probed(true, false, 200), SlotMachine::Probed::Again) << "a retry is no new board";
  EXPECT_EQ(m.attempt(), 3);
  EXPECT_EQ(m.attemptEnded(false), SlotMachine::Ended::UnitFailed);
  EXPECT_EQ(m.state(), SlotState::Done);

  // Removed during the retry wait: no further attempt.
  SlotMachine r(2);
  r.opened();
  r.probed(true, true, 0);
  ASSERT_EQ(r.attemptEnded(false), SlotMachine::Ended::Retry);
  EXPECT_EQ(r.probed(false, true, 100), SlotMachine::Probed::Nothing);
  EXPECT_EQ(r.probed(false, true, 600), SlotMachine::Probed::Removed);
  // A port that vanishes takes the board with it; an unopenable one waits 2 s.
  r.portGone();
  EXPECT_EQ(r.state(), SlotState::Absent);
  r.openFailed();
  EXPECT_EQ(r.waitMs(), 2000);
}

TEST(StationText, CounterAndResultLines) {
  struct {
    int ok, failed;
    double hours;
    std::int64_t waiting;
    const char* line;
  } counters[] = {
      {12, 1, 13 / 118.0, 0, "12 OK  1 failed  13 boards  118 boards/h"},
      {0, 0, 0, 3, "0 OK  0 failed  0 boards  - boards/h  3 records waiting for the server"},
      // No rate over the first minute: two boards in 20 s are no 360 boards/h.
      {1, 1, 20 / 3600.0, 0, "1 OK  1 failed  2 boards  - boards/h"},
      {1, 0, 1 / 60.0, 1, "1 OK  0 failed  1 board  60 boards/h  1 record waiting for the server"},
      {0, 0, 2.0, 0, "0 OK  0 failed  0 boards  0 boards/h"},
  };
  for (const auto& c : counters)
    EXPECT_EQ(vt::cli::Station::counterLine(c.ok, c.failed, c.hours, c.waiting), c.line);
  vt::job::Result r;
  r.outcome = vt::job::Outcome::TransferFailed;
  r.port = "COM5";
  r.caption = "Uart Update Code Fail";
  r.detail = "block 301 at 0x00A600 not acknowledged in 300 ms (written 2 times)";
  EXPECT_EQ(vt::cli::Station::resultLine("COM5", 18, r, 2, 3),
            "COM5: unit 18: Uart Update Code Fail: block 301 at 0x00A600 not acknowledged in 300 ms (written 2 "
            "times) (attempt 2 of 3)");
  EXPECT_EQ(vt::cli::Station::resultLine("COM5", 18, r, 1, 1),
            "COM5: unit 18: Uart Update Code Fail: block 301 at 0x00A600 not acknowledged in 300 ms (written 2 "
            "times)");
}

// While records wait for a server that does not answer (a statement with
// no reply, a connection the watchdog shut), the counter line says so.
TEST(StationText, CounterLineSaysWhenTheServerIsNotAnswering) {
  EXPECT_EQ(vt::station::Station::counterLine(3, 0, 0, 12, true),
            "3 OK  0 failed  3 boards  - boards/h  12 records waiting for the server, which is not answering");
  EXPECT_EQ(vt::station::Station::counterLine(3, 0, 0, 1, false),
            "3 OK  0 failed  3 boards  - boards/h  1 record waiting for the server");
  EXPECT_EQ(vt::station::Station::counterLine(3, 0, 0, 0, true), "3 OK  0 failed  3 boards  - boards/h")
      << "nothing waits: nothing to say";
}

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

// A running station: its output as it comes, and waits for lines in it.
// With `columns`, standard output and error are one pseudo-terminal of that
// width, as a user's terminal, and out() is all that came on it.
class StationProcess {
 public:
  StationProcess(const QString& comDir, const QString& dataHome, const QStringList& args, int columns = 0,
                 const std::map<QString, QString>& more = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", comDir);
    env.insert("XDG_DATA_HOME", dataHome);
    for (const auto& [k, v] : more) env.insert(k, v);
    if (columns > 0) {
      env.insert("TERM", "xterm");
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master_, 0);
      EXPECT_EQ(::grantpt(master_), 0);
      EXPECT_EQ(::unlockpt(master_), 0);
      const winsize ws{40, static_cast<unsigned short>(columns), 0, 0};
      EXPECT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
      ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
      const QString terminal = QString::fromLocal8Bit(::ptsname(master_));
      // Held open here too, so that nothing written is lost when the
      // station closes its side.
      slave_ = ::open(terminal.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
      proc_.setStandardOutputFile(terminal, QIODevice::Append);
      proc_.setStandardErrorFile(terminal, QIODevice::Append);
    }
    proc_.setProcessEnvironment(env);
    proc_.start(VT_FLASH_EXE, QStringList{"station"} + args);
  }
  ~StationProcess() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  void pump() {
    if (master_ >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) raw_.append(buf, n);
      out_ = QString::fromUtf8(raw_);
      return;
    }
    out_ += QString::fromUtf8(proc_.readAllStandardOutput());
    err_ += QString::fromUtf8(proc_.readAllStandardError());
  }
  // Waits until `pattern` has matched `times` times in stdout (or stderr).
  bool waitFor(const QString& pattern, int times = 1, bool inErr = false, int ms = 60000) {
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(ms);
    for (;;) {
      pump();
      int n = 0;
      for (auto it = re.globalMatch(inErr ? err_ : out_); it.hasNext(); it.next()) ++n;
      if (n >= times) return true;
      if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) {
        pump();
        return false;
      }
      if (master_ >= 0)
        proc_.waitForFinished(50);
      else
        proc_.waitForReadyRead(50);
    }
  }
  void signal(int sig) { vt::test::signalProgram(proc_, sig); }
  qint64 pid() const { return proc_.processId(); }
  int finish(int ms = 60000) {
    // The terminal is read meanwhile: a full one would hold the station up.
    QDeadlineTimer deadline(ms);
    while (!proc_.waitForFinished(50)) {
      pump();
      if (deadline.hasExpired()) return -1;
    }
    if (proc_.exitStatus() != QProcess::NormalExit) return -1;
    pump();
    return proc_.exitCode();
  }
  // What the terminal shows at the end: its lines, each without trailing
  // blanks, the blank lines at the end left out. Understands what the
  // station draws with: CR, LF, cursor up (CSI n A), erase below (CSI J),
  // erase to the end of the line (CSI K), and wrapping at the width.
  QStringList screen(int columns) const {
    std::vector<std::string> rows(1);
    std::size_t row = 0, col = 0;
    for (qsizetype i = 0; i < raw_.size(); ++i) {
      const char c = raw_[i];
      if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        col = 0;
        if (++row == rows.size()) rows.emplace_back();
      } else if (c == '\x1b' && i + 1 < raw_.size() && raw_[i + 1] == '[') {
        qsizetype j = i + 2;
        int n = 0;
        bool given = false;
        while (j < raw_.size() && raw_[j] >= '0' && raw_[j] <= '9') {
          n = n * 10 + (raw_[j++] - '0');
          given = true;
        }
        if (j >= raw_.size()) break;
        const char op = raw_[j];
        if (op == 'A') row -= std::min<std::size_t>(row, given ? n : 1);
        if (op == 'J') rows.resize(row + 1);
        if (op == 'J' || op == 'K') rows[row].resize(std::min(rows[row].size(), col));
        i = j;
      } else {
        if (col >= static_cast<std::size_t>(columns)) {
          col = 0;
          if (++row == rows.size()) rows.emplace_back();
        }
        std::string& r = rows[row];
        if (r.size() <= col) r.resize(col + 1, ' ');
        r[col++] = c;
      }
    }
    QStringList shown;
    for (const std::string& r : rows) shown << QString::fromStdString(r).trimmed();
    while (!shown.isEmpty() && shown.last().isEmpty()) shown.removeLast();
    return shown;
  }
  QStringList lines() const { return out_.split('\n', Qt::SkipEmptyParts); }
  const QString& out() const { return out_; }
  const QString& err() const { return err_; }

 private:
  QProcess proc_;
  QString out_, err_;
  int master_ = -1, slave_ = -1;
  QByteArray raw_;
};

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    dir_ = tmp_.filePath("ports");
    image_ = writeImage("image.bin", "1000", "4FFF");  // 128 blocks
  }
  QString path(const QString& name) const { return tmp_.filePath(name); }
  QString writeImage(const QString& name, const char* start, const char* end) {
    const QString p = path(name);
    EXPECT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", p, "--start", start, "--end", end}), 0);
    return p;
  }
  SimProcess& fixture(const QStringList& args) {
    sims_.push_back(std::make_unique<SimProcess>(SimProcess::fixture(dir_, args)));
    EXPECT_TRUE(sims_.back()->waitReady());
    return *sims_.back();
  }
  std::unique_ptr<StationProcess> station(const QStringList& args, int columns = 0,
                                          const std::map<QString, QString>& env = {}) {
    return std::make_unique<StationProcess>(dir_, path("data"), QStringList{image_} + args, columns, env);
  }
  QByteArray slice(int start, int length) {
    QFile f(image_);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll().mid(36 + start, length);
  }
  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }
  // The records of a store as JSON objects, through veltrane-flash records.
  std::vector<QJsonObject> records(const QString& target) {
    QProcess p;
    p.start(VT_FLASH_EXE, {"records", "--record", target, "--json"});
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    std::vector<QJsonObject> out;
    for (const QByteArray& l : p.readAllStandardOutput().split('\n'))
      if (!l.isEmpty()) out.push_back(QJsonDocument::fromJson(l).object());
    return out;
  }

  QTemporaryDir tmp_;
  QString dir_, image_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

// Three slots: a board left in place, one removed and replaced twice, one
// that fails and is written once more (--retries 1).
TEST_F(StationTest, BoardsComeAndGoInThreeSlots) {
  SimProcess& good = fixture({"--absent", "3", "--absent", "4", "--pacing", "off", "--memory-out", path("mem%n-%u.bin")});
  SimProcess& bad = fixture({"--absent", "5", "--pacing", "off", "--fault", "silent:block>=3"});
  const QString db = path("line.db");
  auto st = station({"--port", "COM3", "--port", "COM4", "--port", "COM5", "--retries", "1", "--record", db,
                     "--station", "bench-1", "--operator", "ann"});
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true));
  ASSERT_TRUE(st->waitFor("^COM4: waiting for a board$", 1, true));
  ASSERT_TRUE(st->waitFor("^COM5: waiting for a board$", 1, true));
  ASSERT_TRUE(good.command("insert 3"));
  ASSERT_TRUE(good.command("insert 4"));
  ASSERT_TRUE(bad.command("insert 5"));
  ASSERT_TRUE(st->waitFor("^COM3: unit \\d+: Uart Update Code OK"));
  ASSERT_TRUE(st->waitFor("^COM5: unit \\d+: Uart Update Code Fail: .* \\(attempt 2 of 2\\)$")) << st->out().toStdString();
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(st->waitFor("^COM4: unit \\d+: Uart Update Code OK", round)) << st->out().toStdString();
    if (round == 3) break;
    ASSERT_TRUE(good.command("remove 4"));
    // The removal is seen (two silent probes) before the next board goes in.
    ASSERT_TRUE(st->waitFor("^COM4: waiting for a board$", round + 1, true)) << st->err().toStdString();
    ASSERT_TRUE(good.command("insert 4"));
  }
  st->signal(SIGINT);
  EXPECT_EQ(st->finish(), 9) << "the failed unit's code: a block not acknowledged\n" << st->err().toStdString();
  good.terminate();
  bad.terminate();

  // Result lines: COM3 once, COM4 three units, COM5 two attempts of one unit.
  std::map<QString, int> perSlot;
  std::set<int> units;
  const QRegularExpression resultRe("^(COM\\d): unit (\\d+): ");
  QStringList results;
  for (const QString& l : st->lines()) {
    if (l.startsWith("station: ")) break;  // the summary repeats the failed units
    const auto m = resultRe.match(l);
    if (!m.hasMatch()) continue;
    results << l;
    ++perSlot[m.captured(1)];
    units.insert(m.captured(2).toInt());
  }
  EXPECT_EQ(perSlot["COM3"], 1);
  EXPECT_EQ(perSlot["COM4"], 3);
  EXPECT_EQ(perSlot["COM5"], 2);
  EXPECT_EQ(units.size(), 5u) << "five boards, each its own unit";
  EXPECT_TRUE(st->out().contains(QRegularExpression("^station: 5 boards, 4 OK, 1 failed\\nCOM5: unit \\d+: .*attempt 2 of 2\\)$",
                                                    QRegularExpression::MultilineOption)))
      << st->out().toStdString();

  // Every board's memory is the slice.
  const QByteArray expected = slice(0x1000, 0x4000);
  for (const char* f : {"mem3-1.bin", "mem4-1.bin", "mem4-2.bin", "mem4-3.bin"})
    EXPECT_TRUE(read(path(f)) == expected) << f;

  // The records are the result lines, attempt by attempt.
  const auto recs = records(db);
  ASSERT_EQ(recs.size(), static_cast<std::size_t>(results.size()));
  QStringList fromRecords;
  for (const QJsonObject& r : recs) {
    EXPECT_EQ(r["station"].toString(), "bench-1");
    EXPECT_EQ(r["operator"].toString(), "ann");
    EXPECT_EQ(r["attempts_allowed"].toInt(), 2);
    EXPECT_EQ(r["image_size"].toInteger(), QFileInfo(image_).size());
    EXPECT_EQ(r["image_sha256"].toString().size(), 64);
    EXPECT_FALSE(r["record_id"].toString().isEmpty());
    EXPECT_TRUE(r["started_at"].toString() <= r["ended_at"].toString());
    fromRecords << QString("%1: unit %2: %3%4 (attempt %5 of 2)")
                       .arg(r["slot"].toString())
                       .arg(r["unit"].toInteger())
                       .arg(r["caption"].toString())
                       .arg(r["outcome"].toString() == "ok"
                                ? QString()
                                : ": " + r["detail"].toString() +
                                      (r["hint"].isString() ? "; " + r["hint"].toString() : QString()))
                       .arg(r["attempt"].toInt());
  }
  QStringList shortened;  // the OK lines without their figures
  for (QString l : results) shortened << l.replace(QRegularExpression(" \\(\\d+ blocks, [^)]*\\)"), "");
  shortened.sort();
  fromRecords.sort();
  EXPECT_EQ(shortened, fromRecords);
  int com5 = 0;
  for (const QJsonObject& r : recs)
    if (r["slot"].toString() == "COM5") {
      ++com5;
      EXPECT_EQ(r["outcome"].toString(), "transfer_failed");
      EXPECT_EQ(r["attempt"].toInt(), com5);
    }
  EXPECT_EQ(com5, 2);
}

// --all: a port that appears while the station runs becomes a slot.
TEST_F(StationTest, AllTakesAPortThatAppearsMidRun) {
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off"});
  auto st = station({"--all", "--no-record"});
  ASSERT_TRUE(st->waitFor("every port of COM1 to COM15 is a slot.*now: COM3.*--port P narrows it", 1, true))
      << st->err().toStdString();
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(st->waitFor("^COM3: unit 1: Uart Update Code OK"));
  ASSERT_TRUE(sim.command("plug 6"));
  ASSERT_TRUE(sim.command("insert 6"));
  ASSERT_TRUE(st->waitFor("^COM6: unit 2: Uart Update Code OK")) << st->err().toStdString();
  st->signal(SIGTERM);
  EXPECT_EQ(st->finish(), 0);
  EXPECT_TRUE(st->out().contains("station: 2 boards, 2 OK, 0 failed")) << st->out().toStdString();
}

// A restarted station goes on counting from its store; its JSON objects are
// its records.
TEST_F(StationTest, RestartContinuesUnitNumbersAndJsonIsTheRecord) {
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off"});
  ASSERT_TRUE(sim.command("insert 3"));
  // The default store, under XDG_DATA_HOME.
  auto first = station({"--port", "COM3", "--count", "1", "--station", "s"});
  EXPECT_EQ(first->finish(), 0) << first->err().toStdString();
  EXPECT_TRUE(first->out().startsWith("COM3: unit 1: Uart Update Code OK (")) << first->out().toStdString();
  EXPECT_TRUE(QFileInfo::exists(path("data/veltrane/records.db")));

  auto second = station({"--port", "COM3", "--count", "1", "--station", "s", "--json"});
  EXPECT_EQ(second->finish(), 0) << second->err().toStdString();
  // Standard output is JSON lines to its end: the summary is the last one.
  const QStringList out = second->lines();
  ASSERT_EQ(out.size(), 2) << second->out().toStdString();
  const QJsonObject line = QJsonDocument::fromJson(out[0].toUtf8()).object();
  EXPECT_EQ(line["unit"].toInteger(), 2);
  EXPECT_EQ(out[1], R"({"summary":{"boards":1,"ok":1,"failed":0,"records_waiting":0,"records_failed":0}})");
  EXPECT_FALSE(second->err().contains("station: 1 board")) << second->err().toStdString();

  const auto recs = records(path("data/veltrane/records.db"));
  ASSERT_EQ(recs.size(), 2u);
  QJsonObject rec = recs[1];
  rec.remove("record_id");
  rec.remove("program_version");
  EXPECT_EQ(rec, line);
}

// A store that cannot be used stops the station before any port is opened.
TEST_F(StationTest, UnusableStoreRefusesToStart) {
  QFile blocker(path("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const QString frames = path("frames.txt");
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off", "--frames-out", frames});
  ASSERT_TRUE(sim.command("insert 3"));
  struct Row {
    QStringList args;
    const char* message;
  } rows[] = {
      {{"--record", path("file/records.db")}, "cannot"},
      {{"--record", path("records.txt")}, "records.txt"},
  };
  for (const Row& row : rows) {
    auto st = station(QStringList{"--port", "COM3"} + row.args);
    EXPECT_EQ(st->finish(), 2) << row.args.join(' ').toStdString();
    EXPECT_TRUE(st->err().contains(row.message)) << st->err().toStdString();
    EXPECT_TRUE(st->out().isEmpty());
  }
  sim.terminate();
  EXPECT_EQ(read(frames), QByteArray()) << "nothing reached the board";
}

// A store that fails during the run (here a full disk: every write fails)
// is said on stderr and in the summary; the result line stays, a failed
// board stays failed, and a run whose boards all passed ends with 13.
TEST_F(StationTest, FullStoreDuringTheRun) {
  const QString full = path("full.jsonl");
  ASSERT_TRUE(QFile::link("/dev/full", full));
  struct Row {
    QStringList simArgs;
    int code;
    const char* result;
  } rows[] = {
      {{}, 13, "^COM3: unit 1: Uart Update Code OK \\("},
      {{"--fault", "silent:block>=3"}, 9, "^COM3: unit 1: Uart Update Code Fail: block "},
  };
  for (const Row& row : rows) {
    sims_.clear();
    SimProcess& sim = fixture(QStringList{"--absent", "3", "--pacing", "off"} + row.simArgs);
    ASSERT_TRUE(sim.command("insert 3"));
    auto st = station({"--port", "COM3", "--count", "1", "--record", full});
    EXPECT_EQ(st->finish(), row.code) << st->err().toStdString();
    EXPECT_TRUE(st->out().contains(QRegularExpression(row.result, QRegularExpression::MultilineOption)))
        << st->out().toStdString();
    EXPECT_TRUE(st->err().contains(QRegularExpression("record could not be written: .*No space left on device")))
        << st->err().toStdString();
    EXPECT_TRUE(st->out().contains(QRegularExpression("^station: 1 record could not be written: cannot write the "
                                                      "record to .*full\\.jsonl: .*No space left on device",
                                                      QRegularExpression::MultilineOption)))
        << st->out().toStdString();
  }
  // The failing board of the last row again, with --json: the summary object says it.
  auto st = station({"--port", "COM3", "--count", "1", "--record", full, "--json"});
  EXPECT_EQ(st->finish(), 9) << st->err().toStdString();
  EXPECT_TRUE(st->out().endsWith(
      R"({"summary":{"boards":1,"ok":0,"failed":1,"records_waiting":0,"records_failed":1}})"
      "\n"))
      << st->out().toStdString();
}

// The first Ctrl-C lets the write finish; the second interrupts it.
TEST_F(StationTest, FirstStopLetsTheWriteFinishTheSecondInterruptsIt) {
  image_ = writeImage("big.bin", "0", "FFFF");  // 512 blocks, about 6.6 s on the wire
  for (int stops : {1, 2}) {
    sims_.clear();
    SimProcess& sim = fixture({"--absent", "3", "--pacing", "on"});
    ASSERT_TRUE(sim.command("insert 3"));
    const QString db = path(QString("stop%1.db").arg(stops));
    auto st = station({"--port", "COM3", "--record", db});
    ASSERT_TRUE(st->waitFor("^COM3 \\[", 1, true)) << st->err().toStdString();  // blocks are going out
    st->signal(SIGINT);
    ASSERT_TRUE(st->waitFor("^veltrane-flash: stopping: no new board", 1, true));
    if (stops == 2) st->signal(SIGINT);
    const int code = st->finish();
    const auto recs = records(db);
    ASSERT_EQ(recs.size(), 1u);
    if (stops == 1) {
      EXPECT_EQ(code, 0) << st->err().toStdString();
      EXPECT_TRUE(st->out().startsWith("COM3: unit 1: Uart Update Code OK (512 blocks")) << st->out().toStdString();
      EXPECT_TRUE(st->out().contains("station: 1 board, 1 OK, 0 failed"));
      EXPECT_EQ(recs[0]["outcome"].toString(), "ok");
    } else {
      EXPECT_EQ(code, 130);
      EXPECT_TRUE(st->out().startsWith("COM3: unit 1: Uart Update Code Fail: ")) << st->out().toStdString();
      EXPECT_TRUE(st->out().contains("station: 1 board, 0 OK, 1 failed"));
      EXPECT_EQ(recs[0]["outcome"].toString(), "interrupted");
    }
  }
}

// On a terminal: the live lines make room for every plain line, and are
// gone when the summary comes. Two slots, a board written in one, the other
// empty; the first Ctrl-C comes during the write.
TEST_F(StationTest, LiveLinesLeaveNothingBehindOnATerminal) {
  image_ = writeImage("big.bin", "0", "FFFF");  // 512 blocks, about 6.6 s on the wire
  SimProcess& sim = fixture({"--absent", "3", "--absent", "4", "--pacing", "on"});
  ASSERT_TRUE(sim.command("insert 3"));
  constexpr int kColumns = 110;
  auto st = station({"--port", "COM3", "--port", "COM4", "--no-record"}, kColumns);
  ASSERT_TRUE(st->waitFor("COM3  WRITING  unit 1  \\[#")) << st->out().toStdString();  // blocks are going out
  ASSERT_TRUE(st->waitFor("COM4  WAITING")) << st->out().toStdString();
  st->signal(SIGINT);
  ASSERT_EQ(st->finish(), 0) << st->out().toStdString();
  const QStringList screen = st->screen(kColumns);
  ASSERT_EQ(screen.size(), 3) << screen.join('\n').toStdString();
  EXPECT_EQ(screen[0].toStdString(),
            "veltrane-flash: stopping: no new board; the writes in progress finish (a second Ctrl-C interrupts them)");
  EXPECT_TRUE(screen[1].startsWith("COM3: unit 1: Uart Update Code OK (512 blocks, ")) << screen[1].toStdString();
  EXPECT_EQ(screen[2].toStdString(), "station: 1 board, 1 OK, 0 failed");
}

// write --record keeps one record per port, committed before its line.
TEST_F(StationTest, WriteRecordsEveryPort) {
  SimProcess& sim = fixture({"--absent", "3", "--absent", "4", "--pacing", "off"});
  ASSERT_TRUE(sim.command("insert 3"));
  const QString target = path("write.jsonl");
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir_);
  p.setProcessEnvironment(env);
  p.start(VT_FLASH_EXE, {"write", image_, "--port", "COM3", "--port", "COM4", "--record", target, "--station", "w"});
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 4) << "COM4 has no board";
  const auto recs = records(target);
  ASSERT_EQ(recs.size(), 2u);
  std::map<QString, QString> outcome;
  std::set<qint64> units;
  for (const QJsonObject& r : recs) {
    outcome[r["port"].toString()] = r["outcome"].toString();
    units.insert(r["unit"].toInteger());
    EXPECT_EQ(r["station"].toString(), "w");
  }
  EXPECT_EQ(outcome["COM3"], "ok");
  EXPECT_EQ(outcome["COM4"], "no_device");
  EXPECT_EQ(units, (std::set<qint64>{1, 2}));
}

#ifdef VT_CLOCK_SHIFT_LIB
// Boards per hour come from the monotonic clock: the wall clock stepped an
// hour ahead (a time server, an operator) in the station's first minute
// changes nothing; the figure still shows "-" (no "1 boards/h").
TEST_F(StationTest, BoardsPerHourIgnoreAClockJump) {
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off"});
  const QString offset = path("offset");
  constexpr int kColumns = 110;
  auto st = station({"--port", "COM3", "--no-record"}, kColumns,
                    {{"LD_PRELOAD", VT_CLOCK_SHIFT_LIB},
                     {"VT_CLOCK_OFFSET_FILE", offset},
                     {"ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0"}});
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(st->waitFor("1 OK  0 failed  1 board  - boards/h")) << st->out().toStdString();
  {
    QFile f(offset);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("3600\n");
  }
  // The counter line is drawn twice a second: a few of them after the jump.
  const qsizetype before = st->out().size();
  QDeadlineTimer deadline(3000);
  while (!deadline.hasExpired()) st->waitFor("\\A\\z", 1, false, 100);  // reads the terminal meanwhile
  const QString after = st->out().mid(before);
  EXPECT_FALSE(after.contains(QRegularExpression("[0-9]+ boards/h"))) << after.toStdString();
  st->signal(SIGINT);
  EXPECT_EQ(st->finish(), 0);
  EXPECT_FALSE(st->out().contains(QRegularExpression("[0-9]+ boards/h"))) << st->out().toStdString();
}
#endif

// A station name is held by one running station per store: a second one
// of that name on the same store (two terminals, the host name, the default
// store) refuses to start, before any port is opened.
TEST_F(StationTest, ASecondStationOfTheSameNameRefusesToStart) {
  SimProcess& sim = fixture({"--absent", "3", "--absent", "4", "--pacing", "off"});
  for (const QStringList& store : {QStringList{}, QStringList{"--record", path("line.jsonl")}}) {
    SCOPED_TRACE(store.join(' ').toStdString());
    auto first = station(QStringList{"--port", "COM3", "--station", "s"} + store);
    ASSERT_TRUE(first->waitFor("^COM3: waiting for a board$", 1, true)) << first->err().toStdString();
    auto second = station(QStringList{"--port", "COM4", "--station", "s"} + store);
    EXPECT_EQ(second->finish(), 2) << second->err().toStdString();
    EXPECT_TRUE(second->err().contains(QString("station s is already running here (process %1); give --station "
                                               "another name")
                                           .arg(first->pid())))
        << second->err().toStdString();
    EXPECT_FALSE(second->err().contains("COM4")) << "no port opened";
    auto other = station(QStringList{"--port", "COM4", "--station", "t", "--count", "1"} + store);
    ASSERT_TRUE(sim.command("insert 4"));
    EXPECT_EQ(other->finish(), 0) << "another name: " << other->err().toStdString();
    ASSERT_TRUE(sim.command("remove 4"));
    first->signal(SIGTERM);
    EXPECT_EQ(first->finish(), 0);
  }
}

// The store deleted while the station runs: the next commit notices it,
// says so once on stderr and in the summary, goes on in a new store at the
// path, and the station ends with 13.
TEST_F(StationTest, AStoreDeletedDuringTheRunIsNoticed) {
  for (const char* kind : {".db", ".jsonl"}) {
    SCOPED_TRACE(kind);
    sims_.clear();
    SimProcess& sim = fixture({"--absent", "3", "--pacing", "off"});
    const QString store = path(QString("gone") + kind);
    auto st = station({"--port", "COM3", "--count", "2", "--record", store});
    ASSERT_TRUE(sim.command("insert 3"));
    ASSERT_TRUE(st->waitFor("^COM3: unit 1: Uart Update Code OK")) << st->err().toStdString();
    for (const QString& f : {store, store + "-wal", store + "-shm"}) QFile::remove(f);
    ASSERT_TRUE(sim.command("remove 3"));
    ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 2, true)) << st->err().toStdString();
    ASSERT_TRUE(sim.command("insert 3"));
    EXPECT_EQ(st->finish(), 13) << st->out().toStdString() << st->err().toStdString();
    EXPECT_EQ(st->err().count("was deleted or replaced during the run"), 1) << st->err().toStdString();
    EXPECT_TRUE(st->out().contains(QRegularExpression("^station: .*gone\\." + QString(kind).mid(1) +
                                                      " was deleted or replaced during the run",
                                                      QRegularExpression::MultilineOption)))
        << st->out().toStdString();
    const auto recs = records(store);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["unit"].toInteger(), 2);
    sim.terminate();
  }
}

// A board pulled in the middle of its write and a fresh one put in within
// the give-up time, or a contact that flaps in and out, is never reported
// OK: the fresh board has had no handshake and no items, so it ignores the
// blocks and the write gives up on the block in flight. Every board that
// was reported OK holds the slice.
class BoardSwap : public StationTest {
 protected:
  // The boards (from 1) whose memory file is the slice.
  int boardsHoldingTheSlice(int boards) {
    const QByteArray expected = slice(0x1000, 0x4000);
    int n = 0;
    for (int b = 1; b <= boards; ++b) n += read(path(QString("mem-%1.bin").arg(b))) == expected;
    return n;
  }
  static int okLines(StationProcess& st) {
    st.pump();
    return static_cast<int>(st.out().count(QRegularExpression("^COM3: unit \\d+: Uart Update Code OK",
                                                              QRegularExpression::MultilineOption)));
  }
};

TEST_F(BoardSwap, AFreshBoardInsertedDuringTheWriteIsNeverOk) {
  for (const int gapMs : {20, 80, 150}) {
    SCOPED_TRACE(gapMs);
    sims_.clear();
    for (const char* f : {"mem-1.bin", "mem-2.bin", "mem-3.bin"}) QFile::remove(path(f));
    SimProcess& sim = fixture({"--absent", "3", "--pacing", "on", "--memory-out", path("mem-%u.bin")});
    auto st = station({"--port", "COM3", "--no-record"});
    ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true));
    ASSERT_TRUE(sim.command("insert 3"));
    ASSERT_TRUE(st->waitFor("^COM3 \\[.*\\]  [2-9]\\d% ", 1, true)) << st->err().toStdString();  // mid-write
    ASSERT_TRUE(sim.command("remove 3"));
    QThread::msleep(static_cast<unsigned long>(gapMs));
    ASSERT_TRUE(sim.command("insert 3"));
    ASSERT_TRUE(st->waitFor("^COM3: unit 1: ")) << st->err().toStdString();
    EXPECT_TRUE(st->out().contains(QRegularExpression("^COM3: unit 1: Uart Update Code Fail: block \\d+ at 0x",
                                                      QRegularExpression::MultilineOption)))
        << st->out().toStdString();
    // The fresh board stays until it is taken out; the next one is written.
    ASSERT_TRUE(st->waitFor("^COM3: failed, remove the board$", 1, true)) << st->err().toStdString();
    ASSERT_TRUE(sim.command("remove 3"));
    ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 2, true)) << st->err().toStdString();
    ASSERT_TRUE(sim.command("insert 3"));
    ASSERT_TRUE(st->waitFor("^COM3: unit 2: ")) << st->err().toStdString();
    st->signal(SIGINT);
    st->finish();
    sim.terminate();
    EXPECT_EQ(okLines(*st), 1) << st->out().toStdString();
    EXPECT_EQ(boardsHoldingTheSlice(3), okLines(*st)) << "boards holding the slice";
    EXPECT_EQ(read(path("mem-3.bin")), slice(0x1000, 0x4000)) << "the board written in one piece";
  }
}

TEST_F(BoardSwap, AFlappingContactIsNeverOk) {
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "on", "--memory-out", path("mem-%u.bin")});
  auto st = station({"--port", "COM3", "--no-record"});
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true));
  const QString midWrite = "^COM3 \\[.*\\]  [2-9]\\d% ";
  int boards = 0;
  // Twice: a board goes in, and once its write is under way the
  // contact flaps, 150 ms out and 150 ms in, for about 6 s; each time in,
  // a board that has just started (a write that survived would take about
  // 4.3 s). Then it stays out.
  for (int episode = 0; episode < 2; ++episode) {
    SCOPED_TRACE(episode);
    st->pump();
    const int before = static_cast<int>(
        st->err().count(QRegularExpression(midWrite, QRegularExpression::MultilineOption)));
    ASSERT_TRUE(sim.command("insert 3"));
    ++boards;
    ASSERT_TRUE(st->waitFor(midWrite, before + 1, true)) << st->err().toStdString();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(sim.command("remove 3"));
      QThread::msleep(150);
      ASSERT_TRUE(sim.command("insert 3"));
      ++boards;
      QThread::msleep(150);
    }
    ASSERT_TRUE(sim.command("remove 3"));
    // Whatever the slot was doing has ended (a write gives up within 300 ms
    // of a block, or 1.5 s of an item; a removal is seen after 500 ms of
    // silence).
    QThread::msleep(2500);
  }
  const int okWhileFlapping = okLines(*st);
  // A board that stays is written whole.
  ASSERT_TRUE(sim.command("insert 3"));
  ++boards;
  ASSERT_TRUE(st->waitFor("^COM3: unit \\d+: Uart Update Code OK", okWhileFlapping + 1)) << st->out().toStdString();
  st->signal(SIGINT);
  st->finish();
  sim.terminate();
  EXPECT_EQ(okWhileFlapping, 0) << st->out().toStdString();
  EXPECT_EQ(boardsHoldingTheSlice(boards), okLines(*st)) << st->out().toStdString();
}

#endif

}  // namespace
