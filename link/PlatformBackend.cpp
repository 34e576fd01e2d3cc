#include "link/PlatformBackend.h"

#include <QtGlobal>

#include "link/PortNames.h"

#if VELTRANE_NET
#include "link/net/TcpPort.h"
#endif

#ifdef Q_OS_WIN
#include "link/win/WinBackend.h"
#else
#include "link/qt/PortList.h"
#include "link/qt/PortNames.h"
#include "link/qt/QtBackend.h"
#endif

namespace vt::link {

#ifdef Q_OS_WIN
using SerialBackend = win::WinBackend;
#else
using SerialBackend = qt::QtBackend;
#endif

namespace {

#if !VELTRANE_NET
// A build whose Qt has no QtNetwork: a socket name says so when it is opened.
class NoNetPort : public Port {
 public:
  std::string open(const std::string& name, const LineSettings&) override {
    throw LinkError(name + ": this build has no network ports (its Qt lacks QtNetwork)");
  }
  void close() override {}
  bool isOpen() const override { return false; }
  void write(ByteView) override { throw LinkError("Output: port is not open"); }
  std::size_t bytesWaiting() override { throw LinkError("InBufferCount: port is not open"); }
  Bytes read(std::size_t) override { throw LinkError("Input: port is not open"); }
  std::size_t discardInput() override { throw LinkError("Input: port is not open"); }
};
#endif

std::unique_ptr<Port> makeNetPort() {
#if VELTRANE_NET
  return std::make_unique<net::TcpPort>();
#else
  return std::make_unique<NoNetPort>();
#endif
}

}  // namespace

PlatformBackend::PlatformBackend(int boundMs)
    : serial_(std::make_unique<SerialBackend>(boundMs)), net_(makeNetPort()) {}

PlatformBackend::~PlatformBackend() = default;

Port& PlatformBackend::port(const std::string& name) {
  return isSocketName(name) ? *net_ : serial_->port(name);
}

std::unique_ptr<Backend> makePlatformBackend(int boundMs) { return std::make_unique<PlatformBackend>(boundMs); }

std::vector<PortEntry> listComPorts() {
#ifdef Q_OS_WIN
  return win::listComPorts();
#else
  return qt::listComPorts();
#endif
}

std::string comDevice(int n) {
#ifdef Q_OS_WIN
  return win::comDevice(n);
#else
  return qt::comDevice(n);
#endif
}

std::string canonicalDevice(const std::string& path) {
#ifdef Q_OS_WIN
  return path;
#else
  return qt::canonicalDevice(QString::fromStdString(path));
#endif
}

bool windowsPortNames() {
#ifdef Q_OS_WIN
  return true;
#else
  return false;
#endif
}

void makeComDirAbsolute() {
#ifndef Q_OS_WIN
  qt::makeComDirAbsolute();
#endif
}

}  // namespace vt::link
