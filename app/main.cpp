// The desktop program: the main window on the real serial ports.
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>

#include "app/Form1.h"
#include "link/qt/QtBackend.h"

int main(int argc, char** argv) {
  // Answered before QApplication exists, so it needs no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("veltrane " VELTRANE_VERSION);
      return 0;
    }
  }
  QApplication app(argc, argv);
  vt::link::qt::QtBackend backend;
  vt::app::Form1 window(backend);
  QApplication::setWindowIcon(window.windowIcon());
  window.show();
  return app.exec();
}
