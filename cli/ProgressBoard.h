#pragma once
// The progress of `write` on standard error, one line per port, and the
// result lines on standard output.
//
// Live (standard error is a terminal and TERM is not "dumb"): the lines are
// redrawn in place at most ten times a second, each cut to the terminal's
// width as it is at that moment. Plain: one line per port at each tenth of
// the transfer. Quiet: nothing but the results.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <QObject>
#include <QTimer>

#include "cli/SlotLine.h"
#include "job/Result.h"

namespace vt::cli {

class ProgressBoard : public QObject {
 public:
  enum class Mode { Live, Plain, Quiet };
  explicit ProgressBoard(Mode mode);
  ~ProgressBoard() override;

  Mode mode() const { return mode_; }
  // Live when standard error is a terminal and TERM is not "dumb", else Plain.
  static Mode detect(bool quiet);

  // Shows (or updates) the line of port `index`.
  void update(int index, const std::string& port, const job::Status& p);
  // Shows a line of fixed text for port `index` ("waiting for a board");
  // plain: one event line "PORT: text" each time the text changes.
  void text(int index, const std::string& port, const std::string& text);
  // Live only: the line of a station's slot (its state word, unit, reason
  // or progress), cut to the width when drawn. Plain and quiet boards show
  // nothing for it (the station tells them text() and update()).
  void slot(int index, const SlotLine& line);
  // Live only: the bell, between the live lines.
  void bell();
  // PASS and FAIL in colour: live, and NO_COLOR not set.
  bool colour() const { return colour_; }
  // A last live line under the ports' lines (the station's counters).
  void setFooter(const std::string& text);
  // Removes the line of port `index` and prints `text` on standard output.
  void finish(int index, const std::string& text);
  // Removes the line of port `index` without a result.
  void drop(int index);
  // Prints a line on standard output without disturbing the live lines:
  // they are erased first and drawn again under it.
  void print(const std::string& text);
  // The same for a message on standard error ("veltrane-flash: " + text).
  void message(const std::string& text);
  // Removes the live lines for good: nothing is drawn after it, so that what
  // comes next (the summary) stays under the last result.
  void clear();

  // The line of one port, cut to `width` columns (0: not cut). Exposed for tests.
  static std::string formatLine(const std::string& port, const job::Status& p, int width);

 private:
  struct Line {
    std::string port;
    job::Status progress;
    int lastTenth = -1;
    std::string text;  // shown instead of the progress when not empty
    std::optional<SlotLine> slot;  // a station's slot: shown instead of both
  };
  void redraw();
  void erase();
  template <typename F>
  void aside(F&& printLine);
  static int terminalWidth();

  Mode mode_;
  bool colour_ = false;
  std::map<int, Line> lines_;
  std::string footer_;
  int drawn_ = 0;
  bool dirty_ = false;
  bool closed_ = false;  // cleared for good
  QTimer timer_;
};

}  // namespace vt::cli
