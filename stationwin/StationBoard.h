#pragma once
// What the station window shows, without any widget: one tile per slot (its
// state word, unit, reason, progress and last result), the top bar, the
// counters, the first-pass yield and, once the station has ended, the
// summary. The station's events come in through the methods below (on the
// window's thread); every change calls the change handler with the index of
// the tile that changed, or kHeader for everything outside the tiles.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vt::stationwin {

enum class TileState { Waiting, Writing, Pass, Fail, NoPort, Unavailable };

// The big word: "WAITING", "WRITING", "PASS", "FAIL", "NO PORT", "UNAVAILABLE".
const char* stateWord(TileState s);

struct Tile {
  std::string label;       // COMn, or the port as given
  std::string stableName;  // under /dev/serial, or ""
  TileState state = TileState::NoPort;
  std::int64_t unit = 0;   // 0: no unit to show
  std::string serial;      // the unit's serial number, "" without serial numbers
  std::string reason;      // why it failed, why it is unavailable, or "attempt 2 of 3"
  bool removeBoard = false;  // a failure: the operator takes the board out
  int blocksDone = 0, blocksTotal = 0;
  double bytesPerSecond = 0;
  std::string last;        // "last: unit 12 PASS" once that board is gone
  std::string failure;     // the reason of the last failed attempt

  std::string unitText() const;      // "unit 12" ("unit 12  serial 1017" with serial numbers), or ""
  std::string reasonText() const;    // the reason, then "remove the board" for a failure
  std::string progressText() const;  // "49 %  9.8 KB/s"
  int percent() const;
};

// The top bar.
struct Header {
  std::string imageName;    // the image file's base name
  std::string checksum;     // as the main window shows it: "CheckSum 0x1000~0x4FFF: 1A9E"
  std::string sha256;       // all 64 hex digits; the bar shows the first 12
  std::string station, operator_;
  std::string recordTarget;  // with the password left out
};

class StationBoard {
 public:
  static constexpr int kHeader = -1;
  using Changed = std::function<void(int index)>;

  void onChanged(Changed f) { changed_ = std::move(f); }

  void setHeader(const Header& h);
  const Header& header() const { return header_; }
  // "image.bin  CheckSum 0x1000~0x4FFF: 1A9E  sha256 a7bcf697c7bd"
  std::string imageText() const;
  // "station vm  operator ann  records /home/ann/.local/share/veltrane/records.db"
  std::string whoText() const;
  // A notice of the store (the server away or back, a refusal); the newest
  // few are kept.
  void notice(const std::string& text);
  const std::vector<std::string>& notices() const { return notices_; }

  // --- the slots -------------------------------------------------------------
  void addSlot(int index, const std::string& label, const std::string& stableName);
  void noPort(int index);
  void unavailable(int index, const std::string& why);
  void waiting(int index);  // an empty slot; a result shown goes to its last: line
  void writing(int index, std::int64_t unit, int attempt, int allowed, const std::string& serial = {});
  void progress(int index, int blocksDone, int blocksTotal, double bytesPerSecond);
  // An attempt has ended. `retrying`: it failed and the station writes the
  // board again while it stays in place.
  void attemptEnded(int index, std::int64_t unit, bool ok, int attempt, int allowed, const std::string& detail,
                    const std::string& hint, bool retrying, const std::string& serial = {});
  // A retry that will not come (the station stops): the unit has failed.
  void retryGivenUp(int index);

  const std::map<int, Tile>& tiles() const { return tiles_; }
  const Tile* tile(int index) const;
  bool anyWriting() const;

  // --- the line below the tiles -----------------------------------------------
  void setCounters(const std::string& line);  // exactly the terminal's counter line
  const std::string& counters() const { return counters_; }
  // Of `units` ended, `firstPass` passed at their first attempt.
  void setYield(int units, int firstPass);
  // "first-pass yield 92.3 %" ("first-pass yield -" before the first unit).
  std::string yieldText() const;
  static std::string yieldText(int units, int firstPass);

  // --- the end ----------------------------------------------------------------
  void stopping(const std::string& text);  // the first Stop
  const std::string& stoppingText() const { return stopping_; }
  void ended(const std::vector<std::string>& summary, int exitCode);
  bool hasEnded() const { return ended_; }
  const std::vector<std::string>& summary() const { return summary_; }
  int exitCode() const { return exitCode_; }

 private:
  Tile& at(int index);
  void changed(int index);
  void keepResultAsLast(Tile& t);

  Changed changed_;
  Header header_;
  std::vector<std::string> notices_;
  std::map<int, Tile> tiles_;
  std::string counters_;
  int units_ = 0, firstPass_ = 0;
  std::string stopping_;
  bool ended_ = false;
  std::vector<std::string> summary_;
  int exitCode_ = 0;
};

}  // namespace vt::stationwin
