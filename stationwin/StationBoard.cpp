/*
 * Holds what the window shows as plain data and tells one handler which part has changed. Slot
 * events look up their tile by index, move it from state to state and report that index; the
 * header, notices, counters, yield and end report kHeader. A result stays on its tile until
 * noPort(), unavailable() or waiting() turns it into the last: line, and the reason of a failed
 * attempt is carried through the retries. Nothing is locked, so the calls have to come from one
 * thread.
 */
#include "stationwin/StationBoard.h"

#include <cstdio>

namespace vt::stationwin {

const char* stateWord(TileState s) {
  // There is no default case, so that a compiler can warn when a new state has no word; "?" covers
  // a value outside the enum.
  switch (s) {
    case TileState::Waiting: return "WAITING";
    case TileState::Writing: return "WRITING";
    case TileState::Pass: return "PASS";
    case TileState::Fail: return "FAIL";
    case TileState::NoPort: return "NO PORT";
    case TileState::Unavailable: return "UNAVAILABLE";
  }
  return "?";
}

std::string Tile::unitText() const {
  if (unit <= 0) return {};
  return "unit " + std::to_string(unit) + (serial.empty() ? std::string() : "  serial " + serial);
}

std::string Tile::reasonText() const {
  // A passed tile has an empty reason, so it shows the instruction alone; a failed one shows its
  // reason on the line above.
  if (!removeBoard) return reason;
  return reason.empty() ? std::string("remove the board") : reason + "\nremove the board";
}

int Tile::percent() const {
  // 100LL makes the product 64 bits wide, so large counts do not overflow int. The division rounds
  // down: 199 of 200 gives 99, and 100 appears only when all blocks are done. A total of 0 gives
  // 0.
  return blocksTotal > 0 ? static_cast<int>(100LL * blocksDone / blocksTotal) : 0;
}

std::string Tile::progressText() const {
  char buf[64];
  // The rate is left out until there is one; 9800 bytes per second reads "9.8 KB/s".
  if (bytesPerSecond > 0)
    std::snprintf(buf, sizeof buf, "%d %%  %.1f KB/s", percent(), bytesPerSecond / 1000.0);
  else
    std::snprintf(buf, sizeof buf, "%d %%", percent());
  return buf;
}

void StationBoard::changed(int index) {
  // The handler is empty before a window attaches and again after it has gone.
  if (changed_) changed_(index);
}

void StationBoard::setHeader(const Header& h) {
  header_ = h;
  changed(kHeader);
}

std::string StationBoard::imageText() const {
  std::string t = header_.imageName;
  if (!header_.checksum.empty()) t += "  " + header_.checksum;
  if (!header_.sha256.empty()) t += "  sha256 " + header_.sha256.substr(0, 12);
  return t;
}

std::string StationBoard::whoText() const {
  std::string t = "station " + header_.station;
  if (!header_.operator_.empty()) t += "  operator " + header_.operator_;
  t += "  records " + (header_.recordTarget.empty() ? std::string("none") : header_.recordTarget);
  return t;
}

void StationBoard::notice(const std::string& text) {
  constexpr std::size_t kKept = 3;
  notices_.push_back(text);
  // With three notices kept, a fourth pushes out the oldest.
  if (notices_.size() > kKept) notices_.erase(notices_.begin());
  changed(kHeader);
}

// Creates a default tile (NoPort, unit 0) for an unknown index, so an event may come before
// addSlot(). tile() only looks and returns null instead.
Tile& StationBoard::at(int index) { return tiles_[index]; }

const Tile* StationBoard::tile(int index) const {
  const auto it = tiles_.find(index);
  return it == tiles_.end() ? nullptr : &it->second;
}

bool StationBoard::anyWriting() const {
  for (const auto& [i, t] : tiles_)
    if (t.state == TileState::Writing) return true;
  return false;
}

void StationBoard::addSlot(int index, const std::string& label, const std::string& stableName) {
  // For an index already known only the names change; state and result stay.
  Tile& t = at(index);
  t.label = label;
  t.stableName = stableName;
  changed(index);
}

// A result on the tile becomes its last: line once the board is gone.
void StationBoard::keepResultAsLast(Tile& t) {
  // Callers run this before they set the new state, since the old one decides what is kept. Pass
  // with unit 12 becomes "last: unit 12 PASS"; without a unit the line stays as it was.
  if ((t.state == TileState::Pass || t.state == TileState::Fail) && t.unit > 0)
    t.last = "last: unit " + std::to_string(t.unit) + " " + stateWord(t.state);
  // Taken out while its retry was pending: the unit failed.
  if (t.state == TileState::Writing && !t.failure.empty() && t.unit > 0)
    t.last = "last: unit " + std::to_string(t.unit) + " FAIL";
  if (t.state != TileState::Writing) {
    t.unit = 0;
    t.serial.clear();
    t.reason.clear();
    t.removeBoard = false;
  }
}

void StationBoard::noPort(int index) {
  Tile& t = at(index);
  keepResultAsLast(t);
  t.state = TileState::NoPort;
  t.unit = 0;
  t.reason.clear();
  t.removeBoard = false;
  changed(index);
}

void StationBoard::unavailable(int index, const std::string& why) {
  Tile& t = at(index);
  keepResultAsLast(t);
  t.state = TileState::Unavailable;
  t.unit = 0;
  t.reason = why;
  t.removeBoard = false;
  changed(index);
}

void StationBoard::waiting(int index) {
  Tile& t = at(index);
  keepResultAsLast(t);
  t.state = TileState::Waiting;
  t.unit = 0;
  t.reason.clear();
  t.removeBoard = false;
  changed(index);
}

void StationBoard::writing(int index, std::int64_t unit, int attempt, int allowed, const std::string& serial) {
  Tile& t = at(index);
  t.state = TileState::Writing;
  t.unit = unit;
  t.serial = serial;
  // The first attempt shows no count; the second of three shows "attempt 2 of 3".
  t.reason = attempt > 1 ? "attempt " + std::to_string(attempt) + " of " + std::to_string(allowed) : std::string();
  t.removeBoard = false;
  t.blocksDone = t.blocksTotal = 0;
  t.bytesPerSecond = 0;
  // Only a new unit's first attempt forgets the failure. During a retry it must remain, because
  // keepResultAsLast() and retryGivenUp() tell from it that the unit has already failed once.
  if (attempt <= 1) t.failure.clear();
  changed(index);
}

void StationBoard::progress(int index, int blocksDone, int blocksTotal, double bytesPerSecond) {
  Tile& t = at(index);
  // Late progress must not touch a tile that already shows a result or waits.
  if (t.state != TileState::Writing) return;
  // Repeated values are dropped, so they cause no repaint.
  if (t.blocksDone == blocksDone && t.blocksTotal == blocksTotal && t.bytesPerSecond == bytesPerSecond) return;
  t.blocksDone = blocksDone;
  t.blocksTotal = blocksTotal;
  t.bytesPerSecond = bytesPerSecond;
  changed(index);
}

void StationBoard::attemptEnded(int index, std::int64_t unit, bool ok, int attempt, int allowed,
                                const std::string& detail, const std::string& hint, bool retrying,
                                const std::string& serial) {
  Tile& t = at(index);
  t.unit = unit;
  t.serial = serial;
  t.blocksDone = t.blocksTotal = 0;
  t.bytesPerSecond = 0;
  std::string failure = detail;
  // Detail and hint are joined by "; " only when both are present.
  if (!hint.empty()) failure += (failure.empty() ? "" : "; ") + hint;
  t.failure = ok ? std::string() : failure;
  if (retrying) {
    // Written again while it stays in place: not the operator's business yet.
    t.state = TileState::Writing;
    // `attempt` is the one that has just failed, so after attempt 1 of 3 this reads "attempt 2 of
    // 3".
    t.reason = "attempt " + std::to_string(attempt + 1) + " of " + std::to_string(allowed);
    t.removeBoard = false;
  } else if (ok) {
    // The slot writes a board once: one left in place (or swapped within
    // the removal window) is not written again, so the tile says to take
    // it out, as the terminal's slot line does.
    t.state = TileState::Pass;
    t.reason.clear();
    t.removeBoard = true;
    t.last.clear();
  } else {
    t.state = TileState::Fail;
    t.reason = failure;
    t.removeBoard = true;
    // The tile now shows a newer result than the last: line, so the older one goes.
    t.last.clear();
  }
  changed(index);
}

void StationBoard::retryGivenUp(int index) {
  Tile& t = at(index);
  // A first attempt in progress has no recorded failure and is left alone, as is a tile that is no
  // longer Writing.
  if (t.state != TileState::Writing || t.failure.empty()) return;
  t.state = TileState::Fail;
  t.reason = t.failure;
  t.removeBoard = true;
  t.last.clear();
  changed(index);
}

void StationBoard::setYield(int units, int firstPass) {
  if (units == units_ && firstPass == firstPass_) return;
  units_ = units;
  firstPass_ = firstPass;
  changed(kHeader);
}

void StationBoard::setCounters(const std::string& line) {
  if (line == counters_) return;
  counters_ = line;
  changed(kHeader);
}

std::string StationBoard::yieldText(int units, int firstPass) {
  // Also keeps the division below from dividing by zero.
  if (units <= 0) return "first-pass yield -";
  char buf[64];
  // 100.0 forces floating point: 12 of 13 gives "92.3 %".
  std::snprintf(buf, sizeof buf, "first-pass yield %.1f %%", 100.0 * firstPass / units);
  return buf;
}

std::string StationBoard::yieldText() const { return yieldText(units_, firstPass_); }

void StationBoard::stopping(const std::string& text) {
  stopping_ = text;
  changed(kHeader);
}

void StationBoard::ended(const std::vector<std::string>& summary, int exitCode) {
  // All three fields are set before changed(), so that a handler reading at once sees the complete
  // end.
  ended_ = true;
  summary_ = summary;
  exitCode_ = exitCode;
  changed(kHeader);
}

}  // namespace vt::stationwin
