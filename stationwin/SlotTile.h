#pragma once
// One slot of the station window: its label and stable name, the big state
// word on a green (PASS), red (FAIL) or neutral tile, the progress bar with
// the rate, the unit, the reason and the last result. The fonts follow the
// tile's size, so that the word reads at arm's length on any screen.
//
// Accessible names, for screen readers and for checks from another process:
// the tile "Slot L" (L the slot's label), its labels "L state", "L unit",
// "L reason", "L last" (each label's text is its value).

#include <QElapsedTimer>
#include <QFrame>

#include "stationwin/StationBoard.h"

class QLabel;
class QProgressBar;

namespace vt::stationwin {

class SlotTile : public QFrame {
 public:
  explicit SlotTile(QWidget* parent = nullptr);
  void display(const Tile& t);
  const QString& label() const { return label_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void setNames(const QString& label);
  void fitFonts();
  static void setText(QLabel* l, const QString& text);

  QString label_;
  QElapsedTimer rateShown_;  // when the rate beside the bar was last changed
  QString rateTail_;         // "  9.7 KB/s"
  TileState state_ = TileState::NoPort;
  bool stateSet_ = false;
  QLabel *name_, *stable_, *word_, *unit_, *reason_, *last_;
  QProgressBar* bar_;
};

}  // namespace vt::stationwin
