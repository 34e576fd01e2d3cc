// The window's operations wired to its controls, in virtual time: a
// simulated boot loader on COM3, a dialog that picks the test's image, and
// message boxes closed the way an operator would.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "UpdateRig.h"
#include "app/Form1.h"
#include "app/OpenCommand.h"

using namespace vt;
using namespace vt::testing;
using vt::link::sim::SimWorld;

namespace {

// Answers the open dialog without a window: ShowOpen puts the path given at construction into
// FileName and reports Chosen, so triggering mOpen runs through to the loaded image in one call.
class ChoosingDialog : public app::FileDialog {
 public:
  explicit ChoosingDialog(std::string path) : path_(std::move(path)) {}
  Outcome ShowOpen() override {
    FileName = path_;
    return Outcome::Chosen;
  }

 private:
  std::string path_;
};

// Closes every message box with OK and keeps its text.
class BoxCloser {
 public:
  BoxCloser() {
    // A modal message box blocks its caller in a nested event loop, so the closing has to come
    // from a timer that fires inside that loop. The text is taken before the click because the
    // click ends the box. A box without an OK button would break this, since button() then returns
    // null.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts << box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    timer_.start(5);
  }
  QStringList texts;

 private:
  QTimer timer_;
};

// Member order matters: form is built from world, so world must be declared first and is destroyed
// after it. The peer is attached in the constructor's body, when the form already exists, and dir,
// declared first, keeps the image file on disk until everything else is gone.
struct WindowRig {
  explicit WindowRig(sim::SimConfig cfg = {}) : device(std::make_shared<sim::ModelPeer>(std::move(cfg))) {
    // The exit test closes the window; without this Qt would take that as the end of the
    // application.
    QApplication::setQuitOnLastWindowClosed(false);
    path = dir.filePath("image.bin").toStdString();
    image = writeImage(path, spec);
    world.attachPeer(3, device);
    form.quitHook = [this] { ++quits; };
    form.CommonDialog1 = std::make_unique<ChoosingDialog>(path);
    form.show();
  }
  bool labelRed() const { return form.Label1->palette().color(QPalette::WindowText) == QColor(255, 0, 0); }

  QTemporaryDir dir;
  ImageSpec spec;
  std::string path;
  Bytes image;
  SimWorld world;
  std::shared_ptr<sim::ModelPeer> device;
  app::Form1 form{world};
  BoxCloser boxes;
  int quits = 0;
};

// With pacing the blocks take virtual time, about 12.5 ms each (1.6 s over 128), which gives the
// tests room to act in the middle of a transfer.
sim::SimConfig paced() {
  sim::SimConfig c;
  c.pacing = true;
  return c;
}

}  // namespace

