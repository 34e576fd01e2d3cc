/*
 * Decides a slot's next state from what its worker reports and how long to wait before the next
 * look. The time comes in as an argument, so the rules run without a clock of their own.
 */
#include "station/SlotMachine.h"

namespace vt::station {

const char* slotStateName(SlotState s) {
  switch (s) {
    case SlotState::Absent: return "absent";
    case SlotState::Unavailable: return "unavailable";
    case SlotState::Empty: return "empty";
    case SlotState::Writing: return "writing";
    case SlotState::Retry: return "retry";
    case SlotState::Done: return "done";
  }
  return "?";
}

int SlotMachine::waitMs() const {
  switch (state_) {
    case SlotState::Absent: return kAbsentCheckMs;
    case SlotState::Unavailable: return kUnavailableRetryMs;
    case SlotState::Empty: return kEmptyProbeMs;
    case SlotState::Writing: return 0;
    case SlotState::Retry:
    case SlotState::Done: return kRemovalProbeMs;
  }
  return kEmptyProbeMs;
}

void SlotMachine::portGone() {
  state_ = SlotState::Absent;
  attempt_ = 0;
  firstMissMs_.reset();
}

SlotMachine::Probed SlotMachine::probed(bool answered, bool mayStart, std::int64_t nowMs) {
  switch (state_) {
    case SlotState::Empty:
      if (!answered || !mayStart) return Probed::Nothing;
      state_ = SlotState::Writing;
      attempt_ = 1;
      return Probed::NewBoard;
    case SlotState::Retry:
    case SlotState::Done:
      if (answered) {
        firstMissMs_.reset();
        if (state_ == SlotState::Done) return Probed::Nothing;
        state_ = SlotState::Writing;
        ++attempt_;
        return Probed::Again;
      }
      // Unanswered probes at 0, 250 and 500 ms: the first sets the mark, the second gives 250 and
      // changes nothing, the third reaches 500 and empties the slot. An answer in between clears
      // the mark.
      if (!firstMissMs_) firstMissMs_ = nowMs;
      if (nowMs - *firstMissMs_ < kSilenceForRemovalMs) return Probed::Nothing;
      state_ = SlotState::Empty;
      attempt_ = 0;
      firstMissMs_.reset();
      return Probed::Removed;
    default:
      return Probed::Nothing;
  }
}

SlotMachine::Ended SlotMachine::attemptEnded(bool ok) {
  firstMissMs_.reset();
  if (ok) {
    state_ = SlotState::Done;
    return Ended::UnitOk;
  }
  // With 3 attempts allowed, failures of attempts 1 and 2 give Retry and that of 3 ends the unit.
  // The count goes up in probed(), when the board answers again.
  if (attempt_ < allowed_) {
    state_ = SlotState::Retry;
    return Ended::Retry;
  }
  state_ = SlotState::Done;
  return Ended::UnitFailed;
}

}  // namespace vt::station
