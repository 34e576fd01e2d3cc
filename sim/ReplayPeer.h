#pragma once
// ReplayPeer: a ReplayDevice on a port of the virtual-time link, as
// SimDevicePeer is for BootLoaderSim. Bytes the host writes go into the
// replay at the time of the write; its bytes reach the host at the times it
// gives them, and a traced loss unplugs the port.

#include "link/sim/SimWorld.h"
#include "sim/ReplayDevice.h"

namespace vt::sim {

class ReplayPeer : public link::sim::SimPeer {
 public:
  ReplayPeer(const Trace& trace, ReplayDevice::Options options) : device_(trace, std::move(options)) {}

  void fromHost(ByteView bytes, std::uint64_t atUs, link::sim::SimPort& port) override;

  ReplayDevice& device() { return device_; }
  const ReplayDevice& device() const { return device_; }

 private:
  ReplayDevice device_;
  bool vanishSent_ = false;
};

}  // namespace vt::sim
