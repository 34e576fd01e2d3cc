#pragma once
// A wire trace as text, in the line format of link/TraceFile.h (described in
// the veltrane-flash manual page, TRACE). Port is "COM3" or a device path as
// given. '>' is always what the side that wrote the trace wrote and '<' what
// it received, so in the program's (host) trace a '>' line is one frame as
// the program wrote it and the '<' lines are arrivals in the pieces the
// driver delivered; in the simulator's (device) trace it is the other way
// round. A trace without a side event is a host trace; a leading
// "# side host" without time and port is accepted too.
//
// parseTrace reads text given to it and the format functions return text;
// TraceWriter hands its lines to a function of the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/TraceSink.h"
#include "link/TraceFile.h"
#include "util/Hex.h"
#include "util/Bytes.h"

namespace vt::sim {

enum class TraceSide { Host, Device };

struct TraceLine {
  enum class Kind { Written, Arrived, Event };
  std::size_t number = 0;  // line number in the text, from 1
  std::uint64_t atUs = 0;
  std::string port;
  Kind kind = Kind::Event;
  Bytes bytes;       // Written, Arrived
  std::string text;  // Event ("side ..." events are not kept)
};

struct Trace {
  TraceSide side = TraceSide::Host;
  std::vector<TraceLine> lines;

  // The ports in the order of their first line.
  std::vector<std::string> ports() const;
  // Bytes of this line went from the program to the device.
  bool toDevice(const TraceLine& l) const {
    return l.kind == (side == TraceSide::Host ? TraceLine::Kind::Written : TraceLine::Kind::Arrived);
  }
  // Bytes of this line went from the device to the program.
  bool toHost(const TraceLine& l) const {
    return l.kind == (side == TraceSide::Host ? TraceLine::Kind::Arrived : TraceLine::Kind::Written);
  }
};

// How much a trace may hold. A block frame in hexadecimal is under 500
// characters, and the trace of a whole 16 MiB image about 62 MB in 262,000
// lines, so the bounds leave room for a gang of eight of those.
struct TraceLimits {
  std::size_t maxLineBytes = std::size_t{1} << 20;  // 1 MiB
  std::size_t maxLines = std::size_t{1} << 22;      // 4,194,304
  std::uint64_t maxBytes = std::uint64_t{1} << 29;  // 512 MiB
};

struct TraceReadOptions {
  TraceLimits limits;
  // Times that go back on a port are a warning (the first one, with a count
  // of the others) instead of an error.
  bool lenient = false;
};

// Reads a trace. Empty lines are skipped, a CR before the line end is
// ignored, and a last line cut off before its end (no line end, not
// readable) is dropped, as a trace of a program that was killed ends.
// Anything else that is not a trace line is an error: nothing is returned
// and *error (when given) says which line and why, quoting at most 80
// characters of it with control and non-ASCII bytes as \xNN. So is a line
// or a text beyond the limits, and a time earlier than the one before it on
// the same port (unless lenient: then a warning goes into *warnings).
std::optional<Trace> parseTrace(std::string_view text, std::string* error = nullptr,
                                const TraceReadOptions& options = {}, std::vector<std::string>* warnings = nullptr);

// Reads the trace file at `path` as parseTrace reads text, a piece at a time,
// without holding the whole text. A path that is not a regular file (a FIFO,
// a terminal, a device, a folder) is refused before anything is read.
std::optional<Trace> readTraceFile(const std::string& path, std::string* error = nullptr,
                                   const TraceReadOptions& options = {}, std::vector<std::string>* warnings = nullptr);

// A piece of text for a message: at most 80 characters between quotes,
// control and non-ASCII bytes (and \ and ') as \xNN, and "... (N bytes)"
// when it was cut.
std::string quotedForMessage(std::string_view s);

using util::hexBytes;
using link::traceTime;
// One line with its line end: bytes (kind Written or Arrived) or an event.
std::string traceBytesLine(std::uint64_t atUs, std::string_view port, TraceLine::Kind kind, ByteView bytes);
std::string traceEventLine(std::uint64_t atUs, std::string_view port, std::string_view text);

// A TraceSink that writes these lines for one port: each line, with its line
// end, goes to `out`, stamped with the time `clockUs` gives. Which side it
// records is the caller's to say (an event "side device" first).
class TraceWriter : public link::TraceSink {
 public:
  TraceWriter(std::string port, std::function<std::uint64_t()> clockUs, std::function<void(const std::string&)> out)
      : port_(std::move(port)), clock_(std::move(clockUs)), out_(std::move(out)) {}
  void written(ByteView bytes) override { out_(traceBytesLine(clock_(), port_, TraceLine::Kind::Written, bytes)); }
  void arrived(ByteView bytes) override { out_(traceBytesLine(clock_(), port_, TraceLine::Kind::Arrived, bytes)); }
  void event(const std::string& text) override { out_(traceEventLine(clock_(), port_, text)); }

 private:
  std::string port_;
  std::function<std::uint64_t()> clock_;
  std::function<void(const std::string&)> out_;
};

}  // namespace vt::sim
