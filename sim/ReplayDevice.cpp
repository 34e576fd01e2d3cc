/*
 * Turns one port of a trace into a list of frames with timed answers, then plays it against what
 * the program writes. The constructor fills the list and its index by key; receive() splits the
 * input at frame ends and feeds the model in step; onFrame() either queues the traced answer or
 * records the first deviation. Every output byte passes through put(), which keeps the order and
 * the cut at the vanish time.
 */
#include "sim/ReplayDevice.h"

#include <algorithm>
#include <cstdio>

#include "protocol/Frame.h"
#include "protocol/FrameSplitter.h"
#include "protocol/Protocol.h"
#include "util/Hex.h"

namespace vt::sim {

namespace {

// Frames that correspond: the same command and item, a block the same address.
Bytes keyOf(const Bytes& f) {
  // The third byte tells an item request from an item set, so the two have separate keys and
  // separate occurrence counts even for the same item number.
  switch (f[1]) {
    case protocol::kCmdItem:
      return {f[1], f[2], f[protocol::kItemNumberAt]};
    case protocol::kCmdBlockWrite:
      return {f[1], f[protocol::kBlockAddressAt], f[protocol::kBlockAddressAt + 1], f[protocol::kBlockAddressAt + 2]};
    case protocol::kCmdPinOutput:
      return {f[1], f[2]};
    default:
      return {f[1]};
  }
}

std::string describe(const Bytes& f, std::size_t occurrence) {
  const std::string again = occurrence > 1 ? " (occurrence " + std::to_string(occurrence) + ")" : std::string();
  switch (f[1]) {
    case protocol::kCmdProbe:
      return "probe" + again;
    case protocol::kCmdHandshake:
      return "handshake" + again;
    case protocol::kCmdItem:
      return "item " + std::to_string(f[protocol::kItemNumberAt]) + (f[2] == protocol::kLenItemSet ? " (set)" : "") +
             again;
    case protocol::kCmdBlockWrite:
      // The address is sent low byte first: 80 12 00 gives 0x80 | 0x1200 | 0, which is 0x001280.
      return "block at " + util::hexAddress(f[protocol::kBlockAddressAt] | (f[protocol::kBlockAddressAt + 1] << 8) |
                                          (f[protocol::kBlockAddressAt + 2] << 16)) + ", attempt " +
             std::to_string(occurrence);
    case protocol::kCmdPinOutput:
      return (f[2] == protocol::kLenCmd70 ? "'70' command" : "pin output") + again;
    case protocol::kCmdDeviceId:
      return "device ID" + again;
    default:
      return "frame" + again;
  }
}

// The times are unsigned, so a line stamped earlier than its frame must give 0; a plain
// subtraction would wrap to a huge delay.
std::uint64_t delayFrom(std::uint64_t fromUs, std::uint64_t atUs) { return atUs > fromUs ? atUs - fromUs : 0; }

// The splitter lives across lines because a frame may be spread over several of them.
bool hasHandshake(const Trace& trace, const std::string& port) {
  protocol::FrameSplitter splitter;
  for (const TraceLine& l : trace.lines) {
    if (l.port != port || !trace.toDevice(l)) continue;
    for (std::uint8_t b : l.bytes)
      if (splitter.push(b) && splitter.frame()[1] == protocol::kCmdHandshake) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? std::string("none") : out;
}

}  // namespace

std::string ReplayDeviation::text() const {
  std::string t = "the program left the trace at its frame " + std::to_string(frame) + ", " + what + ", at " +
                  traceTime(atUs) + " s:\n";
  t += "  sent:   " + hexBytes(sent) + "\n";
  if (!traced) {
    t += "  traced: nothing: the trace has ";
    t += tracedCount == 0 ? std::string("no such frame")
                          : "this frame " + std::to_string(tracedCount) + (tracedCount == 1 ? " time" : " times") + " only";
    t += "\n";
    return t;
  }
  t += "  traced: " + hexBytes(*traced) + " (trace line " + std::to_string(traceLine) + ")\n";
  // When one string is the start of the other, the index stops at the shorter length, the first
  // byte that only one of them has.
  std::size_t i = 0;
  while (i < sent.size() && i < traced->size() && sent[i] == (*traced)[i]) ++i;
  t += "  first difference at byte " + std::to_string(i) + "\n";
  return t;
}

std::optional<std::string> replayPort(const Trace& trace, const std::string& wanted, std::string* error) {
  const std::vector<std::string> ports = trace.ports();
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!wanted.empty()) {
    if (std::find(ports.begin(), ports.end(), wanted) == ports.end())
      return fail("the trace has no port " + wanted + " (its ports: " + joined(ports) + ")");
    return wanted;
  }
  std::vector<std::string> updated;
  for (const auto& p : ports)
    if (hasHandshake(trace, p)) updated.push_back(p);
  // A handshake outranks the number of ports: of two ports, the one with a handshake is taken,
  // while a lone port is accepted without one.
  if (updated.size() == 1) return updated.front();
  if (updated.size() > 1)
    return fail("several ports of the trace reached Download Code (" + joined(updated) + "): choose one");
  if (ports.size() == 1) return ports.front();
  if (ports.empty()) return fail("the trace has no lines");
  return fail("no port of the trace reached Download Code (its ports: " + joined(ports) + "): choose one");
}

// The model is built from options_.model, since the parameter has already been moved from; this
// relies on options_ being declared before model_.
ReplayDevice::ReplayDevice(const Trace& trace, Options options) : options_(std::move(options)), model_(options_.model) {
  protocol::FrameSplitter splitter;
  std::optional<std::size_t> last;  // the frame whose answer the lines are
  std::uint64_t lastAtUs = 0;
  for (const TraceLine& l : trace.lines) {
    if (l.port != options_.port) continue;
    if (trace.toDevice(l)) {
      for (std::uint8_t b : l.bytes) {
        if (!splitter.push(b)) continue;
        const Bytes& done = splitter.frame();
        // The index is taken before the push_back, so it is the position the new frame is about to
        // get. Indices stay valid when traced_ grows, where pointers would not.
        byKey_[keyOf(done)].push_back(traced_.size());
        traced_.push_back({done, l.number, {}, {}});
        last = traced_.size() - 1;
        lastAtUs = l.atUs;
      }
    } else if (trace.toHost(l)) {
      // A frame completed at 1000 and answered at 1750 gets a piece with delay 750. If one line
      // completes several frames, the answer belongs to the last.
      if (last) traced_[*last].answer.push_back({delayFrom(lastAtUs, l.atUs), l.bytes});
    } else if (l.text.rfind("lost", 0) == 0) {
      if (last && !traced_[*last].lostAfterUs) traced_[*last].lostAfterUs = delayFrom(lastAtUs, l.atUs);
    }
  }
}

void ReplayDevice::receive(ByteView bytes, std::uint64_t atUs) {
  if (vanishAtUs_ && atUs >= *vanishAtUs_) return;  // the port is gone
  std::size_t fed = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!splitter_.push(bytes[i])) continue;
    const Bytes& frame = splitter_.frame();
    // The model takes the same bytes up to the same frame end, so that its
    // answer to this frame can be told from the others.
    model_.receive(bytes.subspan(fed, i + 1 - fed), atUs);
    // With 10 bytes and a frame ending at index 5, the model gets bytes 0 to 5 here and the other
    // 4 after the loop.
    fed = i + 1;
    std::vector<TimedByte> modelOut = model_.takeOutput();
    onFrame(frame, atUs, modelOut);
  }
  if (fed < bytes.size()) {
    model_.receive(bytes.subspan(fed), atUs);
    // The model's output is taken even when it is not used, so that replies from before a
    // deviation cannot come out after it.
    const std::vector<TimedByte> modelOut = model_.takeOutput();
    if (deviation_ && options_.lenient)
      for (const TimedByte& b : modelOut) put(b.atUs, b.byte);
  }
}

