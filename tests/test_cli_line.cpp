// A line of stations on one PostgreSQL server, end to end: veltrane-flash
// station and write processes against veltrane-sim fixtures, recording
// through their spools into a real server of the test's own (PgServer),
// which is stopped, black-holed by a relay, or refuses. Each case counts the
// records written (result lines), on the server, still waiting and doubled.
// Every wait is for a line the programs print or a count on the server,
// bounded generously; nothing is timed.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "PgServer.h"
#include "SimProcess.h"
#include "ProcessSignal.h"

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

using vt::test::PgServer;
using vt::test::TcpRelay;

// A veltrane-flash process: its output as it comes, and waits for lines in it.
class Flash {
 public:
  Flash(const QProcessEnvironment& env, const QStringList& args) {
    proc_.setProcessEnvironment(env);
    proc_.start(VT_FLASH_EXE, args);
  }
  ~Flash() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  // Waits until `pattern` has matched `times` times in stdout (or stderr).
  bool waitFor(const QString& pattern, int times = 1, bool inErr = false, int ms = 60000) {
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(ms);
    for (;;) {
      pump();
      if (count(re, inErr ? err_ : out_) >= times) return true;
      if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) {
        pump();
        return false;
      }
      proc_.waitForReadyRead(50);
    }
  }
  void signal(int sig) { vt::test::signalProgram(proc_, sig); }
  int finish(int ms = 90000) {
    if (!proc_.waitForFinished(ms) || proc_.exitStatus() != QProcess::NormalExit) return -1;
    pump();
    return proc_.exitCode();
  }
  const QString& out() const { return out_; }
  const QString& err() const { return err_; }
  static int count(const QRegularExpression& re, const QString& text) {
    int n = 0;
    for (auto it = re.globalMatch(text); it.hasNext(); it.next()) ++n;
    return n;
  }

 private:
  void pump() {
    out_ += QString::fromUtf8(proc_.readAllStandardOutput());
    err_ += QString::fromUtf8(proc_.readAllStandardError());
  }
  QProcess proc_;
  QString out_, err_;
};

