// The station window's view of a station: the tiles' words, colours, units,
// reasons and last results, the counters and the yield, read through the
// accessible names; the grid and the fonts at several sizes.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "stationwin/SetupDialog.h"
#include "stationwin/SlotTile.h"
#include "stationwin/StationBoard.h"
#include "stationwin/StationWindow.h"
#include "tests/StationWinProbe.h"

using vt::stationwin::StationBoard;
using vt::stationwin::StationWindow;
using vt::stationwin::TileState;

namespace {

QString text(StationWindow& w, const QString& name) {
  w.flush();
  return accessibleText(&w, name);
}

QLabel* labelNamed(QWidget& w, const QString& accessibleName) {
  for (QLabel* l : w.findChildren<QLabel*>())
    if (l->accessibleName() == accessibleName) return l;
  return nullptr;
}

}  // namespace

TEST(StationBoard, YieldIsTheShareOfUnitsThatPassedAtTheFirstAttempt) {
  EXPECT_EQ(StationBoard::yieldText(0, 0), "first-pass yield -");
  EXPECT_EQ(StationBoard::yieldText(13, 12), "first-pass yield 92.3 %");
  EXPECT_EQ(StationBoard::yieldText(3, 3), "first-pass yield 100.0 %");
  StationBoard b;
  b.addSlot(0, "COM3", "");
  b.writing(0, 1, 1, 2);
  b.attemptEnded(0, 1, false, 1, 2, "no answer", "", true);
  b.writing(0, 1, 2, 2);
  b.attemptEnded(0, 1, true, 2, 2, "", "", false);
  b.setYield(2, 1);
  EXPECT_EQ(b.yieldText(), "first-pass yield 50.0 %");
}

// A slot through a board's life, as the window shows it.
TEST(StationWindow, TileFollowsTheBoardFromWaitingToItsLastResult) {
  StationBoard b;
  b.setHeader({"image.bin", "CheckSum 0x1000~0x4FFF: 1A9E",
               "a7bcf697c7bd0123456789abcdef0123456789abcdef0123456789abcdef0123", "vm", "ann",
               "postgresql://station@db/line"});
  b.addSlot(0, "COM14", "usb-FTDI_FT232R_A10K5J2-if00-port0");
  StationWindow w(b);
  w.show();
  EXPECT_EQ(w.windowTitle(), "Veltrane Station - image.bin");
  EXPECT_TRUE(hasAccessible(&w, "Slot COM14"));
  EXPECT_EQ(text(w, "COM14 state"), "NO PORT");
  b.waiting(0);
  EXPECT_EQ(text(w, "COM14 state"), "WAITING");

  struct Step {
    std::function<void()> event;
    const char *word, *unit, *reason, *last;
  };
  const std::vector<Step> steps = {
      {[&] { b.writing(0, 3, 1, 3); }, "WRITING", "unit 3", "", ""},
      {[&] { b.attemptEnded(0, 3, false, 1, 3, "block 61 at 0x2E80 not acknowledged", "check the cable", true); },
       "WRITING", "unit 3", "attempt 2 of 3", ""},
      {[&] { b.writing(0, 3, 2, 3); }, "WRITING", "unit 3", "attempt 2 of 3", ""},
      {[&] { b.attemptEnded(0, 3, false, 2, 3, "block 61 at 0x2E80 not acknowledged", "check the cable", false); },
       "FAIL", "unit 3", "block 61 at 0x2E80 not acknowledged; check the cable\nremove the board", ""},
      {[&] { b.waiting(0); }, "WAITING", "", "", "last: unit 3 FAIL"},
      {[&] { b.writing(0, 4, 1, 3); }, "WRITING", "unit 4", "", "last: unit 3 FAIL"},
      {[&] { b.attemptEnded(0, 4, true, 1, 3, "", "", false); }, "PASS", "unit 4", "remove the board", ""},
      {[&] { b.noPort(0); }, "NO PORT", "", "", "last: unit 4 PASS"},
      {[&] { b.unavailable(0, "busy: held by pid 4711"); }, "UNAVAILABLE", "", "busy: held by pid 4711",
       "last: unit 4 PASS"},
      // With serial numbers the unit's number stands beside it, through its result, until the board goes.
      {[&] { b.writing(0, 5, 1, 3, "00:1B:44:00:00:05"); }, "WRITING", "unit 5  serial 00:1B:44:00:00:05", "",
       "last: unit 4 PASS"},
      {[&] { b.attemptEnded(0, 5, true, 1, 3, "", "", false, "00:1B:44:00:00:05"); }, "PASS",
       "unit 5  serial 00:1B:44:00:00:05", "remove the board", ""},
      {[&] { b.waiting(0); }, "WAITING", "", "", "last: unit 5 PASS"},
      {[&] { b.writing(0, 6, 1, 3); }, "WRITING", "unit 6", "", "last: unit 5 PASS"},
  };
  for (const Step& s : steps) {
    s.event();
    w.flush();
    EXPECT_EQ(text(w, "COM14 state"), s.word);
    EXPECT_EQ(labelNamed(w, "COM14 unit")->text(), s.unit) << s.word;
    EXPECT_EQ(labelNamed(w, "COM14 reason")->text(), s.reason) << s.word;
    EXPECT_EQ(labelNamed(w, "COM14 last")->text(), s.last) << s.word;
  }
  EXPECT_EQ(accessibleText(&w, "Image"), "image.bin  CheckSum 0x1000~0x4FFF: 1A9E  sha256 a7bcf697c7bd");
  EXPECT_EQ(accessibleText(&w, "Station"), "station vm  operator ann  records postgresql://station@db/line");
}

