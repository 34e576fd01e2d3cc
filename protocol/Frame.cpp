/*
 * Wraps commands in the line's frame and tests the checksum of replies; both directions sum the
 * same span, from the command character through the payload.
 */
#include "protocol/Frame.h"

#include "protocol/Protocol.h"

namespace vt::protocol {

std::uint8_t sum8(ByteView bytes) {
  unsigned s = 0;
  for (auto b : bytes) s += b;
  return static_cast<std::uint8_t>(s & 0xFF);
}

std::pair<std::uint8_t, std::uint8_t> checksumChars(std::uint8_t checksum) {
  return {static_cast<std::uint8_t>(0x30 + (checksum >> 4)),
          static_cast<std::uint8_t>(0x30 + (checksum & 0x0F))};
}

Bytes buildFrame(std::uint8_t cmd, ByteView payload) {
  Bytes f;
  f.reserve(payload.size() + 6);
  f.push_back(kFrameStart);
  f.push_back(cmd);
  f.push_back(lengthChar(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  // Leaves out the '$': command '9' without payload sums 0x39 + 0x30 = 0x69, sent as '6' '9'.
  auto [hi, lo] = checksumChars(sum8(ByteView(f).subspan(1)));
  f.push_back(hi);
  f.push_back(lo);
  f.push_back(kFrameEnd);
  return f;
}

bool checksumMatches(ByteView r) {
  const std::size_t n = r.size();
  if (n < 6) return false;
  // Characters below 0x30 can make this negative, which no sum equals.
  const int value = (static_cast<int>(r[n - 3]) - 0x30) * 16 + (static_cast<int>(r[n - 2]) - 0x30);
  return value == sum8(r.subspan(1, n - 4));
}

}  // namespace vt::protocol
