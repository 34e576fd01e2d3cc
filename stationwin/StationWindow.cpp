/*
 * Shows a StationBoard and turns clicks on Stop and close requests into calls of one stop handler.
 * Board changes are only marked in changed(); a timer then runs apply(), which creates or
 * refreshes the marked tiles and redraws the bars. The first stop() asks for a soft end, a later
 * one for an interrupt. Closing before the station has ended is refused and becomes a stop, and
 * the window goes once the board reports the end. The board is held by reference and must outlive
 * the window.
 */
#include "stationwin/StationWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "stationwin/SlotTile.h"

namespace vt::stationwin {

// The tiles in a grid over the whole visible area: up to 16 share it, in
// the columns and rows that give each tile the most room at a landscape
// shape; more tiles keep the size of 16 and the grid scrolls.
class TileGrid : public QWidget {
 public:
  static constexpr int kVisible = 16;
  explicit TileGrid(QScrollArea* area) : QWidget(area), area_(area) {}

  void setTiles(std::vector<SlotTile*> tiles) {
    // The pointers are only borrowed: the tiles are Qt children of this grid, which deletes them.
    tiles_ = std::move(tiles);
    place();
  }
  void place() {
    const QSize view = area_->viewport()->size();
    const int n = static_cast<int>(tiles_.size());
    // Without tiles rowsShown would be 0 and the cell height a division by zero.
    if (n == 0) {
      resize(view);
      return;
    }
    const int shown = std::min(n, kVisible);
    int bestCols = 1;
    double best = -1;
    // Tries each column count and keeps the one with the largest tile. Four tiles in 1000 x 600:
    // one column gives room 225, two give 450, three 333 and four 250, so two columns win.
    for (int cols = 1; cols <= shown; ++cols) {
      // Rounds up: 7 tiles in 3 columns need (7 + 2) / 3 = 3 rows.
      const int rows = (shown + cols - 1) / cols;
      const double w = double(view.width()) / cols, h = double(view.height()) / rows;
      // The room a tile of shape 3:2 gets in a cell of w x h.
      const double room = std::min(w, h * 1.5);
      // The margin of half a pixel lets a near tie go to the smaller column count, which was tried
      // first.
      if (room > best + 0.5) {
        best = room;
        bestCols = cols;
      }
    }
    const int cols = bestCols;
    const int rowsShown = (shown + cols - 1) / cols;
    // rowsShown sets the cell height and rows the grid's height. 20 tiles in 4 columns get cells a
    // quarter of the view high but 5 rows, so the grid is taller than the view and scrolls.
    const int rows = (n + cols - 1) / cols;
    const int gap = 6;
    int width = view.width();
    // Leaves room for the vertical bar, since the horizontal one is switched off and could not
    // bring a covered column into view.
    if (n > kVisible) width -= area_->verticalScrollBar()->sizeHint().width();
    // Cells never shrink below 60 pixels, even if the grid then outgrows a very small view.
    const int cellW = std::max(60, width / cols);
    const int cellH = std::max(60, view.height() / rowsShown);
    resize(cellW * cols, cellH * rows);
    for (int i = 0; i < n; ++i) {
      const int r = i / cols, c = i % cols;
      // Half the gap on each side gives 6 pixels between neighbours and 3 at the outer edge.
      tiles_[i]->setGeometry(c * cellW + gap / 2, r * cellH + gap / 2, cellW - gap, cellH - gap);
    }
  }

 private:
  QScrollArea* area_;
  std::vector<SlotTile*> tiles_;
};

namespace {

class GridArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  // Null until the window's constructor sets it; a resize before that is passed over.
  TileGrid* grid = nullptr;

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QScrollArea::resizeEvent(e);
    // The area does not size its widget (setWidgetResizable(false)), so the grid has to be laid
    // out again on each resize.
    if (grid) grid->place();
  }
};

QLabel* barLabel(QWidget* parent, const QString& accessibleName, int pointSize, bool bold = false) {
  auto* l = new QLabel(parent);
  // Plain text keeps "<" or "&" in file names and messages from being read as markup.
  l->setTextFormat(Qt::PlainText);
  if (!accessibleName.isEmpty()) l->setAccessibleName(accessibleName);
  QFont f = l->font();
  f.setPointSize(pointSize);
  f.setBold(bold);
  l->setFont(f);
  return l;
}

