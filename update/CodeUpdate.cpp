/*
 * Sends a code image to a device over a serial link: a handshake, the configuration items, the
 * blocks, then the closing items. Each step needs an accepted reply before the next begins, and
 * the first failure ends the update. One Result is filled in along the way, with the step, item or
 * block noted before its exchange, so that Result::detail() can later say in words where and why
 * it ended. Link errors and stop requests come as exceptions, which DownloadCode turns into
 * outcomes.
 */
#include "update/CodeUpdate.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "image/Image.h"
#include "protocol/Protocol.h"
#include "util/Hex.h"

namespace vt::update {

namespace {

using link::SerialLink;
using protocol::kBlockSize;

// The configuration items in the order they are exchanged, each with the
// outcome of a time-out or a refused reply.
struct ConfigItem {
  std::uint8_t item;
  Outcome onFailure;
};
using protocol::kItemCheckWord1, protocol::kItemCheckWord2, protocol::kItemRangedValue, protocol::kItemConfigured,
    protocol::kItemClosing1, protocol::kItemClosing2, protocol::kItemStartAddress, protocol::kItemEndAddress;
// The array order is the order on the wire: both addresses go out before kItemConfigured, which
// comes last. Only the address items have outcomes of their own.
constexpr std::array<ConfigItem, 6> kConfigItems{{
    {kItemCheckWord1, Outcome::ConfigFailed},
    {kItemCheckWord2, Outcome::ConfigFailed},
    {kItemRangedValue, Outcome::ConfigFailed},
    {kItemStartAddress, Outcome::StartAddressFailed},
    {kItemEndAddress, Outcome::EndAddressFailed},
    {kItemConfigured, Outcome::ConfigFailed},
}};

constexpr std::array<std::uint8_t, 2> kClosingItems{kItemClosing1, kItemClosing2};

// Coarser than outcomeName: whatever is neither success nor an address failure, an interrupted
// update included, shares kCodeFail.
const char* captionOf(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return kCodeOk;
    case Outcome::StartAddressFailed:
      return kStartAddressFail;
    case Outcome::EndAddressFailed:
      return kEndAddressFail;
    default:
      return kCodeFail;
  }
}

// Gathers the header values that acceptsItemReply judges the device's replies against.
protocol::ItemContext itemContext(const image::ImageHeader& h) {
  protocol::ItemContext c;
  c.checkWord1 = h.CheckWord1;
  c.checkWord2 = h.CheckWord2;
  c.rangeLow = h.RangeLow;
  c.rangeHigh = h.RangeHigh;
  c.startAddress = h.StartAddressBytes;
  c.endAddress = h.EndAddressBytes;
  return c;
}

// Only the two address items carry header data to the device; the others are plain requests. False
// means either no reply or a refused one, and the record tells the two apart.
bool itemExchange(SerialLink& link, std::uint8_t item, const image::ImageHeader& h, int timeoutMs,
                  link::WaitRecord& record) {
  const auto ctx = itemContext(h);
  Bytes frame;
  if (item == protocol::kItemStartAddress)
    frame = protocol::itemSetFrame(item, h.StartAddressBytes);
  else if (item == protocol::kItemEndAddress)
    frame = protocol::itemSetFrame(item, h.EndAddressBytes);
  else
    frame = protocol::itemRequestFrame(item);
  const link::Reply reply = link.timerBoundedWait(
      frame, protocol::itemReplyLength(item), timeoutMs,
      [&](ByteView r) { return protocol::acceptsItemReply(item, r, ctx); });
  // Copied before the result is returned, because callers read the record exactly when the
  // exchange failed.
  record = reply.seen;
  return reply.inTime;
}

// Must run before finish() on a failed wait: detail() says "refused" when rejected holds bytes,
// and "not answered" when it is empty.
void noteWait(Result& res, const link::WaitRecord& record) {
  res.rejected = record.lastRejected;
  res.waitingAtEnd = record.waitingAtEnd;
}

// ImageChanged also covers a file that can no longer be read; DownloadCode reports it as
// ImageRefused, and Incomplete as TransferFailed.
enum class TransferEnd { Complete, Incomplete, ImageChanged };

// Stops the block timers and reports the end of the transfer on every way
// out of it.
struct TransferTimersGuard {
  SerialLink& link;
  UpdateObserver& observer;
  // Runs during unwinding too, so when a LinkError or StopRequested leaves the transfer,
  // blocksEnded() still comes before finished().
  ~TransferTimersGuard() {
    SerialLink::stopTimer(link.replyTimer());
    SerialLink::stopTimer(link.giveUpTimer());
    observer.blocksEnded();
  }
};

// The block transfer. BlockAddress walks the slice from StartAddress; the
// image gives the file position (BlockFilePos) and the bytes of each block.
// Each block is one exchange with a resend: written again when the reply
// timer ticks at kResendMs, given up when the give-up timer ticks at
// kGiveUpMs, both counted from its first write.
TransferEnd blockTransfer(SerialLink& link, UpdateObserver& observer, image::Image& image, Result& res) {
  const std::uint32_t StartAddress = image.startAddress();
  const std::uint32_t EndAddress = image.endAddress();

  link.clearTimeOuts();

  int progress = 0;
  observer.phase(Phase::Blocks);

  const std::int32_t ProgressStep =
      progressStep(static_cast<std::int32_t>(StartAddress), static_cast<std::int32_t>(EndAddress));
  // Not reduced to 24 bits: the walk ends one past EndAddress, which is
  // 0x1000000 for a slice that reaches the top of the address space.
  std::uint32_t BlockAddress = StartAddress;
  // Bytes acknowledged since the last progress step. The comparison below is strict: with a step
  // of 16384, a carry of exactly 16384 adds nothing, and the next block adds 8 and leaves one
  // block's bytes in the carry.
  std::int32_t ProgressCarry = 0;

  std::array<std::uint8_t, kBlockSize> data{};
  Bytes frame;
  const std::uint32_t phaseStart = link.tickCount();
  // Also refreshes res.blockPhaseMs, so the Result and the observer see the same time.
  auto progressNow = [&] {
    res.blockPhaseMs = link.tickCount() - phaseStart;
    return Progress{res.blocksAcknowledged, res.blocksTotal, res.resends, res.blockPhaseMs};
  };
  TransferTimersGuard guard{link, observer};

  // Reused for all the blocks; only the frame and the accept check change from one to the next.
  link::Exchange x;
  x.replyLength = protocol::kBlockAckLength;
  x.replyMs = kResendMs;
  x.giveUpMs = kGiveUpMs;
  // Called while exchange() runs and adds to the 1 set before it, so a block resent once ends with
  // writes at 2.
  x.onResend = [&] {
    ++res.writes;
    ++res.resends;
    observer.blockResent(progressNow());
  };
  link::WaitRecord record;
  bool inTime = true;
  while (inTime && BlockAddress <= EndAddress) {
    link.yield();
    // Counted from 1, and set before the image is read so that a read failure can name its block.
    res.block = res.blocksAcknowledged + 1;
    res.blockAddress = BlockAddress;
    res.writes = 0;
    // The file is read block by block during the transfer, so a change on disk can surface
    // halfway. This block has not been written yet, and writes stays 0.
    if (image.readBlock(BlockAddress, data) != kBlockSize) {
      const std::uint64_t BlockFilePos = image.filePositionOf(BlockAddress);
      char why[160];
      std::snprintf(why, sizeof why, "%s (file position %llu)",
                    image.unchangedSinceOpen() ? "the image file could not be read"
                                               : "the image file changed since the update opened it",
                    static_cast<unsigned long long>(BlockFilePos));
      res.imageProblem = why;
      return TransferEnd::ImageChanged;
    }
    frame = protocol::blockWriteFrame(BlockAddress & 0xFFFFFF, data);
    x.frame = frame;
    // Held by value in the check, so it stays this block's address when BlockAddress moves on.
    const std::uint32_t address = BlockAddress & 0xFFFFFF;
    x.accept = [address](ByteView reply) { return protocol::isBlockAck(reply, address); };
    res.writes = 1;
    const link::Reply reply = link.exchange(x);
    record = reply.seen;
    inTime = reply.inTime;
    res.rejected = record.lastRejected;
    res.longestPollGapMs = record.longestPollGapMs;
    if (inTime || record.acceptedAtTheEnd) {
      // An acknowledge seen in the cycle of the give-up tick is counted, and
      // the transfer ends there all the same.
      res.acknowledgedAtTheEnd = record.acceptedAtTheEnd;
      ++res.blocksAcknowledged;
      BlockAddress += kBlockSize;
      ProgressCarry += static_cast<std::int32_t>(kBlockSize);
      // An if, not a loop: one block moves the progress by 8 at most, and the rest stays in the
      // carry.
      if (ProgressCarry > ProgressStep) {
        progress += 8;
        ProgressCarry -= ProgressStep;
      }
      observer.blockAcknowledged(progressNow(), progress);
    }
  }

  // Taken again here so that the time includes the wait of a block that failed.
  res.blockPhaseMs = link.tickCount() - phaseStart;
  // Both tests are needed. A last block acknowledged only at the give-up tick has moved
  // BlockAddress to EndAddress + 1, yet inTime is false and the transfer is incomplete. A walk
  // that steps past that address is incomplete too.
  if (inTime && BlockAddress == EndAddress + 1) return TransferEnd::Complete;
  link.traceEvent("give-up");
  res.waitingAtEnd = record.waitingAtEnd;
  return TransferEnd::Incomplete;
}

// Sets the link's stop flag for the length of one update.
struct StopScope {
  SerialLink& link;
  const std::atomic<bool>* saved;
  // A null flag leaves the link's present flag in force; the destructor then merely sets the same
  // one again.
  StopScope(SerialLink& l, const std::atomic<bool>* flag) : link(l), saved(l.stopFlag()) {
    if (flag) link.setStopFlag(flag);
  }
  ~StopScope() { link.setStopFlag(saved); }
};

}  // namespace

