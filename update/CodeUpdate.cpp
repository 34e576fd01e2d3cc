#include "update/CodeUpdate.h"

#include <array>
#include <cmath>

#include "image/ImageFile.h"
#include "protocol/Frames.h"

namespace vt::update {

namespace {

using link::SerialLink;

// The configuration items in order, with the step that follows an accepted
// reply and the step a time-out leaves.
struct ConfigStep {
  std::uint8_t item;
  std::uint8_t next;
  std::uint8_t onTimeout;
};
constexpr std::array<ConfigStep, 6> kConfig{{
    {1, 2, kStepConfigured},
    {2, 3, kStepConfigured},
    {3, 9, kStepConfigured},
    {9, 10, kStepStartAddressFailed},
    {10, 4, kStepEndAddressFailed},
    {4, kStepConfigured, kStepConfigured},
}};

const ConfigStep* configStep(std::uint8_t step) {
  for (const auto& s : kConfig)
    if (s.item == step) return &s;
  return nullptr;
}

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

bool itemExchange(SerialLink& link, std::uint8_t item, const image::ImageHeader& h, int timeoutMs) {
  const auto ctx = itemContext(h);
  Bytes frame;
  if (item == 9)
    frame = protocol::itemSetFrame(item, h.StartAddressBytes);
  else if (item == 10)
    frame = protocol::itemSetFrame(item, h.EndAddressBytes);
  else
    frame = protocol::itemRequestFrame(item);
  return link.timerBoundedWait(frame, protocol::itemReplyLength(item), timeoutMs,
                               [&](ByteView r) { return protocol::acceptsItemReply(item, r, ctx); });
}

// The block transfer. Returns true when the acknowledged blocks covered the
// slice exactly.
bool blockTransfer(SerialLink& link, UpdateView& view, image::ImageFile& file, const image::ImageHeader& h,
                   int& acknowledged) {
  const auto StartAddress = static_cast<std::int32_t>(h.StartAddress);
  const auto EndAddress = static_cast<std::int32_t>(h.EndAddress);

  bool ExchangeDone = true;
  link.ReplyTimedOut = false;
  link.OperationTimedOut = false;

  view.setResultCaption(kCodeRunning);
  int progress = 0;
  view.setProgressValue(progress);
  view.setProgressVisible(true);
  view.startBlink();

  const std::int32_t ProgressStep = progressStep(StartAddress, EndAddress);
  std::uint32_t BlockAddress = h.StartAddress & 0xFFFFFF;
  std::int32_t BlockFilePos = StartAddress + 37;
  std::int32_t ProgressCarry = 0;

  std::array<std::uint8_t, image::kBlockSize> data{};
  Bytes frame;
  struct Wind {  // stops the timers on every way out
    SerialLink& link;
    UpdateView& view;
    ~Wind() {
      SerialLink::stopTimer(link.Timer2());
      SerialLink::stopTimer(link.Timer3());
      view.stopBlink();
    }
  } wind{link, view};

  do {
    link.yield();
    if (ExchangeDone) {
      file.readAtPosition(static_cast<std::uint64_t>(BlockFilePos), data);
      frame = protocol::blockWriteFrame(BlockAddress, data);
      ExchangeDone = false;
      link.writeFrame(frame);
      SerialLink::restartTimer(link.Timer2(), kResendMs);
      SerialLink::restartTimer(link.Timer3(), kGiveUpMs);
      link.ReplyTimedOut = false;
      link.OperationTimedOut = false;
    }
    if (link.ReplyTimedOut) {
      // Written once more; the timers keep running from the first write.
      link.ReplyTimedOut = false;
      link.writeFrame(frame);
    }
    if (link.bytesWaiting() == 10) {
      link.readAll();
      if (protocol::isBlockAck(link.RxBytes, BlockAddress)) {
        ExchangeDone = true;
        ++acknowledged;
        BlockFilePos += 128;
        BlockAddress = (BlockAddress + 128) & 0xFFFFFF;
        ProgressCarry += 128;
        if (ProgressCarry > ProgressStep) {
          progress += 8;
          view.setProgressValue(progress);
          ProgressCarry -= ProgressStep;
        }
      }
    }
  } while (!link.OperationTimedOut && BlockFilePos <= EndAddress + 1);

  return !link.OperationTimedOut && BlockFilePos == EndAddress + 38;
}

}  // namespace

std::int32_t progressStep(std::int32_t startAddress, std::int32_t endAddress) {
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<std::int32_t>(std::nearbyint(static_cast<double>(endAddress - startAddress) / 12.0));
}

Result DownloadCode(SerialLink& link, UpdateView& view, const std::string& imagePath) {
  Result res;
  auto finish = [&](Outcome o, const char* caption) {
    res.outcome = o;
    res.caption = caption;
    view.setResultVisible(true);
    view.setResultRed();
    view.setResultCaption(caption);
    return res;
  };

  // The image is read and checked before anything goes out on the line.
  image::ImageFile file;
  image::ImageHeader header;
  {
    const bool opened = file.open(imagePath);
    Bytes head = file.read(0, image::kHeaderSize);
    header = image::parseHeader(head);
    if (!opened || !image::sliceInFile(file.size(), header)) return finish(Outcome::BadImage, kCodeFail);
  }

  try {
    std::uint8_t& UpdateStep = res.UpdateStep;
    UpdateStep = 0;

    if (!link.timerBoundedWait(protocol::handshakeFrame(), 6, kHandshakeMs, protocol::isHandshakeReply))
      return finish(Outcome::NoHandshake, kCodeFail);

    UpdateStep = 1;
    while (UpdateStep < kStepStartAddressFailed) {
      const ConfigStep* s = configStep(UpdateStep);
      UpdateStep = itemExchange(link, s->item, header, kItemMs) ? s->next : s->onTimeout;
      // Step 20 is reached both by item 4's reply and by a time-out of item
      // 1, 2, 3 or 4; the flag tells them apart.
      if (UpdateStep == kStepConfigured && link.ReplyTimedOut) return finish(Outcome::ConfigFailed, kCodeFail);
    }
    if (UpdateStep == kStepStartAddressFailed) return finish(Outcome::StartAddressFailed, kStartAddressFail);
    if (UpdateStep == kStepEndAddressFailed) return finish(Outcome::EndAddressFailed, kEndAddressFail);

    view.setResultVisible(true);
    view.setResultRed();
    const bool complete = blockTransfer(link, view, file, header, res.blocksAcknowledged);
    file.close();
    if (!complete) return finish(Outcome::TransferFailed, kCodeFail);

    for (const std::uint8_t item : {std::uint8_t{5}, std::uint8_t{7}})
      if (!itemExchange(link, item, header, kClosingItemMs)) return finish(Outcome::ClosingFailed, kCodeFail);

    view.setProgressValue(100);
    return finish(Outcome::Ok, kCodeOk);
  } catch (const link::LinkError&) {
    SerialLink::stopTimer(link.Timer2());
    SerialLink::stopTimer(link.Timer3());
    return finish(Outcome::LinkFailed, kCodeFail);
  }
}

}  // namespace vt::update
