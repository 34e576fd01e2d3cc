#include "link/qt/QtSerialPort.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "link/PortNames.h"
#include "link/qt/PortNames.h"

namespace vt::link::qt {

std::string openErrorText(const std::string& name, QSerialPort::SerialPortError error, const std::string& systemText) {
  const auto has = [&](const char* part) { return systemText.find(part) != std::string::npos; };
  switch (error) {
    case QSerialPort::DeviceNotFoundError:
      return name + ": no such port";
    case QSerialPort::PermissionError:
      // EBUSY and Qt's own lock file come here as well as EACCES.
      if (has("busy") || has("locking")) return name + " is in use by another program";
      return name + ": permission denied";
    case QSerialPort::UnsupportedOperationError:
      // ENOTTY, EINVAL: the terminal settings were refused (/dev/null, a file).
      if (has("ioctl") || has("Invalid argument")) return name + " is not a serial port";
      break;
    case QSerialPort::ResourceError:
      // EIO: a port without its hardware (a ttyS with no UART behind it).
      if (has("Input/output")) return name + ": the device does not respond (no hardware behind the port, or its driver failed)";
      break;
    default:
      break;
  }
  return systemText.empty() ? name + ": the port could not be opened" : name + ": " + systemText;
}

std::string lostText(const std::string& name) {
  return name + ": the port was lost: the device went away or its driver failed";
}

QtSerialPort::QtSerialPort(QObject* parent) : QObject(parent) {
  connect(&serial_, &QSerialPort::readyRead, this, [this] { reportArrived(); });
  connect(&serial_, &QSerialPort::errorOccurred, this, &QtSerialPort::onError);
}

QtSerialPort::~QtSerialPort() { closePort(); }

void QtSerialPort::closePort() {
  heldMin_ = 0;
  if (serial_.isOpen()) {
    restoreLowLatency();
    serial_.close();
  }
  lock_.release();
}

// A USB adapter otherwise holds received bytes for its latency timer (often
// 16 ms) before handing them on, which adds that much to every acknowledge.
// Drivers that do not offer the mode (a pseudo-terminal) and a refusal (no
// permission) leave the port as it is, without a message.
void QtSerialPort::setLowLatency() {
  lowLatencySet_ = false;
  const int fd = static_cast<int>(serial_.handle());
  if (fd < 0) return;
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  if (ss.flags & ASYNC_LOW_LATENCY) return;  // already on: nothing to give back
  ss.flags |= ASYNC_LOW_LATENCY;
  lowLatencySet_ = ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

void QtSerialPort::restoreLowLatency() {
  if (!lowLatencySet_) return;
  lowLatencySet_ = false;
  // A port that went away may refuse; the descriptor is closed next anyway.
  const int fd = static_cast<int>(serial_.handle());
  if (fd < 0) return;
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  ss.flags &= ~ASYNC_LOW_LATENCY;
  ::ioctl(fd, TIOCSSERIAL, &ss);
}

void QtSerialPort::close() {
  closePort();
  reported_ = 0;
  lost_.clear();
}

void QtSerialPort::holdArrivals(std::size_t n) {
  // Qt gives the terminal back its settings from before the open when it
  // closes, so a hold never outlives the port.
  if (!serial_.isOpen()) {
    heldMin_ = 0;
    return;
  }
  const int fd = static_cast<int>(serial_.handle());
  const std::size_t have = static_cast<std::size_t>(serial_.bytesAvailable());
  // A minimum of one is the terminal's rule without a hold.
  const std::size_t rest = n > have ? n - have : 0;
  const int min = rest > 1 ? static_cast<int>(std::min<std::size_t>(rest, 255)) : 0;
  if (min == heldMin_) return;
  if (heldMin_ == 0) {
    if (::tcgetattr(fd, &unheld_) != 0 || unheld_.c_cc[VMIN] != 0 || unheld_.c_cc[VTIME] != 0) return;
    termios t = unheld_;
    t.c_cc[VMIN] = static_cast<cc_t>(min);
    if (::tcsetattr(fd, TCSANOW, &t) == 0) heldMin_ = min;
    return;
  }
  termios t = unheld_;
  t.c_cc[VMIN] = static_cast<cc_t>(min);
  // A port that went away refuses; Qt's events say that it is lost.
  (void)::tcsetattr(fd, TCSANOW, &t);
  heldMin_ = min;
  if (min == 0) {
    // What the driver held back, into Qt's buffer (and reported as arrived).
    serial_.waitForReadyRead(0);
    reportArrived();
  }
}

std::string QtSerialPort::open(const std::string& name, const LineSettings& ls) {
  if (serial_.isOpen()) throw LinkError("Port already open");
  name_ = name;
  reported_ = 0;
  heldMin_ = 0;
  lost_.clear();
  const int com = comNumber(name);
  const QString path = com ? resolveComPort(com) : QString::fromStdString(name);
  if (path.isEmpty()) throw LinkError(name + ": no such port");
  // The system device behind the name: a bare name ("ttyUSB0") lies under
  // /dev, a relative path ("./ports/COM3", "ports/COM3") is taken from the
  // current folder, and links are followed to the device itself: the lock
  // below is the lock of the device that the open reaches.
  const QString full = path.startsWith(QLatin1Char('/'))     ? path
                       : path.contains(QLatin1Char('/'))     ? QDir::current().absoluteFilePath(path)
                                                             : QStringLiteral("/dev/") + path;
  const QString canonical = QFileInfo(full).canonicalFilePath();
  // Opened by the name given (made absolute), so that the serial port's own
  // lock file is the one other programs that open that name take.
  serial_.setPortName(QDir::cleanPath(full));
  const std::string device = (canonical.isEmpty() ? QDir::cleanPath(full) : canonical).toStdString();
  // One user of a device at a time, under whatever name: the lock comes
  // first, as a second open of the port would already disturb the first
  // user (and root is not kept out by the port's own exclusive mode).
  std::string holder;
  if (lock_.take(device, holder) == DeviceLock::Take::Busy) throw LinkError(name + " is in use by " + holder, device);
  if (!serial_.open(QIODevice::ReadWrite)) {
    lock_.release();
    throw LinkError(openErrorText(name, serial_.error(), serial_.errorString().toStdString()), device);
  }
  setLowLatency();
  const bool ok =
      serial_.setBaudRate(ls.baud) &&
      serial_.setParity(ls.parity == 'e'   ? QSerialPort::EvenParity
                        : ls.parity == 'o' ? QSerialPort::OddParity
                        : ls.parity == 'm' ? QSerialPort::MarkParity
                        : ls.parity == 's' ? QSerialPort::SpaceParity
                                           : QSerialPort::NoParity) &&
      serial_.setDataBits(static_cast<QSerialPort::DataBits>(ls.dataBits)) &&
      serial_.setStopBits(ls.stopBits == 2     ? QSerialPort::TwoStop
                          : ls.stopBits == 1.5 ? QSerialPort::OneAndHalfStop
                                               : QSerialPort::OneStop) &&
      serial_.setFlowControl(QSerialPort::NoFlowControl);
  if (!ok) {
    const std::string why = serial_.errorString().toStdString();
    closePort();
    throw LinkError(name + ": " + why, device);
  }
  reportArrived();
  return device;
}

void QtSerialPort::requireOpen(const char* what) const {
  if (!serial_.isOpen() && !lost_.empty()) throw LinkError(lost_);
  if (!serial_.isOpen()) throw LinkError(std::string(what) + ": port is not open");
}

void QtSerialPort::takeIn(const char* what) {
  requireOpen(what);
  serial_.waitForReadyRead(0);
  if (!serial_.isOpen()) throw LinkError(lost_.empty() ? std::string(what) + ": port lost" : lost_);
  reportArrived();
}

Bytes QtSerialPort::read(std::size_t max) {
  takeIn("Input");
  const qint64 n = max > static_cast<std::size_t>(serial_.bytesAvailable()) ? serial_.bytesAvailable()
                                                                           : static_cast<qint64>(max);
  const QByteArray data = serial_.read(n);
  reported_ = reported_ > data.size() ? reported_ - data.size() : 0;
  return Bytes(data.begin(), data.end());
}

std::size_t QtSerialPort::discardInput() {
  takeIn("Input");
  const QByteArray data = serial_.readAll();
  reported_ = 0;
  return static_cast<std::size_t>(data.size());
}

void QtSerialPort::write(ByteView bytes) {
  requireOpen("Output");
  // Straight to the driver while Qt holds nothing unwritten: through Qt's
  // buffer every frame switches its write notifier on and off again, which
  // costs two more passes through the event loop and two wake-ups of it. The
  // driver takes a frame at once; what it does not take (a full buffer, a
  // failure) goes the way of Qt, which reports a failure as before.
  std::size_t done = 0;
  if (serial_.bytesToWrite() == 0) {
    const int fd = static_cast<int>(serial_.handle());
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  if (done == bytes.size()) return;
  const qint64 rest = static_cast<qint64>(bytes.size() - done);
  const qint64 n = serial_.write(reinterpret_cast<const char*>(bytes.data() + done), rest);
  if (n != rest) throw LinkError("Output: write failed");
  // Hand the bytes to the driver now, so that a wait starts when they leave.
  serial_.flush();
  if (!serial_.isOpen()) throw LinkError(lost_.empty() ? std::string("Output: port lost") : lost_);
}

std::size_t QtSerialPort::bytesWaiting() {
  requireOpen("InBufferCount");
  return static_cast<std::size_t>(serial_.bytesAvailable());
}

// Reports the bytes in Qt's buffer beyond those reported already, whether
// or not a wait reads them later.
void QtSerialPort::reportArrived() {
  if (!serial_.isOpen()) return;
  const qint64 have = serial_.bytesAvailable();
  if (have <= reported_) return;
  const QByteArray all = serial_.peek(have);
  const qint64 from = reported_;
  reported_ = all.size();
  if (all.size() > from && onArrived)
    onArrived(ByteView(reinterpret_cast<const std::uint8_t*>(all.constData()) + from,
                       static_cast<std::size_t>(all.size() - from)));
}

void QtSerialPort::onError(QSerialPort::SerialPortError e) {
  // A device that went away is reported again on every pass of the event
  // loop while the port stays open; take the first report as the port lost.
  if (e == QSerialPort::ReadError || e == QSerialPort::ResourceError || e == QSerialPort::WriteError) {
    if (serial_.isOpen()) {
      reportArrived();
      // Qt's text is the system's error for the failed call, which says
      // nothing to an operator ("Inappropriate ioctl for device"); the
      // trace keeps it for whoever reads it.
      lost_ = lostText(name_);
      const std::string traced = lost_ + " (" + serial_.errorString().toStdString() + ")";
      closePort();
      if (onLost) onLost(traced);
    }
    reported_ = 0;
  }
}

}  // namespace vt::link::qt
