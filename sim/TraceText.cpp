/*
 * Turns the text of a wire trace into a Trace and formats single lines of that text. parseTrace
 * cuts a string in memory into lines, readTraceFile does the same with a file read in 64 KiB
 * chunks, and both feed a TraceParser that numbers, checks and collects them. The parser needs the
 * lines in text order, because the line number, the side and the latest time of a port carry over
 * from one line to the next. The first refused line ends the reading with its message; after the
 * last line, finish() hands over the trace and a possible warning.
 */
#include "sim/TraceText.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Not blocking on open: a FIFO or a terminal is refused below, not waited
// for. Windows has neither: the file is read as bytes.
#ifdef _WIN32
constexpr int kReadFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
// O_NOCTTY keeps a terminal opened here from becoming the controlling terminal before
// readTraceFile refuses it.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif
}  // namespace

namespace vt::sim {

// Searching the result itself keeps the order of first appearance, which a set would lose; the
// cost is lines times distinct ports.
std::vector<std::string> Trace::ports() const {
  std::vector<std::string> out;
  for (const TraceLine& l : lines)
    if (std::find(out.begin(), out.end(), l.port) == out.end()) out.push_back(l.port);
  return out;
}

namespace {

// The most characters a message quotes of a trace's line.
constexpr std::size_t kMaxQuoted = 80;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// A CR is removed only at the back, so "\r\n" line ends work while a CR at the front stays and
// makes the line fail. The result is a view into the caller's text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The next token separated by blanks; s is left at the rest (blanks kept).
std::string_view nextToken(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !isSpace(s[n])) ++n;
  // Empty once only blanks are left; callers take that as a missing field or the end of the data.
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// "12.345678" (1 to 6 decimals, or none) in microseconds.
std::optional<std::uint64_t> parseSeconds(std::string_view s) {
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Twelve digits of whole seconds stay below 10^18 microseconds, so neither from_chars nor the
  // multiplication at the end can overflow 64 bits.
  if (whole.empty() || whole.size() > 12 || frac.size() > 6) return std::nullopt;
  // "12" and "12.5" pass, "12." does not.
  if (dot != std::string_view::npos && frac.empty()) return std::nullopt;
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(whole) || !digits(frac)) return std::nullopt;
  std::uint64_t sec = 0, us = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), sec);
  // Missing decimals count as zeros: "12.5" gives us = 500000 and a result of 12500000.
  for (std::size_t i = 0; i < 6; ++i) us = us * 10 + (i < frac.size() ? static_cast<std::uint64_t>(frac[i] - '0') : 0);
  return sec * 1000000 + us;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts only blank-separated pairs: "5A 0f" gives 90 and 15, while "5A0f", "5" and empty data
// give nothing.
std::optional<Bytes> parseBytes(std::string_view s) {
  Bytes out;
  for (;;) {
    const std::string_view tok = nextToken(s);
    if (tok.empty()) break;
    if (tok.size() != 2 || hexDigit(tok[0]) < 0 || hexDigit(tok[1]) < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hexDigit(tok[0]) * 16 + hexDigit(tok[1])));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// "side host" / "side device": the side, or nothing for another event. Sets
// bad for a side event naming neither.
std::optional<TraceSide> sideOf(std::string_view event, bool& bad) {
  bad = false;
  std::string_view rest = event;
  // The whole first word must match, so an event such as "sidecar" is an ordinary event and not a
  // bad side.
  if (nextToken(rest) != "side") return std::nullopt;
  const std::string_view value = trimmed(rest);
  if (value == "host") return TraceSide::Host;
  if (value == "device") return TraceSide::Device;
  bad = true;
  return std::nullopt;
}


}  // namespace

