#include "protocol/Commands.h"

#include "protocol/Protocol.h"
#include "util/Conversions.h"

namespace vt::protocol {

bool probeDevice(link::SerialLink& link) {
  link.TxBuffer = probeFrame();
  // A stale byte in front of the reply would shift it; drop what waits
  // and the rest of a late reply still arriving.
  link.drainInput();
  link.writeFrame(link.TxBuffer);
  link.tickBoundedWait(kProbeReplyLength, kProbeWaitMs);
  if (!link.readWaiting()) return false;
  return isProbeReply(link.RxBytes);
}

std::uint32_t pinPattern(const std::array<int, 32>& boxValues) {
  std::uint32_t pattern = 0;
  for (std::size_t b = 0; b < boxValues.size(); ++b)
    if (boxValues[b] == 1) pattern |= std::uint32_t{1} << b;
  return pattern;
}

bool setPinOutput(link::SerialLink& link, std::uint32_t pattern) {
  const Bytes frame = pinOutputFrame(pattern);
  try {
    return link.timerBoundedWait(frame, kPinOutputReplyLength, kPinOutputReplyMs,
                                 [&frame](ByteView reply) { return isPinOutputReply(reply, frame); });
  } catch (const link::LinkError&) {
    return false;
  }
}

bool SendDeviceID(link::SerialLink& link, const std::function<void(const std::string&)>& setStatus, int id) {
  if (setStatus) setStatus("Set Device ID..");
  // The caller keeps the ID character within one byte (-48 <= id <= 200).
  link.TxBuffer = deviceIdFrame(static_cast<std::uint8_t>(util::ascii(id)));
  try {
    link.discardInput();
    link.writeFrame(link.TxBuffer);
    link.tickBoundedWait(kDeviceIdReplyLength, kDeviceIdWaitMs);
  } catch (const link::LinkError&) {
    return false;
  }
  if (!link.readWaiting()) return false;
  return isDeviceIdReply(link.RxBytes);
}

void Send70AndQuit(link::SerialLink& link, const std::function<void()>& endProgram) {
  const Bytes frame = cmd70Frame();
  link::suppressed([&] { link.writeFrame(frame); });
  link::suppressed([&] { link.discardInput(); });
  if (endProgram) endProgram();
}

}  // namespace vt::protocol
