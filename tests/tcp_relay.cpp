// The tests' serial device server (TcpRelay.h) as a program of its own, for
// the tests of the Windows programs under Wine, which meet it from the Linux
// side:
//
//   vt_tcp_relay SERIAL_PATH [CLOSE_AFTER]
//
// Listens on a free loopback port, prints "relay 127.0.0.1:PORT" once it
// does, and relays each connection to SERIAL_PATH until SIGTERM or SIGINT;
// with CLOSE_AFTER, it closes each connection once that many bytes came
// from the client (as a server whose line drops).
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "TcpRelay.h"

int main(int argc, char** argv) {
  const long closeAfter = argc == 3 ? std::atol(argv[2]) : 0;
  if ((argc != 2 && argc != 3) || closeAfter < 0) {
    std::fprintf(stderr, "usage: vt_tcp_relay SERIAL_PATH [CLOSE_AFTER]\n");
    return 2;
  }
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Blocked before the relay's thread starts, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  vt::testing::TcpRelay relay(argv[1], closeAfter);
  if (relay.port() == 0) {
    std::fprintf(stderr, "vt_tcp_relay: no loopback port to listen on\n");
    return 1;
  }
  std::printf("relay 127.0.0.1:%d\n", relay.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&ending, &sig);
  return 0;
}
