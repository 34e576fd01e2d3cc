#pragma once
// The serial control on Qt: QSerialPort, with the driver's low-latency mode
// where Linux offers it. Not on Windows (link/win has that platform's own).

#include <QObject>
#include <QSerialPort>
#include <string>
#include <utility>

#include "link/CommControl.h"
#include "link/qt/DeviceLock.h"

namespace vt::link::qt {

// Why NAME did not open, in words: Qt's error with the system's text, which
// is kept only where no plainer word exists ("COM3: no such port", "COM3 is
// not a serial port", ...).
std::string openErrorText(const std::string& name, QSerialPort::SerialPortError error, const std::string& systemText);
// Why NAME was lost while open: the device went away (unplugged, or its
// driver failed). The system's text for the failed call (EIO, ENOTTY) says
// nothing more to the user.
std::string lostText(const std::string& name);

class QtCommControl : public QObject, public CommControl {
  Q_OBJECT
 public:
  explicit QtCommControl(QObject* parent = nullptr);
  ~QtCommControl() override;

  int commPort() const override { return port_; }
  void setCommPort(int port) override;
  std::string settings() const override { return settings_; }
  void setSettings(const std::string& s) override;
  void setDevicePath(const std::string& path) override;
  std::string devicePath() const override { return devicePath_; }
  std::string openedDevice() const override;
  bool portOpen() const override;
  void setPortOpen(bool open) override;
  int inputLen() const override { return inputLen_; }
  void setInputLen(int n) override;
  Bytes input() override;
  void output(ByteView bytes) override;
  int inBufferCount() override;
  int rThreshold() const override { return rThreshold_; }
  void setRThreshold(int n) override { rThreshold_ = n; }
  int commEvent() const override { return event_; }

  // The path the control opened last (for messages and tests).
  QString openedPath() const { return serial_.portName(); }

  // True while the open port runs in the driver's low-latency mode because
  // this control switched it on (Linux serial drivers that offer it; a
  // pseudo-terminal does not).
  bool lowLatencySet() const { return lowLatencySet_; }

  // True once after bytes were written or read: the caller is making
  // progress, so the next yield should not sleep.
  bool takeActivity() { return std::exchange(activity_, false); }

 private:
  void requireOpen(const char* what) const;
  // Asks the driver for low-latency mode right after the open; gives the
  // driver its old flags back right before every close.
  void setLowLatency();
  void restoreLowLatency();
  void closePort();
  void onReadyRead();
  void reportArrived();
  void onError(QSerialPort::SerialPortError e);

  QSerialPort serial_;
  DeviceLock lock_;  // held while the port is open
  int port_ = 1;
  std::string settings_ = kProtocolSettings;
  std::string devicePath_;
  std::string openedDevice_;
  int inputLen_ = 0;
  int rThreshold_ = 0;
  int event_ = 0;
  bool activity_ = false;
  bool lowLatencySet_ = false;
  qint64 reported_ = 0;  // bytes in Qt's buffer already reported to the trace
  std::string lost_;     // why the port was lost, until it is opened or closed again
};

}  // namespace vt::link::qt