// PASS is green, FAIL red, the rest neutral: the tile's background.
TEST(StationWindow, PassIsGreenAndFailRed) {
  StationBoard b;
  for (int i = 0; i < 3; ++i) b.addSlot(i, "COM" + std::to_string(3 + i), "");
  b.writing(0, 1, 1, 1);
  b.attemptEnded(0, 1, true, 1, 1, "", "", false);
  b.writing(1, 2, 1, 1);
  b.attemptEnded(1, 2, false, 1, 1, "no handshake", "", false);
  b.waiting(2);
  StationWindow w(b);
  w.show();
  w.flush();
  auto colour = [&](int i) { return w.tiles()[i]->palette().color(QPalette::Window); };
  EXPECT_GT(colour(0).green(), 2 * colour(0).red());
  EXPECT_GT(colour(1).red(), 2 * colour(1).green());
  EXPECT_LT(std::abs(colour(2).red() - colour(2).green()), 16);
  EXPECT_EQ(text(w, "COM3 state"), "PASS");
  EXPECT_EQ(text(w, "COM4 state"), "FAIL");
}

// The grid fills the window; the word grows with the tile; more than 16
// tiles scroll, each keeping the size it has at 16.
TEST(StationWindow, GridFillsTheWindowAndTheFontsScale) {
  for (int n : {1, 4, 8, 16, 20}) {
    StationBoard b;
    for (int i = 0; i < n; ++i) {
      b.addSlot(i, "COM" + std::to_string(i + 1), "");
      b.waiting(i);
    }
    b.setCounters("0 OK  0 failed  0 boards  - boards/h");
    StationWindow w(b);
    int lastWord = 0;
    for (QSize size : {QSize(800, 600), QSize(1600, 1000)}) {
      w.resize(size);
      w.show();
      w.flush();
      QApplication::processEvents();
      const auto tiles = w.tiles();
      ASSERT_EQ(static_cast<int>(tiles.size()), n);
      QLabel* word = labelNamed(w, "COM1 state");
      ASSERT_NE(word, nullptr);
      EXPECT_GT(word->font().pixelSize(), lastWord) << n << " tiles at " << size.width();
      lastWord = word->font().pixelSize();
      // The word fits its tile.
      EXPECT_LE(word->fontMetrics().horizontalAdvance("UNAVAILABLE"), tiles[0]->width()) << n;
      int area = 0;
      for (auto* t : tiles) area += t->width() * t->height();
      const QWidget* view = tiles[0]->parentWidget()->parentWidget();  // the scroll area's viewport
      const double covered = double(area) / (view->width() * view->height());
      if (n <= 16)
        EXPECT_GT(covered, 0.6) << n << " tiles cover " << covered;
      else
        EXPECT_GT(covered, 1.0) << "more than 16 tiles scroll";
    }
  }
}

