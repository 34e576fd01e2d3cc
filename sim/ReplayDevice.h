#pragma once
// ReplayDevice: a device that answers the program as a traced device did.
//
// From the trace (sim/TraceText.h) it takes the lines of one port. The bytes
// that went to the device are framed as BootLoaderSim frames them (the one
// protocol::FrameSplitter); each frame's answer is what went back to the
// program after it, up to the next frame, each piece at its delay from the
// frame (its time minus the frame's time), and a "lost" event there is the
// point at which the port went away. Bytes that came back before the first
// frame are not replayed.
//
// Each frame the program writes is framed the same way and matched with the
// frame of the trace that has the same command and item (a block: the same
// address) and the same occurrence (a block: the same attempt). A match
// with the same bytes is answered with the traced answer at the traced
// delays from the moment the frame is complete here; a traced frame without
// answer stays unanswered; a traced loss makes the port vanish at the same
// delay. A frame the trace does not have, or one whose bytes differ (block
// data included), is a deviation: it is recorded with both byte strings,
// and from then on the device stays silent, or with `lenient` answers as
// BootLoaderSim with the given configuration. That model sees every byte
// from the start (so its state, the announced range and the memory, is the
// session's), but its answers count only from the deviation on. What was
// decided before the deviation (answers already given, a loss) stands.
//
// The replay has no wire pacing of its own: the recorded delays hold the
// wire time already. Its bytes leave one after another (an answer never
// overtakes an earlier one), as from one transmitter.
//
// Like BootLoaderSim it is pure and runs in virtual time: receive(bytes,
// atUs) and takeOutput().

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/FrameSplitter.h"
#include "sim/BootLoaderSim.h"
#include "sim/PortDevice.h"
#include "sim/TraceText.h"

namespace vt::sim {

// The first frame in which the program left the trace.
struct ReplayDeviation {
  std::size_t frame = 0;   // the program's frame, counted from 1
  std::uint64_t atUs = 0;  // when it was complete
  std::string what;        // "block at 0x001280, attempt 1", "item 9 (set)", ...
  Bytes sent;
  std::optional<Bytes> traced;  // none: the trace has no such frame
  std::size_t traceLine = 0;    // the line that completes the traced frame
  std::size_t tracedCount = 0;  // how often the trace has this frame

  // Several lines: what the program sent, what the trace has there.
  std::string text() const;
};

// The port of a trace to replay: `wanted` when given (it must be in the
// trace); else the one port whose writes include a handshake frame (the
// port that reached Download Code), else the trace's only port. Nothing,
// with *error set, when there is no such port or the choice is not clear.
std::optional<std::string> replayPort(const Trace& trace, const std::string& wanted, std::string* error = nullptr);

class ReplayDevice : public PortDevice {
 public:
  struct Options {
    std::string port;  // the port of the trace (see replayPort)
    bool lenient = false;
    SimConfig model;   // the model behind the port (answers after a
                       // deviation with `lenient`)
  };

  ReplayDevice(const Trace& trace, Options options);

  void receive(ByteView bytes, std::uint64_t atUs) override;
  std::vector<TimedByte> takeOutput() override;
  std::optional<std::uint64_t> vanishedAt() const override;
  const BootLoaderSim& model() const override { return model_; }
  std::vector<std::string> takeNotes() override;

  const std::string& tracePort() const { return options_.port; }
  const std::optional<ReplayDeviation>& deviation() const { return deviation_; }
  std::size_t traceFrames() const { return traced_.size(); }
  std::size_t framesMatched() const { return matched_; }
  std::size_t framesReceived() const { return received_; }
  // One line: how much of the trace the program went through.
  std::string summary() const;

 private:
  struct Piece {
    std::uint64_t delayUs;
    Bytes bytes;
  };
  struct TracedFrame {
    Bytes bytes;
    std::size_t line = 0;
    std::vector<Piece> answer;
    std::optional<std::uint64_t> lostAfterUs;
  };
  void onFrame(const Bytes& frame, std::uint64_t atUs, std::vector<TimedByte>& modelOut);
  void put(std::uint64_t atUs, std::uint8_t byte);

  Options options_;
  std::vector<TracedFrame> traced_;
  std::map<Bytes, std::vector<std::size_t>> byKey_;  // traced frames by key, in order
  std::map<Bytes, std::size_t> seen_;                // the program's frames by key
  protocol::FrameSplitter splitter_;  // the program's frames
  BootLoaderSim model_;

  std::vector<TimedByte> out_;
  std::uint64_t lastOutUs_ = 0;
  std::optional<std::uint64_t> vanishAtUs_;
  std::optional<ReplayDeviation> deviation_;
  bool deviationNoted_ = false;
  std::size_t matched_ = 0;
  std::size_t received_ = 0;
};

}  // namespace vt::sim
