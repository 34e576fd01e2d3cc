// The station window against veltrane-sim fixtures: the window in this
// process (offscreen), read through its accessible names as a screen reader
// or a check from another process reads it; and the veltrane-station
// program itself for what it writes and its exit codes. Each wait is for
// what the window shows, bounded generously; nothing is timed.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

#include "SimProcess.h"
#include "StationWinProbe.h"
#include "stationwin/StationApp.h"
#include "ProcessSignal.h"

namespace {

class StationWindowSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    dir_ = tmp_.filePath("ports");
    setenv("VELTRANE_COM_DIR", dir_.toLocal8Bit().constData(), 1);
    setenv("XDG_DATA_HOME", tmp_.filePath("data").toLocal8Bit().constData(), 1);
    image_ = writeImage("image.bin", "1000", "4FFF");  // 128 blocks
  }
  void TearDown() override { unsetenv("VELTRANE_COM_DIR"); }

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
  // The station window on `args` after the image, started.
  std::unique_ptr<vt::stationwin::StationApp> window(const QStringList& args) {
    auto app = std::make_unique<vt::stationwin::StationApp>();
    int code = 0;
    std::string why;
    EXPECT_TRUE(app->prepare(QStringList{"veltrane-station", image_} + args, code, why)) << why;
    app->start();
    return app;
  }
  // What the window shows under the accessible name `name`.
  static QString shown(vt::stationwin::StationApp& app, const QString& name) {
    app.window().flush();
    return accessibleText(&app.window(), name);
  }
  // Lets the window and the station run until `done` holds (false after `ms`).
  static bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    return true;
  }
  bool waitShown(vt::stationwin::StationApp& app, const QString& name, const QString& text, int ms = 60000) {
    return waitUntil([&] { return shown(app, name) == text; }, ms);
  }
  // The records of a JSON-lines store.
  std::vector<QJsonObject> records(const QString& file) {
    std::vector<QJsonObject> out;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& l : f.readAll().split('\n'))
      if (!l.isEmpty()) out.push_back(QJsonDocument::fromJson(l).object());
    return out;
  }
  static QPushButton* stopButton(vt::stationwin::StationApp& app) {
    for (auto* b : app.window().findChildren<QPushButton*>())
      if (b->accessibleName() == "Stop") return b;
    return nullptr;
  }

  QTemporaryDir tmp_;
  QString dir_, image_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

// A board that passes and is left in place (written once), then removed:
// back to WAITING with its last: line. A board that fails with --retries 1:
// written twice, then FAIL with its reason and "remove the board". A slot
// without its port: NO PORT. The counters and the yield as the terminal's.
TEST_F(StationWindowSim, PassFailLeftInPlaceRemovedAndNoPort) {
  SimProcess& good = fixture({"--absent", "3", "--pacing", "off"});
  SimProcess& bad = fixture({"--absent", "4", "--pacing", "off", "--fault", "silent:block>=3"});
  const QString store = path("line.jsonl");
  auto app = window({"--port", "COM3", "--port", "COM4", "--port", "COM5", "--retries", "1", "--record", store,
                     "--station", "bench-1", "--operator", "ann"});
  EXPECT_EQ(app->window().windowTitle(), "Veltrane Station - image.bin");
  for (const char* name : {"Slot COM3", "Slot COM4", "Slot COM5", "Counters", "Yield", "Stop"})
    EXPECT_TRUE(waitUntil([&] {
      app->window().flush();
      return hasAccessible(&app->window(), name);
    })) << name;
  ASSERT_TRUE(waitShown(*app, "COM3 state", "WAITING"));
  ASSERT_TRUE(waitShown(*app, "COM4 state", "WAITING"));
  ASSERT_TRUE(waitShown(*app, "COM5 state", "NO PORT"));
  EXPECT_TRUE(shown(*app, "Station").startsWith("station bench-1  operator ann  records " + store));
  EXPECT_TRUE(shown(*app, "Image").contains(QRegularExpression("^image\\.bin  CheckSum 0x1000~0x4FFF: [0-9A-F]+  "
                                                               "sha256 [0-9a-f]{12}$")))
      << shown(*app, "Image").toStdString();

  ASSERT_TRUE(good.command("insert 3"));
  ASSERT_TRUE(bad.command("insert 4"));
  ASSERT_TRUE(waitShown(*app, "COM3 state", "PASS"));
  const QString unit3 = shown(*app, "COM3 unit");
  EXPECT_TRUE(unit3.contains(QRegularExpression("^unit \\d+$"))) << unit3.toStdString();
  ASSERT_TRUE(waitShown(*app, "COM4 state", "FAIL"));
  EXPECT_TRUE(shown(*app, "COM4 reason").contains(QRegularExpression("^block \\d+ at 0x[0-9A-F]+ not acknowledged")))
      << shown(*app, "COM4 reason").toStdString();
  EXPECT_TRUE(shown(*app, "COM4 reason").endsWith("\nremove the board"));
  // Both records were committed before the tile said FAIL.
  auto recs = records(store);
  int com4 = 0;
  for (const QJsonObject& r : recs)
    if (r["slot"].toString() == "COM4") {
      EXPECT_EQ(r["attempt"].toInt(), ++com4);
    }
  EXPECT_EQ(com4, 2);

  // Left in place: never written again (the probes go on meanwhile).
  QTest::qWait(1500);
  EXPECT_EQ(shown(*app, "COM3 state"), "PASS");
  recs = records(store);
  EXPECT_EQ(std::count_if(recs.begin(), recs.end(), [](const QJsonObject& r) { return r["slot"] == "COM3"; }), 1);
  ASSERT_TRUE(waitShown(*app, "Counters", "1 OK  1 failed  2 boards  - boards/h"));
  EXPECT_EQ(shown(*app, "Yield"), "first-pass yield 50.0 %");

  ASSERT_TRUE(good.command("remove 3"));
  ASSERT_TRUE(waitShown(*app, "COM3 state", "WAITING"));
  EXPECT_EQ(shown(*app, "COM3 last"), "last: " + unit3 + " PASS");
  EXPECT_EQ(shown(*app, "COM3 unit"), "");
  ASSERT_TRUE(bad.command("remove 4"));
  ASSERT_TRUE(waitShown(*app, "COM4 state", "WAITING"));
  EXPECT_TRUE(shown(*app, "COM4 last").contains(QRegularExpression("^last: unit \\d+ FAIL$")));

  app->stop();
  ASSERT_TRUE(waitUntil([&] { return app->board().hasEnded(); }));
  EXPECT_TRUE(shown(*app, "Summary").startsWith("station: 2 boards, 1 OK, 1 failed\nCOM4: unit "))
      << shown(*app, "Summary").toStdString();
  EXPECT_EQ(app->exitCode(), 9) << "the failed unit's code: a block not acknowledged";
}

