#include "link/qt/QtCommControl.h"

#include <QDir>
#include <QFileInfo>

#include "link/qt/PortNames.h"

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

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

QtCommControl::QtCommControl(QObject* parent) : QObject(parent) {
  connect(&serial_, &QSerialPort::readyRead, this, &QtCommControl::onReadyRead);
  connect(&serial_, &QSerialPort::errorOccurred, this, &QtCommControl::onError);
}

QtCommControl::~QtCommControl() { closePort(); }

void QtCommControl::closePort() {
  if (serial_.isOpen()) {
    restoreLowLatency();
    serial_.close();
  }
  lock_.release();
}

// A USB adapter otherwise holds received bytes for its latency timer (often
// 16 ms) before handing them on, which adds that much to every acknowledge.
// Drivers that do not offer the mode (a pseudo-terminal), other platforms and
// a refusal (no permission) leave the port as it is, without a message.
void QtCommControl::setLowLatency() {
  lowLatencySet_ = false;
#ifdef Q_OS_LINUX
  const int fd = static_cast<int>(serial_.handle());
  if (fd < 0) return;
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  if (ss.flags & ASYNC_LOW_LATENCY) return;  // already on: nothing to give back
  ss.flags |= ASYNC_LOW_LATENCY;
  lowLatencySet_ = ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
#endif
}

void QtCommControl::restoreLowLatency() {
  if (!lowLatencySet_) return;
  lowLatencySet_ = false;
#ifdef Q_OS_LINUX
  // A port that went away may refuse; the descriptor is closed next anyway.
  const int fd = static_cast<int>(serial_.handle());
  if (fd < 0) return;
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  ss.flags &= ~ASYNC_LOW_LATENCY;
  ::ioctl(fd, TIOCSSERIAL, &ss);
#endif
}

void QtCommControl::setCommPort(int port) {
  if (serial_.isOpen()) throw LinkError("Port already open");
  if (port < 1) throw LinkError("Invalid port number");
  port_ = port;
}

void QtCommControl::setSettings(const std::string& s) {
  LineSettings parsed;
  if (!parseSettings(QString::fromStdString(s), parsed)) throw LinkError("Invalid settings: " + s);
  settings_ = s;
}

void QtCommControl::setDevicePath(const std::string& path) {
  if (serial_.isOpen()) throw LinkError("Port already open");
  devicePath_ = path;
}

std::string QtCommControl::openedDevice() const { return openedDevice_; }

bool QtCommControl::portOpen() const { return serial_.isOpen(); }

void QtCommControl::setPortOpen(bool open) {
  if (!open) {
    if (serial_.isOpen()) {
      closePort();
      traceEvent("close");
    }
    reported_ = 0;
    lost_.clear();
    return;
  }
  if (serial_.isOpen()) throw LinkError("Port already open");
  const std::string name = portName();
  const QString path = devicePath_.empty() ? resolveComPort(port_) : QString::fromStdString(devicePath_);
  if (path.isEmpty()) throw LinkError(name + ": no such port");
  LineSettings ls;
  parseSettings(QString::fromStdString(settings_), ls);
  // The system device behind the name: a bare name ("ttyUSB0") lies under
  // /dev, a relative path ("./ports/COM3", "ports/COM3") is taken from the
  // current folder, and links are followed to the device itself: the lock
  // below is the lock of the device that the open reaches.
#ifdef Q_OS_WIN
  serial_.setPortName(path);
  openedDevice_ = path.toStdString();
#else
  const QString full = path.startsWith(QLatin1Char('/'))     ? path
                       : path.contains(QLatin1Char('/'))     ? QDir::current().absoluteFilePath(path)
                                                             : QStringLiteral("/dev/") + path;
  const QString canonical = QFileInfo(full).canonicalFilePath();
  // Opened by the name given (made absolute), so that the serial port's own
  // lock file is the one other programs that open that name take.
  serial_.setPortName(QDir::cleanPath(full));
  openedDevice_ = (canonical.isEmpty() ? QDir::cleanPath(full) : canonical).toStdString();
#endif
  // One user of a device at a time, under whatever name: the lock comes
  // first, as a second open of the port would already disturb the first
  // user (and root is not kept out by the port's own exclusive mode).
  std::string holder;
  if (lock_.take(openedDevice_, holder) == DeviceLock::Take::Busy)
    throw LinkError(name + " is in use by " + holder);
  if (!serial_.open(QIODevice::ReadWrite)) {
    lock_.release();
    throw LinkError(openErrorText(name, serial_.error(), serial_.errorString().toStdString()));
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
    throw LinkError(name + ": " + why);
  }
  reported_ = 0;
  lost_.clear();
  traceEvent("open " + openedDevice_);
  reportArrived();
}

