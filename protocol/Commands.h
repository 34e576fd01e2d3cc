#pragma once
// The device commands besides the code update: the probe, the pin output
// setting, the device ID and the '70' command. They use the port as the scan
// left it and never open, close or configure it.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "link/SerialLink.h"

namespace vt::protocol {

// Result-line texts of the pin output setting.
inline constexpr const char kIoSetOk[] = "IO Set OK";
inline constexpr const char kIoSetFail[] = "IO Set Fail";

// Asks whether a boot loader answers on the open port: waiting input
// drained (SerialLink::drainInput), the probe frame written once, a
// tick-bounded wait for six bytes, then only the first three bytes read are
// tested. A failing step on the port (LinkError) passes to the caller.
bool probeDevice(link::SerialLink& link);
// The probe's exchange alone: every byte its wait read (empty: none came).
Bytes probeReply(link::SerialLink& link);

// The pin pattern of the 32 check boxes: box k (index k - 1) sets pin
// P0.(k - 1) only when its value is 1 (checked); 0 and 2 (grayed) are clear.
std::uint32_t pinPattern(const std::array<int, 32>& boxValues);

// Sends the pin pattern and waits, bounded by the reply timer (30 ms), for
// exactly ten bytes that echo it. Bytes already waiting are not discarded
// first. True means "IO Set OK": the echo came before the reply timer's
// tick. A closed port or a failed write or read gives false.
bool setPinOutput(link::SerialLink& link, std::uint32_t pattern);

// Sends the device ID (ascii(id) in the short frame) and waits,
// tick-bounded, for three bytes; true when they begin '$' 0x06. setStatus
// receives "Set Device ID.." first. A failing step on the port gives false.
bool SendDeviceID(link::SerialLink& link, const std::function<void(const std::string&)>& setStatus, int id);

// Writes the '70' frame, drops whatever input waits (no wait), failures of
// both ignored, then calls endProgram.
void Send70AndQuit(link::SerialLink& link, const std::function<void()>& endProgram);

}  // namespace vt::protocol
