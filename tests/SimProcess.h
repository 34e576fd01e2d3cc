#pragma once
// Runs the veltrane-sim program for a test.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#ifdef VT_SIM_EXE
// Runs veltrane-sim and makes sure it is gone when the test ends, whichever
// way it ends.
//
// A fixture: start it with "--control" (SimProcess::fixture does), wait for
// it with waitReady(), then command("insert 3") and the like: each returns
// once the simulator has answered the line ("ok insert 3" is true, "error
// ..." false; the answer itself in *answer), so a test never sleeps for it.
class SimProcess {
 public:
  // With captureErrors the program's stderr is kept for errors(); otherwise
  // it goes to the test's own stderr.
  explicit SimProcess(const QStringList& args, bool captureErrors = false) {
    proc_.setProcessChannelMode(captureErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral(VT_SIM_EXE), args);
  }
  ~SimProcess() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  QProcess& proc() { return proc_; }

  // A simulator that plays a fixture: --dir DIR --control and the rest.
  static QStringList fixture(const QString& dir, const QStringList& more = {}) {
    return QStringList{"--dir", dir, "--control"} + more;
  }

  // Sends one control line and waits for its answer. True for "ok ...";
  // false for "error ...", for no answer in time and for a simulator that
  // has ended.
  bool command(const QByteArray& line, QByteArray* answer = nullptr, int ms = 10000) {
    if (answer) answer->clear();
    if (proc_.state() != QProcess::Running) return false;
    proc_.write(line + '\n');
    proc_.waitForBytesWritten(ms);
    QDeadlineTimer deadline(ms);
    for (;;) {
      out_ += proc_.readAllStandardOutput();
      for (qsizetype nl; (nl = out_.indexOf('\n', read_)) >= 0;) {
        const QByteArray l = out_.mid(read_, nl - read_);
        read_ = nl + 1;
        if (l.startsWith("ok ") || l.startsWith("error ") || l.startsWith("error:")) {
          if (answer) *answer = l;
          return l.startsWith("ok ");
        }
      }
      if (deadline.hasExpired() || proc_.state() != QProcess::Running) return false;
      proc_.waitForReadyRead(50);
    }
  }
  // Closes the simulator's standard input (its end of the commands).
  void closeInput() { proc_.closeWriteChannel(); }

  // Waits for the line "veltrane-sim: COM3, COM4 ready in DIR".
  bool waitReady(int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (readyLine().isEmpty()) {
      if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) return false;
      proc_.waitForReadyRead(50);
      out_ += proc_.readAllStandardOutput();
    }
    return true;
  }
  // The readiness line without its line end; empty until it has come.
  QByteArray readyLine() const {
    for (const QByteArray& line : out_.split('\n'))
      if (line.startsWith("veltrane-sim: ") && line.contains(" ready in ") && out_.contains(line + '\n'))
        return line;
    return {};
  }
  // What the program wrote on stderr (with captureErrors), once it has ended.
  QByteArray errors() { return proc_.readAllStandardError(); }
  // SIGTERM, then the exit code (-1 if it did not end normally in time).
  int terminate() {
    proc_.terminate();
    if (!proc_.waitForFinished(10000) || proc_.exitStatus() != QProcess::NormalExit) return -1;
    return proc_.exitCode();
  }
  // For a run that ends by itself.
  int finish() {
    if (!proc_.waitForFinished(10000) || proc_.exitStatus() != QProcess::NormalExit) return -1;
    return proc_.exitCode();
  }

 private:
  QProcess proc_;
  QByteArray out_;
  qsizetype read_ = 0;  // out_ up to here is read by command()
};
#endif

#ifdef VT_FLASH_EXE
// What a veltrane-flash run gave: its exit code (-1 when it did not end
// normally) and both streams.
struct FlashRun {
  int code = -1;
  QString out, err;
};

// Waits for a started veltrane-flash; one that does not end within `ms` is
// killed and fails the test.
inline FlashRun finishFlash(QProcess& p, const QStringList& args, int ms = 60000) {
  FlashRun r;
  if (!p.waitForFinished(ms)) {
    p.kill();
    p.waitForFinished(3000);
    ADD_FAILURE() << "veltrane-flash did not end: " << args.join(' ').toStdString();
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}
#endif
