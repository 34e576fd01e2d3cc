/*
 * Passes host bytes to the model and queues its replies before reporting a vanish to the port,
 * once only.
 */
#include "sim/SimDevicePeer.h"

namespace vt::sim {

void SimDevicePeer::fromHost(ByteView bytes, std::uint64_t atUs, link::sim::SimPort& port) {
  model_.receive(bytes, atUs);
  for (const TimedByte& b : model_.takeOutput()) port.toHost(b.byte, b.atUs);
  if (auto at = model_.vanishedAt(); at && !vanishSent_) {
    vanishSent_ = true;
    port.vanish(*at);
  }
}

}  // namespace vt::sim