TEST(WindowOperations, OpenScanAndDownloadFromTheControls) {
  WindowRig r(paced());
  r.form.mOpen->trigger();
  EXPECT_EQ(r.form.ImagePath, r.path);
  EXPECT_TRUE(r.form.ImageLoaded);
  EXPECT_TRUE(r.form.Label3->isVisible());
  // The range covers 0x5000 - 0x1000 = 0x4000 = 16384 bytes, which is the 128 blocks of 128 bytes
  // that the transfer texts count below.
  EXPECT_TRUE(r.form.Label3->text().startsWith("CheckSum 0x1000~0x4FFF: "));
  EXPECT_TRUE(r.form.Cmd_DownloadCode->isVisible());

  r.form.Cmd_AutoScan->click();
  EXPECT_EQ(r.boxes.texts, QStringList({"Device Detected on COM3"}));
  EXPECT_EQ(r.form.CommPort_Value, 3);
  EXPECT_EQ(r.form.Combo_comport->currentText(), "COM3");
  EXPECT_EQ(r.form.statusText(), "CommPort 3");

  // The result line blinks while the 128 paced blocks (about 1.6 s) go out,
  // and a click on Auto Scan meanwhile is ignored.
  std::vector<bool> shown;
  // Times are in microseconds: one sample every 0.1 s. All of these callbacks must be queued
  // before the download click, because that click returns only when the transfer is over.
  for (std::uint64_t t = 100000; t < 3000000; t += 100000)
    r.world.after(t, [&] { shown.push_back(r.form.Label1->isVisible()); });
  r.world.after(500000, [&] { r.form.Cmd_AutoScan->click(); });
  // The second status panel follows the blocks; the first keeps its text.
  QString midway, firstPanel;
  r.world.after(1000000, [&] {
    midway = r.form.transferText();
    firstPanel = r.form.statusText();
  });
  r.form.Cmd_DownloadCode->click();
  EXPECT_TRUE(QRegularExpression(R"(^Block \d+ of 128, \d+\.\d KB/s, \d+\.\d s left$)").match(midway).hasMatch())
      << midway.toStdString();
  EXPECT_EQ(firstPanel, "CommPort 3");
  // At the end: the bytes, the time and the rate.
  EXPECT_TRUE(QRegularExpression(R"(^16384 bytes in \d+\.\d s, \d+\.\d KB/s$)").match(r.form.transferText()).hasMatch())
      << r.form.transferText().toStdString();
  // One hidden sample is enough to prove the blinking; the checks below make sure that it stopped
  // with the label visible and the timer off.
  EXPECT_NE(std::find(shown.begin(), shown.end(), false), shown.end()) << "Label1 never blinked";
  EXPECT_EQ(r.boxes.texts.size(), 1);  // no second scan
  EXPECT_EQ(r.form.Label1->text(), "Uart Update Code OK");
  EXPECT_TRUE(r.form.Label1->isVisible());
  EXPECT_TRUE(r.labelRed());
  EXPECT_EQ(r.form.ProgressBar1->value(), 100);
  EXPECT_FALSE(r.form.Timer1().enabled());

  const Bytes& m = r.device->model().memory();
  // The image file has 36 bytes ahead of the content for address 0, so address 0x1000 lies at file
  // offset 36 + 4096 = 4132. The end, 0x5000, is exclusive.
  EXPECT_TRUE(std::equal(m.begin() + 0x1000, m.begin() + 0x5000, r.image.begin() + 36 + 0x1000));
}

TEST(WindowOperations, ExitDuringTheTransferEndsAtOnceAndShowsNothing) {
  WindowRig r(paced());
  r.form.mOpen->trigger();
  r.form.Cmd_AutoScan->click();
  r.world.after(600000, [&] { r.form.mExit->trigger(); });
  const auto start = r.world.nowUs();
  r.form.Cmd_DownloadCode->click();
  // Exit comes at 600000 us, which leaves 100000 us of virtual time to wind down; a transfer that
  // ran to its end would need about 1.6 s.
  EXPECT_LT(r.world.nowUs() - start, 700000u);
  EXPECT_EQ(r.quits, 1);
  EXPECT_EQ(r.form.Label1->text(), "Uart Update Code");  // no result written after the end
  EXPECT_FALSE(r.form.isVisible());
  EXPECT_FALSE(r.form.link().portOpen());
}

TEST(WindowOperations, DownloadWithoutAScanFailsOnTheClosedPort) {
  WindowRig r;
  r.form.mOpen->trigger();
  r.form.Cmd_DownloadCode->click();
  EXPECT_EQ(r.form.Label1->text(), "Uart Update Code Fail");
  EXPECT_TRUE(r.labelRed());
  // The failure comes before anything is sent: no port has received a single write.
  EXPECT_TRUE(r.world.writes().empty());
  // The second panel says why.
  EXPECT_FALSE(r.form.transferText().isEmpty());
  EXPECT_NE(r.form.transferText(), "Uart Update Code Fail");
}

