// The desktop program: the main window on the real serial ports.
#include <QApplication>
#include <QIcon>

#include "app/Form1.h"
#include "link/qt/QtBackend.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  vt::link::qt::QtBackend backend;
  vt::app::Form1 window(backend);
  QApplication::setWindowIcon(window.windowIcon());
  window.show();
  return app.exec();
}
