#include "link/PlatformBackend.h"

#include <QtGlobal>

#include "link/PortNames.h"
#include "link/net/TcpPort.h"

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

PlatformBackend::PlatformBackend(int boundMs)
    : serial_(std::make_unique<SerialBackend>(boundMs)), net_(std::make_unique<net::TcpPort>()) {}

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

void makeComDirAbsolute() {
#ifndef Q_OS_WIN
  qt::makeComDirAbsolute();
#endif
}

}  // namespace vt::link
