#pragma once
// The line the boot loader speaks: its rate and framing, named once. The
// link opens every port with them, the command line checks -b against them,
// info's time estimate and the simulator's pacing take the byte time from
// here.

#include <cstdint>
#include <string>

namespace vt::link {

struct LineSettings {
  int baud = 0;
  char parity = 'n';    // n, e, o, m, s
  int dataBits = 8;
  double stopBits = 1;  // 1, 1.5, 2
  bool operator==(const LineSettings&) const = default;
};

// 115200 baud, no parity, 8 data bits, 1 stop bit.
inline constexpr int kProtocolBaud = 115200;
inline constexpr LineSettings kProtocolLine{kProtocolBaud, 'n', 8, 1};
// Bits on the line for one byte: a start bit, 8 data bits, a stop bit.
inline constexpr int kBitsPerByte = 10;
// One byte on the line: 86.806 us.
inline constexpr std::uint64_t kByteTimeNs = (1'000'000'000ull * kBitsPerByte + kProtocolBaud / 2) / kProtocolBaud;
inline constexpr double kByteTimeSeconds = static_cast<double>(kBitsPerByte) / kProtocolBaud;

// "115200,n,8,1".
std::string settingsText(const LineSettings& s);
// Parses such a text (parity in either case); false for a malformed one.
bool parseSettings(const std::string& text, LineSettings& out);

}  // namespace vt::link