void setLabel(QLabel* l, const std::string& text) {
  const QString t = QString::fromStdString(text);
  // Unchanged text is skipped, which saves the repaint and the description update.
  if (l->text() == t) return;
  l->setText(t);
  l->setAccessibleDescription(t);
}

}  // namespace

StationWindow::StationWindow(StationBoard& board, QWidget* parent) : QWidget(parent), board_(board) {
  setObjectName(QStringLiteral("StationWindow"));
  image_ = barLabel(this, QStringLiteral("Image"), 14, true);
  who_ = barLabel(this, QStringLiteral("Station"), 11);
  notices_ = barLabel(this, QStringLiteral("Notices"), 11);
  notices_->setWordWrap(true);
  notices_->hide();
  summary_ = barLabel(this, QStringLiteral("Summary"), 13, true);
  summary_->setWordWrap(true);
  summary_->hide();
  counters_ = barLabel(this, QStringLiteral("Counters"), 16, true);
  yield_ = barLabel(this, QStringLiteral("Yield"), 16, true);
  stopButton_ = new QPushButton(QStringLiteral("Stop"), this);
  stopButton_->setAccessibleName(QStringLiteral("Stop"));
  {
    QFont f = stopButton_->font();
    f.setPointSize(16);
    f.setBold(true);
    stopButton_->setFont(f);
    stopButton_->setMinimumSize(140, 48);
  }
  connect(stopButton_, &QPushButton::clicked, this, [this] { stop(); });

  auto* area = new GridArea(this);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setWidgetResizable(false);
  grid_ = new TileGrid(area);
  area->setWidget(grid_);
  area->grid = grid_;
  scroll_ = area;

  auto* top = new QVBoxLayout();
  top->setSpacing(2);
  top->addWidget(image_);
  top->addWidget(who_);
  top->addWidget(notices_);
  auto* bottom = new QHBoxLayout();
  bottom->addWidget(counters_, 3);
  bottom->addSpacing(24);
  bottom->addWidget(yield_, 2);
  bottom->addStretch(1);
  bottom->addWidget(stopButton_);
  auto* v = new QVBoxLayout(this);
  v->addLayout(top);
  // The stretch of 1 gives the tiles the height that the bars leave over.
  v->addWidget(scroll_, 1);
  v->addWidget(summary_);
  v->addLayout(bottom);

  resize(1024, 700);
  apply_.setSingleShot(true);
  // At most ten times a second: the progress of many slots costs one paint.
  apply_.setInterval(100);
  connect(&apply_, &QTimer::timeout, this, [this] { apply(); });
  board_.onChanged([this](int index) { changed(index); });
  // Slots added before the window existed reached no handler, so they are marked by hand for the
  // first apply().
  for (const auto& [i, t] : board_.tiles()) dirty_.insert(i);
  apply();
}

// The handler holds `this`; clearing it keeps a later board change from calling into a destroyed
// window.
StationWindow::~StationWindow() { board_.onChanged(nullptr); }

void StationWindow::changed(int index) {
  if (index == StationBoard::kHeader)
    headerDirty_ = true;
  else
    dirty_.insert(index);
  // A running timer is not restarted, or a steady stream of progress would put off the repaint
  // again and again.
  if (!apply_.isActive()) apply_.start();
}

void StationWindow::flush() {
  // The timer is stopped because apply() handles everything it was waiting to do.
  apply_.stop();
  apply();
}

std::vector<SlotTile*> StationWindow::tiles() const {
  std::vector<SlotTile*> out;
  for (const auto& [i, t] : tiles_) out.push_back(t);
  return out;
}

void StationWindow::apply() {
  bool added = false;
  for (const int i : dirty_) {
    const Tile* t = board_.tile(i);
    if (!t) continue;
    auto it = tiles_.find(i);
    if (it == tiles_.end()) {
      // The grid is the parent and so the owner. A child added to a parent that is already visible
      // stays hidden until show() is called.
      it = tiles_.emplace(i, new SlotTile(grid_)).first;
      it->second->show();
      added = true;
    }
    it->second->display(*t);
  }
  dirty_.clear();
  // Refreshing existing tiles leaves the layout alone; only a new one changes the number of cells.
  if (added) grid_->setTiles(tiles());
  if (headerDirty_) showHeader();
}

