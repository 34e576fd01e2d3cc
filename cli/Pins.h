#pragma once
// The PINS argument of `pins`: pin numbers or a pattern.

#include <cstdint>
#include <optional>
#include <string>

namespace vt::cli {

// P0.15 to P0.17 cannot be set from the window (their boxes are disabled).
inline constexpr std::uint32_t kLockedPins = 0x00038000;

// "0,5,31" or "0x80000021"; nullopt with the reason for anything else.
std::optional<std::uint32_t> parsePins(const std::string& text, std::string& why);

}  // namespace vt::cli
