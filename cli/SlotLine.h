#pragma once
// The live line of a station's slot on a terminal: the slot's label, its
// state word and unit first, then what the operator needs ("block 61 not
// acknowledged - remove the board", the progress), cut to the terminal's
// width so that it never wraps. PASS and FAIL are in colour (reverse
// video, green and red) when the terminal takes colour.

#include <cstdint>
#include <optional>
#include <string>

#include "job/Result.h"

namespace vt::cli {

struct SlotLine {
  std::string label;          // "COM14"
  std::string word;           // "WAITING", "WRITING", "PASS", "FAIL", "NO PORT", "UNAVAILABLE"
  std::int64_t unit = 0;      // 0: none
  std::string attempt;        // "attempt 2 of 3" while a retry is written, or ""
  std::string text;           // after the unit: the reason, "remove the board", ...
  std::optional<job::Status> progress;  // while writing
  // What the operator does, after the text and " - ": "remove the board",
  // "retrying (attempt 2 of 3)". A line too wide shortens the text first.
  std::string advice = {};
};

// The line, at most `width` columns wide (0: not cut). With the progress,
// the bar narrows and then goes first, then the block count, the resends
// and the attempt; the percentage, the rate and the time left stay.
std::string renderSlotLine(const SlotLine& line, int width, bool colour);

// The detail's first clause, without the address and the time limit:
// "block 61 at 0x2E80 not acknowledged in 300 ms (written 2 times)" gives
// "block 61 not acknowledged".
std::string shortReason(const std::string& detail);

// Colour on standard error: a terminal, TERM not "dumb", NO_COLOR not set.
bool colourOnStderr(bool terminal);

// Columns a text takes: its characters, control sequences left out.
int columnsOf(const std::string& text);
// The text cut to `width` columns, control sequences kept whole (and the
// colour reset when one was cut off).
std::string cutToColumns(const std::string& text, int width);

// "0:07" or "1:02:03": a time left, rounded to the second.
std::string timeText(double seconds);
// "9.8 KB/s".
std::string rateText(double bytesPerSecond);

}  // namespace vt::cli
