/*
 * Keeps a block of status lines at the bottom of a terminal on standard error and slips result
 * lines in above it. Live updates only change the stored lines and set dirty_; the timer, which
 * needs a running event loop, then replaces the old block by going up the drawn_ rows counted last
 * time. Printing takes the block down first and puts it back after. Without a live terminal the
 * same updates write single event lines or nothing.
 */
#include "cli/ProgressBoard.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/Output.h"
#include "cli/SlotLine.h"

namespace vt::cli {

namespace {

void writeErr(const std::string& s) {
#ifdef _WIN32
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
#else
  std::size_t off = 0;
  while (off < s.size()) {
    // write() may take only part of the text, so the rest is sent in further rounds; an error or
    // no progress ends the loop with the remainder dropped.
    const ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
#endif
}


}  // namespace

ProgressBoard::ProgressBoard(Mode mode) : mode_(mode), colour_(colourOnStderr(mode == Mode::Live)) {
  timer_.setInterval(100);  // at most ten redraws a second
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (dirty_) redraw();
  });
  if (mode_ == Mode::Live) timer_.start();
}

ProgressBoard::~ProgressBoard() { clear(); }

ProgressBoard::Mode ProgressBoard::detect(bool quiet) {
  if (quiet) return Mode::Quiet;
  const char* term = std::getenv("TERM");
#ifdef _WIN32
  // A console that takes the terminal's control sequences (Windows 10 and
  // later); anything else (a pipe, a file, an older console) gets lines.
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode) || (term && std::strcmp(term, "dumb") == 0)) return Mode::Plain;
  // Adds one flag to the mode just read, so the console's other settings stay as they were.
  if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return Mode::Plain;
#else
  if (!::isatty(STDERR_FILENO) || (term && std::strcmp(term, "dumb") == 0)) return Mode::Plain;
#endif
  return Mode::Live;
}

int ProgressBoard::terminalWidth() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Both window edges are inclusive: Left 0 and Right 119 give 120 columns.
    const int cols = info.srWindow.Right - info.srWindow.Left + 1;
    if (cols > 0) return cols;
  }
#else
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
  return 80;
}

std::string ProgressBoard::formatLine(const std::string& port, const job::Status& p, int width) {
  std::string line = port + " ";
  if (!p.phase.empty()) {
    line += p.phase + "...";
  } else {
    // A total of 0 counts as 1, which avoids a division by zero. blocksDone must lie between 0 and
    // blocksTotal, as the dots are counted by subtraction: 61 of 200 gives 30%, 7 hashes and 17
    // dots.
    const int total = p.blocksTotal > 0 ? p.blocksTotal : 1;
    const int percent = static_cast<int>(100LL * p.blocksDone / total);
    constexpr int kBar = 24;
    const int filled = static_cast<int>(static_cast<long long>(kBar) * p.blocksDone / total);
    line += '[';
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kBar - filled), '.');
    line += ']';
    char buf[160];
    std::snprintf(buf, sizeof buf, " %3d%% %d/%d blocks", percent, p.blocksDone, p.blocksTotal);
    line += buf;
    if (const job::Rate rate = p.rate(); rate.bytesPerSecond > 0) {
      line += "  " + rateText(rate.bytesPerSecond) + "  " + timeText(rate.secondsLeft) + " left";
    } else {
      line += "  -- KB/s  -:-- left";
    }
    line += "  " + std::to_string(p.resends) + (p.resends == 1 ? " resend" : " resends");
  }
  if (width > 0 && static_cast<int>(line.size()) > width) line.resize(static_cast<std::size_t>(width));
  return line;
}

void ProgressBoard::update(int index, const std::string& port, const job::Status& p) {
  if (mode_ == Mode::Quiet || closed_) return;
  Line& l = lines_[index];
  l.port = port;
  l.progress = p;
  l.text.clear();
  l.slot.reset();
  if (mode_ == Mode::Live) {
    dirty_ = true;
    return;
  }
  // Plain: a line when the transfer starts and at each further tenth.
  if (!p.phase.empty() || p.blocksTotal <= 0) return;
  // Integer tenths: with 200 blocks a new line is due from block 0, 20, 40 and so on. lastTenth
  // starts at -1 so that tenth 0 is printed too.
  const int tenth = static_cast<int>(10LL * p.blocksDone / p.blocksTotal);
  if (tenth > l.lastTenth) {
    l.lastTenth = tenth;
    writeErr(formatLine(port, p, 0) + "\n");
  }
}

