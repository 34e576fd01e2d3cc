// Bytes reach the link in the order they came on the line, also when the
// program asks for the bytes waiting from inside its arrival handler, as
// the window does (its receive threshold): the handler runs while the port
// is taking bytes in, and a read it started there must not run beside the
// port's own reads.
//
//   vt_wine_arrival_order.exe PORT EXCHANGES
//
// Against a simulated device on PORT (best with the wire's pacing, so that
// replies come a few bytes at a time): EXCHANGES pin output settings, each
// after a discard of what waits, with a reply limit long enough that no
// reply comes late. Every reply the device sends is a good one, so a reply
// of the full length that is not accepted came in out of order. Exit 0 when
// none was, with the line "arrival order: ..." giving the figures; 1 when a
// reply was taken in out of order (its bytes are shown) or the port was
// lost; 2 on a usage or setup error.
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/PlatformBackend.h"
#include "link/PortNames.h"
#include "link/SerialLink.h"
#include "protocol/Commands.h"
#include "protocol/Protocol.h"
#include "util/Hex.h"

namespace {
constexpr int kReplyLimitMs = 2000;
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: vt_wine_arrival_order PORT EXCHANGES\n");
    return 2;
  }
  const std::string port = argv[1];
  const int exchanges = std::atoi(argv[2]);
  if (!vt::link::comNumber(port) || exchanges <= 0) {
    std::fprintf(stderr, "vt_wine_arrival_order: PORT is COMn, EXCHANGES a positive number\n");
    return 2;
  }

  auto backend = vt::link::makePlatformBackend();
  vt::link::SerialLink link(*backend);
  try {
    link.openPort(port);
  } catch (const vt::link::LinkError& e) {
    std::fprintf(stderr, "vt_wine_arrival_order: %s\n", e.what());
    return 2;
  }
  // As the window's receive threshold does: the count of what waits, asked
  // for on every arrival.
  long arrivals = 0;
  link.setArrivedHandler([&] {
    ++arrivals;
    try {
      (void)link.bytesWaiting();
    } catch (const vt::link::LinkError&) {
    }
  });

  int ok = 0, late = 0, outOfOrder = 0;
  std::string firstBad;
  for (int i = 0; i < exchanges; ++i) {
    const vt::Bytes frame = vt::protocol::pinOutputFrame(0x5A5A0000u | static_cast<std::uint32_t>(i));
    try {
      link.discardInput();
      const vt::link::Reply reply =
          link.timerBoundedWait(frame, vt::protocol::kPinOutputReplyLength, kReplyLimitMs,
                                [&frame](vt::ByteView r) { return vt::protocol::isPinOutputReply(r, frame); });
      if (reply.seen.rejectedCount > 0) {
        ++outOfOrder;
        if (firstBad.empty())
          firstBad = "exchange " + std::to_string(i + 1) + ": " + vt::util::hexBytes(reply.seen.lastRejected);
      } else if (reply.inTime) {
        ++ok;
      } else {
        ++late;
      }
    } catch (const vt::link::LinkError& e) {
      std::printf("arrival order: FAIL: the port was lost at exchange %d: %s\n", i + 1, e.what());
      return 1;
    }
  }
  std::printf("arrival order: %d exchanges, %d answered in order, %d out of order, %d not answered in %d ms, "
              "%ld arrivals\n",
              exchanges, ok, outOfOrder, late, kReplyLimitMs, arrivals);
  if (outOfOrder > 0) {
    std::printf("arrival order: FAIL: a reply came in out of order (%s)\n", firstBad.c_str());
    return 1;
  }
  return 0;
}