// Stop during a write: no new board, the write finishes (PASS), then the
// summary in the window, exit 0.
TEST_F(StationWindowSim, StopDuringAWriteLetsItFinish) {
  image_ = writeImage("big.bin", "0", "FFFF");  // 512 blocks, about 6.6 s on the wire
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "on"});
  ASSERT_TRUE(sim.command("insert 3"));
  const QString store = path("stop.jsonl");
  auto app = window({"--port", "COM3", "--record", store});
  ASSERT_TRUE(waitUntil([&] { return shown(*app, "COM3 state") == "WRITING" && !app->board().tile(0)->progressText().starts_with("0 %"); }));
  QPushButton* stop = stopButton(*app);
  ASSERT_NE(stop, nullptr);
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_EQ(shown(*app, "COM3 state"), "WRITING");
  ASSERT_TRUE(waitShown(*app, "COM3 state", "PASS"));
  ASSERT_TRUE(waitUntil([&] { return app->board().hasEnded(); }));
  EXPECT_EQ(shown(*app, "Summary"), "station: 1 board, 1 OK, 0 failed");
  EXPECT_EQ(app->exitCode(), 0);
  const auto recs = records(store);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["outcome"].toString(), "ok");
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_TRUE(app->window().close()) << "an ended station's window closes without asking";
}

// The program: the result lines and the summary on standard output as
// veltrane-flash station writes them, SIGINT as Stop, the exit code; a
// usage error is exit 2 before any window.
TEST_F(StationWindowSim, ProgramWritesTheResultLinesAndEndsWithTheStationsCode) {
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off"});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(VT_STATION_EXE, {image_, "--port", "COM3", "--no-record"});
  ASSERT_TRUE(p.waitForStarted());
  ASSERT_TRUE(sim.command("insert 3"));
  QByteArray out;
  QDeadlineTimer deadline(60000);
  while (!out.contains("\n") && !deadline.hasExpired() && p.state() == QProcess::Running) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
  }
  // As Stop: the summary, and the window closes once the station has ended.
  vt::test::signalProgram(p, SIGINT);
  ASSERT_TRUE(p.waitForFinished(30000));
  out += p.readAllStandardOutput();
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_TRUE(QString::fromUtf8(out).contains(QRegularExpression(
      "^COM3: unit 1: Uart Update Code OK \\(128 blocks, 16384 bytes in [0-9.]+ s, [0-9.]+ KB/s, 0 resends\\)\\n"
      "station: 1 board, 1 OK, 0 failed\\n$")))
      << out.toStdString();

  const struct {
    QStringList args;
    int code;
    const char* err;
  } usage[] = {
      {{image_}, 2, "veltrane-station: give --port P (once or more) or --all; see `veltrane-station --help`\n"},
      {{image_, "--port", "COM3", "--retries", "x"}, 2,
       "veltrane-station: --retries takes a number, 0 or more; see `veltrane-station --help`\n"},
      {{image_, "--port", "COM3", "--frobnicate"}, 2,
       "veltrane-station: unknown option '--frobnicate'; see `veltrane-station --help`\n"},
  };
  for (const auto& u : usage) {
    QProcess q;
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    bare.remove("DISPLAY");
    bare.remove("WAYLAND_DISPLAY");
    bare.remove("QT_QPA_PLATFORM");
    q.setProcessEnvironment(bare);
    q.start(VT_STATION_EXE, u.args);
    ASSERT_TRUE(q.waitForFinished(30000));
    EXPECT_EQ(q.exitCode(), u.code) << u.args.join(' ').toStdString();
    EXPECT_EQ(q.readAllStandardError().toStdString(), u.err);
  }
}

}  // namespace
