/*
 * Turns a COM number into the path or name to open. resolveComPort looks in the folder the
 * environment names, if there is one; otherwise it takes the n-th system port after
 * orderSystemPorts has dropped the consoles and sorted the rest. Each call works this out afresh,
 * so a number can move to another device when an adapter is plugged in or removed. The path of the
 * console list is shared state behind a mutex.
 */
#include "link/qt/PortNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <algorithm>

#include <QSerialPortInfo>
#include <unistd.h>

#include <climits>

namespace vt::link::qt {

namespace {

QString defaultConsoleListFile() { return QStringLiteral("/sys/class/tty/console/active"); }

QMutex gConsoleMutex;
QString gConsoleListFile = defaultConsoleListFile();

}  // namespace

QStringList readConsoleList(const QString& listFile) {
  if (listFile.isEmpty()) return {};
  QFile f(listFile);
  // An unreadable list counts as empty, so no port is then left out as a console.
  if (!f.open(QIODevice::ReadOnly)) return {};
  // The kernel's list is one short line; more than a page is not a list.
  const QString text = QString::fromLocal8Bit(f.read(4096));
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  return text.split(blanks, Qt::SkipEmptyParts);
}

void setConsoleListFile(const QString& listFile) {
  QMutexLocker lock(&gConsoleMutex);
  gConsoleListFile = listFile.isEmpty() ? defaultConsoleListFile() : listFile;
}

QString consoleListFile() {
  QMutexLocker lock(&gConsoleMutex);
  return gConsoleListFile;
}

QStringList orderSystemPorts(QStringList names, const QStringList& consoles) {
  names.removeIf([&](const QString& n) { return consoles.contains(n); });
  auto group = [](const QString& n) {
    if (n.startsWith(QLatin1String("ttyUSB"))) return 0;
    if (n.startsWith(QLatin1String("ttyACM"))) return 1;
    return 2;
  };
  // Name without its trailing number, then the number as a number.
  auto split = [](const QString& n) {
    // ttyUSB10 splits into ttyUSB and 10, which sorts after ttyUSB and 2; a name without trailing
    // digits gets the number 0.
    qsizetype i = n.size();
    while (i > 0 && n.at(i - 1).isDigit()) --i;
    return std::pair<QString, qulonglong>(n.left(i), n.mid(i).toULongLong());
  };
  std::stable_sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
    const int ga = group(a), gb = group(b);
    if (ga != gb) return ga < gb;
    return split(a) < split(b);
  });
  return names;
}

void makeComDirAbsolute() {
  const QByteArray dir = qgetenv("VELTRANE_COM_DIR");
  if (dir.isEmpty() || dir.startsWith('/')) return;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return;
  QByteArray absolute(cwd);
  // In the root folder the path already ends in a slash, so no second one is added.
  if (!absolute.endsWith('/')) absolute += '/';
  qputenv("VELTRANE_COM_DIR", absolute + dir);
}

QString resolveComPort(int n) {
  if (n < 1) return {};
  const QByteArray dir = qgetenv("VELTRANE_COM_DIR");
  if (!dir.isEmpty()) {
    const QString path = QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("COM%1").arg(n));
    // A dangling link (a simulator that went away) counts as no port.
    return QFileInfo::exists(path) ? path : QString();
  }
  QStringList names;
  for (const auto& info : QSerialPortInfo::availablePorts()) names << info.portName();
  names = orderSystemPorts(names, readConsoleList(consoleListFile()));
  // With three ports left, COM3 is index 2 and COM4 gives an empty name.
  if (n > names.size()) return {};
  return names.at(n - 1);
}

}  // namespace vt::link::qt