// Box k stands for bit k - 1 of a 32-bit value sent high byte first. Boxes 1 and 32 give
// 0x80000001, box 9 gives 0x00000100. A grayed box counts as unchecked: box 2 would otherwise add
// 0x02 to the last byte.
TEST(WindowOperations, SetLedIOSendsTheCheckedBoxesAndShowsTheResult) {
  struct Case {
    std::vector<int> checked, grayed;
    std::vector<std::string> faults;
    Bytes payload;
    const char* caption;
  };
  for (const Case& c : {Case{{1, 32}, {}, {}, {0x80, 0x00, 0x00, 0x01}, "IO Set OK"},
                        Case{{9}, {2}, {}, {0x00, 0x00, 0x01, 0x00}, "IO Set OK"},
                        Case{{}, {}, {"corrupt:cmd=7:byte=6:xor=1"}, {0, 0, 0, 0}, "IO Set Fail"}}) {
    WindowRig r(deviceWith(c.faults));
    r.form.Cmd_AutoScan->click();
    for (int k : c.checked) r.form.Check(k)->setCheckState(Qt::Checked);
    for (int k : c.grayed) r.form.Check(k)->setCheckState(Qt::PartiallyChecked);
    r.form.Cmd_SetLedIO_Click();  // the button is hidden; its handler is complete
    const auto pins = r.world.writesTo(3);
    ASSERT_FALSE(pins.empty());
    // The scan has written to the port too, so only the last write is the IO frame: three bytes,
    // the four payload bytes, three bytes.
    const Bytes& f = pins.back().bytes;
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(Bytes(f.begin() + 3, f.begin() + 7), c.payload);
    EXPECT_EQ(r.form.Label1->text(), c.caption);
    EXPECT_TRUE(r.labelRed());
  }
  WindowRig closed;  // no scan: the port is closed
  closed.form.Cmd_SetLedIO_Click();
  EXPECT_EQ(closed.form.Label1->text(), "IO Set Fail");
}

TEST(WindowOperations, DeviceIdAndTheSeventyCommand) {
  WindowRig r;
  r.form.Cmd_AutoScan->click();
  EXPECT_TRUE(r.form.SendDeviceID(10));
  EXPECT_EQ(r.form.statusText(), "Set Device ID..");
  // In ASCII this is $DA and a carriage return: the ID 10 goes out as the single hex digit A.
  EXPECT_EQ(r.world.writesTo(3).back().bytes, (Bytes{0x24, 0x44, 0x41, 0x0D}));
  r.form.Send70AndQuit();
  // In ASCII $7067 and a carriage return; the closing 67 equals the hex sum of the two characters
  // before it, 0x37 + 0x30.
  EXPECT_EQ(r.world.writesTo(3).back().bytes, (Bytes{0x24, 0x37, 0x30, 0x36, 0x37, 0x0D}));
  EXPECT_EQ(r.quits, 1);
}

// A list given the window's tab stops draws the text after a tab at the
// first stop: 80 dialog units, a quarter of the average character width each.
TEST(WindowOperations, ListTabStopsPlaceTheTextAfterATab) {
  QListWidget list;
  // Without a frame the item's rectangle, given in viewport coordinates, can be used directly on
  // the grabbed image of the whole list.
  list.setFrameShape(QFrame::NoFrame);
  list.addItem(QStringLiteral("I\tI"));
  vt::app::Form1::SetListTabStops(&list);
  list.resize(800, 60);
  const QImage img = list.grab().toImage();
  const QRect row = list.visualItemRect(list.item(0));
  // Columns with dark pixels in the item's row: two clusters, one per "I".
  std::vector<int> dark;
  // The break records each column once, so dark is in ascending order and a gap between neighbours
  // means empty columns.
  for (int x = row.left(); x <= row.right(); ++x)
    for (int y = row.top(); y <= row.bottom(); ++y)
      if (qGray(img.pixel(x, y)) < 128) {
        dark.push_back(x);
        break;
      }
  ASSERT_FALSE(dark.empty());
  // If no gap is found this stays -1, and the comparison at the end fails.
  int second = -1;
  for (std::size_t i = 1; i < dark.size(); ++i)
    if (dark[i] - dark[i - 1] > 10) {
      second = dark[i];
      break;
    }
  // With an average width of 7 pixels the stop is 80 * 7 / 4 = 140, and the second letter may
  // start 139 to 145 pixels from the row's left edge.
  const double stop = 80 * list.fontMetrics().averageCharWidth() / 4.0;
  EXPECT_NEAR(second - row.left(), stop + 2, 3.0) << "text after the tab at x=" << second;
}

// --- Kept: the serial control's vocabulary (MSComm) -------------------------

