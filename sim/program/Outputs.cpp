/*
 * Writes the announced device memory and the log of received frames to the files the options name.
 * writeOutputs passes the ports to writeBoardMemory, which asks memoryPath for the file name and
 * counts a port without one as a success. A file that fails is reported and turns the result
 * false, but the files after it are still written.
 */
#include "sim/program/Outputs.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>

#include "protocol/Protocol.h"
#include "util/Hex.h"

namespace vt::sim {

namespace {

// One line of --frames-out: the time, then the bytes in hex (a block frame:
// its first 7 bytes).
std::string hexLine(std::uint64_t atUs, const Bytes& bytes) {
  std::string line = std::to_string(atUs);
  // The size test comes first because a frame may be too short to have bytes[1]; min does the same
  // for a block frame cut off before its data.
  const std::size_t shown = bytes.size() > 1 && bytes[1] == protocol::kCmdBlockWrite
                                ? std::min(protocol::kBlockDataAt, bytes.size())
                                : bytes.size();
  if (shown) line += ' ' + util::hexBytes(ByteView(bytes).first(shown));
  return line;
}

}  // namespace

std::optional<std::string> memoryPath(const Options& o, const Port& p) {
  if (o.memoryOut.empty()) return std::nullopt;
  std::string path = o.memoryOut;
  if (path.find("%n") == std::string::npos && p.number != firstPort(o)) return std::nullopt;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"%n", std::to_string(p.number)},
                                   std::pair<std::string, std::string>{"%u", std::to_string(p.boards)}}) {
    // The search goes on behind the inserted text. For the second board on COM7, "m-%n-%u.bin"
    // becomes "m-7-2.bin".
    for (auto at = path.find(key); at != std::string::npos; at = path.find(key, at + value.size()))
      path.replace(at, key.size(), value);
  }
  return path;
}

bool writeBoardMemory(const Options& o, const Port& p) {
  const auto path = memoryPath(o, p);
  if (!path) return true;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (p.device) {
    const Bytes slice = p.device->announcedSlice();
    out.write(reinterpret_cast<const char*>(slice.data()), static_cast<std::streamsize>(slice.size()));
  }
  // Closed before the test, because buffered bytes may fail only when they are flushed.
  out.close();
  if (!out) std::cerr << "veltrane-sim: cannot write " << *path << "\n";
  return bool(out);
}

bool writeOutputs(const Options& o, const std::vector<Port>& ports) {
  bool ok = true;
  std::size_t devices = 0;
  for (const Port& p : ports) {
    if (p.device) ++devices;
    // The boards in place; and without %n an empty file for a first port
    // that never had a board.
    const bool noPortNumber = o.memoryOut.find("%n") == std::string::npos;
    // A port that had a board and lost it is skipped, so no empty file replaces what that board
    // left. The call stands before "&& ok", or one failure would keep the later files from being
    // written.
    if (p.device || (noPortNumber && p.boards == 0)) ok = writeBoardMemory(o, p) && ok;
  }
  if (!o.framesOut.empty()) {
    std::ofstream out(o.framesOut, std::ios::trunc);
    for (const Port& p : ports) {
      if (!p.device) continue;
      if (devices > 1) out << "# COM" << p.number << "\n";
      for (const auto& f : p.device->frames()) out << hexLine(f.atUs, f.bytes) << "\n";
      if (const auto more = p.device->framesNotLogged())
        out << "# " << more << " later frames not recorded (the log keeps the first " << p.device->frames().size()
            << ")\n";
    }
    out.close();
    ok = ok && bool(out);
    if (!out) std::cerr << "veltrane-sim: cannot write " << o.framesOut << "\n";
  }
  return ok;
}

}  // namespace vt::sim
