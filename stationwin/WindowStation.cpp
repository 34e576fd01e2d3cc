/*
 * Translates the station's reports into calls on the StationBoard and, for results and the
 * summary, into output lines. Reports about a slot go through tileOf(), which turns the slot into
 * a tile number and adds the tile at first sight, so none of them depends on slotAdded() having
 * come first. result() keeps the first-pass count that counters() and summary() hand to the board,
 * and ending() sets the flag that slotRemoved() obeys.
 */
#include "stationwin/WindowStation.h"

#include <QApplication>

#include "cli/StationOutput.h"
#include "cli/Output.h"

namespace vt::stationwin {

// Looks up the index first, then the label. If slot 0 with label COM3 got tile 0 and was removed,
// a new slot 5 with label COM3 gets tile 0 again, while an unknown label takes the next free
// number.
int WindowStation::tileOf(const station::Slot& slot) {
  if (const auto it = tileOfSlot_.find(slot.index); it != tileOfSlot_.end()) return it->second;
  int tile;
  if (const auto it = tileOfLabel_.find(slot.label); it != tileOfLabel_.end()) {
    tile = it->second;
  } else {
    tile = nextTile_++;
    tileOfLabel_[slot.label] = tile;
  }
  tileOfSlot_[slot.index] = tile;
  board_.addSlot(tile, slot.label, slot.stableName);
  return tile;
}

void WindowStation::message(const std::string& text) {
  // Matches only at the start of the text. The board hears of the stop even when quiet keeps the
  // message off standard error.
  if (text.rfind("stopping", 0) == 0) board_.stopping(text);
  if (!o_.quiet) cli::err(text);
}

void WindowStation::slotAdded(const station::Slot& slot) { tileOf(slot); }

void WindowStation::slotChanged(const station::SlotEvent& e) {
  const int t = tileOf(e.slot);
  // A stable name that arrives or changes later is passed on; an empty one never replaces a name
  // already shown.
  if (const Tile* tile = board_.tile(t); tile && tile->stableName != e.slot.stableName && !e.slot.stableName.empty())
    board_.addSlot(t, e.slot.label, e.slot.stableName);
  using station::SlotState;
  switch (e.state) {
    case SlotState::Absent:
      board_.noPort(t);
      break;
    case SlotState::Unavailable:
      board_.unavailable(t, e.detail.empty() ? e.text : e.detail);
      break;
    case SlotState::Empty:
      board_.waiting(t);
      break;
    case SlotState::Writing:
      board_.writing(t, e.unit, e.attempt, e.attempts, e.serial);
      break;
    case SlotState::Retry:
      // A retry that will not come (a stop): the unit has failed.
      if (e.detail.empty()) board_.retryGivenUp(t);
      break;
    case SlotState::Done:
      break;  // the result shows until the board is removed
  }
}

void WindowStation::progress(const station::ProgressEvent& e) {
  board_.progress(tileOf(e.slot), e.status.blocksDone, e.status.blocksTotal, e.rate.bytesPerSecond);
}

void WindowStation::result(const station::ResultEvent& e) {
  // The record is committed (or could not be) before the line and the tile.
  cli::out(cli::stationResultText(e, o_.json));
  if (!e.recordError.empty()) cli::err("the record could not be written: " + e.recordError);
  const bool ok = e.result.ok();
  // The flag after the hint says that a retry follows: a failure with the unit not yet ended
  // passes true, and the bell below stays silent for it.
  board_.attemptEnded(tileOf(e.slot), e.unit, ok, e.attempt, e.attempts, e.result.detail, e.result.hint,
                      !ok && !e.unitEnded, e.serial);
  if (ok && e.attempt == 1) ++firstPass_;
  if (!ok && e.unitEnded && o_.bell) {
    if (bell_)
      bell_();
    else
      QApplication::beep();
  }
}

void WindowStation::slotRemoved(const station::Slot& slot) {
  const int t = tileOf(slot);
  tileOfSlot_.erase(slot.index);
  // With --all a port that went away keeps its tile and its last result.
  if (!stopping_) board_.noPort(t);
}

void WindowStation::counters(const station::Counters& c) {
  board_.setCounters(c.line);
  // With 8 ok, 2 failed and 7 passed at attempt 1, the board gets 10 and 7.
  board_.setYield(c.ok + c.failed, firstPass_);
}

void WindowStation::storeNotice(const std::string& text) {
  board_.notice(text);
  cli::err(text);
}

void WindowStation::ending(const station::Summary& s) {
  stopping_ = true;
  for (const std::string& l : cli::stationEndingLines(s, o_.json)) cli::out(l);
}

void WindowStation::summary(const station::Summary& s) {
  for (const std::string& l : cli::stationSummaryLines(s, o_.json)) cli::out(l);
  board_.setYield(s.ok + s.failed, firstPass_);
  board_.ended(s.lines(), s.exitCode);
}

}  // namespace vt::stationwin