// One server for the suite; each test has a database of its own.
class LineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PgServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_->ready()) GTEST_SKIP() << "no PostgreSQL server for the test: " << server_->unavailable();
    ASSERT_TRUE(tmp_.isValid());
    db_ = QString::fromStdString(::testing::UnitTest::GetInstance()->current_test_info()->name()).toLower();
    ASSERT_TRUE(server_->admin({QString("CREATE DATABASE %1 OWNER %2").arg(db_, PgServer::kRole)}))
        << server_->lastError();
    image_ = tmp_.filePath("image.bin");
    ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image_, "--start", "1000", "--end", "4FFF"}), 0);
    sim_ = std::make_unique<SimProcess>(
        SimProcess::fixture(tmp_.filePath("ports"), {"--absent", "3", "--absent", "4", "--pacing", "off"}));
    ASSERT_TRUE(sim_->waitReady());
  }

  QString path(const QString& name) const { return tmp_.filePath(name); }
  QString url(int port = 0) const { return QString::fromStdString(server_->url(port, db_.toStdString())); }

  QProcessEnvironment env(bool withPassword = true) const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const QString& k : e.keys())
      if (k.startsWith("PG")) e.remove(k);
    e.insert("VELTRANE_COM_DIR", tmp_.filePath("ports"));
    e.insert("XDG_DATA_HOME", tmp_.filePath("data"));
    if (withPassword) e.insert("PGPASSWORD", PgServer::kPassword);
    return e;
  }
  std::unique_ptr<Flash> flash(const QStringList& args, bool withPassword = true) {
    return std::make_unique<Flash>(env(withPassword), args);
  }
  std::unique_ptr<Flash> station(const QStringList& args, bool withPassword = true) {
    return flash(QStringList{"station", image_} + args, withPassword);
  }

  // The n-th board of a slot: inserted (unless it is already), written, and
  // (unless it is the station's last) removed again until the slot waits
  // for the next one.
  void board(Flash& st, int com, int n, bool last = false, bool inserted = false) {
    if (!inserted) {
      ASSERT_TRUE(sim_->command(QString("insert %1").arg(com).toUtf8()));
    }
    ASSERT_TRUE(st.waitFor(QString("^COM%1: unit \\d+: Uart Update Code OK").arg(com), n))
        << st.out().toStdString() << st.err().toStdString();
    if (last) return;
    ASSERT_TRUE(sim_->command(QString("remove %1").arg(com).toUtf8()));
    ASSERT_TRUE(st.waitFor(QString("^COM%1: waiting for a board$").arg(com), n + 1, true)) << st.err().toStdString();
  }

  long long onServer(const QString& sql = "SELECT count(*) FROM records") { return server_->count(sql, db_); }
  // Waits until the server has `n` records (bounded generously).
  bool serverReaches(long long n, int ms = 60000) {
    QDeadlineTimer deadline(ms);
    while (onServer() != n) {
      if (deadline.hasExpired()) return false;
      QThread::msleep(50);
    }
    return true;
  }

  // `veltrane-flash records` output lines, sorted (the header first stays first).
  QStringList records(const QStringList& args, int* code = nullptr) {
    auto p = flash(QStringList{"records"} + args);
    const int rc = p->finish();
    if (code) *code = rc;
    EXPECT_TRUE(code || rc == 0) << args.join(' ').toStdString() << ": " << p->err().toStdString();
    QStringList lines = p->out().split('\n', Qt::SkipEmptyParts);
    std::sort(lines.begin() + (lines.isEmpty() ? 0 : 1), lines.end());
    return lines;
  }
  // The records of a store as JSON lines, sorted by record_id.
  QStringList json(const QString& target) {
    QStringList lines = records({"--record", target, "--json"});
    std::sort(lines.begin(), lines.end(), [](const QString& a, const QString& b) {
      return QJsonDocument::fromJson(a.toUtf8())["record_id"].toString() <
             QJsonDocument::fromJson(b.toUtf8())["record_id"].toString();
    });
    return lines;
  }

  void report(const char* what, long long written, long long waiting) {
    const long long server = onServer();
    const long long doubled = onServer("SELECT count(*) - count(DISTINCT (station, unit, attempt)) FROM records");
    std::printf("[ figures  ] %s: written %lld, on the server %lld, waiting %lld, doubled %lld\n", what, written,
                server, waiting, doubled);
    EXPECT_EQ(server, written);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(doubled, 0);
  }

  // What the summary says still waits for the server.
  static long long waitingIn(const QString& summary) {
    const auto m = QRegularExpression("(\\d+) records? still waiting for the server").match(summary);
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
  }

  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  static PgServer* server_;
  QTemporaryDir tmp_;
  QString db_, image_;
  std::unique_ptr<SimProcess> sim_;
};

PgServer* LineTest::server_ = nullptr;

const QRegularExpression kOkLine("^COM\\d: unit \\d+: Uart Update Code OK", QRegularExpression::MultilineOption);
// Also write's, which has no unit.
const QRegularExpression kAnyOkLine("^COM\\d: (unit \\d+: )?Uart Update Code OK", QRegularExpression::MultilineOption);

