#include "cli/StationScreen.h"

namespace vt::cli {

namespace {

std::string attemptText(int attempt, int attempts) {
  return "attempt " + std::to_string(attempt) + " of " + std::to_string(attempts);
}

}  // namespace

void StationScreen::show(const station::Slot& s, const std::string& word, std::int64_t unit, const std::string& text,
                         const std::string& advice) {
  SlotLine l;
  l.label = s.label;
  l.word = word;
  l.unit = unit;
  l.text = text;
  l.advice = advice;
  board_.slot(s.index, l);
}

SlotLine StationScreen::resultLine(const station::ResultEvent& e) {
  SlotLine l;
  l.label = e.slot.label;
  l.unit = e.unit;
  const std::string reason = shortReason(e.result.detail);
  if (e.result.ok()) {
    l.word = "PASS";
    l.advice = "remove the board";
  } else if (!e.unitEnded) {
    // Written again by the station itself while the board stays: no advice.
    l.word = "WRITING";
    l.text = reason;
    l.advice = "retrying (" + attemptText(e.attempt + 1, e.attempts) + ")";
  } else {
    l.word = "FAIL";
    l.text = reason;
    l.advice = "remove the board";
  }
  return l;
}

void StationScreen::slotChanged(const station::SlotEvent& e) {
  if (board_.mode() != ProgressBoard::Mode::Live) {
    if (!e.text.empty()) board_.text(e.slot.index, e.slot.label, e.text);
    return;
  }
  Slot& s = slots_[e.slot.index];
  // A result stays until the board is gone; then it is the last: line.
  auto keepLast = [&] {
    // A board taken out while its retry was pending failed.
    if (!s.word.empty()) s.last = "last: unit " + std::to_string(s.unit) + " " + (s.word == "PASS" ? "PASS" : "FAIL");
    s.word.clear();
  };
  using station::SlotState;
  switch (e.state) {
    case SlotState::Absent:
      keepLast();
      show(e.slot, "NO PORT", 0, s.last);
      break;
    case SlotState::Unavailable:
      keepLast();
      show(e.slot, "UNAVAILABLE", 0,
           (e.detail.empty() ? e.text : e.detail + "; trying again every 2 s") + (s.last.empty() ? "" : "  " + s.last));
      break;
    case SlotState::Empty:
      keepLast();
      show(e.slot, "WAITING", 0, s.last);
      break;
    case SlotState::Writing:
      break;  // the progress follows
    case SlotState::Retry:
      // A retry that will not come (a stop): the unit has failed.
      if (e.detail.empty() && s.word == "WRITING") {
        s.word = "FAIL";
        show(e.slot, "FAIL", s.unit, s.reason, "remove the board");
        if (bell_) board_.bell();
      }
      break;
    case SlotState::Done:
      break;  // the result shows until the board is removed
  }
}

void StationScreen::progress(const station::ProgressEvent& e) {
  if (board_.mode() != ProgressBoard::Mode::Live) {
    board_.update(e.slot.index, e.slot.label, e.status);
    return;
  }
  SlotLine l;
  l.label = e.slot.label;
  l.word = "WRITING";
  l.unit = e.unit;
  if (e.attempt > 1) l.attempt = attemptText(e.attempt, e.attempts);
  l.progress = e.status;
  board_.slot(e.slot.index, l);
}

void StationScreen::result(const station::ResultEvent& e) {
  if (board_.mode() != ProgressBoard::Mode::Live) return;
  const SlotLine l = resultLine(e);
  Slot& s = slots_[e.slot.index];
  s.word = l.word;
  s.unit = e.unit;
  s.reason = shortReason(e.result.detail);
  board_.slot(e.slot.index, l);
  if (l.word == "FAIL" && bell_) board_.bell();
}

}  // namespace vt::cli