std::string quotedForMessage(std::string_view s) {
  std::string out = "'";
  std::size_t shown = 0;
  // The opening quote is already in out, hence the + 1: the bound applies to the characters
  // between the quotes, with an escape counting as four.
  for (; shown < s.size() && out.size() < kMaxQuoted + 1; ++shown) {
    const auto c = static_cast<unsigned char>(s[shown]);
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '\'') {
      // An escape is never split: with 78 characters quoted, one more would make 82, so the quote
      // ends there and the byte count is added below.
      if (out.size() + 4 > kMaxQuoted + 1) break;
      out += "\\x";
      // The util:: matters: the hexDigit of this file goes the other way, from a character to its
      // value.
      out += util::hexDigit(c >> 4);
      out += util::hexDigit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "'";
  if (shown < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

namespace {

// Takes the text line by line, as it comes.
class TraceParser {
 public:
  explicit TraceParser(const TraceReadOptions& options) : options_(options) {}

  // One line without its line end; `cutOff`: the text ends in it without a
  // line end. False, with error(), for a line that is not a trace line.
  bool line(std::string_view raw, bool cutOff);
  // After the last line: the trace, and the warnings into *warnings.
  Trace finish(std::vector<std::string>* warnings);
  const std::string& error() const { return error_; }
  std::size_t lines() const { return number_; }

 private:
  // Returns false so that a caller can report and leave in one statement. number_ must already
  // count the current line.
  bool fail(const std::string& why) {
    error_ = "line " + std::to_string(number_) + ": " + why;
    return false;
  }
  // Naming the same side again is harmless; a second, different one is an error even when lenient.
  bool setSide(TraceSide s) {
    if (side_ && *side_ != s) return fail("the trace names both sides");
    side_ = s;
    return true;
  }
  bool checkTime(const TraceLine& l);

  TraceReadOptions options_;
  Trace trace_;
  // Empty until a side event is seen, which tells "not named" from Host.
  std::optional<TraceSide> side_;
  std::size_t number_ = 0;
  std::string error_;
  struct Last {
    std::uint64_t atUs;
    std::size_t line;
  };
  std::map<std::string, Last, std::less<>> lastByPort_;
  std::string backwards_;      // the first line whose time goes back (lenient)
  std::size_t backwardsMore_ = 0;
};

// Compares with the latest time of the same port only, as lines of different ports may interleave
// out of order. Equal times pass.
bool TraceParser::checkTime(const TraceLine& l) {
  auto it = lastByPort_.find(l.port);
  if (it == lastByPort_.end()) {
    lastByPort_.emplace(l.port, Last{l.atUs, l.number});
    return true;
  }
  if (l.atUs >= it->second.atUs) {
    it->second = {l.atUs, l.number};
    return true;
  }
  const std::string what = "the time " + traceTime(l.atUs) + " s of " + quotedForMessage(l.port) +
                           " goes back from " + traceTime(it->second.atUs) + " s (line " +
                           std::to_string(it->second.line) + ")";
  if (!options_.lenient) return fail(what);
  // The stored time stays as it was: with times 5, 3, 4 on a port, both 3 and 4 are measured
  // against 5, giving one quoted line and a count of 1.
  if (backwards_.empty())
    backwards_ = "line " + std::to_string(l.number) + ": " + what;
  else
    ++backwardsMore_;
  return true;  // the later line keeps the port's latest time
}

bool TraceParser::line(std::string_view raw, bool cutOff) {
  ++number_;
  // Blank lines count too, so the numbers in messages match the text.
  if (number_ > options_.limits.maxLines)
    return fail("more than " + std::to_string(options_.limits.maxLines) + " lines (the most a trace may have)");
  // Measured before trimming, so blanks and a CR count towards the limit.
  if (raw.size() > options_.limits.maxLineBytes)
    return fail("longer than " + std::to_string(options_.limits.maxLineBytes) + " bytes: " + quotedForMessage(raw));
  const std::string_view line = trimmed(raw);
  if (line.empty()) return true;

  // Dropped when it is the cut-off end of the trace, else an error.
  auto bad = [&](const std::string& why) { return cutOff || fail(why); };

  std::string_view rest = line;
  const std::string_view first = nextToken(rest);
  if (first == "#") {  // "# side host" without time and port
    bool badSide = false;
    const auto s = sideOf(trimmed(rest), badSide);
    // Reached for any other text after a leading "#", including a side that is neither host nor
    // device.
    if (!s) return bad("an event line needs a time and a port: " + quotedForMessage(line));
    return setSide(*s);
  }
  const auto at = parseSeconds(first);
  if (!at) return bad(quotedForMessage(first) + " is not a time in seconds");
  const std::string_view port = nextToken(rest);
  const std::string_view kind = nextToken(rest);
  if (port.empty() || kind.empty()) return bad("a line is TIME PORT KIND DATA: " + quotedForMessage(line));
  TraceLine l;
  l.number = number_;
  l.atUs = *at;
  l.port = std::string(port);
  if (kind == ">" || kind == "<") {
    auto bytes = parseBytes(rest);
    if (!bytes)
      return bad("the data of a '" + std::string(kind) + "' line is bytes as two-digit hexadecimal: " +
                 quotedForMessage(trimmed(rest)));
    l.kind = kind == ">" ? TraceLine::Kind::Written : TraceLine::Kind::Arrived;
    l.bytes = std::move(*bytes);
  } else if (kind == "#") {
    l.kind = TraceLine::Kind::Event;
    l.text = std::string(trimmed(rest));
    if (l.text.empty()) return bad("an event without text");
    bool badSide = false;
    // A side event returns here, before the time check: it is not stored and does not move the
    // port's latest time.
    if (const auto s = sideOf(l.text, badSide)) return setSide(*s);
    if (badSide) return fail("a side is 'host' or 'device'");
  } else {
    return bad("unknown kind " + quotedForMessage(kind) + " (one of > < #)");
  }
  // Must come before the push below, which moves l away.
  if (!checkTime(l)) return false;
  trace_.lines.push_back(std::move(l));
  return true;
}

// Call it once, last: the collected trace is moved out of the parser.
Trace TraceParser::finish(std::vector<std::string>* warnings) {
  trace_.side = side_.value_or(TraceSide::Host);
  if (warnings && !backwards_.empty()) {
    std::string w = backwards_;
    if (backwardsMore_ > 0) w += ", and on " + std::to_string(backwardsMore_) + " later lines";
    warnings->push_back(w + "; a piece that goes back in time is replayed at no delay");
  }
  trace_.lines.shrink_to_fit();
  return std::move(trace_);
}

}  // namespace

std::optional<Trace> parseTrace(std::string_view text, std::string* error, const TraceReadOptions& options,
                                std::vector<std::string>* warnings) {
  if (text.size() > options.limits.maxBytes) {
    if (error) *error = "more than " + std::to_string(options.limits.maxBytes) + " bytes (the most a trace may have)";
    return std::nullopt;
  }
  TraceParser parser(options);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // A text that ends in a line end leaves nothing after the last removal, so no extra empty line
    // is counted.
    const bool cutOff = nl == std::string_view::npos;
    if (!parser.line(text.substr(0, nl), cutOff)) {
      if (error) *error = parser.error();
      return std::nullopt;
    }
    text.remove_prefix(cutOff ? text.size() : nl + 1);
  }
  return parser.finish(warnings);
}

std::optional<Trace> readTraceFile(const std::string& path, std::string* error, const TraceReadOptions& options,
                                   std::vector<std::string>* warnings) {
  auto fail = [&](const std::string& why) -> std::optional<Trace> {
    if (error) *error = why;
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  // Asked of the open descriptor, so the answer holds for the very file that is read.
  if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > options.limits.maxBytes)
    return fail("is larger than " + std::to_string(options.limits.maxBytes) + " bytes (the most a trace may have)");

  TraceParser parser(options);
  auto lineFailed = [&] { return fail(parser.error()); };
  std::vector<char> chunk(std::size_t{1} << 16);
  std::string carry;  // the beginning of a line that goes on in the next chunk
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > options.limits.maxBytes)  // it grew while being read
      return fail("is larger than " + std::to_string(options.limits.maxBytes) + " bytes (the most a trace may have)");
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        // A line longer than the bound is refused without keeping it all.
        if (carry.size() + data.size() > options.limits.maxLineBytes) {
          // carry never exceeds the limit here, so the subtraction cannot wrap. One byte over the
          // limit is enough for line() to refuse it: with a limit of 1048576 and 1048000 bytes
          // carried, 577 are added.
          carry.append(data.substr(0, options.limits.maxLineBytes + 1 - carry.size()));
          if (!parser.line(carry, false)) return lineFailed();
        }
        carry.append(data);
        break;
      }
      if (carry.empty()) {
        // A line that lies whole within the chunk is parsed in place, without a copy.
        if (!parser.line(data.substr(0, nl), false)) return lineFailed();
      } else {
        carry.append(data.substr(0, nl));
        if (!parser.line(carry, false)) return lineFailed();
        carry.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }
  // Something is left only when the file does not end in a line end, so this is the one call with
  // cutOff set, matching parseTrace.
  if (!carry.empty() && !parser.line(carry, true)) return lineFailed();
  return parser.finish(warnings);
}

// Any kind but Written comes out as '<', Event included, so events must go through traceEventLine.
std::string traceBytesLine(std::uint64_t atUs, std::string_view port, TraceLine::Kind kind, ByteView bytes) {
  return link::traceLine(atUs, port, kind == TraceLine::Kind::Written ? '>' : '<', hexBytes(bytes));
}

// A text such as "side device" sets the side of the trace when read back and is not kept as a
// line.
std::string traceEventLine(std::uint64_t atUs, std::string_view port, std::string_view text) {
  return link::traceLine(atUs, port, '#', text);
}

}  // namespace vt::sim
