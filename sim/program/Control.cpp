#include "sim/program/Control.h"

#include <algorithm>
#include <charconv>

#include "sim/program/Clock.h"
#include "sim/program/DeviceSetup.h"
#include "sim/program/Outputs.h"

namespace vt::sim {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

Port* findPort(std::vector<Port>& ports, int number) {
  const auto it = std::find_if(ports.begin(), ports.end(), [&](const Port& p) { return p.number == number; });
  return it == ports.end() ? nullptr : &*it;
}

}  // namespace

// The reports and the memory file come first, as they need the device and the counters cleared
// below. The board is gone even when the result is false; a port without one counts as success.
bool removeBoard(Port& p, const Options& o) {
  if (!p.device) return true;
  reportDrops(p, nowUs(), true);
  reportReplayEnd(p.number, p.device.get());
  const bool ok = writeBoardMemory(o, p);
  p.device.reset();
  p.pending.clear();
  p.pendingDropped = p.pendingReported = p.rxReported = 0;
  p.logFullReported = false;
  return ok;
}

void insertBoard(Port& p, const Options& o, bool inserted) {
  p.device = makeDevice(o, inserted);
  ++p.boards;
}

std::string runControlLine(std::string_view raw, std::vector<Port>& ports, const Options& o) {
  const std::string_view line = trimmed(raw);
  if (line.empty()) return {};
  const std::string echo(line);
  auto error = [&](const std::string& why) { return "error " + echo + ": " + why; };

  const std::size_t space = line.find_first_of(" \t");
  const std::string_view verb = line.substr(0, space);
  const std::string_view arg = space == std::string_view::npos ? std::string_view() : trimmed(line.substr(space));
  if (verb != "insert" && verb != "remove" && verb != "unplug" && verb != "plug")
    return error("unknown command (insert N, remove N, unplug N or plug N)");
  int number = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), number);
  if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size() || number < 1 || number > 255)
    return error("wants a port number 1..255");
  const std::string name = "COM" + std::to_string(number);
  Port* p = findPort(ports, number);

  if (verb == "plug") {
    if (p && p->published()) return error(name + " is plugged in already");
    if (!p) {
      Port fresh;
      fresh.number = number;
      if (!fresh.lock.take(o.dir, fresh.name())) return error("cannot take the lock of " + name + " (see stderr)");
      ports.push_back(std::move(fresh));
      p = &ports.back();
    }
    // A board still in a port that vanished goes with it.
    if (!removeBoard(*p, o)) return error("the memory file of the board could not be written");
    if (!openPort(*p, o.dir)) return error("cannot publish " + name + " (see stderr)");
    if (!p->trace) p->trace = makePortTrace(o, p->number, p->slavePath);
    else p->trace->event("open " + p->slavePath);
    return "ok " + echo;
  }
  if (!p || !p->published()) return error(name + " is not plugged in");
  if (verb == "insert") {
    if (p->device) return error(name + " has a board already");
    insertBoard(*p, o, true);
    return "ok " + echo;
  }
  if (verb == "remove") {
    if (!p->device) return error(name + " has no board");
    if (!removeBoard(*p, o)) return error("the memory file of the board could not be written");
    return "ok " + echo;
  }
  // unplug
  const bool written = removeBoard(*p, o);
  if (p->trace) p->trace->event("close");
  unpublishPort(*p);
  if (!written) return error("unplugged, but the memory file of the board could not be written");
  return "ok " + echo;
}

}  // namespace vt::sim