void ProgressBoard::text(int index, const std::string& port, const std::string& text) {
  if (mode_ == Mode::Quiet || closed_) return;
  Line& l = lines_[index];
  const bool changed = l.text != text || l.port != port;
  l.port = port;
  l.text = text;
  l.slot.reset();
  // The next transfer on this line reports its tenths from the start again.
  l.lastTenth = -1;
  if (mode_ == Mode::Live)
    dirty_ = dirty_ || changed;
  else if (changed)
    writeErr(port + ": " + text + "\n");
}

void ProgressBoard::slot(int index, const SlotLine& line) {
  if (mode_ != Mode::Live || closed_) return;
  Line& l = lines_[index];
  l.port = line.label;
  l.slot = line;
  dirty_ = true;
}

void ProgressBoard::bell() {
  if (mode_ != Mode::Live || closed_) return;
  writeErr("\a");
}

void ProgressBoard::setFooter(const std::string& text) {
  if (mode_ != Mode::Live || closed_ || footer_ == text) return;
  footer_ = text;
  dirty_ = true;
}

void ProgressBoard::erase() {
  // Column 0, up drawn_ rows, then clear to the end of the screen. Nothing is sent for 0 rows
  // because terminals commonly read an upward move of 0 as 1.
  if (drawn_ > 0) writeErr("\r\x1b[" + std::to_string(drawn_) + "A\x1b[J");
  drawn_ = 0;
}

void ProgressBoard::redraw() {
  dirty_ = false;
  if (mode_ != Mode::Live || closed_) return;
  const int width = terminalWidth();
  std::string out;
  // The erase sequence and the new lines go out together, so that a half-drawn block is hardly
  // ever seen.
  if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J";
  for (const auto& [index, l] : lines_) {
    // Cut to the width: a line that wrapped would push the others down.
    const std::string line = l.slot            ? renderSlotLine(*l.slot, width, colour_)
                             : l.text.empty() ? formatLine(l.port, l.progress, width)
                                              : cutToColumns(l.port + " " + l.text, width);
    out += line + "\n";
  }
  // Each line ends in a newline and must fill one row, so the cursor rests just below the block.
  // Three ports and a footer make drawn_ 4.
  drawn_ = static_cast<int>(lines_.size());
  if (!footer_.empty()) {
    out += cutToColumns(footer_, width) + "\n";
    ++drawn_;
  }
  writeErr(out);
}

void ProgressBoard::finish(int index, const std::string& text) {
  // Taken out before printing, so the redraw inside print() no longer shows it.
  lines_.erase(index);
  print(text);
}

void ProgressBoard::drop(int index) {
  if (lines_.erase(index) && mode_ == Mode::Live) dirty_ = true;
}

// Every plain line, on either stream, goes between an erase and a redraw:
// a line printed under the live lines would shift them, and the next redraw,
// which goes up as many lines as it drew, would leave the top one standing
// and draw over the line.
template <typename F>
void ProgressBoard::aside(F&& printLine) {
  if (mode_ == Mode::Live) erase();
  printLine();
  if (mode_ == Mode::Live && (!lines_.empty() || !footer_.empty())) redraw();
}

void ProgressBoard::print(const std::string& text) {
  aside([&] { out(text); });
}

void ProgressBoard::message(const std::string& text) {
  aside([&] { err(text); });
}

void ProgressBoard::clear() {
  // Erasing comes first, while the block is still the last thing on the screen. After closed_ is
  // set, updates do nothing, but print() and message() still write their line. A second call, as
  // from the destructor, finds no rows to erase.
  if (mode_ == Mode::Live) erase();
  lines_.clear();
  footer_.clear();
  closed_ = true;
  timer_.stop();
}

}  // namespace vt::cli
