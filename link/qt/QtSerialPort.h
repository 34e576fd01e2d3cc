#pragma once
// A serial port on Linux: QSerialPort, with the driver's low-latency mode
// where the driver offers it, and the device lock of DeviceLock.h.

#include <QObject>
#include <QSerialPort>
#include <termios.h>
#include <string>
#include <utility>

#include "link/Port.h"
#include "link/qt/DeviceLock.h"

namespace vt::link::qt {

// Why NAME did not open, in words: Qt's error with the system's text, which
// is kept only where no plainer word exists ("COM3: no such port", "COM3 is
// not a serial port", ...).
std::string openErrorText(const std::string& name, QSerialPort::SerialPortError error, const std::string& systemText);
// Why NAME was lost while open: the device went away (unplugged, or its
// driver failed). The system's text for the failed call (EIO, ENOTTY) says
// nothing more to the user; it goes to the trace only.
std::string lostText(const std::string& name);

class QtSerialPort : public QObject, public Port {
  Q_OBJECT
 public:
  explicit QtSerialPort(QObject* parent = nullptr);
  ~QtSerialPort() override;

  // COMn (by the numbering of PortNames.h) or a device path.
  std::string open(const std::string& name, const LineSettings& line) override;
  void close() override;
  bool isOpen() const override { return serial_.isOpen(); }
  void write(ByteView bytes) override;
  std::size_t bytesWaiting() override;
  Bytes read(std::size_t max) override;
  std::size_t discardInput() override;
  // The terminal's minimum count (VMIN, with no inter-byte timer): the
  // driver wakes a poll of the port only once that many bytes wait.
  void holdArrivals(std::size_t n) override;

  // The path the port opened last (for messages and tests).
  QString openedPath() const { return serial_.portName(); }

  // True while the open port runs in the driver's low-latency mode because
  // this port switched it on (Linux serial drivers that offer it; a
  // pseudo-terminal does not).
  bool lowLatencySet() const { return lowLatencySet_; }

 private:
  void requireOpen(const char* what) const;
  // Asks the driver for low-latency mode right after the open; gives the
  // driver its old flags back right before every close.
  void setLowLatency();
  void restoreLowLatency();
  void closePort();
  // Takes in what the driver holds now (Qt's buffer is filled only when
  // events run), so that a read right after opening sees bytes that were
  // waiting before.
  void takeIn(const char* what);
  void reportArrived();
  void onError(QSerialPort::SerialPortError e);

  QSerialPort serial_;
  DeviceLock lock_;  // held while the port is open
  std::string name_;
  bool lowLatencySet_ = false;
  qint64 reported_ = 0;  // bytes in Qt's buffer already reported as arrived
  std::string lost_;     // why the port was lost, until it is opened or closed again
  // The minimum count set by holdArrivals (0: none), and the terminal's
  // settings before it, given back when the hold ends.
  int heldMin_ = 0;
  termios unheld_{};
};

}  // namespace vt::link::qt
