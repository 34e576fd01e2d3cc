#pragma once
// PortDevice: what answers behind a port, simulated (on the virtual-time
// link through DevicePeer, or on a pseudo-terminal in veltrane-sim): the
// boot-loader model (ModelDevice) or the replay of a trace (ReplayDevice).
// Pure and in virtual time: bytes go in with the time they reach the device,
// reply bytes come out with the times they leave it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/BootLoaderSim.h"

namespace vt::sim {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual void receive(ByteView bytes, std::uint64_t atUs) = 0;
  virtual std::vector<TimedByte> takeOutput() = 0;
  virtual std::optional<std::uint64_t> vanishedAt() const = 0;
  // The boot-loader model that has seen every byte the device received.
  virtual const BootLoaderSim& model() const = 0;
  // What the device has to tell its operator since the last call, one
  // message each (a replay's deviation).
  virtual std::vector<std::string> takeNotes() { return {}; }

  const std::vector<BootLoaderSim::ReceivedFrame>& frames() const { return model().frames(); }
  std::uint64_t framesNotLogged() const { return model().framesNotLogged(); }
  std::uint64_t rxDropped() const { return model().rxDropped(); }
  Bytes announcedSlice() const { return model().announcedSlice(); }
};

class ModelDevice : public PortDevice {
 public:
  explicit ModelDevice(SimConfig config = {}) : model_(std::move(config)) {}
  void receive(ByteView bytes, std::uint64_t atUs) override { model_.receive(bytes, atUs); }
  std::vector<TimedByte> takeOutput() override { return model_.takeOutput(); }
  std::optional<std::uint64_t> vanishedAt() const override { return model_.vanishedAt(); }
  const BootLoaderSim& model() const override { return model_; }

 private:
  BootLoaderSim model_;
};

}  // namespace vt::sim
