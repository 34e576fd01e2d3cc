/*
 * Builds one status line for a slot and makes it fit a given width. renderSlotLine() puts the
 * fixed head first, then tries ever shorter versions of the rest until columnsOf() says one fits,
 * and leaves a hard cut by cutToColumns() as the last resort. Widths count characters, not bytes,
 * and skip control sequences, so coloured words can be measured and cut like plain ones.
 */
#include "cli/SlotLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

namespace vt::cli {

namespace {

constexpr const char* kReset = "\x1b[0m";

std::string painted(const std::string& word, bool colour) {
  if (!colour) return word;
  if (word == "PASS") return "\x1b[1;7;32m" + word + kReset;
  if (word == "FAIL") return "\x1b[1;7;31m" + word + kReset;
  return word;
}


// Skips a control sequence at `i` (ESC [ ... final byte); returns its end.
std::size_t sequenceEnd(const std::string& t, std::size_t i) {
  // The result is at least one past `i`, so the loops that call this move on even at a lone ESC.
  std::size_t j = i + 1;
  if (j < t.size() && t[j] == '[') {
    ++j;
    while (j < t.size() && !(t[j] >= 0x40 && t[j] <= 0x7e)) ++j;
    // Steps past the final byte; a sequence without one ends with the text.
    if (j < t.size()) ++j;
  }
  return j;
}

}  // namespace

std::string timeText(double seconds) {
  // Adding 0.5 before the cut rounds a time of zero or more: 59.6 s becomes 60 and shows as
  // "1:00".
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string rateText(double bytesPerSecond) {
  char buf[32];
  // A kilobyte is 1000 bytes here: 9830 bytes per second gives "9.8 KB/s".
  std::snprintf(buf, sizeof buf, "%.1f KB/s", bytesPerSecond / 1000.0);
  return buf;
}

int columnsOf(const std::string& t) {
  int n = 0;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '\x1b') {
      i = sequenceEnd(t, i);
      continue;
    }
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter takes one column.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++n;
    ++i;
  }
  return n;
}

std::string cutToColumns(const std::string& t, int width) {
  if (width <= 0 || columnsOf(t) <= width) return t;
  std::string out;
  int n = 0;
  bool painted = false;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '\x1b') {
      const std::size_t end = sequenceEnd(t, i);
      const std::string seq = t.substr(i, end - i);
      out += seq;
      // Colour counts as open after any sequence but the reset, so a reset is added below only
      // when the cut left one open.
      painted = seq != kReset;
      i = end;
      continue;
    }
    const bool starts = (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
    // Stops only where a new character starts; the remaining bytes of the last one are still
    // copied.
    if (starts && n == width) break;
    if (starts) ++n;
    out += t[i++];
  }
  if (painted) out += kReset;
  return out;
}

std::string shortReason(const std::string& detail) {
  std::size_t end = detail.size();
  // find() gives npos, the largest value, when a mark is missing, so the minimum keeps the
  // earliest mark found, or the whole text.
  for (const char* stop : {": ", "; ", ", ", " ("}) end = std::min(end, detail.find(stop));
  std::string r = detail.substr(0, end);
  static const std::regex noise(" at 0x[0-9A-Fa-f]+| in [0-9]+ ms");
  return std::regex_replace(r, noise, "");
}

bool colourOnStderr(bool terminal) {
  if (!terminal) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  const char* noColour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as not set.
  return !(noColour && *noColour);
}

std::string renderSlotLine(const SlotLine& l, int width, bool colour) {
  std::string head = l.label + "  " + painted(l.word, colour);
  if (l.unit > 0) head += "  unit " + std::to_string(l.unit);
  if (!l.progress) {
    std::string line = head;
    if (!l.attempt.empty()) line += "  " + l.attempt;
    if (l.advice.empty()) {
      if (!l.text.empty()) line += "  " + l.text;
      return cutToColumns(line, width);
    }
    // The advice stays whole: the reason gives way to it.
    const std::string full = line + "  " + (l.text.empty() ? std::string() : l.text + " - ") + l.advice;
    if (width <= 0 || columnsOf(full) <= width) return full;
    // Columns left for the shortened text after the head, two spaces, the advice and " - ". With
    // width 60, "COM3  FAIL  unit 12" (19) and "remove the board" (16), room is 20: 17 columns of
    // text and three dots. Below 8 the text is dropped altogether.
    const int room = width - columnsOf(line) - 2 - static_cast<int>(l.advice.size()) - 3;
    if (!l.text.empty() && room >= 8)
      return line + "  " + cutToColumns(l.text, room - 3) + "... - " + l.advice;
    return cutToColumns(line + "  " + l.advice, width);
  }
  const job::Status& p = *l.progress;
  if (!p.phase.empty()) {
    std::string line = head;
    if (!l.attempt.empty()) line += "  " + l.attempt;
    return cutToColumns(line + "  " + p.phase + "...", width);
  }
  // Keeps the divisions below valid before the total is known; the block count still shows the
  // real total.
  const int total = p.blocksTotal > 0 ? p.blocksTotal : 1;
  const int percent = static_cast<int>(100LL * p.blocksDone / total);
  char pct[16];
  std::snprintf(pct, sizeof pct, "%d%%", percent);
  const std::string blocks = std::to_string(p.blocksDone) + "/" + std::to_string(p.blocksTotal) + " blocks";
  const job::Rate rate = p.rate();
  const std::string speed = rate.bytesPerSecond > 0 ? rateText(rate.bytesPerSecond) + "  " + timeText(rate.secondsLeft) + " left"
                                                    : std::string("-- KB/s  -:-- left");
  const std::string resends = std::to_string(p.resends) + (p.resends == 1 ? " resend" : " resends");
  auto bar = [&](int cells) {
    const int filled = static_cast<int>(static_cast<long long>(cells) * p.blocksDone / total);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(cells - filled), '.') + "]";
  };
  auto compose = [&](int barCells, bool withBlocks, bool withResends, bool withAttempt) {
    std::string line = head;
    if (withAttempt && !l.attempt.empty()) line += "  " + l.attempt;
    line += "  ";
    if (barCells > 0) line += bar(barCells) + " ";
    line += pct;
    if (withBlocks) line += " " + blocks;
    line += "  " + speed;
    if (withResends) line += "  " + resends;
    return line;
  };
  if (width <= 0) return compose(24, true, true, true);
  // The bar narrows, then goes; then the block count, the resends and the attempt.
  for (int cells = 24; cells >= 8; cells -= 2) {
    const std::string line = compose(cells, true, true, true);
    if (columnsOf(line) <= width) return line;
  }
  // The first entry drops only the bar; each later one gives up one more part.
  for (const auto& [blocksToo, resendsToo, attemptToo] :
       std::vector<std::tuple<bool, bool, bool>>{{true, true, true}, {false, true, true}, {false, false, true},
                                                  {false, false, false}}) {
    const std::string line = compose(0, blocksToo, resendsToo, attemptToo);
    if (columnsOf(line) <= width) return line;
  }
  return cutToColumns(compose(0, false, false, false), width);
}

}  // namespace vt::cli