void StationWindow::showHeader() {
  headerDirty_ = false;
  const Header& h = board_.header();
  setWindowTitle(QStringLiteral("Veltrane Station - ") + QString::fromStdString(h.imageName));
  setLabel(image_, board_.imageText());
  setLabel(who_, board_.whoText());
  std::string notes;
  for (const std::string& n : board_.notices()) notes += (notes.empty() ? "" : "\n") + n;
  setLabel(notices_, notes);
  // A hidden label takes no room in the layout, so the tiles get its height.
  notices_->setVisible(!notes.empty());
  setLabel(counters_, board_.counters());
  setLabel(yield_, board_.yieldText());
  std::string bottom;
  // Once the station has ended, the summary takes the place of the stopping text in the same
  // label.
  if (board_.hasEnded()) {
    for (const std::string& l : board_.summary()) bottom += (bottom.empty() ? "" : "\n") + l;
  } else {
    bottom = board_.stoppingText();
  }
  setLabel(summary_, bottom);
  summary_->setVisible(!bottom.empty());
  stopButton_->setEnabled(!board_.hasEnded());
  // Put off to the event loop so that the running apply() finishes before the window hides.
  // Several header updates may queue this more than once; closeAtTheEnd() acts only while the
  // window is visible.
  if (board_.hasEnded() && closeWhenEnded_) QTimer::singleShot(0, this, [this] { closeAtTheEnd(); });
}

void StationWindow::closeWhenEnded() {
  closeWhenEnded_ = true;
  // If the station has already ended, no further header change may come to trigger the closing, so
  // it is started here.
  if (board_.hasEnded()) QTimer::singleShot(0, this, [this] { closeAtTheEnd(); });
}

// The station has ended and the window was asked to close then: it goes
// without a close request of the platform's (under the Windows platform a
// close() asked for by the program did not reach closeEvent).
void StationWindow::closeAtTheEnd() {
  if (!isVisible()) return;
  hide();
  if (closed_) QTimer::singleShot(0, closed_);
}

void StationWindow::stop() {
  if (board_.hasEnded()) return;
  // The first call passes false and later ones true. stopped_ is set before the handler runs, so a
  // call made from inside it already counts as the second.
  const bool interrupt = stopped_;
  stopped_ = true;
  stopButton_->setToolTip(QStringLiteral("Stop again to interrupt the writes in progress"));
  if (stop_) stop_(interrupt);
}

StationWindow::CloseChoice StationWindow::askClose() {
  // A function set in ask_ answers in place of the dialog.
  if (ask_) return ask_();
  QMessageBox box(QMessageBox::Question, windowTitle(),
                  QStringLiteral("A board is being written. Let the writes in progress finish, then close?"),
                  QMessageBox::NoButton, this);
  QPushButton* finish = box.addButton(QStringLiteral("Finish, then close"), QMessageBox::AcceptRole);
  QPushButton* interrupt = box.addButton(QStringLiteral("Interrupt the writes"), QMessageBox::DestructiveRole);
  box.addButton(QMessageBox::Cancel);
  // Enter chooses the gentler answer.
  box.setDefaultButton(finish);
  box.exec();
  if (box.clickedButton() == finish) return CloseChoice::FinishThenClose;
  if (box.clickedButton() == interrupt) return CloseChoice::Interrupt;
  return CloseChoice::Cancel;
}

void StationWindow::closeEvent(QCloseEvent* e) {
  if (board_.hasEnded()) {
    e->accept();
    if (closed_) QTimer::singleShot(0, closed_);
    return;
  }
  // Refused for now: until the station has ended the window must stay to show its reports, and
  // closeAtTheEnd() hides it later.
  e->ignore();
  if (board_.anyWriting()) {
    switch (askClose()) {
      case CloseChoice::FinishThenClose:
        closeWhenEnded_ = true;
        // If a Stop was already given, another would interrupt the writes that are to finish, so
        // this answer only waits.
        if (!stopped_) stop();
        break;
      case CloseChoice::Interrupt:
        closeWhenEnded_ = true;
        // Only a second stop() interrupts, so a window not yet stopped needs both calls.
        if (!stopped_) stop();
        stop();
        break;
      case CloseChoice::Cancel:
        break;
    }
    return;
  }
  // With no write in progress there is no question. The first close request stops softly; another
  // one while the station is still running is a second stop() and interrupts.
  closeWhenEnded_ = true;
  if (!stopped_)
    stop();
  else if (!board_.hasEnded())
    stop();
}

}  // namespace vt::stationwin