// Two stations record into one database at the same time: every record is
// there once and as the station kept it, units are unique per station, and
// the summary over the server is the sum of the stations' spools. The
// password given in the URL shows nowhere.
TEST_F(LineTest, TwoStationsAtOnce) {
  QString withPassword = url();
  withPassword.replace("station@", QString("station:%1@").arg(PgServer::kPassword));
  auto a = station({"--port", "COM3", "--count", "4", "--station", "A", "--record", withPassword, "--spool",
                    path("a.db"), "--trace", path("a.trace")},
                   false);
  auto b = station({"--port", "COM4", "--count", "4", "--station", "B", "--record", url(), "--spool", path("b.db")});
  ASSERT_TRUE(a->waitFor("^COM3: waiting for a board$", 1, true)) << a->err().toStdString();
  ASSERT_TRUE(b->waitFor("^COM4: waiting for a board$", 1, true)) << b->err().toStdString();
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(sim_->command("insert 3"));
    ASSERT_TRUE(sim_->command("insert 4"));
    board(*a, 3, n, n == 4, true);
    board(*b, 4, n, n == 4, true);
  }
  EXPECT_EQ(a->finish(), 0) << a->err().toStdString();
  EXPECT_EQ(b->finish(), 0) << b->err().toStdString();
  for (Flash* st : {a.get(), b.get()}) {
    EXPECT_EQ(Flash::count(kOkLine, st->out()), 4);
    EXPECT_TRUE(st->out().contains("station: 4 boards, 4 OK, 0 failed\n")) << st->out().toStdString();
    EXPECT_FALSE(st->out().contains("waiting")) << st->out().toStdString();
  }

  report("two stations", 8, 0);
  EXPECT_EQ(onServer("SELECT count(DISTINCT unit) * 10 + max(unit) FROM records WHERE station = 'A'"), 44);
  EXPECT_EQ(onServer("SELECT count(DISTINCT unit) * 10 + max(unit) FROM records WHERE station = 'B'"), 44);
  // Every record on the server is the one its station kept, field by field.
  QStringList both = json(path("a.db")) + json(path("b.db"));
  std::sort(both.begin(), both.end(), [](const QString& x, const QString& y) {
    return QJsonDocument::fromJson(x.toUtf8())["record_id"].toString() <
           QJsonDocument::fromJson(y.toUtf8())["record_id"].toString();
  });
  EXPECT_EQ(json(url()), both);

  // The summary over the line: one row per station and outcome, the rows of
  // the two spools together.
  QStringList sum = records({"--record", path("a.db"), "--summary", "--csv"});
  sum += records({"--record", path("b.db"), "--summary", "--csv"}).mid(1);
  EXPECT_EQ(records({"--record", url(), "--summary", "--csv"}), sum);

  const QByteArray secret(PgServer::kPassword);
  for (const QByteArray& text : {a->out().toUtf8(), a->err().toUtf8(), read(path("a.trace")), read(path("a.db")),
                                 json(url()).join('\n').toUtf8()})
    EXPECT_FALSE(text.contains(secret));
}

// The server stops while boards are written and starts again: the result
// lines and the exit code are those of a run without a server; every record
// arrives once, and the server's absence is said once.
TEST_F(LineTest, ServerStoppedAndStartedAgain) {
  auto st = station({"--port", "COM3", "--count", "6", "--station", "S", "--record", url()});
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true)) << st->err().toStdString();
  board(*st, 3, 1);
  board(*st, 3, 2);
  ASSERT_TRUE(serverReaches(2));
  ASSERT_TRUE(server_->stop());
  board(*st, 3, 3);
  board(*st, 3, 4);
  ASSERT_TRUE(st->waitFor("server not reachable", 1, true)) << st->err().toStdString();
  const bool restarted = server_->start();
  ASSERT_TRUE(restarted) << server_->log();
  board(*st, 3, 5);
  board(*st, 3, 6, true);
  EXPECT_EQ(st->finish(), 0) << st->err().toStdString();
  EXPECT_EQ(Flash::count(kOkLine, st->out()), 6) << st->out().toStdString();
  EXPECT_TRUE(st->out().endsWith("station: 6 boards, 6 OK, 0 failed\n")) << st->out().toStdString();
  EXPECT_EQ(st->err().count("server not reachable"), 1) << st->err().toStdString();

  const QString spool = path("data/veltrane/spool-S.db");  // the default spool
  report("server stopped and started", 6, waitingIn(st->out()));
  EXPECT_EQ(json(url()), json(spool));
}