void QtCommControl::setInputLen(int n) {
  if (n < 0) throw LinkError("Invalid input length");
  inputLen_ = n;
}

void QtCommControl::requireOpen(const char* what) const {
  if (!serial_.isOpen() && !lost_.empty()) throw LinkError(lost_);
  if (!serial_.isOpen()) throw LinkError(std::string(what) + ": port is not open");
}

Bytes QtCommControl::input() {
  requireOpen("Input");
  // Qt's buffer is filled only when events run; take in what the driver
  // holds now, so that a read right after opening (the probe's discard)
  // sees bytes that were waiting before.
  serial_.waitForReadyRead(0);
  if (!serial_.isOpen()) throw LinkError(lost_.empty() ? std::string("Input: port lost") : lost_);
  reportArrived();
  const QByteArray data = inputLen_ == 0 ? serial_.readAll() : serial_.read(inputLen_);
  reported_ = reported_ > data.size() ? reported_ - data.size() : 0;
  if (!data.isEmpty()) activity_ = true;
  return Bytes(data.begin(), data.end());
}

void QtCommControl::output(ByteView bytes) {
  requireOpen("Output");
  const qint64 n = serial_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  if (n != static_cast<qint64>(bytes.size())) throw LinkError("Output: write failed");
  traceWritten(bytes);
  activity_ = true;
  // Hand the bytes to the driver now, so that a wait starts when they leave.
  serial_.flush();
  if (!serial_.isOpen()) throw LinkError(lost_.empty() ? std::string("Output: port lost") : lost_);
}

int QtCommControl::inBufferCount() {
  requireOpen("InBufferCount");
  const qint64 n = serial_.bytesAvailable();
  return n > 32767 ? 32767 : static_cast<int>(n);
}

// Reports to the trace the bytes in Qt's buffer beyond those reported
// already, whether or not a wait reads them later.
void QtCommControl::reportArrived() {
  if (!trace() || !serial_.isOpen()) return;
  const qint64 have = serial_.bytesAvailable();
  if (have <= reported_) return;
  const QByteArray all = serial_.peek(have);
  if (all.size() > reported_)
    traceArrived(ByteView(reinterpret_cast<const std::uint8_t*>(all.constData()) + reported_,
                          static_cast<std::size_t>(all.size() - reported_)));
  reported_ = all.size();
}

void QtCommControl::onReadyRead() {
  reportArrived();
  if (rThreshold_ > 0 && serial_.bytesAvailable() >= rThreshold_ && onComm) {
    event_ = comEvReceive;
    onComm();
    event_ = 0;
  }
}

void QtCommControl::onError(QSerialPort::SerialPortError e) {
  // A device that went away is reported again on every pass of the event
  // loop while the port stays open; take the first report as the port lost.
  if (e == QSerialPort::ReadError || e == QSerialPort::ResourceError || e == QSerialPort::WriteError) {
    if (serial_.isOpen()) {
      reportArrived();
      // Qt's text is the system's error for the failed call, which says
      // nothing to an operator ("Inappropriate ioctl for device"); the
      // trace keeps it for whoever reads it.
      lost_ = lostText(portName());
      traceEvent("lost " + lost_ + " (" + serial_.errorString().toStdString() + ")");
      closePort();
    }
    reported_ = 0;
  }
}

}  // namespace vt::link::qt
