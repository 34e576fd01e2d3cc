// The desktop program: the main window on the real serial ports.
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "app/CommandLine.h"
#include "app/Desktop.h"
#include "app/Form1.h"
#include "link/Notice.h"
#include "link/TraceFile.h"
#include "link/PlatformBackend.h"
#include "util/Utf8.h"

#ifdef Q_OS_UNIX
namespace {

// SIGTERM, SIGINT and SIGHUP end the program as File, Exit does. The handler only
// writes a byte into a pipe; the window's event loop reads it and ends the
// program there, also while an operation waits or a dialog is open.
int signalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
  errno = saved;
}

// Returns the notifier that ends the window, or nullptr when the pipe cannot
// be made (the signals then keep their default action).
QSocketNotifier* endOnSignals(vt::app::Form1& window) {
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char buf[16];
    while (read(signalPipe[0], buf, sizeof buf) > 0) {
    }
    window.mExit_Click();
  });
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A file size limit makes a trace write fail (and the window say so)
  // instead of ending the program.
  signal(SIGXFSZ, SIG_IGN);
  return notifier;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // Answered before QApplication exists, so it needs no display.
  {
    const vt::app::WindowArgs args = vt::app::parseWindowArgs(std::vector<std::string>(argv + 1, argv + argc));
    switch (args.action) {
      case vt::app::WindowArgs::Action::Help:
        std::fputs(vt::app::windowHelp(), stdout);
        return 0;
      case vt::app::WindowArgs::Action::Version:
        std::puts("veltrane " VELTRANE_VERSION);
        return 0;
      case vt::app::WindowArgs::Action::Usage:
        std::fprintf(stderr, "veltrane: %s; see `veltrane --help`\n", args.error.c_str());
        return 2;
      case vt::app::WindowArgs::Action::Run:
        break;
    }
  }
  // A relative port folder means the one under the folder the program
  // started in.
  vt::link::makeComDirAbsolute();
  const auto app = vt::app::desktopApplication(argc, argv, "veltrane", "veltrane-flash");
  if (!app) return 2;
  const std::unique_ptr<vt::link::Backend> backend = vt::link::makePlatformBackend();
  // VELTRANE_TRACE=FILE: the wire trace of the session, as veltrane-flash
  // --trace writes it. Declared before the window, which reports to it up
  // to its end.
  vt::link::TraceFile trace;
  vt::app::Form1 window(*backend);
  if (const QByteArray path = qgetenv("VELTRANE_TRACE"); !path.isEmpty()) {
    std::string why;
    if (trace.open(path.toStdString(), why)) {
      window.traceTo(trace);
    } else {
      qWarning("veltrane: cannot write the trace file %s", vt::util::displayText(why).c_str());
      window.setTraceProblem(QStringLiteral("No trace: ") + QString::fromStdString(vt::util::displayText(why)));
    }
  }
  QApplication::setWindowIcon(window.windowIcon());
  // The link's remarks (an adapter's latency timer) in the status bar.
  vt::link::setNoticeHandler([&window](const std::string& text) { window.setStatusText(QString::fromStdString(text)); });
#ifdef Q_OS_UNIX
  endOnSignals(window);
#endif
  window.show();
  return app->exec();
}
