#pragma once
// Port names as every platform writes them: COMn, a device path, and
// socket://HOST:PORT for a serial device server on the network. What COMn
// stands for on this machine is the platform's (PlatformBackend.h).

#include <optional>
#include <string>

namespace vt::link {

// The highest COMn a port name may have.
inline constexpr int kMaxComPort = 255;

// "COM3".
std::string comName(int n);
// n of "COMn" (any case, 1 to kMaxComPort); 0 for any other name.
int comNumber(const std::string& name);

inline constexpr char kSocketScheme[] = "socket://";

// A serial device server: a raw TCP connection that carries the line's
// bytes; the server sets the line on its own side.
struct SocketAddress {
  std::string host;      // a name, an IPv4 address, or an IPv6 address without its brackets
  int port = 0;          // 1 to 65535
  std::string hostPort;  // HOST:PORT as written ("[::1]:4001"), for messages and the lock
};

// True when `name` starts with socket:// (in any case).
bool isSocketName(const std::string& name);
// socket://HOST:PORT, HOST a name, an IPv4 address or a bracketed IPv6
// address (socket://[::1]:4001); nullopt with the reason for anything else.
std::optional<SocketAddress> parseSocketName(const std::string& name, std::string& error);

}  // namespace vt::link
