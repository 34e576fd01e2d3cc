#pragma once
// SimDevicePeer: a BootLoaderSim on a port of the virtual-time link. Bytes
// the host writes go into the model at the time of the write; the model's
// reply bytes reach the host at the times the model gives them, and a vanish
// fault unplugs the port.

#include "link/sim/SimWorld.h"
#include "sim/BootLoaderSim.h"

namespace vt::sim {

class SimDevicePeer : public link::sim::SimPeer {
 public:
  explicit SimDevicePeer(SimConfig config = {}) : model_(std::move(config)) {}

  void fromHost(ByteView bytes, std::uint64_t atUs, link::sim::SimPort& port) override;

  BootLoaderSim& model() { return model_; }
  const BootLoaderSim& model() const { return model_; }

 private:
  BootLoaderSim model_;
  bool vanishSent_ = false;
};

}  // namespace vt::sim
