#include "sim/program/Outputs.h"

#include <algorithm>
#include <fstream>
#include <iostream>

#include "protocol/Frames.h"

namespace vt::sim {

namespace {

// One line of --frames-out: the time, then the bytes in hex (a block frame:
// its first 7 bytes).
std::string hexLine(std::uint64_t atUs, const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string line = std::to_string(atUs);
  const std::size_t shown =
      bytes.size() > 1 && bytes[1] == protocol::kCmdBlockWrite ? std::min<std::size_t>(7, bytes.size()) : bytes.size();
  for (std::size_t i = 0; i < shown; ++i) {
    line += ' ';
    line += digits[bytes[i] >> 4];
    line += digits[bytes[i] & 0x0F];
  }
  return line;
}

}  // namespace

bool writeOutputs(const Options& o, const std::vector<Port>& ports) {
  bool ok = true;
  const Port* first = nullptr;
  std::size_t devices = 0;
  for (const Port& p : ports)
    if (p.device) {
      if (!first) first = &p;
      ++devices;
    }
  auto writeMemory = [&](const std::string& path, const Port* p) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (p) {
      const Bytes slice = p->device->announcedSlice();
      out.write(reinterpret_cast<const char*>(slice.data()), static_cast<std::streamsize>(slice.size()));
    }
    out.close();
    ok = ok && bool(out);
  };
  if (const auto n = o.memoryOut.find("%n"); n != std::string::npos) {
    // One file per device, %n replaced by its COM number.
    for (const Port& p : ports)
      if (p.device) writeMemory(o.memoryOut.substr(0, n) + std::to_string(p.number) + o.memoryOut.substr(n + 2), &p);
  } else if (!o.memoryOut.empty()) {
    writeMemory(o.memoryOut, first);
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
  }
  if (!ok) std::cerr << "veltrane-sim: cannot write the output files\n";
  return ok;
}

}  // namespace vt::sim