namespace {

// Each member is built on the one before it, so the declaration order world, link, MSComm1 has to
// stay.
struct KeptRig {
  KeptRig() : link(world), MSComm1(link) { world.setPort(2, SimWorld::PortKind::Silent); }
  void open(int n) { link.openPort(n); }
  SimWorld world{1000};
  link::SerialLink link;
  app::MSComm MSComm1;
};

}  // namespace

TEST(ProgramDriven, OnAClosedPortSetsTheFlagAndThresholdWithoutError) {
  KeptRig r;
  // Starts at a value that neither mode sets, so that the 0 for master and the -1 for not master
  // are visible changes.
  r.MSComm1.RThreshold = 5;
  EXPECT_NO_THROW(r.MSComm1.PCMasterChange(true));
  EXPECT_TRUE(r.MSComm1.PCMasterMode);
  EXPECT_EQ(r.MSComm1.RThreshold, 0);
  EXPECT_NO_THROW(r.MSComm1.PCMasterChange(false));
  EXPECT_FALSE(r.MSComm1.PCMasterMode);
  EXPECT_EQ(r.MSComm1.RThreshold, -1);
}

TEST(ProgramDriven, DiscardsWaitingInputOnAnOpenPort) {
  KeptRig r;
  r.open(2);
  r.world.toHost(2, Bytes{9, 9}, r.world.nowUs());
  r.world.yield();
  // Makes sure that the two bytes have arrived; otherwise the check for an empty queue would prove
  // nothing.
  ASSERT_EQ(r.link.bytesWaiting(), 2);
  r.MSComm1.PCMasterChange(true);
  EXPECT_EQ(r.link.bytesWaiting(), 0);
}

TEST(PortTest, ReportsWhetherThePortOpened) {
  KeptRig r;
  r.world.setPort(7, SimWorld::PortKind::Busy);
  EXPECT_TRUE(r.MSComm1.TestComPort(2));
  EXPECT_EQ(r.MSComm1.CommPort, 2);
  EXPECT_EQ(r.world.openPort(), 2);
  EXPECT_FALSE(r.MSComm1.TestComPort(7));  // held by another program
  EXPECT_FALSE(r.MSComm1.TestComPort(9));  // absent
  // Port 2 was open before the two failed tries, so a failed test does not bring the earlier port
  // back.
  EXPECT_FALSE(r.link.portOpen());
}

TEST(ReceiveEvent, ActsOnlyOnReceiveEventsWhileThePcIsNotMaster) {
  struct Case {
    bool master;
    int event;
    bool replaced;
  };
  using app::MSComm;
  for (const Case c : {Case{true, MSComm::comEvReceive, false}, Case{false, MSComm::comEvReceive, true},
                       Case{false, MSComm::comEvCD, false}, Case{false, MSComm::comEvRing, false}}) {
    KeptRig r;
    r.open(2);
    r.world.toHost(2, Bytes{7, 8}, r.world.nowUs());
    r.world.yield();
    r.MSComm1.PCMasterMode = c.master;
    // A marker that differs from the waiting bytes: it survives when the event is ignored, and
    // then both bytes also remain in the queue.
    r.MSComm1.RxBytes = {1};
    r.MSComm1.raise(c.event);
    EXPECT_EQ(r.MSComm1.RxBytes, c.replaced ? Bytes({7, 8}) : Bytes({1})) << c.master << " " << c.event;
    EXPECT_EQ(r.link.bytesWaiting(), c.replaced ? 0 : 2);
  }
}

TEST(ReceiveEvent, ThresholdAboveZeroRaisesReceiveEvents) {
  KeptRig r;
  r.open(2);
  r.MSComm1.PCMasterMode = false;
  r.MSComm1.RThreshold = 1;
  r.world.toHost(2, Bytes{5, 6}, r.world.nowUs() + 100);
  r.world.advance(200);
  EXPECT_EQ(r.link.bytesWaiting(), 0);
  // RxBytes is replaced by each event, not extended: appending would leave two bytes here.
  EXPECT_EQ(r.MSComm1.RxBytes.size(), 1u);  // each byte raised its own event
}
