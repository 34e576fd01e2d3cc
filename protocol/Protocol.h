#pragma once
// The boot-loader protocol, named once: the command and reply characters,
// the length characters, the configuration items and what each carries, the
// block size, the frame layout and lengths, the reply lengths; then every
// frame the program sends, the test of every reply and every reply as the
// device sends them (defined in Protocol.cpp). The commands over the link
// (Commands.h), the code update, the frame splitter (FrameSplitter.h), the
// simulated and the replayed device and the fuzz targets all take them from
// here.
//
// The frames and replies are pure functions on bytes: no port, no Qt. Each
// reply test checks the length it needs before it reads a byte, so a short
// (or empty) span is simply rejected.

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/Bytes.h"

namespace vt::protocol {

// --- Command characters (byte 1 of a frame the program sends) -------------
inline constexpr std::uint8_t kCmdHandshake = '1';
inline constexpr std::uint8_t kCmdItem = '3';
inline constexpr std::uint8_t kCmdBlockWrite = '5';
inline constexpr std::uint8_t kCmdPinOutput = '7';  // also the '70' command
inline constexpr std::uint8_t kCmdProbe = '9';
inline constexpr std::uint8_t kCmdDeviceId = 'D';

// --- Length characters (byte 2: 0x30 + payload length) --------------------
constexpr std::uint8_t lengthChar(std::size_t payloadLength) {
  return static_cast<std::uint8_t>(0x30 + payloadLength);
}
inline constexpr std::uint8_t kLenEmpty = lengthChar(0);  // no payload
inline constexpr std::uint8_t kLenItemRequest = '2';  // item, 00
inline constexpr std::uint8_t kLenItemSet = '5';      // item, 00, A2 A1 A0
inline constexpr std::uint8_t kLenCmd70 = '0';        // the '70' command
inline constexpr std::uint8_t kLenPinOutput = '4';    // the pin pattern

// --- Reply characters (byte 1 of a reply) ---------------------------------
inline constexpr std::uint8_t kReplyProbe = '0';
inline constexpr std::uint8_t kReplyHandshake = '2';
inline constexpr std::uint8_t kReplyItem = '4';
inline constexpr std::uint8_t kReplyBlockAck = '6';
inline constexpr std::uint8_t kReplyPinOutput = '8';
inline constexpr std::uint8_t kReplyDeviceId = 0x06;  // the byte, not the digit
// The length characters of the item replies: the long one carries
// 08 06 item 01 D0 D1 D2 D3, the short one 08 02 item 01.
inline constexpr std::uint8_t kLenLongItemReply = '8';
inline constexpr std::uint8_t kLenShortItemReply = '4';
inline constexpr std::uint8_t kItemReplyMarker = 0x08;  // first payload byte
inline constexpr std::uint8_t kLongItemReplyTag = 0x06;
inline constexpr std::uint8_t kShortItemReplyTag = 0x02;
// The block acknowledge carries A0 A1 A2 00, the pin output reply the
// pattern's four bytes.
inline constexpr std::uint8_t kLenBlockAck = lengthChar(4);
inline constexpr std::uint8_t kLenPinOutputReply = lengthChar(4);

// --- Configuration items ---------------------------------------------------
// Requested (kLenItemRequest) unless set (kLenItemSet); the device answers
// the long reply (four data bytes) or the short one (none).
inline constexpr std::uint8_t kItemCheckWord1 = 1;    // long: the image's check word 1
inline constexpr std::uint8_t kItemCheckWord2 = 2;    // long: check word 2
inline constexpr std::uint8_t kItemRangedValue = 3;   // long: a value within the header's range
inline constexpr std::uint8_t kItemConfigured = 4;    // short: the configuration is complete
inline constexpr std::uint8_t kItemClosing1 = 5;      // short: the first closing item
inline constexpr std::uint8_t kItemClosing2 = 7;      // short: the second closing item
inline constexpr std::uint8_t kItemStartAddress = 9;  // set, long: echoes 00 A2 A1 A0
inline constexpr std::uint8_t kItemEndAddress = 10;   // set, long: echoes 00 A2 A1 A0

enum class ItemReply { None, Long, Short };
// The reply form of an item number (None: the protocol has no such item).
constexpr ItemReply itemReplyOf(int item) {
  switch (item) {
    case kItemCheckWord1:
    case kItemCheckWord2:
    case kItemRangedValue:
    case kItemStartAddress:
    case kItemEndAddress:
      return ItemReply::Long;
    case kItemConfigured:
    case kItemClosing1:
    case kItemClosing2:
      return ItemReply::Short;
    default:
      return ItemReply::None;
  }
}
constexpr bool isItemSet(int item) { return item == kItemStartAddress || item == kItemEndAddress; }

// Data bytes of one block: the unit of the transfer and of the image's
// range checksum.
inline constexpr std::size_t kBlockSize = 128;

// --- Frame layout ----------------------------------------------------------
// '$' cmd len payload... cs cs CR; a block frame's payload is A0 A1 A2
// (the address, low byte first), 0x80, then the data.
inline constexpr std::size_t kBlockAddressAt = 3;
inline constexpr std::size_t kBlockDataAt = 7;
inline constexpr std::size_t kItemNumberAt = 3;
// A checksummed frame ends in the two checksum characters and CR.
inline constexpr std::size_t kFrameTrailerSize = 3;
// The length of a checksummed frame: '$', command and length character,
// the payload, the trailer. The builders check the lengths above and below
// against their payloads with it, so a length changed without its layout
// does not build.
constexpr std::size_t checksummedFrameLength(std::size_t payloadLength) {
  return 3 + payloadLength + kFrameTrailerSize;
}

// --- Frame lengths ---------------------------------------------------------
inline constexpr std::size_t kProbeFrameLength = 6;
inline constexpr std::size_t kHandshakeFrameLength = 6;
inline constexpr std::size_t kItemRequestFrameLength = 8;
inline constexpr std::size_t kItemSetFrameLength = 11;
inline constexpr std::size_t kBlockFrameSize = kBlockSize + 10;  // 138
inline constexpr std::size_t kPinOutputFrameLength = 10;
inline constexpr std::size_t kCmd70FrameLength = 6;
inline constexpr std::size_t kDeviceIdFrameLength = 4;

// The length of a frame from its command character: kLengthFromLengthChar
// when the length character decides (items, pin output and '70'),
// kNotAFrame for a command the device does not know.
inline constexpr std::size_t kLengthFromLengthChar = 0;
inline constexpr std::size_t kNotAFrame = static_cast<std::size_t>(-1);
constexpr std::size_t frameLength(std::uint8_t cmd) {
  switch (cmd) {
    case kCmdProbe:
      return kProbeFrameLength;
    case kCmdHandshake:
      return kHandshakeFrameLength;
    case kCmdBlockWrite:
      return kBlockFrameSize;
    case kCmdDeviceId:
      return kDeviceIdFrameLength;
    case kCmdItem:
    case kCmdPinOutput:
      return kLengthFromLengthChar;
    default:
      return kNotAFrame;
  }
}
// The length from the command and the length character (kNotAFrame: none).
constexpr std::size_t frameLength(std::uint8_t cmd, std::uint8_t len) {
  if (cmd == kCmdItem && len == kLenItemRequest) return kItemRequestFrameLength;
  if (cmd == kCmdItem && len == kLenItemSet) return kItemSetFrameLength;
  if (cmd == kCmdPinOutput && len == kLenCmd70) return kCmd70FrameLength;
  if (cmd == kCmdPinOutput && len == kLenPinOutput) return kPinOutputFrameLength;
  return kNotAFrame;
}

// --- Reply lengths ---------------------------------------------------------
inline constexpr int kProbeReplyLength = 6;
inline constexpr int kHandshakeReplyLength = 6;
inline constexpr int kLongItemReplyLength = 14;
inline constexpr int kShortItemReplyLength = 10;
inline constexpr int kBlockAckLength = 10;
inline constexpr int kPinOutputReplyLength = 10;
inline constexpr int kDeviceIdReplyLength = 3;

// --- Frames sent -----------------------------------------------------------
// '$' '9' '0' '6' '9' CR.
Bytes probeFrame();
// '$' '1' '0' '6' '1' CR.
Bytes handshakeFrame();
// '$' '3' '2' item 00 cs cs CR (8 bytes).
Bytes itemRequestFrame(std::uint8_t item);
// '$' '3' '5' item 00 A2 A1 A0 cs cs CR (11 bytes); the address bytes as the
// image header holds them, high byte first.
Bytes itemSetFrame(std::uint8_t item, const std::array<std::uint8_t, 3>& addressHighFirst);
// '$' '5' 0xB4, address low/middle/high (24 bits, low byte first), 0x80,
// 128 data bytes, cs cs CR (138 bytes). The frame always carries 128 data
// bytes: extra bytes of data are not sent and missing ones are sent as 0.
Bytes blockWriteFrame(std::uint32_t address, ByteView data128);
// '$' '7' '4', the 32-bit pin pattern most significant byte first, cs cs CR.
// Bit b of the pattern is pin P0.b.
Bytes pinOutputFrame(std::uint32_t pattern);
// '$' '7' '0' '6' '7' CR.
Bytes cmd70Frame();
// '$' 'D' idChar CR: the one short frame, no length character, no checksum.
Bytes deviceIdFrame(std::uint8_t idChar);

// --- Wait times (milliseconds) --------------------------------------------
// The probe and the device ID wait on the tick count, the pin output setting
// on the reply timer. The code update's waits are in update/CodeUpdate.h.
inline constexpr std::uint32_t kProbeWaitMs = 50;
inline constexpr std::uint32_t kDeviceIdWaitMs = 50;
inline constexpr int kPinOutputReplyMs = 30;

// --- Reply tests -----------------------------------------------------------
// At least three bytes, the first three '$' '0' '0'; the rest is not looked at.
bool isProbeReply(ByteView reply);
// At least five bytes, the first five '$' '2' '0' '6' '2'.
bool isHandshakeReply(ByteView reply);

// What the item replies are compared with: fields of the image header.
struct ItemContext {
  std::array<std::uint8_t, 4> checkWord1{};
  std::array<std::uint8_t, 4> checkWord2{};
  std::uint32_t rangeLow = 0;
  std::uint32_t rangeHigh = 0;
  std::array<std::uint8_t, 3> startAddress{};  // high byte first
  std::array<std::uint8_t, 3> endAddress{};    // high byte first
};

// 14 for the long replies (items 1, 2, 3, 9, 10), 10 for the short ones
// (items 4, 5, 7), 0 for an item the protocol does not have.
int itemReplyLength(int item);

// The reply to item `item`, which must be exactly itemReplyLength(item) bytes:
//  1, 2:  header '$' '4' '8' 08 06 item 01 and D0..D3 == the check word; the
//         checksum characters are not examined;
//  3:     checksum, header, and RangeLow <= D0..D3 (big-endian) <= RangeHigh,
//         unsigned;
//  9, 10: checksum, header, D0 == 0 and D1..D3 == the start / end address;
//  4, 5, 7: all ten bytes equal '$' '4' '4' 08 02 item 01 cs cs CR.
// The byte after the checksum characters of a long reply is not examined.
bool acceptsItemReply(int item, ByteView reply, const ItemContext& ctx);

// Exactly 10 bytes: '$' '6' '4', the checksum of bytes 1..6, and bytes 3..5
// equal to the low, middle and high byte of `address`.
bool isBlockAck(ByteView reply, std::uint32_t address);

// Exactly 10 bytes: the checksum of bytes 1..6, '$' '8' '4', and bytes 3..6
// equal to bytes 3..6 of the frame sent. Byte 9 is not examined.
bool isPinOutputReply(ByteView reply, ByteView sentFrame);

// At least two bytes, '$' then the byte 0x06 (not the digit '6').
bool isDeviceIdReply(ByteView reply);

// --- Replies, as the device sends them --------------------------------------
// '$' '4' '8' 08 06 item 01 D0 D1 D2 D3 cs cs CR (14 bytes).
Bytes longItemReply(std::uint8_t item, const std::array<std::uint8_t, 4>& data);
// '$' '4' '4' 08 02 item 01 cs cs CR (10 bytes).
Bytes shortItemReply(std::uint8_t item);
// '$' '0' '0' '6' '0' CR and '$' '2' '0' '6' '2' CR.
Bytes probeReply();
Bytes handshakeReply();
// '$' '6' '4' A0 A1 A2 00 cs cs CR: the address low byte first.
Bytes blockAck(std::uint32_t address);
// '$' '8' '4' p p p p cs cs CR: the first four bytes of pattern4 echoed.
Bytes pinOutputReply(ByteView pattern4);
// '$' 06 CR.
Bytes deviceIdReply();

}  // namespace vt::protocol
