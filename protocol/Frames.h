#pragma once
// Every command frame of the boot-loader protocol, and the test of every
// reply. Pure functions on bytes: no port, no Qt.
//
// Each reply test checks the length it needs before it reads a byte, so a
// short (or empty) span is simply rejected.

#include <array>
#include <cstdint>

#include "protocol/Protocol.h"
#include "util/Bytes.h"

namespace vt::protocol {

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
