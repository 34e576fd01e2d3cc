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
};
#endif
