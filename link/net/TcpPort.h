#pragma once
// A port on a serial device server: socket://HOST:PORT is a raw TCP
// connection that carries the line's bytes both ways; the server sets the
// line (115200,n,8,1) on its own side, so the line settings are not sent.
// Nagle is off, so a block's acknowledge is not held back. One program of
// this machine at a time holds a server port: a lock file per HOST:PORT,
// taken before the connection is made and held while it is open.

#include <QLockFile>
#include <QObject>
#include <QTcpSocket>
#include <memory>
#include <string>

#include "link/DeviceLock.h"
#include "link/Port.h"

namespace vt::link::net {

// How long a connection may take to come up.
inline constexpr int kConnectMs = 3000;

// The lock of one HOST:PORT: a QLockFile in the system's temporary folder,
// which records its holder and is taken over once that holder is gone.
class ServerLock final : public DeviceLock {
 public:
  // The lock file of HOST:PORT.
  static std::string pathOf(const std::string& hostPort);
  Take take(const std::string& hostPort, std::string& holder) override;
  void release() override;
  bool held() const override { return file_ != nullptr; }

 private:
  std::unique_ptr<QLockFile> file_;
};

class TcpPort : public QObject, public Port {
  Q_OBJECT
 public:
  explicit TcpPort(QObject* parent = nullptr);
  ~TcpPort() override;

  // socket://HOST:PORT; returns the name itself as the device.
  std::string open(const std::string& name, const LineSettings& line) override;
  void close() override;
  bool isOpen() const override { return open_; }
  void write(ByteView bytes) override;
  std::size_t bytesWaiting() override;
  Bytes read(std::size_t max) override;
  std::size_t discardInput() override;

 private:
  void requireOpen(const char* what) const;
  void takeIn(const char* what);
  void reportArrived();
  void lose(const std::string& why);

  QTcpSocket socket_;
  ServerLock lock_;
  std::string name_;
  bool open_ = false;
  qint64 reported_ = 0;  // bytes in the socket's buffer already reported as arrived
  std::string lost_;
};

}  // namespace vt::link::net
