#pragma once
// The link on Qt: QSerialPort for the control, precise QTimers, a monotonic
// millisecond clock, and a yield that runs pending events and otherwise
// sleeps until one arrives (serial data, a timer tick, input) or a short
// bound passes, so that the waits never spin a core.

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QTimer>
#include <memory>
#include <utility>

#include "link/Backend.h"
#include "link/qt/DeviceLock.h"

namespace vt::link::qt {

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

class QtTimer : public Timer {
 public:
  QtTimer();
  bool enabled() const override { return enabled_; }
  void setEnabled(bool on) override;
  int interval() const override { return interval_; }
  void setInterval(int ms) override;

 private:
  void rearm();
  QTimer timer_;
  bool enabled_ = false;
  int interval_ = 0;
};

class QtBackend : public Backend {
 public:
  // boundMs: the longest a yield sleeps when no event arrives.
  explicit QtBackend(int boundMs = 1);
  ~QtBackend() override;

  CommControl& comm() override { return *comm_; }
  std::unique_ptr<Timer> createTimer() override { return std::make_unique<QtTimer>(); }
  std::uint32_t tickCount() override;
  void yield() override;
  void processEvents() override;

 private:
  std::unique_ptr<QtCommControl> comm_;
  QElapsedTimer clock_;
  std::uint32_t base_;
  QTimer wake_;
  int boundMs_;
};

}  // namespace vt::link::qt
