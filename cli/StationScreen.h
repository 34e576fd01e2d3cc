#pragma once
// A station's slots on standard error. On a terminal (live) each slot is
// one line that leads with its state word and unit: the progress while
// writing, the short reason and "remove the board" for a failure,
// "retrying (attempt 2 of 3)" for a failed attempt the station writes
// again, "last: unit 12 PASS" once the board is gone; PASS and FAIL in
// colour. Without a terminal, one event line per change as before.

#include <cstdint>
#include <map>
#include <string>

#include "cli/ProgressBoard.h"
#include "station/Observer.h"

namespace vt::cli {

class StationScreen {
 public:
  // `bell`: the terminal's bell on every FAIL.
  StationScreen(ProgressBoard& board, bool bell) : board_(board), bell_(bell) {}

  void slotChanged(const station::SlotEvent& e);
  void progress(const station::ProgressEvent& e);
  void result(const station::ResultEvent& e);

  // The live line of a result (exposed for tests).
  static SlotLine resultLine(const station::ResultEvent& e);

 private:
  struct Slot {
    std::string word;    // of the result shown ("PASS", "FAIL"), or ""
    std::int64_t unit = 0;
    std::string reason;  // the failure's short reason
    std::string last;    // "last: unit 12 PASS"
  };
  void show(const station::Slot& s, const std::string& word, std::int64_t unit, const std::string& text,
            const std::string& advice = {});

  ProgressBoard& board_;
  bool bell_;
  std::map<int, Slot> slots_;
};

}  // namespace vt::cli
