#include "job/Result.h"

#include <cstdio>

#include "protocol/Protocol.h"

namespace vt::job {

const char* outcomeName(Outcome o) { return update::outcomeName(o); }

int exitCode(Outcome o) {
  switch (o) {
    case Outcome::Ok: return kExitOk;
    case Outcome::ImageRefused: return kExitImage;
    case Outcome::PortUnavailable:
    case Outcome::NoDevice: return kExitNoDevice;
    case Outcome::NoHandshake: return kExitNoHandshake;
    case Outcome::ConfigFailed: return kExitConfig;
    case Outcome::StartAddressFailed: return kExitStartAddress;
    case Outcome::EndAddressFailed: return kExitEndAddress;
    case Outcome::TransferFailed: return kExitTransfer;
    case Outcome::ClosingFailed: return kExitClosing;
    case Outcome::LinkFailed: return kExitLink;
    case Outcome::Interrupted: return kExitInterrupted;
  }
  return kExitLink;
}

Rate rateOf(int blocksDone, int blocksTotal, std::uint32_t ms) {
  Rate r;
  // Also protects both divisions below: ms divides the first, and the rate, which would be 0 with
  // no block done, divides the second.
  if (blocksDone <= 0 || ms == 0) return r;
  // 10 of 30 blocks in 2000 ms give 5 * kBlockSize bytes a second; the 20 blocks left then take 4
  // seconds, whatever the block size.
  r.bytesPerSecond = static_cast<double>(blocksDone) * protocol::kBlockSize * 1000.0 / ms;
  r.secondsLeft = static_cast<double>(blocksTotal - blocksDone) * protocol::kBlockSize / r.bytesPerSecond;
  return r;
}

Rate rateOf(const update::Progress& p) { return rateOf(p.blocksDone, p.blocksTotal, p.blockPhaseMs); }

Figures Result::figures() const {
  Figures f;
  // Without a run, `update` holds nothing to report, so the zeros stand.
  if (!updateRan) return f;
  f.blocks = update.blocksAcknowledged;
  // Widened before multiplying, so that the product is not formed in int.
  f.bytes = static_cast<long long>(update.blocksAcknowledged) * static_cast<long long>(protocol::kBlockSize);
  f.seconds = update.elapsedMs / 1000.0;
  // Done and total are the same here, as only the rate is taken and no time is left. Zero blocks
  // or a zero duration gives 0, not a division by zero.
  f.averageBytesPerSecond = rateOf(f.blocks, f.blocks, update.elapsedMs).bytesPerSecond;
  f.bytesPerSecond = rateOf(f.blocks, f.blocks, update.blockPhaseMs).bytesPerSecond;
  f.resends = update.resends;
  return f;
}

std::string resultLine(const Result& r, const std::string& traceFailure) {
  std::string line = r.port + ": " + r.caption;
  if (r.ok() && r.updateRan) {
    const Figures f = r.figures();
    char buf[200];
    std::snprintf(buf, sizeof buf, " (%d %s, %lld bytes in %.2f s, %.1f KB/s, %d %s)", f.blocks,
                  f.blocks == 1 ? "block" : "blocks", f.bytes, f.seconds, f.averageBytesPerSecond / 1000.0, f.resends, f.resends == 1 ? "resend" : "resends");
    line += buf;
  } else if (!r.detail.empty()) {
    line += ": " + r.detail;
  }
  if (!traceFailure.empty()) line += ", trace incomplete: " + traceFailure;
  // What to try comes last.
  if (!r.ok() && !r.hint.empty()) line += (r.detail.empty() ? ": " : "; ") + r.hint;
  return line;
}

}  // namespace vt::job
