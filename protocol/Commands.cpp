/*
 * Runs command exchanges with a device over a serial link: build a frame, send it, wait a bounded
 * time for the reply and check it. The pin output and device ID commands turn a LinkError into
 * false, while the probe lets it through to its caller. The quitting command waits for no reply.
 */
#include "protocol/Commands.h"

#include "protocol/Protocol.h"
#include "util/Conversions.h"

namespace vt::protocol {

Bytes probeReply(link::SerialLink& link) {
  const Bytes frame = probeFrame();
  // A stale byte in front of the reply would shift it; drop what waits
  // and the rest of a late reply still arriving.
  link.drainInput();
  link.writeFrame(frame);
  return link.tickBoundedWait(kProbeReplyLength, kProbeWaitMs);
}

bool probeDevice(link::SerialLink& link) {
  const Bytes reply = probeReply(link);
  return !reply.empty() && isProbeReply(reply);
}

// Box b sets bit b only when its value is exactly 1; other values leave it clear. Boxes 0 and 3 at
// 1 give 0x9.
std::uint32_t pinPattern(const std::array<int, 32>& boxValues) {
  std::uint32_t pattern = 0;
  for (std::size_t b = 0; b < boxValues.size(); ++b)
    if (boxValues[b] == 1) pattern |= std::uint32_t{1} << b;
  return pattern;
}

// The reply is checked against the frame sent, so the frame must outlive the wait.
bool setPinOutput(link::SerialLink& link, std::uint32_t pattern) {
  const Bytes frame = pinOutputFrame(pattern);
  try {
    return link
        .timerBoundedWait(frame, kPinOutputReplyLength, kPinOutputReplyMs,
                          [&frame](ByteView reply) { return isPinOutputReply(reply, frame); })
        .inTime;
  } catch (const link::LinkError&) {
    return false;
  }
}

bool SendDeviceID(link::SerialLink& link, const std::function<void(const std::string&)>& setStatus, int id) {
  if (setStatus) setStatus("Set Device ID..");
  // The caller keeps the ID character within one byte (-48 <= id <= 200).
  const Bytes frame = deviceIdFrame(static_cast<std::uint8_t>(util::ascii(id)));
  Bytes reply;
  try {
    link.discardInput();
    link.writeFrame(frame);
    reply = link.tickBoundedWait(kDeviceIdReplyLength, kDeviceIdWaitMs);
  } catch (const link::LinkError&) {
    return false;
  }
  return !reply.empty() && isDeviceIdReply(reply);
}

void Send70AndQuit(link::SerialLink& link, const std::function<void()>& endProgram) {
  const Bytes frame = cmd70Frame();
  // Wrapped apart from the discard, so that a failed write does not skip it.
  link::suppressed([&] { link.writeFrame(frame); });
  link::suppressed([&] { link.discardInput(); });
  if (endProgram) endProgram();
}

}  // namespace vt::protocol
