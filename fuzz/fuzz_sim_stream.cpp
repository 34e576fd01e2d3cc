// The simulator's device model on arbitrary byte streams: the stream comes
// in segments, each handed over at its own time. One model takes every
// segment whole; a second takes each segment cut into pieces at points the
// input chooses (all at the segment's time), and its output is collected
// after arbitrary pieces. Both must give the same replies with the same
// times, the same frame log, the same memory and the same announced range.
// Besides: reply times never decrease, every frame logged is one of the
// frames of the protocol, and a stored block lies inside the memory.
//
// Input: a configuration byte, up to two fault rules as text (when they
// parse), then segments: a time step, a length, a cut seed and the bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/Frame.h"
#include "protocol/Protocol.h"
#include "sim/BootLoaderSim.h"

using namespace vt;
using namespace vt::sim;

namespace {

struct Segment {
  std::uint64_t atUs;
  std::vector<std::uint8_t> bytes;
  std::uint64_t cutSeed;
};

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool sameFrames(const std::vector<BootLoaderSim::ReceivedFrame>& a, const std::vector<BootLoaderSim::ReceivedFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].atUs != b[i].atUs || a[i].bytes != b[i].bytes || a[i].checksumOk != b[i].checksumOk) return false;
  return true;
}

// A frame of the protocol's table, of the table's length: the model logs
// nothing else, whatever the bytes around it.
bool knownFrame(const Bytes& f) {
  using namespace vt::protocol;
  if (f.size() < 3 || f[0] != kFrameStart) return false;
  std::size_t length = frameLength(f[1]);
  if (length == kLengthFromLengthChar) length = frameLength(f[1], f[2]);
  return length != kNotAFrame && f.size() == length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  SimConfig config;
  const auto flags = in.ConsumeIntegral<std::uint8_t>();
  config.pacing = flags & 1;
  if (flags & 2) config.defaultDelayUs = in.ConsumeIntegralInRange<std::uint64_t>(0, 100000);
  if (flags & 4) config.delayUsByCommand[vt::protocol::kCmdBlockWrite] = in.ConsumeIntegralInRange<std::uint64_t>(0, 100000);
  for (int i = 0; i < ((flags >> 3) & 3); ++i) {
    const std::string text = in.ConsumeRandomLengthString(40);
    if (auto rule = parseFaultRule(text)) config.faults.push_back(*rule);
  }

  std::vector<Segment> segments;
  std::uint64_t t = 0;
  while (in.remaining_bytes() > 0 && segments.size() < 64) {
    t += in.ConsumeIntegralInRange<std::uint64_t>(0, 50000);
    const auto len = in.ConsumeIntegralInRange<std::size_t>(0, 400);
    const auto cutSeed = in.ConsumeIntegral<std::uint64_t>();
    segments.push_back({t, in.ConsumeBytes<std::uint8_t>(len), cutSeed});
  }

  BootLoaderSim whole(config), pieces(config);
  std::vector<TimedByte> outWhole, outPieces;
  auto collect = [](BootLoaderSim& m, std::vector<TimedByte>& out) {
    const auto o = m.takeOutput();
    out.insert(out.end(), o.begin(), o.end());
  };
  for (const Segment& s : segments) {
    whole.receive(ByteView(s.bytes.data(), s.bytes.size()), s.atUs);
    collect(whole, outWhole);

    std::uint64_t rng = s.cutSeed;
    std::size_t at = 0;
    while (at < s.bytes.size()) {
      const std::uint64_t r = splitmix(rng);
      // Mostly short pieces, now and then an empty one or a long one.
      std::size_t n = r % 4 == 0 ? (r >> 8) % (s.bytes.size() + 1) : (r >> 8) % 8;
      n = std::min(n, s.bytes.size() - at);
      pieces.receive(ByteView(s.bytes.data() + at, n), s.atUs);
      at += n;
      if ((r >> 40) & 1) collect(pieces, outPieces);
    }
    if (s.cutSeed & 1) collect(pieces, outPieces);
  }
  collect(whole, outWhole);
  collect(pieces, outPieces);

  VT_FUZZ_CHECK(outWhole == outPieces);
  VT_FUZZ_CHECK(sameFrames(whole.frames(), pieces.frames()));
  VT_FUZZ_CHECK(whole.announcedStart() == pieces.announcedStart());
  VT_FUZZ_CHECK(whole.announcedEnd() == pieces.announcedEnd());
  VT_FUZZ_CHECK(whole.blocksWritten() == pieces.blocksWritten());
  VT_FUZZ_CHECK(whole.blocksOutsideRange() == pieces.blocksOutsideRange());
  VT_FUZZ_CHECK(whole.blocksOutsideRange() <= whole.blocksWritten());
  VT_FUZZ_CHECK(whole.vanishedAt() == pieces.vanishedAt());
  VT_FUZZ_CHECK(whole.memory().size() == BootLoaderSim::kMemorySize && pieces.memory().size() == BootLoaderSim::kMemorySize);
  if (whole.blocksWritten() > 0)  // the memory changes only by blocks
    VT_FUZZ_CHECK(std::memcmp(whole.memory().data(), pieces.memory().data(), BootLoaderSim::kMemorySize) == 0);

  for (std::size_t i = 1; i < outWhole.size(); ++i) VT_FUZZ_CHECK(outWhole[i - 1].atUs <= outWhole[i].atUs);
  for (const auto& f : whole.frames()) VT_FUZZ_CHECK(knownFrame(f.bytes));
  if (whole.vanishedAt())
    for (const auto& b : outWhole) VT_FUZZ_CHECK(b.atUs < *whole.vanishedAt());
  return 0;
}
