// The desktop program: the main window on the real serial ports.
#include <QApplication>
#include <QIcon>

#include <optional>

#include "app/Form1.h"
#include "link/TraceFile.h"
#include "link/qt/QtBackend.h"

int main(int argc, char** argv) {
  vt::link::startProgramClock();
  QApplication app(argc, argv);
  vt::link::qt::QtBackend backend;
  // VELTRANE_TRACE=FILE: the wire trace of the session, as veltrane-flash
  // --trace writes it. Declared before the window, which reports to it up
  // to its end.
  vt::link::TraceFile trace;
  std::optional<vt::link::ControlTrace> sink;
  vt::app::Form1 window(backend);
  if (const QByteArray path = qgetenv("VELTRANE_TRACE"); !path.isEmpty()) {
    std::string why;
    if (trace.open(path.toStdString(), why)) {
      sink.emplace(trace, backend.comm());
      window.link().setTrace(&*sink);
    } else {
      qWarning("veltrane: cannot write the trace file %s", why.c_str());
    }
  }
  QApplication::setWindowIcon(window.windowIcon());
  window.show();
  return app.exec();
}
