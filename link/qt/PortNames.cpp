/*
 * Turns a COM number into a path or port name that can be opened, and parses line settings.
 * Outside Windows a port folder named by the environment takes precedence; otherwise the system's
 * ports are filtered against the console list, sorted and indexed by number. The environment and
 * the port list are read afresh on each lookup, so a number may mean another device after an
 * adapter is plugged in or removed.
 */
#include "link/qt/PortNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <algorithm>

#ifndef Q_OS_WIN
#include <QSerialPortInfo>
#include <unistd.h>

#include <climits>
#endif

namespace vt::link::qt {

namespace {

QString defaultConsoleListFile() {
#ifdef Q_OS_LINUX
  return QStringLiteral("/sys/class/tty/console/active");
#else
  return {};
#endif
}

// Guards gConsoleListFile, which the setter and getter below may touch from different threads.
QMutex gConsoleMutex;
QString gConsoleListFile = defaultConsoleListFile();

}  // namespace

QStringList readConsoleList(const QString& listFile) {
  if (listFile.isEmpty()) return {};
  QFile f(listFile);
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

// For example ttyS0, ttyUSB10, ttyACM0, ttyUSB2 with console ttyS0 gives ttyUSB2, ttyUSB10,
// ttyACM0. Consoles are matched by the whole name, so ttyS0 does not remove ttyS01.
QStringList orderSystemPorts(QStringList names, const QStringList& consoles) {
  names.removeIf([&](const QString& n) { return consoles.contains(n); });
  auto group = [](const QString& n) {
    if (n.startsWith(QLatin1String("ttyUSB"))) return 0;
    if (n.startsWith(QLatin1String("ttyACM"))) return 1;
    return 2;
  };
  // Name without its trailing number, then the number as a number.
  auto split = [](const QString& n) {
    // "ttyUSB10" splits into "ttyUSB" and 10; a name without trailing digits gets the number 0.
    qsizetype i = n.size();
    while (i > 0 && n.at(i - 1).isDigit()) --i;
    return std::pair<QString, qulonglong>(n.left(i), n.mid(i).toULongLong());
  };
  // Names that compare equal, such as ttyS1 and ttyS01, keep the order they came in.
  std::stable_sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
    const int ga = group(a), gb = group(b);
    if (ga != gb) return ga < gb;
    return split(a) < split(b);
  });
  return names;
}

// With working directory /home/u, "ports" becomes "/home/u/ports". It must run before the program
// changes directory, or the name would be tied to the wrong place. If the working directory cannot
// be read, the variable stays as it was.
void makeComDirAbsolute() {
#ifndef Q_OS_WIN
  const QByteArray dir = qgetenv("VELTRANE_COM_DIR");
  if (dir.isEmpty() || dir.startsWith('/')) return;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return;
  QByteArray absolute(cwd);
  if (!absolute.endsWith('/')) absolute += '/';
  qputenv("VELTRANE_COM_DIR", absolute + dir);
#endif
}

// Numbers start at 1; anything lower, or past the last port, gives an empty string.
QString resolveComPort(int n) {
  if (n < 1) return {};
#ifdef Q_OS_WIN
  return QStringLiteral("COM%1").arg(n);
#else
  const QByteArray dir = qgetenv("VELTRANE_COM_DIR");
  if (!dir.isEmpty()) {
    const QString path = QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("COM%1").arg(n));
    // A dangling link (a simulator that went away) counts as no port.
    return QFileInfo::exists(path) ? path : QString();
  }
  QStringList names;
  for (const auto& info : QSerialPortInfo::availablePorts()) names << info.portName();
  names = orderSystemPorts(names, readConsoleList(consoleListFile()));
  if (n > names.size()) return {};
  return names.at(n - 1);
#endif
}

// Takes exactly four comma-separated fields, with blanks around them and either case of the parity
// letter allowed: "9600, E, 7, 1.5" gives 9600, 'e', 7 and 1.5. The result is built in a local
// copy, so `out` is unchanged when the text is refused.
bool parseSettings(const QString& text, LineSettings& out) {
  const QStringList parts = text.split(QLatin1Char(','));
  if (parts.size() != 4) return false;
  bool ok = false;
  LineSettings s;
  s.baud = parts[0].trimmed().toInt(&ok);
  if (!ok || s.baud <= 0) return false;
  const QString p = parts[1].trimmed().toLower();
  // The length is checked first because contains() looks for a substring and would also accept
  // "ne" or an empty field.
  if (p.size() != 1 || !QStringLiteral("neoms").contains(p)) return false;
  s.parity = p.at(0).toLatin1();
  s.dataBits = parts[2].trimmed().toInt(&ok);
  if (!ok || s.dataBits < 5 || s.dataBits > 8) return false;
  const QString sb = parts[3].trimmed();
  if (sb == QLatin1String("1")) s.stopBits = 1;
  else if (sb == QLatin1String("1.5")) s.stopBits = 1.5;
  else if (sb == QLatin1String("2")) s.stopBits = 2;
  else return false;
  out = s;
  return true;
}

}  // namespace vt::link::qt
