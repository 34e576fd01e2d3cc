/*
 * Passes host bytes to the replay and queues its answers before reporting a loss to the port, once
 * only.
 */
#include "sim/ReplayPeer.h"

namespace vt::sim {

void ReplayPeer::fromHost(ByteView bytes, std::uint64_t atUs, link::sim::SimPort& port) {
  device_.receive(bytes, atUs);
  for (const TimedByte& b : device_.takeOutput()) port.toHost(b.byte, b.atUs);
  if (auto at = device_.vanishedAt(); at && !vanishSent_) {
    vanishSent_ = true;
    port.vanish(*at);
  }
}

}  // namespace vt::sim