// The connection goes silent (the relay stops forwarding, nothing closes):
// the boards and their result lines go on; the records arrive once the relay
// forwards again, while the station runs.
TEST_F(LineTest, BlackHoledConnection) {
  TcpRelay relay(server_->port());
  auto st = station({"--port", "COM3", "--count", "5", "--station", "H", "--record", url(relay.port()), "--spool",
                     path("h.db")});
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true)) << st->err().toStdString();
  board(*st, 3, 1);
  board(*st, 3, 2);
  ASSERT_TRUE(serverReaches(2));
  relay.hold();
  board(*st, 3, 3);
  board(*st, 3, 4);
  EXPECT_EQ(onServer(), 2) << "nothing passes a held relay";
  relay.release();
  EXPECT_TRUE(serverReaches(4)) << onServer();
  board(*st, 3, 5, true);
  EXPECT_EQ(st->finish(), 0) << st->err().toStdString();
  EXPECT_EQ(Flash::count(kOkLine, st->out()), 5);
  EXPECT_TRUE(st->out().endsWith("station: 5 boards, 5 OK, 0 failed\n")) << st->out().toStdString();
  report("connection black-holed", 5, waitingIn(st->out()));
  EXPECT_EQ(json(url()), json(path("h.db")));
}

// A wrong password and a missing database are each one line with the
// server's reason, from station and from write; the runs record in their
// spool and end as without a server. records --sync then sends what waited.
TEST_F(LineTest, RefusalsAreOneLineAndSyncSendsWhatWaited) {
  ASSERT_TRUE(sim_->command("insert 3"));  // stays in place: each run writes it once
  QString wrongPassword = url();
  wrongPassword.replace("station@", "station:not-the-pw@");
  QString missing = url();
  missing.replace("/" + db_, "/nope");
  struct Row {
    QString target;
    QString reason;
  } rows[] = {
      {wrongPassword, "the server refused: password authentication failed for user \"station\""},
      {missing, "the server refused: database \"nope\" does not exist"},
  };
  int written = 0;
  for (const Row& row : rows) {
    for (const char* command : {"station", "write"}) {
      const QStringList common{"--record", row.target, "--spool", path("r.db"), "--station", "R"};
      auto run = QString(command) == "station" ? station(QStringList{"--port", "COM3", "--count", "1"} + common)
                                               : flash(QStringList{"write", image_, "--port", "COM3"} + common);
      EXPECT_EQ(run->finish(), 0) << command << ": " << run->err().toStdString();
      ++written;
      EXPECT_EQ(Flash::count(kAnyOkLine, run->out()), 1) << run->out().toStdString();
      const QStringList refusal = run->err().split('\n').filter("refused");
      ASSERT_EQ(refusal.size(), 1) << command << ": " << run->err().toStdString();
      EXPECT_TRUE(refusal[0].contains(row.reason)) << refusal[0].toStdString();
      EXPECT_FALSE(run->out().contains("not-the-pw") || run->err().contains("not-the-pw"));
      EXPECT_TRUE((run->out() + run->err()).contains(QString("%1 still waiting for the server").arg(
          written == 1 ? QString("1 record") : QString("%1 records").arg(written))))
          << run->out().toStdString() << run->err().toStdString();
    }
  }
  EXPECT_LE(onServer(), 0) << "no records (and no table) on the server";
  EXPECT_EQ(json(path("r.db")).size(), written) << "every run recorded in its spool";

  int code = -1;
  EXPECT_EQ(records({"--sync", "--record", url(), "--spool", path("r.db")}, &code),
            QStringList{QString("%1 records sent to %2, none still waiting").arg(written).arg(url())});
  EXPECT_EQ(code, 0);
  report("refused, then records --sync", written, 0);
  EXPECT_EQ(json(url()), json(path("r.db")));
  EXPECT_EQ(records({"--sync", "--record", url(), "--spool", path("r.db")}),
            QStringList{QString("0 records sent to %1, none still waiting").arg(url())});
}

