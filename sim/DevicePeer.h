#pragma once
// DevicePeer: a simulated device (PortDevice) on a port of the virtual-time
// link. Bytes the host writes go into the device at the time of the write;
// its reply bytes reach the host at the times the device gives them, and a
// vanishing device (a vanish fault, a traced loss) unplugs the port.

#include <utility>

#include "link/sim/SimWorld.h"
#include "sim/PortDevice.h"
#include "sim/ReplayDevice.h"

namespace vt::sim {

template <class Device>
class DevicePeer : public link::sim::SimPeer {
 public:
  template <class... Args>
  explicit DevicePeer(Args&&... args) : device_(std::forward<Args>(args)...) {}

  void fromHost(ByteView bytes, std::uint64_t atUs, link::sim::SimPort& port) override {
    device_.receive(bytes, atUs);
    for (const TimedByte& b : device_.takeOutput()) port.toHost(b.byte, b.atUs);
    if (auto at = device_.vanishedAt(); at && !vanishSent_) {
      vanishSent_ = true;
      port.vanish(*at);
    }
  }

  Device& device() { return device_; }
  const Device& device() const { return device_; }
  const BootLoaderSim& model() const { return device_.model(); }

 private:
  Device device_;
  bool vanishSent_ = false;
};

// The boot-loader model on a virtual port, and the replay of a trace.
using ModelPeer = DevicePeer<ModelDevice>;
using ReplayPeer = DevicePeer<ReplayDevice>;

}  // namespace vt::sim