// A twelfth of the slice: 0 to 0x2FFFF gives 196607 / 12 = 16383.9, so 16384. On a half, a
// difference of 30 gives 2.5 and so 2, while 18 gives 1.5 and also 2.
std::int32_t progressStep(std::int32_t startAddress, std::int32_t endAddress) {
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<std::int32_t>(std::nearbyint(static_cast<double>(endAddress - startAddress) / 12.0));
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::ImageRefused: return "image_refused";
    case Outcome::PortUnavailable:
    case Outcome::NoDevice: return "no_device";
    case Outcome::NoHandshake: return "no_handshake";
    case Outcome::ConfigFailed: return "config_failed";
    case Outcome::StartAddressFailed: return "start_address_failed";
    case Outcome::EndAddressFailed: return "end_address_failed";
    case Outcome::TransferFailed: return "transfer_failed";
    case Outcome::ClosingFailed: return "closing_failed";
    case Outcome::LinkFailed: return "link_failed";
    case Outcome::Interrupted: return "interrupted";
  }
  // Reached only by a value that is none of the enumerators.
  return "link_failed";
}

// Works from the recorded fields alone, so they must be complete before it is called. The step
// decides whether the block fields are used for outcomes that can arise in several phases.
std::string Result::detail() const {
  // A refused reply takes precedence over the time limit, so the limit is named only when no reply
  // was rejected.
  auto waitText = [this](const std::string& what, int limitMs) {
    std::string t;
    if (!rejected.empty())
      t = what + " refused: the reply " + util::hexBytes(rejected) + " was not accepted";
    else
      t = what + " not answered in " + std::to_string(limitMs) + " ms";
    if (waitingAtEnd > 0)
      t += " (" + std::to_string(waitingAtEnd) + (waitingAtEnd == 1 ? " byte" : " bytes") + " left unread)";
    return t;
  };
  const std::string atBlock = "block " + std::to_string(block) + " at " + util::hexAddress(blockAddress);
  switch (outcome) {
    case Outcome::Ok:
      return {};
    case Outcome::ImageRefused:
      // The same outcome arises before anything is sent and in the middle of the transfer; only
      // the step tells them apart.
      if (step == Step::Block) return atBlock + " not sent: " + imageProblem;
      return "image refused: " + imageProblem;
    case Outcome::PortUnavailable:
    case Outcome::NoDevice:
      return linkError;
    case Outcome::NoHandshake:
      return waitText("handshake", kHandshakeMs);
    case Outcome::ConfigFailed:
    case Outcome::StartAddressFailed:
    case Outcome::EndAddressFailed:
      return waitText("item " + std::to_string(item), kItemMs);
    case Outcome::ClosingFailed:
      return waitText("closing item " + std::to_string(item), kClosingItemMs);
    case Outcome::TransferFailed: {
      // A long gap between polls means that the program itself was held up, so the text must not
      // put the delay on the device alone.
      const bool stalled = longestPollGapMs >= kHostStallMs;
      const std::string written =
          " (written " + std::to_string(writes) + (writes == 1 ? " time)" : " times)");
      std::string t = atBlock;
      if (acknowledgedAtTheEnd)
        t += " acknowledged only when its " + std::to_string(kGiveUpMs) +
             " ms limit had passed by the program's own clock" + written;
      else
        t += " not acknowledged in " + std::to_string(kGiveUpMs) + " ms" +
             (stalled ? " by the program's own clock" : "") + written;
      if (stalled) {
        t += ": the program could not read the line for " + std::to_string(longestPollGapMs) + " ms";
        if (acknowledgedAtTheEnd) t += ", so the acknowledge" + std::string(writes > 1 ? ", the resend" : "") + " and the time-out came in one poll";
      }
      return t;
    }
    case Outcome::LinkFailed: {
      std::string t = linkError.empty() ? std::string("the port failed") : linkError;
      if (step == Step::Block) t += " (at " + atBlock + ")";
      return t;
    }
    case Outcome::Interrupted:
      if (step == Step::Block) return "interrupted at block " + std::to_string(block) + " of " + std::to_string(blocksTotal);
      if (step == Step::Item || step == Step::ClosingItem) return "interrupted at item " + std::to_string(item);
      return "interrupted before the blocks";
  }
  return {};
}

