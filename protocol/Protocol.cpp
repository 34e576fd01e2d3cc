/*
 * Builds the byte frames of the boot-loader protocol and decides whether received bytes are the
 * expected answer. Both ends are covered: the commands, the tests of the replies, and the replies
 * a device would send. Except for the two device ID messages, each one is a payload handed to
 * buildFrame, with compile-time checks tying its size to the header's constants. No state is kept
 * between calls, so the caller must hold what an answer is tested against: the address, the frame
 * sent or the ItemContext.
 */
#include "protocol/Protocol.h"

#include <algorithm>
#include <iterator>

#include "protocol/Frame.h"

namespace vt::protocol {

namespace {

// True when `bytes` starts with `prefix` (and is long enough to).
bool startsWith(ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
  // The size test must come first: std::equal takes its length from the prefix alone and would
  // read past a shorter span.
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Long item reply: '$' '4' '8' 08 06 item 01 D0 D1 D2 D3 cs cs <any>.
bool hasLongItemHeader(ByteView r, int item) {
  return r.size() == kLongItemReplyLength &&
         startsWith(r, {kFrameStart, kReplyItem, kLenLongItemReply, kItemReplyMarker, kLongItemReplyTag,
                        static_cast<std::uint8_t>(item), 0x01});
}

// Reads r[7] to r[10] without a length test of its own, so callers put hasLongItemHeader before it
// in the && chain. The data starts at 7 because '$' '4' '8' and 08 06 item 01 precede it.
bool dataEquals(ByteView r, const std::array<std::uint8_t, 4>& expected) {
  return std::equal(expected.begin(), expected.end(), r.begin() + 7);
}

// D0 == 0 and D1..D3 == the address, high byte first.
bool dataIsAddress(ByteView r, const std::array<std::uint8_t, 3>& address) {
  return r[7] == 0x00 && std::equal(address.begin(), address.end(), r.begin() + 8);
}

}  // namespace

// The frames and replies without a payload.
static_assert(checksummedFrameLength(0) == kProbeFrameLength && checksummedFrameLength(0) == kHandshakeFrameLength &&
              checksummedFrameLength(0) == kCmd70FrameLength && lengthChar(0) == kLenCmd70);
static_assert(checksummedFrameLength(0) == kProbeReplyLength && checksummedFrameLength(0) == kHandshakeReplyLength);

Bytes probeFrame() { return buildFrame(kCmdProbe, {}); }

Bytes handshakeFrame() { return buildFrame(kCmdHandshake, {}); }

Bytes itemRequestFrame(std::uint8_t item) {
  const std::uint8_t payload[] = {item, 0x00};
  // Two payload bytes give the length character 0x30 + 2 = '2' and a frame of 3 + 2 + 3 = 8 bytes.
  static_assert(lengthChar(sizeof payload) == kLenItemRequest);
  static_assert(checksummedFrameLength(sizeof payload) == kItemRequestFrameLength);
  return buildFrame(kCmdItem, payload);
}

// The address bytes go out in the order given, so 0x012345 travels as 01 23 45, the reverse of the
// order in blockWriteFrame.
Bytes itemSetFrame(std::uint8_t item, const std::array<std::uint8_t, 3>& a) {
  const std::uint8_t payload[] = {item, 0x00, a[0], a[1], a[2]};
  static_assert(lengthChar(sizeof payload) == kLenItemSet);
  static_assert(checksummedFrameLength(sizeof payload) == kItemSetFrameLength);
  return buildFrame(kCmdItem, payload);
}

Bytes blockWriteFrame(std::uint32_t address, ByteView data128) {
  std::array<std::uint8_t, 4 + kBlockSize> payload{};
  static_assert(checksummedFrameLength(payload.size()) == kBlockFrameSize);
  // Low byte first: 0x012345 becomes 45 23 01. Bits 24 to 31 of the address are not sent.
  payload[0] = static_cast<std::uint8_t>(address & 0xFF);
  payload[1] = static_cast<std::uint8_t>((address >> 8) & 0xFF);
  payload[2] = static_cast<std::uint8_t>((address >> 16) & 0xFF);
  payload[kBlockDataAt - kBlockAddressAt - 1] = static_cast<std::uint8_t>(kBlockSize);
  // Bounds the copy by both the source and the room in the payload, which starts zeroed: 5 bytes
  // of data leave 123 zeros after them.
  const std::size_t n = std::min(data128.size(), kBlockSize);
  std::copy_n(data128.begin(), n, payload.begin() + (kBlockDataAt - kBlockAddressAt));
  return buildFrame(kCmdBlockWrite, payload);
}

Bytes pinOutputFrame(std::uint32_t pattern) {
  const std::uint8_t payload[] = {
      static_cast<std::uint8_t>(pattern >> 24), static_cast<std::uint8_t>(pattern >> 16),
      static_cast<std::uint8_t>(pattern >> 8), static_cast<std::uint8_t>(pattern)};
  static_assert(lengthChar(sizeof payload) == kLenPinOutput);
  static_assert(checksummedFrameLength(sizeof payload) == kPinOutputFrameLength);
  return buildFrame(kCmdPinOutput, payload);
}

// Shares its command character with pinOutputFrame; the length character, '0' here and '4' there,
// tells the two apart.
Bytes cmd70Frame() { return buildFrame(kCmdPinOutput, {}); }

Bytes deviceIdFrame(std::uint8_t idChar) {
  const std::uint8_t frame[] = {kFrameStart, kCmdDeviceId, idChar, kFrameEnd};
  static_assert(sizeof frame == kDeviceIdFrameLength);
  return Bytes(std::begin(frame), std::end(frame));
}

bool isProbeReply(ByteView r) { return startsWith(r, {kFrameStart, kReplyProbe, kLenEmpty}); }

// The checksum characters of '2' '0' are '6' '2'.
bool isHandshakeReply(ByteView r) { return startsWith(r, {kFrameStart, kReplyHandshake, kLenEmpty, 0x36, 0x32}); }

int itemReplyLength(int item) {
  switch (itemReplyOf(item)) {
    case ItemReply::Long:
      return kLongItemReplyLength;
    case ItemReply::Short:
      return kShortItemReplyLength;
    case ItemReply::None:
      break;
  }
  return 0;
}

bool acceptsItemReply(int item, ByteView r, const ItemContext& ctx) {
  switch (item) {
    case kItemCheckWord1:
      return hasLongItemHeader(r, item) && dataEquals(r, ctx.checkWord1);
    case kItemCheckWord2:
      return hasLongItemHeader(r, item) && dataEquals(r, ctx.checkWord2);
    case kItemRangedValue: {
      // The header test comes first because it fixes the size at 14, which makes the reads of r[7]
      // to r[10] valid.
      if (!hasLongItemHeader(r, item) || !checksumMatches(r)) return false;
      // Each byte is widened to 32 unsigned bits before the shift, since a uint8_t would be
      // promoted to signed int. 00 01 02 03 gives 66051.
      const std::uint32_t v = (std::uint32_t{r[7]} << 24) | (std::uint32_t{r[8]} << 16) |
                              (std::uint32_t{r[9]} << 8) | std::uint32_t{r[10]};
      // Both limits are allowed values; if rangeLow exceeds rangeHigh, no reply passes.
      return ctx.rangeLow <= v && v <= ctx.rangeHigh;
    }
    case kItemStartAddress:
      return hasLongItemHeader(r, item) && checksumMatches(r) && dataIsAddress(r, ctx.startAddress);
    case kItemEndAddress:
      return hasLongItemHeader(r, item) && checksumMatches(r) && dataIsAddress(r, ctx.endAddress);
    case kItemConfigured:
    case kItemClosing1:
    case kItemClosing2: {
      // The short replies are fixed: '$' '4' '4' 08 02 item 01, checksum, CR.
      const Bytes expected = shortItemReply(static_cast<std::uint8_t>(item));
      // Comparing the whole frame also covers the checksum characters and the final CR, so
      // checksumMatches is not called here.
      return r.size() == expected.size() && std::equal(expected.begin(), expected.end(), r.begin());
    }
    default:
      return false;
  }
}

// Ties the acknowledge to one block through the low 24 bits of the address, the same bits
// blockWriteFrame sends. The size test comes first so that r[3] to r[5] exist.
bool isBlockAck(ByteView r, std::uint32_t address) {
  return r.size() == kBlockAckLength && startsWith(r, {kFrameStart, kReplyBlockAck, kLenBlockAck}) && checksumMatches(r) &&
         r[3] == (address & 0xFF) && r[4] == ((address >> 8) & 0xFF) && r[5] == ((address >> 16) & 0xFF);
}

bool isPinOutputReply(ByteView r, ByteView sent) {
  // Bytes 3 to 6 of the frame sent are read, hence the minimum of seven; the six-byte cmd70Frame
  // is therefore never matched.
  return r.size() == kPinOutputReplyLength && sent.size() >= 7 && checksumMatches(r) &&
         startsWith(r, {kFrameStart, kReplyPinOutput, kLenPinOutputReply}) && std::equal(r.begin() + 3, r.begin() + 7, sent.begin() + 3);
}

bool isDeviceIdReply(ByteView r) { return startsWith(r, {kFrameStart, kReplyDeviceId}); }

// --- Replies (the device's side) --------------------------------------------

Bytes longItemReply(std::uint8_t item, const std::array<std::uint8_t, 4>& data) {
  const std::uint8_t payload[] = {kItemReplyMarker, kLongItemReplyTag, item, 0x01, data[0], data[1], data[2], data[3]};
  static_assert(lengthChar(sizeof payload) == kLenLongItemReply);
  static_assert(checksummedFrameLength(sizeof payload) == kLongItemReplyLength);
  return buildFrame(kReplyItem, payload);
}

Bytes shortItemReply(std::uint8_t item) {
  const std::uint8_t payload[] = {kItemReplyMarker, kShortItemReplyTag, item, 0x01};
  static_assert(lengthChar(sizeof payload) == kLenShortItemReply);
  static_assert(checksummedFrameLength(sizeof payload) == kShortItemReplyLength);
  return buildFrame(kReplyItem, payload);
}

Bytes probeReply() { return buildFrame(kReplyProbe, {}); }

Bytes handshakeReply() { return buildFrame(kReplyHandshake, {}); }

Bytes blockAck(std::uint32_t address) {
  const std::uint8_t payload[] = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address >> 16), 0x00};
  static_assert(lengthChar(sizeof payload) == kLenBlockAck);
  static_assert(checksummedFrameLength(sizeof payload) == kBlockAckLength);
  return buildFrame(kReplyBlockAck, payload);
}

Bytes pinOutputReply(ByteView pattern4) {
  static_assert(lengthChar(4) == kLenPinOutputReply && checksummedFrameLength(4) == kPinOutputReplyLength);
  // The caller must pass at least four bytes; anything after them is left out.
  return buildFrame(kReplyPinOutput, pattern4.first(4));
}

Bytes deviceIdReply() {
  const std::uint8_t reply[] = {kFrameStart, kReplyDeviceId, kFrameEnd};
  static_assert(sizeof reply == kDeviceIdReplyLength);
  return Bytes(std::begin(reply), std::end(reply));
}

}  // namespace vt::protocol
