#include "sim/TraceText.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vt::sim {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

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
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// "12.345678" (1 to 6 decimals, or none) in microseconds.
std::optional<std::uint64_t> parseSeconds(std::string_view s) {
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() || whole.size() > 12 || frac.size() > 6) return std::nullopt;
  if (dot != std::string_view::npos && frac.empty()) return std::nullopt;
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(whole) || !digits(frac)) return std::nullopt;
  std::uint64_t sec = 0, us = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), sec);
  for (std::size_t i = 0; i < 6; ++i) us = us * 10 + (i < frac.size() ? static_cast<std::uint64_t>(frac[i] - '0') : 0);
  return sec * 1000000 + us;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  if (nextToken(rest) != "side") return std::nullopt;
  const std::string_view value = trimmed(rest);
  if (value == "host") return TraceSide::Host;
  if (value == "device") return TraceSide::Device;
  bad = true;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Trace::ports() const {
  std::vector<std::string> out;
  for (const TraceLine& l : lines)
    if (std::find(out.begin(), out.end(), l.port) == out.end()) out.push_back(l.port);
  return out;
}

std::optional<Trace> parseTrace(std::string_view text, std::string* error) {
  Trace trace;
  std::optional<TraceSide> side;
  std::size_t number = 0;
  std::string problem;
  auto fail = [&](const std::string& why) -> std::optional<Trace> {
    if (error) *error = "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  auto setSide = [&](TraceSide s) {
    if (side && *side != s) {
      problem = "the trace names both sides";
      return false;
    }
    side = s;
    return true;
  };

  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    const bool cutOff = nl == std::string_view::npos;
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(cutOff ? text.size() : nl + 1);
    const std::string_view line = trimmed(raw);
    if (line.empty()) continue;

    // Dropped when it is the cut-off end of the trace, else an error.
    auto bad = [&](const std::string& why) -> bool {
      if (cutOff) return true;
      problem = why;
      return false;
    };

    std::string_view rest = line;
    const std::string_view first = nextToken(rest);
    if (first == "#") {  // "# side host" without time and port
      bool badSide = false;
      const auto s = sideOf(trimmed(rest), badSide);
      if (!s) {
        if (!bad("an event line needs a time and a port")) return fail(problem);
        continue;
      }
      if (!setSide(*s)) return fail(problem);
      continue;
    }
    const auto at = parseSeconds(first);
    if (!at) {
      if (!bad("'" + std::string(first) + "' is not a time in seconds")) return fail(problem);
      continue;
    }
    const std::string_view port = nextToken(rest);
    const std::string_view kind = nextToken(rest);
    if (port.empty() || kind.empty()) {
      if (!bad("a line is TIME PORT KIND DATA")) return fail(problem);
      continue;
    }
    TraceLine l;
    l.number = number;
    l.atUs = *at;
    l.port = std::string(port);
    if (kind == ">" || kind == "<") {
      auto bytes = parseBytes(rest);
      if (!bytes) {
        if (!bad("the data of a '" + std::string(kind) + "' line is bytes as two-digit hexadecimal")) return fail(problem);
        continue;
      }
      l.kind = kind == ">" ? TraceLine::Kind::Written : TraceLine::Kind::Arrived;
      l.bytes = std::move(*bytes);
    } else if (kind == "#") {
      l.kind = TraceLine::Kind::Event;
      l.text = std::string(trimmed(rest));
      if (l.text.empty()) {
        if (!bad("an event without text")) return fail(problem);
        continue;
      }
      bool badSide = false;
      if (const auto s = sideOf(l.text, badSide)) {
        if (!setSide(*s)) return fail(problem);
        continue;
      }
      if (badSide) return fail("a side is 'host' or 'device'");
    } else {
      if (!bad("unknown kind '" + std::string(kind) + "' (one of > < #)")) return fail(problem);
      continue;
    }
    trace.lines.push_back(std::move(l));
  }
  trace.side = side.value_or(TraceSide::Host);
  return trace;
}

std::string traceBytesLine(std::uint64_t atUs, std::string_view port, TraceLine::Kind kind, ByteView bytes) {
  return link::traceLine(atUs, port, kind == TraceLine::Kind::Written ? '>' : '<', hexText(bytes));
}

std::string traceEventLine(std::uint64_t atUs, std::string_view port, std::string_view text) {
  return link::traceLine(atUs, port, '#', text);
}

}  // namespace vt::sim
