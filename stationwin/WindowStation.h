#pragma once
// The station as the window shows it: a station::Observer that turns the
// station's reports into the StationBoard (tiles, counters, yield, notices,
// summary) and writes each attempt's result line and the summary to
// standard output as `veltrane-flash station` does.

#include <map>
#include <string>

#include "station/Observer.h"
#include "stationwin/StationBoard.h"

namespace vt::stationwin {

class WindowStation : public station::Observer {
 public:
  struct Options {
    bool json = false;   // --json: the attempts and the summary as JSON lines
    bool quiet = false;  // --quiet: no messages on standard error
    bool bell = false;   // --bell: the bell on every FAIL
  };
  WindowStation(StationBoard& board, Options o) : board_(board), o_(o) {}

  // Whether the station stops (no new board): a slot that ends then keeps
  // its tile as it stands instead of showing NO PORT.
  void setStopping(bool stopping) { stopping_ = stopping; }

  void message(const std::string& text) override;
  void slotAdded(const station::Slot& slot) override;
  void slotChanged(const station::SlotEvent& e) override;
  void progress(const station::ProgressEvent& e) override;
  void result(const station::ResultEvent& e) override;
  void slotRemoved(const station::Slot& slot) override;
  void counters(const station::Counters& c) override;
  void storeNotice(const std::string& text) override;
  void ending(const station::Summary& s) override;
  void summary(const station::Summary& s) override;

  // What rings the bell (QApplication::beep by default).
  void onBell(std::function<void()> f) { bell_ = std::move(f); }

 private:
  int tileOf(const station::Slot& slot);

  StationBoard& board_;
  Options o_;
  bool stopping_ = false;
  std::function<void()> bell_;
  // A slot's tile: a slot that comes back under --all (a new slot of the
  // same label) takes the tile its label had.
  std::map<int, int> tileOfSlot_;
  std::map<std::string, int> tileOfLabel_;
  int nextTile_ = 0;
  int firstPass_ = 0;
  std::vector<std::string> head_;
};

}  // namespace vt::stationwin
