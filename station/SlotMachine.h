#pragma once
// The rules of one slot of a station, without any I/O: the slot's worker
// reports what it saw (the port there or not, a probe answered or not, an
// attempt ended) and asks what to do next.
//
// A slot cycles through these states:
//   absent       the port is not there; its presence is checked every 250 ms
//   unavailable  the port is there but cannot be opened (busy, no
//                permission); tried again every 2 s
//   empty        the port is held open (never reopened per probe, so the
//                modem lines stay as they are) and probed every 250 ms
//   writing      a board answered: Download Code, as `write` runs it
//   retry        a failed attempt with attempts left: probed as in done;
//                an answer writes the board again
//   done         waits for the board's removal: the port disappears, or
//                the probes go unanswered for 500 ms (two probes 500 ms
//                apart, and the one between them). Probing every 250 ms
//                rather than every 500 ms sees a removal within about
//                0.8 s, so a board inserted 1 s after the last one left is
//                never taken for the old one still in place.
// A board that stays in place is never written twice.

#include <cstdint>
#include <optional>

namespace vt::station {

enum class SlotState { Absent, Unavailable, Empty, Writing, Retry, Done };
const char* slotStateName(SlotState s);

// The slot's states and rules, without any I/O: the worker reports what it
// saw and asks what to do next.
class SlotMachine {
 public:
  static constexpr int kEmptyProbeMs = 250;
  static constexpr int kAbsentCheckMs = 250;
  static constexpr int kUnavailableRetryMs = 2000;
  static constexpr int kRemovalProbeMs = 250;
  static constexpr int kSilenceForRemovalMs = 500;

  explicit SlotMachine(int attemptsAllowed) : allowed_(attemptsAllowed < 1 ? 1 : attemptsAllowed) {}

  SlotState state() const { return state_; }
  int attempt() const { return attempt_; }  // of the board in the slot, from 1
  int attemptsAllowed() const { return allowed_; }
  // The pause before the next step in this state.
  int waitMs() const;

  // What a probe, an open or the port list showed.
  void portGone();  // absent (a board in the slot is removed with it)
  void openFailed() { state_ = SlotState::Unavailable; }
  void opened() { state_ = SlotState::Empty; }

  enum class Probed {
    Nothing,     // no change
    NewBoard,    // empty slot, a board answered: start writing (if allowed)
    Again,       // retry: the board is still there, write it again
    Removed,     // done or retry: the board is gone, the slot is empty
  };
  // `mayStart`: a new board may be started (no stop, the count not reached);
  // `nowMs`: when the probe was sent, on any monotonic clock.
  Probed probed(bool answered, bool mayStart, std::int64_t nowMs);

  enum class Ended {
    UnitOk,      // the unit passed
    UnitFailed,  // the unit failed: every attempt allowed was made
    Retry,       // attempts are left: waiting to see whether the board stays
  };
  Ended attemptEnded(bool ok);

 private:
  SlotState state_ = SlotState::Absent;
  int allowed_;
  int attempt_ = 0;
  std::optional<std::int64_t> firstMissMs_;  // of the unanswered probes in a row
};

}  // namespace vt::station