// The first Ctrl-C ends the run with the final flush (at most 10 s); a
// second one during that flush cuts it short: the station ends at once, the
// records stay in the spool and go with the next run.
TEST_F(LineTest, ASecondStopShortensTheFinalFlush) {
  TcpRelay relay(server_->port());
  auto st = station({"--port", "COM3", "--station", "F", "--record", url(relay.port()), "--spool", path("f.db")});
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true)) << st->err().toStdString();
  relay.hold();  // the connection goes silent: the flush would wait its 10 s
  board(*st, 3, 1, true);
  st->signal(SIGINT);
  ASSERT_TRUE(st->waitFor("stopping: no new board", 1, true)) << st->err().toStdString();
  QThread::msleep(500);  // the flush is under way
  QElapsedTimer t;
  t.start();
  st->signal(SIGINT);
  const int code = st->finish(30000);
  const qint64 ms = t.elapsed();
  std::printf("[ figures  ] the station ended %lld ms after the second stop\n", static_cast<long long>(ms));
  EXPECT_EQ(code, 130) << st->err().toStdString();
  EXPECT_LT(ms, 8000) << "the flush of 10 s was cut short";
  EXPECT_EQ(waitingIn(st->out()), 1) << st->out().toStdString();
  relay.release();
  int rc = -1;
  records({"--sync", "--record", url(), "--spool", path("f.db")}, &rc);
  EXPECT_EQ(rc, 0);
  report("second stop during the final flush, then records --sync", 1, 0);
}

// Two machines that were given one station name both number from 1 while
// the server is away. When they send, the server's key rejects the second
// one's records: records --sync sets them aside in that spool (one line:
// how many, and what to do), sends every other record, and says so each
// time it runs; nothing waits behind them.
TEST_F(LineTest, ConflictsAreSetAsideAndEveryOtherRecordGoes) {
  ASSERT_TRUE(sim_->command("insert 3"));
  const QString away = QString::fromStdString(server_->url(vt::test::freeLoopbackPort(), db_.toStdString()));
  for (const char* spool : {"a.db", "b.db"})
    for (int i = 0; i < (QString(spool) == "a.db" ? 2 : 3); ++i) {
      auto w = flash({"write", image_, "--port", "COM3", "--record", away, "--spool", path(spool), "--station", "twin"});
      EXPECT_EQ(w->finish(), 0) << w->err().toStdString();
    }
  int code = -1;
  EXPECT_EQ(records({"--sync", "--record", url(), "--spool", path("a.db")}, &code),
            QStringList{QString("2 records sent to %1, none still waiting").arg(url())});
  EXPECT_EQ(code, 0);
  const QString setAside = QString("2 records set aside in %1: the server has other records with their station, unit "
                                   "and attempt (were two stations running as \"twin\"?); they stay there, unsent "
                                   "(veltrane-flash records --record %1 lists them): give each station its own "
                                   "--station")
                               .arg(path("b.db"));
  EXPECT_EQ(records({"--sync", "--record", url(), "--spool", path("b.db"), "--station", "twin"}, &code),
            (QStringList{QString("1 record sent to %1, none still waiting").arg(url()), setAside}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(onServer(), 3);
  EXPECT_EQ(onServer("SELECT count(*) FROM records WHERE unit = 3"), 1) << "the record after the clashes went";
  EXPECT_EQ(records({"--sync", "--record", url(), "--spool", path("b.db"), "--station", "twin"}, &code),
            (QStringList{QString("0 records sent to %1, none still waiting").arg(url()), setAside}));
  EXPECT_EQ(code, 0);
  report("two machines named alike, then records --sync", 3, 0);
  std::printf("[ figures  ] set aside: 2 (written 5)\n");
}

}  // namespace

#endif
