#pragma once
// The station window: the top bar (the image, its checksum and sha256, the
// station, the operator, the record target and the store's notices), one
// tile per slot in a grid that fills the window (up to 16 tiles; more
// scroll), the counters, the first-pass yield and Stop. It shows a
// StationBoard and changes nothing of the station itself: Stop and closing
// are told to whoever drives it (stopRequested).
//
// Accessible names: "Counters", "Yield", "Stop", and the tiles' own (see
// SlotTile). The title: "Veltrane Station - NAME".

#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <set>

#include "stationwin/StationBoard.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace vt::stationwin {

class SlotTile;
class TileGrid;

class StationWindow : public QWidget {
 public:
  explicit StationWindow(StationBoard& board, QWidget* parent = nullptr);
  ~StationWindow() override;

  // What Stop does: `interrupt` false for the first (no new board, the
  // writes finish), true for a stop once the station is stopping.
  void onStop(std::function<void(bool interrupt)> f) { stop_ = std::move(f); }
  // Stop, as the button does it (also for the signals).
  void stop();
  // The window closes by itself once the station has ended (a stop that
  // came as a signal).
  void closeWhenEnded();
  // What closing while a board is written asks the operator; the default is
  // a message box.
  enum class CloseChoice { FinishThenClose, Interrupt, Cancel };
  void onAskClose(std::function<CloseChoice()> f) { ask_ = std::move(f); }
  // Called when the window has closed (the station has ended).
  void onClosed(std::function<void()> f) { closed_ = std::move(f); }

  // The tiles in their order (for tests and pictures).
  std::vector<SlotTile*> tiles() const;
  // Shows every pending change now (the window otherwise gathers them for
  // up to 100 ms).
  void flush();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void changed(int index);
  void apply();
  void showHeader();

  StationBoard& board_;
  std::function<void(bool)> stop_;
  std::function<void()> closed_;
  std::function<CloseChoice()> ask_;
  CloseChoice askClose();
  void closeAtTheEnd();
  QLabel *image_, *who_, *notices_, *summary_, *counters_, *yield_;
  QPushButton* stopButton_;
  QScrollArea* scroll_;
  TileGrid* grid_;
  std::map<int, SlotTile*> tiles_;
  std::set<int> dirty_;
  bool headerDirty_ = true;
  QTimer apply_;
  bool stopped_ = false;
  bool closeWhenEnded_ = false;
};

}  // namespace vt::stationwin
