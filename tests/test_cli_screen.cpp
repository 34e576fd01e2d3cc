// The station's live lines on a terminal: what each slot line says, how it
// is cut to the width, and its colours.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/SlotLine.h"

using vt::cli::SlotLine;
using vt::cli::renderSlotLine;

namespace {

vt::job::Status writingAt(int done, int total, std::uint32_t ms, int resends = 0) {
  vt::job::Status s;
  s.blocksDone = done;
  s.blocksTotal = total;
  s.blockPhaseMs = ms;
  s.resends = resends;
  return s;
}

}  // namespace

TEST(SlotLine, ShortReasonIsTheDetailsFirstClause) {
  const struct {
    const char *detail, *reason;
  } cases[] = {
      {"block 61 at 0x2E80 not acknowledged in 300 ms (written 2 times)", "block 61 not acknowledged"},
      {"handshake not answered in 30 ms", "handshake not answered"},
      {"item 3 refused: the reply 24 33 30 was not accepted", "item 3 refused"},
      {"the port failed (at block 7 at 0x1380)", "the port failed"},
      {"no answer to the probe", "no answer to the probe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::cli::shortReason(c.detail), c.reason) << c.detail;
}

TEST(SlotLine, LeadsWithTheWordAndTheUnit) {
  const struct {
    SlotLine line;
    const char* text;
  } cases[] = {
      {{"COM14", "FAIL", 3, "", "block 61 not acknowledged - remove the board", {}},
       "COM14  FAIL  unit 3  block 61 not acknowledged - remove the board"},
      {{"COM14", "WRITING", 3, "", "block 61 not acknowledged - retrying (attempt 2 of 3)", {}},
       "COM14  WRITING  unit 3  block 61 not acknowledged - retrying (attempt 2 of 3)"},
      {{"COM3", "PASS", 12, "", "remove the board", {}}, "COM3  PASS  unit 12  remove the board"},
      {{"COM4", "WAITING", 0, "", "last: unit 12 PASS", {}}, "COM4  WAITING  last: unit 12 PASS"},
      {{"COM5", "NO PORT", 0, "", "", {}}, "COM5  NO PORT"},
      {{"COM3", "WRITING", 7, "attempt 2 of 2", "", writingAt(64, 128, 850)},
       "COM3  WRITING  unit 7  attempt 2 of 2  [############............] 50% 64/128 blocks  9.6 KB/s  0:01 left  "
       "0 resends"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderSlotLine(c.line, 0, false), c.text);
}

// The line never takes more than the width; the bar goes first, the
// percentage, the rate and the time left stay down to 60 columns.
TEST(SlotLine, CutToTheWidthBarFirst) {
  const SlotLine l{"COM14", "WRITING", 1234, "attempt 2 of 3", "", writingAt(100, 512, 1300, 3)};
  const std::string full = renderSlotLine(l, 0, false);
  for (int width = 20; width <= 140; ++width) {
    const std::string s = renderSlotLine(l, width, false);
    EXPECT_LE(vt::cli::columnsOf(s), width) << s;
    if (width >= static_cast<int>(full.size())) EXPECT_EQ(s, full);
    if (width >= 60) {
      EXPECT_NE(s.find("19%"), std::string::npos) << width << ": " << s;
      EXPECT_NE(s.find("KB/s"), std::string::npos) << width << ": " << s;
      EXPECT_NE(s.find(" left"), std::string::npos) << width << ": " << s;
    }
  }
  EXPECT_EQ(renderSlotLine(l, 60, false), "COM14  WRITING  unit 1234  19%  9.8 KB/s  0:05 left");
  EXPECT_NE(renderSlotLine(l, 100, false).find("blocks"), std::string::npos);
  EXPECT_EQ(renderSlotLine(l, 100, false).find("[#"), std::string::npos);  // at 100 the bar would not fit whole
}

TEST(SlotLine, PassGreenFailRedInReverseVideo) {
  const SlotLine pass{"COM3", "PASS", 1, "", "remove the board", {}};
  const SlotLine fail{"COM4", "FAIL", 2, "", "no handshake - remove the board", {}};
  EXPECT_EQ(renderSlotLine(pass, 80, true), "COM3  \x1b[1;7;32mPASS\x1b[0m  unit 1  remove the board");
  EXPECT_EQ(renderSlotLine(fail, 80, true), "COM4  \x1b[1;7;31mFAIL\x1b[0m  unit 2  no handshake - remove the board");
  // A cut keeps the colour's end.
  EXPECT_EQ(vt::cli::cutToColumns("COM3  \x1b[1;7;32mPASS\x1b[0m", 8), "COM3  \x1b[1;7;32mPA\x1b[0m");
  EXPECT_EQ(vt::cli::columnsOf(renderSlotLine(fail, 80, true)), 51);
  const struct {
    const char *noColour, *term;
    bool terminal, colour;
  } cases[] = {
      {nullptr, "xterm", true, true},  {"1", "xterm", true, false}, {nullptr, "dumb", true, false},
      {nullptr, "xterm", false, false}, {"", "xterm", true, true},
  };
  for (const auto& c : cases) {
    if (c.noColour)
      setenv("NO_COLOR", c.noColour, 1);
    else
      unsetenv("NO_COLOR");
    setenv("TERM", c.term, 1);
    EXPECT_EQ(vt::cli::colourOnStderr(c.terminal), c.colour) << (c.noColour ? c.noColour : "-") << " " << c.term;
  }
  unsetenv("NO_COLOR");
}
