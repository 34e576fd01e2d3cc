// Saves a rectangle of the screen as a PNG file; scripts/screenshots.sh
// takes the documentation's pictures of the window with it.
//
//   veltrane-grab FILE.png X Y WIDTH HEIGHT
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = QGuiApplication::arguments();
  int v[4] = {};
  bool ok = args.size() == 6;
  for (int i = 0; ok && i < 4; ++i) v[i] = args[i + 2].toInt(&ok);
  if (!ok || v[2] <= 0 || v[3] <= 0) {
    std::fprintf(stderr, "usage: veltrane-grab FILE.png X Y WIDTH HEIGHT\n");
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap shot = screen ? screen->grabWindow(0, v[0], v[1], v[2], v[3]) : QPixmap();
  if (shot.isNull() || !shot.save(args[1], "PNG")) {
    std::fprintf(stderr, "veltrane-grab: cannot grab the screen into %s\n", qPrintable(args[1]));
    return 1;
  }
  return 0;
}
