// The veltrane program ends on SIGTERM, SIGINT and SIGHUP as File, Exit ends
// it: at once and with exit code 0, not killed by the signal. Without a
// display it ends at once with exit code 2 and one line.
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <signal.h>

#include <gtest/gtest.h>

#include <vector>
#include "ProcessSignal.h"

namespace {

#ifdef VT_APP_EXE

// Whether the process has installed a handler for the signal (its SigCgt
// mask in /proc), that is: whether the program is far enough to obey it.
bool catches(qint64 pid, int sig) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("SigCgt:")) continue;
    bool ok = false;
    const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
    return ok && (mask >> (sig - 1)) & 1;
  }
  return false;
}

class EndSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndSignal, EndsAsExitDoes) {
  const int sig = GetParam();
  QTemporaryDir ports;  // no ports: the window starts idle
  ASSERT_TRUE(ports.isValid());
  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("VELTRANE_COM_DIR", ports.path());
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedChannels);
  app.start(QStringLiteral(VT_APP_EXE), {});
  ASSERT_TRUE(app.waitForStarted(10000));

  QDeadlineTimer ready(30000);
  while (!catches(app.processId(), sig) && !ready.hasExpired() && app.state() == QProcess::Running)
    QThread::msleep(20);
  ASSERT_TRUE(catches(app.processId(), sig)) << "the program never installed its handler";

  ASSERT_TRUE(vt::test::signalProgram(app, sig));
  const bool ended = app.waitForFinished(30000);
  if (!ended) {
    app.kill();
    app.waitForFinished(5000);
  }
  ASSERT_TRUE(ended) << "still running after the signal";
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "killed by the signal";
  EXPECT_EQ(app.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string("SIG") + sigabbrev_np(info.param);
                         });

// No display to be had: one line instead of Qt's abort, whether no display
// is named at all or the one named cannot be opened.
TEST(NoDisplay, OneLineAndExitTwo) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // A display number no X server here listens on.
  int unused = 4000;
  while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused))) ++unused;
  const QString none = QStringLiteral(":%1").arg(unused);
  struct Row {
    const char* name;
    QString display, platform;
  };
  for (const Row& r : {Row{"nothing named", {}, {}}, Row{"a display nobody serves", none, {}},
                       Row{"xcb chosen, no display", {}, QStringLiteral("xcb")}}) {
    struct Program {
      QString exe;
      const char* line;
    };
    std::vector<Program> programs{
        {QStringLiteral(VT_APP_EXE), "no display: veltrane needs a desktop; veltrane-flash does the same job in a terminal\n"}};
#ifdef VT_STATION_EXE
    // Started without an image it would open its set-up dialog.
    programs.push_back({QStringLiteral(VT_STATION_EXE),
                        "no display: veltrane-station needs a desktop; veltrane-flash station does the same job in a "
                        "terminal\n"});
#endif
    for (const Program& program : programs) {
      QProcess app;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
      if (!r.display.isEmpty()) env.insert("DISPLAY", r.display);
      if (!r.platform.isEmpty()) env.insert("QT_QPA_PLATFORM", r.platform);
      env.insert("XDG_RUNTIME_DIR", runtime.path());
      app.setProcessEnvironment(env);
      app.start(program.exe, {});
      const std::string what = std::string(r.name) + ": " + program.exe.toStdString();
      ASSERT_TRUE(app.waitForFinished(60000)) << what;
      EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << what;
      EXPECT_EQ(app.exitCode(), 2) << what;
      EXPECT_EQ(app.readAllStandardError().toStdString(), program.line) << what;
      EXPECT_TRUE(app.readAllStandardOutput().isEmpty()) << what;
    }
  }
}

#endif

}  // namespace
