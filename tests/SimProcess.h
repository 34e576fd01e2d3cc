#pragma once
// Runs the veltrane-sim program for a test.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#ifdef VT_SIM_EXE
// Runs veltrane-sim and makes sure it is gone when the test ends, whichever
// way it ends.
class SimProcess {
 public:
  explicit SimProcess(const QStringList& args) {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral(VT_SIM_EXE), args);
  }
  ~SimProcess() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  QProcess& proc() { return proc_; }

  bool waitReady(int ms = 10000) {
    QDeadlineTimer deadline(ms);
    // "ready", or "veltrane-sim: COM3 ready in DIR": a whole line either way.
    while (!out_.contains("ready\n") && !(out_.contains(" ready in ") && out_.endsWith('\n'))) {
      if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) return false;
      proc_.waitForReadyRead(50);
      out_ += proc_.readAllStandardOutput();
    }
    return true;
  }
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
};
#endif
