#pragma once
// A serial device server of the tests' own: a TCP port on the loopback that
// relays each connection's bytes to a serial port (a pseudo-terminal of
// veltrane-sim) and back, in a thread of its own, so that a test may wait
// for a program without running events. It can close a connection after a
// given number of bytes from the client, as a server whose line drops.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace vt::testing {

class TcpRelay {
 public:
  // Relays to `serialPath`; closeAfter > 0 closes each connection (with
  // firstOnly: the first) once that many bytes came from the client (they
  // are passed on first).
  explicit TcpRelay(std::string serialPath, long closeAfter = 0, bool firstOnly = false)
      : serial_(std::move(serialPath)), closeAfter_(closeAfter), firstOnly_(firstOnly) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  int port() const { return port_; }
  // "socket://127.0.0.1:PORT".
  std::string name() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  long connections() const { return connections_; }
  long fromClient() const { return fromClient_; }

  // A loopback port on which nothing listens: a connection there is refused.
  static int refusingPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const int serial = ::open(serial_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (serial >= 0) {
        termios t{};
        ::tcgetattr(serial, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(serial, TCSANOW, &t);
        relay(client, serial, firstOnly_ && connections_ > 1 ? 0 : closeAfter_);
        ::close(serial);
      }
      ::close(client);
    }
  }
  void relay(int client, int serial, long closeAfter) {
    long fromThis = 0;
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {serial, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return;
        long pass = n;
        if (closeAfter > 0 && fromThis + n >= closeAfter) pass = closeAfter - fromThis;
        if (pass > 0 && ::write(serial, buf, static_cast<size_t>(pass)) != pass) return;
        fromThis += pass;
        fromClient_ += pass;
        if (closeAfter > 0 && fromThis >= closeAfter) return;
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::read(serial, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(client, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  std::string serial_;
  long closeAfter_;
  bool firstOnly_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::atomic<long> fromClient_{0};
  std::thread thread_;
};

}  // namespace vt::testing
