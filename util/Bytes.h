#pragma once
// The byte type every layer passes around: frames, replies, file blocks.

#include <cstdint>
#include <span>
#include <vector>

namespace vt {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace vt