TEST(StationWindow, StopAsksTheDriverAndClosingDuringAWriteAsksFirst) {
  StationBoard b;
  b.addSlot(0, "COM3", "");
  b.writing(0, 1, 1, 1);
  StationWindow w(b);
  std::vector<bool> stops;
  w.onStop([&](bool interrupt) { stops.push_back(interrupt); });
  w.show();
  // Closing while a board is written asks; Cancel keeps everything running.
  int asked = 0;
  w.onAskClose([&] {
    ++asked;
    return StationWindow::CloseChoice::Cancel;
  });
  QCloseEvent close;
  QApplication::sendEvent(&w, &close);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_TRUE(stops.empty());
  QPushButton* stop = nullptr;
  for (auto* p : w.findChildren<QPushButton*>())
    if (p->accessibleName() == "Stop") stop = p;
  ASSERT_NE(stop, nullptr);
  QTest::mouseClick(stop, Qt::LeftButton);
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_EQ(stops, (std::vector<bool>{false, true}));
  b.ended({"station: 1 board, 1 OK, 0 failed"}, 0);
  w.flush();
  EXPECT_EQ(accessibleText(&w, "Summary"), "station: 1 board, 1 OK, 0 failed");
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_TRUE(w.close());
  EXPECT_EQ(asked, 1) << "an ended station closes without asking";
}

// Closing during a write, answered "Finish, then close": the first Stop,
// and the window closes by itself once the station has ended.
TEST(StationWindow, FinishThenCloseStopsAndClosesAtTheEnd) {
  StationBoard b;
  b.addSlot(0, "COM3", "");
  b.writing(0, 1, 1, 1);
  StationWindow w(b);
  std::vector<bool> stops;
  w.onStop([&](bool interrupt) { stops.push_back(interrupt); });
  w.onAskClose([] { return StationWindow::CloseChoice::FinishThenClose; });
  bool closed = false;
  w.onClosed([&] { closed = true; });
  w.show();
  QCloseEvent close;
  QApplication::sendEvent(&w, &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_EQ(stops, (std::vector<bool>{false}));
  b.attemptEnded(0, 1, true, 1, 1, "", "", false);
  b.ended({"station: 1 board, 1 OK, 0 failed"}, 0);
  w.flush();
  for (int i = 0; i < 200 && !closed; ++i) QTest::qWait(50);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(w.isVisible());
}

// The set-up without IMAGE: its choice becomes the station's arguments and
// is there again at the next start, a record target's password excepted.
TEST(SetupDialog, ArgumentsAndTheChoiceKeptForTheNextStart) {
  const std::vector<vt::stationwin::SetupPort> ports = {
      {"COM3", "/dev/ttyUSB0  FT232R USB UART  FTDI  A10K5J2  0403:6001"}, {"COM4", "/dev/ttyUSB1"}};
  {
    vt::stationwin::SetupDialog d(ports);
    d.findChild<QLineEdit*>("image")->setText("/tmp/app-image.bin");
    d.findChild<QCheckBox*>("port COM4")->setChecked(true);
    d.findChild<QLineEdit*>("record")->setText("postgresql://station:secret@db.line.local/line");
    d.findChild<QLineEdit*>("station")->setText("line-3");
    d.findChild<QLineEdit*>("operator")->setText("ann");
    d.findChild<QSpinBox*>("retries")->setValue(2);
    EXPECT_TRUE(d.findChild<QCheckBox*>("port COM3")->text().contains("0403:6001"));
    EXPECT_EQ(d.arguments(), (QStringList{"/tmp/app-image.bin", "--port", "COM4", "--record",
                                          "postgresql://station:secret@db.line.local/line", "--station", "line-3",
                                          "--operator", "ann", "--retries", "2"}));
    d.remember();
  }
  vt::stationwin::SetupDialog again(ports);
  EXPECT_EQ(again.arguments(), (QStringList{"/tmp/app-image.bin", "--port", "COM4", "--record",
                                            "postgresql://station@db.line.local/line", "--station", "line-3",
                                            "--operator", "ann", "--retries", "2"}));
  again.findChild<QCheckBox*>("all")->setChecked(true);
  again.findChild<QCheckBox*>("noRecord")->setChecked(true);
  EXPECT_EQ(again.arguments(), (QStringList{"/tmp/app-image.bin", "--all", "--no-record", "--station", "line-3",
                                            "--operator", "ann", "--retries", "2"}));
}