void ReplayDevice::onFrame(const Bytes& frame, std::uint64_t atUs, std::vector<TimedByte>& modelOut) {
  ++received_;
  const Bytes key = keyOf(frame);
  // The second attempt at a block has n = 2 and is compared with the second traced frame of that
  // key; if the trace holds only one, t stays null.
  const std::size_t n = ++seen_[key];
  if (!deviation_) {
    const auto it = byKey_.find(key);
    const std::size_t count = it == byKey_.end() ? 0 : it->second.size();
    const TracedFrame* t = n <= count ? &traced_[it->second[n - 1]] : nullptr;
    if (t && t->bytes == frame) {
      ++matched_;
      for (const Piece& p : t->answer)
        for (std::uint8_t b : p.bytes) put(atUs + p.delayUs, b);
      // Set after the answer is queued, because put() drops bytes from the vanish time on and
      // would otherwise apply this loss to its own answer.
      if (t->lostAfterUs && !vanishAtUs_) vanishAtUs_ = atUs + *t->lostAfterUs;
      return;
    }
    ReplayDeviation d;
    d.frame = received_;
    d.atUs = atUs;
    d.what = describe(frame, n);
    d.sent = frame;
    d.tracedCount = count;
    if (t) {
      d.traced = t->bytes;
      d.traceLine = t->line;
    }
    // From here on no frame is matched again. With `lenient` the deviating frame itself already
    // gets the model's answer below.
    deviation_ = std::move(d);
  }
  if (options_.lenient)
    for (const TimedByte& b : modelOut) put(b.atUs, b.byte);
}

void ReplayDevice::put(std::uint64_t atUs, std::uint8_t byte) {
  // If the last byte left at 5000, one due at 4200 leaves at 5000 too.
  const std::uint64_t at = std::max(atUs, lastOutUs_);
  if (const auto v = vanishedAt(); v && at >= *v) return;  // the port is gone by then
  out_.push_back({at, byte});
  lastOutUs_ = at;
}

std::vector<TimedByte> ReplayDevice::takeOutput() {
  std::vector<TimedByte> out;
  // lastOutUs_ is kept, so the order also holds between calls.
  out.swap(out_);
  return out;
}

std::optional<std::uint64_t> ReplayDevice::vanishedAt() const {
  std::optional<std::uint64_t> v = vanishAtUs_;
  // After a deviation with `lenient`, the model may vanish (a vanish rule).
  if (deviation_ && options_.lenient) {
    // The earlier of the two times wins.
    if (const auto m = model_.vanishedAt(); m && *m >= deviation_->atUs) v = v ? std::min(*v, *m) : *m;
  }
  return v;
}

std::vector<std::string> ReplayDevice::takeNotes() {
  if (!deviation_ || deviationNoted_) return {};
  deviationNoted_ = true;
  return {deviation_->text() + (options_.lenient ? "from now on the device answers as the simulated boot loader"
                                                 : "from now on the device stays silent")};
}

std::string ReplayDevice::summary() const {
  std::string s = "replay of " + options_.port + ": " + std::to_string(matched_) + " of " +
                  std::to_string(traced_.size()) + " traced frames matched, " + std::to_string(received_) +
                  " frames received";
  if (deviation_) s += ", left the trace at frame " + std::to_string(deviation_->frame);
  return s;
}

}  // namespace vt::sim
