#pragma once
// A signal for a program a test started. QProcess says 0 for the process id
// of a program that has ended (or never started), and kill(0, sig) would
// signal the whole process group: the test itself, CTest and the shell that
// runs them. So a program without a process id gets no signal, and the
// caller learns that none was sent.

#include <QProcess>

#include <signal.h>
#include <sys/types.h>

namespace vt::test {

inline bool signalProgram(const QProcess& program, int sig) {
  const qint64 pid = program.processId();
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace vt::test