// The result of open() is not looked at here: the overload below checks image.problem() before it
// uses the link.
Result DownloadCode(SerialLink& link, UpdateObserver& observer, const std::string& imagePath,
                    const UpdateHooks& hooks) {
  image::Image image;
  image.open(imagePath);
  return DownloadCode(link, observer, image, hooks);
}

Result DownloadCode(SerialLink& link, UpdateObserver& observer, image::Image& image, const UpdateHooks& hooks) {
  Result res;
  // The observer gets the Result as it stands at this call, so the wait details and the elapsed
  // time have to be filled in first.
  auto finish = [&](Outcome o) {
    res.outcome = o;
    res.caption = captionOf(o);
    observer.finished(res);
    return res;
  };

  // The image is checked before anything goes out.
  res.blocksTotal = static_cast<int>(image.blockCount());
  if (image.problem() != image::Image::Problem::None) {
    res.step = Step::Image;
    res.imageProblem = image.problemText();
    return finish(Outcome::ImageRefused);
  }
  const image::ImageHeader& header = image.header();

  // Lives until the function returns, so finished() is still called with the update's stop flag in
  // place.
  StopScope stopScope(link, hooks.stop);
  const std::uint32_t started = link.tickCount();
  auto elapsed = [&] { res.elapsedMs = link.tickCount() - started; };
  link::WaitRecord record;
  try {
    // Late replies of an earlier exchange must not be taken for this one.
    link.drainInput();
    res.step = Step::Handshake;
    observer.phase(Phase::Handshake);
    const link::Reply handshake = link.timerBoundedWait(protocol::handshakeFrame(), protocol::kHandshakeReplyLength,
                                                        kHandshakeMs, protocol::isHandshakeReply);
    record = handshake.seen;
    if (!handshake) {
      noteWait(res, record);
      elapsed();
      return finish(Outcome::NoHandshake);
    }

    res.step = Step::Item;
    observer.phase(Phase::Configuration);
    for (const ConfigItem& c : kConfigItems) {
      res.item = c.item;
      if (!itemExchange(link, c.item, header, kItemMs, record)) {
        noteWait(res, record);
        elapsed();
        return finish(c.onFailure);
      }
    }
    res.item = 0;

    // Set before the call because an exception skips the rest, and the handlers and detail() then
    // rely on the step.
    res.step = Step::Block;
    const TransferEnd end = blockTransfer(link, observer, image, res);
    // The closing items need only the header values, not the file, so it is closed whether or not
    // the transfer succeeded.
    image.close();
    elapsed();
    // No noteWait here: blockTransfer has already written its details into res.
    if (end == TransferEnd::ImageChanged) return finish(Outcome::ImageRefused);
    if (end == TransferEnd::Incomplete) return finish(Outcome::TransferFailed);

    res.step = Step::ClosingItem;
    observer.phase(Phase::Closing);
    for (const std::uint8_t item : kClosingItems) {
      res.item = item;
      if (!itemExchange(link, item, header, kClosingItemMs, record)) {
        noteWait(res, record);
        elapsed();
        return finish(Outcome::ClosingFailed);
      }
    }
    res.item = 0;
    res.step = Step::None;
    elapsed();
    return finish(Outcome::Ok);
  } catch (const link::LinkError& e) {
    // The guard in blockTransfer covers only the block phase; an error in the handshake or an item
    // exchange leaves the timers to be stopped here.
    SerialLink::stopTimer(link.replyTimer());
    SerialLink::stopTimer(link.giveUpTimer());
    res.linkError = e.what();
    elapsed();
    return finish(Outcome::LinkFailed);
  } catch (const link::StopRequested&) {
    SerialLink::stopTimer(link.replyTimer());
    SerialLink::stopTimer(link.giveUpTimer());
    // A stop can come before the loop has moved these fields on, so they are worked out from the
    // count: with 3 blocks acknowledged, block 4 at the start address plus 3 * kBlockSize. Once
    // all are acknowledged there is no next block, and the fields stay at the last one.
    if (res.step == Step::Block && res.blocksAcknowledged < res.blocksTotal) {
      // The block in flight, or the next one when the last was just acknowledged.
      res.block = res.blocksAcknowledged + 1;
      res.blockAddress = image.startAddress() + static_cast<std::uint32_t>(res.blocksAcknowledged) * kBlockSize;
    }
    elapsed();
    return finish(Outcome::Interrupted);
  }
}

}  // namespace vt::update
