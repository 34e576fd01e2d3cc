// The main window and the About box on a virtual-time link: start-up state,
// layout, menus, the blink, the About box, one operation at a time, and
// ending the program in the middle of a wait.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <QTemporaryDir>

#include "app/Form1.h"
#include "app/OpenCommand.h"
#include "app/Form2.h"
#include "link/sim/SimWorld.h"

namespace {

using vt::app::Form1;
using vt::app::Form2;
using vt::link::sim::SimWorld;

// Drives the main window and the About box against a SimWorld, so timers and waits advance on a
// virtual clock. Most tests use a window whose operations only note their names, which lets clicks
// pass through the real handlers without any port traffic. Whatever must happen in the middle of
// an operation is scheduled on the world before the operation starts and runs while its delay
// advances the clock. Modal boxes run in Qt's own event loop instead, so a real timer has to act
// on them. Ending the program is diverted to a hook that counts.
constexpr std::uint64_t kMs = 1000;  // virtual clock runs in microseconds

// A window whose operations only record that they ran.
class RecordingForm : public Form1 {
 public:
  using Form1::Form1;
  // Names in the order the operations ran. A click that was refused leaves no entry, so an empty
  // list proves that nothing got through.
  std::vector<std::string> ran;
  // Off by default so that About returns at once like the other operations; otherwise
  // clickEverything would block in the modal box with nobody to close it.
  bool realAbout = false;

 protected:
  void runAutoScan() override { ran.push_back("AutoScan"); }
  void runDownloadCode() override { ran.push_back("DownloadCode"); }
  void runSetLedIO() override { ran.push_back("SetLedIO"); }
  void runOpen() override { ran.push_back("Open"); }
  void runAbout() override {
    ran.push_back("About");
    if (realAbout) Form1::runAbout();
  }
};

// Runs act on the modal widget as soon as one is shown; gives up after a few
// seconds so that a box that never opens cannot leave a timer behind.
void whenModal(std::function<void(QWidget*)> act) {
  // A real QTimer, because the modal loop processes Qt events and does not move the virtual clock.
  // Call this before opening the box: the opening call does not return until the box is closed.
  auto* poll = new QTimer;
  // Shared ownership keeps the counter alive after whenModal has returned, when the timer is still
  // ticking.
  auto tries = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, [poll, tries, act] {
    QWidget* w = QApplication::activeModalWidget();
    // The count rises only on ticks that find no modal widget. At 5 ms a tick, the 601st empty
    // one, after about 3 s, gives up without calling act.
    if (w || ++*tries > 600) {
      // Stopped before act runs, so that events processed inside act cannot trigger a second call.
      // The deletion is deferred because this lambda belongs to the timer and is still executing.
      poll->stop();
      poll->deleteLater();
      if (w) act(w);
    }
  });
  poll->start(5);
}

// The order here is the order the names must have in ran once the window is idle. click() also
// works on hidden buttons, so Cmd_DownloadCode and Cmd_SetLedIO need not be shown first.
void clickEverything(Form1& f) {
  f.Cmd_AutoScan->click();
  f.Cmd_DownloadCode->click();
  f.Cmd_SetLedIO->click();
  f.mOpen->trigger();
  f.mAbout->trigger();
}

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    // Several tests close or hide the window. Without this Qt could quit the application on the
    // last close, although later tests in the same process still need it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Replaces the real quit, so that a test can end the program and go on to check the state left
    // behind.
    form.quitHook = [this] { ++quits; };
    form.show();
  }

  // Declared before the form, which is built on a reference to it; members are destroyed in
  // reverse order, so the world also outlives the window.
  SimWorld world;
  RecordingForm form{world};
  int quits = 0;
};

// --- Start-up -----------------------------------------------------------------

TEST(WindowStartUp, LoadHandlerSetsStateAndConfiguresTheClosedPort) {
  SimWorld world;

  Form1 f(world);

  auto& comm = f.MSComm1();
  EXPECT_EQ(comm.CommPort, 1);
  EXPECT_EQ(comm.Settings, "115200,n,8,1");
  EXPECT_EQ(comm.RThreshold, 0);
  EXPECT_FALSE(f.link().portOpen());
  EXPECT_TRUE(world.openAttempts().empty());

  EXPECT_EQ(f.Label_Version, "2020.12.15");
  EXPECT_EQ(f.Label_Name, "Veltrane");
  EXPECT_EQ(f.windowTitle(), "Veltrane");
  EXPECT_EQ(f.CommPort_Value, 3);
  EXPECT_TRUE(f.MSComm1().PCMasterMode);
  EXPECT_FALSE(f.ImageLoaded);
  EXPECT_TRUE(f.ImagePath.empty());
  EXPECT_TRUE(f.CommonDialog1->FileName.empty());

  ASSERT_EQ(f.Combo_comport->count(), 15);
  EXPECT_EQ(f.Combo_comport->itemText(0), "COM1");
  EXPECT_EQ(f.Combo_comport->itemText(14), "COM15");
  EXPECT_EQ(f.Combo_comport->currentText(), "COM3");
  EXPECT_FALSE(f.Combo_comport->isEnabled());

  EXPECT_EQ(f.Timer1().interval(), 1000);
  EXPECT_FALSE(f.Timer1().enabled());
}

TEST_F(WindowTest, ShowsOnlyBannerFramePortListResultLineAndStatusBar) {
  EXPECT_EQ(form.Label2->text(), "VELTRANE");
  EXPECT_EQ(form.Label2->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  EXPECT_EQ(form.Frame4->title(), "CommPort Link");
  EXPECT_EQ(form.Cmd_AutoScan->text(), "Auto Scan");
  EXPECT_EQ(form.Cmd_DownloadCode->text(), "Download Code");
  EXPECT_EQ(form.Cmd_SetLedIO->text(), "Set LED IO");
  EXPECT_TRUE(form.Label1->text().isEmpty());
  EXPECT_EQ(form.Label3->text(), "Label3");
  EXPECT_TRUE(form.statusText().isEmpty());
  EXPECT_EQ(form.ProgressBar1->minimum(), 0);
  EXPECT_EQ(form.ProgressBar1->maximum(), 100);

  // isVisible() is true only if the parents are shown too, so the two controls inside Frame4 also
  // prove that the frame is visible.
  for (QWidget* w : std::initializer_list<QWidget*>{form.Label2, form.Frame4, form.Combo_comport,
                                                    form.Cmd_AutoScan, form.Label1, form.StatusBar1})
    EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
  for (QWidget* w : std::initializer_list<QWidget*>{form.Label3, form.Cmd_DownloadCode, form.Cmd_SetLedIO,
                                                    form.ProgressBar1})
    EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
}

TEST_F(WindowTest, CheckBoxesAreHiddenWithTheirPinCaptions) {
  struct Case {
    int k;
    const char* caption;
    bool enabled;
  };
  // Box k carries pin k - 1: Check1 is P0.0 and Check32 is P0.31. The cases lie on both sides of
  // the disabled run, so 15 and 19 are enabled while 16 to 18 are not.
  const Case cases[] = {{1, "P0.0", true},    {15, "P0.14", true},  {16, "P0.15", false}, {17, "P0.16", false},
                        {18, "P0.17", false}, {19, "P0.18", true},  {32, "P0.31", true}};
  for (const Case& c : cases) {
    QCheckBox* box = form.Check(c.k);
    ASSERT_NE(box, nullptr) << c.k;
    EXPECT_EQ(box->objectName(), QString("Check%1").arg(c.k));
    EXPECT_EQ(box->text(), c.caption) << c.k;
    EXPECT_EQ(box->isEnabled(), c.enabled) << c.k;
  }
  // isHidden() tests the box's own state, so it cannot pass merely because a parent is not shown.
  for (int k = 1; k <= 32; ++k) EXPECT_TRUE(form.Check(k)->isHidden()) << k;
}

// --- Layout -------------------------------------------------------------------

TEST_F(WindowTest, ControlsSitAtTheirPixelPositions) {
  struct Case {
    const char* name;
    QRect rect;  // relative to the client area, or to Frame4 for its two controls
    const char* parent;
  };
  // The check boxes form four rows of eight, numbered downwards from left to right: 32 to 25 in
  // the first row, 24 starting the second. Rows are 20 pixels apart, so Check1 ends the fourth row
  // at y = 53 + 3 * 20 = 113.
  const Case cases[] = {
      {"Label2", {160, 8, 249, 17}, "client"},
      {"Frame4", {512, 0, 185, 49}, "client"},
      {"Combo_comport", {8, 16, 73, 22}, "Frame4"},
      {"Cmd_AutoScan", {88, 16, 89, 25}, "Frame4"},
      {"Cmd_SetLedIO", {448, 72, 97, 57}, "client"},
      {"Cmd_DownloadCode", {448, 144, 97, 57}, "client"},
      {"Label3", {24, 152, 305, 41}, "client"},
      {"Label1", {24, 208, 305, 49}, "client"},
      {"ProgressBar1", {152, 304, 313, 41}, "client"},
      {"Check32", {13, 53, 49, 28}, "client"},
      {"Check25", {387, 53, 49, 28}, "client"},
      {"Check24", {13, 73, 49, 28}, "client"},
      {"Check1", {387, 113, 49, 28}, "client"},
  };
  for (const Case& c : cases) {
    auto* w = form.findChild<QWidget*>(c.name);
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->geometry(), c.rect) << c.name;
    EXPECT_EQ(w->parentWidget()->objectName(), c.parent) << c.name;
  }
}

TEST_F(WindowTest, ClientAreaIsControlsAreaAboveA17PixelStatusBar) {
#ifdef _WIN32
  GTEST_SKIP() << "the status bar's height follows the platform style's font metrics, which differ under Wine";
#endif
  QWidget* client = form.centralWidget();
  EXPECT_EQ(client->size(), QSize(715, 396));
  const QRect bar = form.StatusBar1->geometry();
  // Measured from the top of the client area, since the menu bar may take up space above it. A
  // difference of 396, the client's height, means that the bar follows without a gap.
  EXPECT_EQ(bar.top() - client->geometry().top(), 396);
  EXPECT_EQ(bar.left(), 0);
  EXPECT_EQ(bar.width(), 715);
  EXPECT_EQ(bar.height(), 17);
  // QRect::bottom() is top + height - 1, hence the - 1 for a bar that ends exactly at the window's
  // lower edge.
  EXPECT_EQ(bar.bottom(), form.height() - 1);
}

TEST_F(WindowTest, FontsAreArialAtTheirSizesAndWeights) {
  struct Case {
    QWidget* w;
    double points;
    bool bold;
  };
  // The frame is bold; the two controls inside it must not inherit that.
  const Case cases[] = {{form.Label2, 12, true},          {form.Frame4, 8.4, true},
                        {form.Combo_comport, 8.4, false}, {form.Cmd_AutoScan, 8.4, false},
                        {form.Cmd_SetLedIO, 7.8, false},  {form.Cmd_DownloadCode, 8.4, false},
                        {form.Label1, 13.2, false},       {form.Label3, 13.2, false}};
  for (const Case& c : cases) {
    const QFont f = c.w->font();
    const std::string name = c.w->objectName().toStdString();
    EXPECT_EQ(f.family(), "Arial") << name;
    // The sizes are fractions of a point, such as 8.4, so they are read as floating point and
    // compared with a tolerance.
    EXPECT_NEAR(f.pointSizeF(), c.points, 0.01) << name;
    EXPECT_EQ(f.bold(), c.bold) << name;
    EXPECT_FALSE(f.italic()) << name;
  }
}

TEST_F(WindowTest, WindowHasFixedSizeAndOnlyACloseBox) {
  const QSize before = form.size();
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  // With equal minimum and maximum sizes Qt clamps the request, so the size must stay as it was.
  form.resize(before.width() + 200, before.height() + 100);
  EXPECT_EQ(form.size(), before);

  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(form.StatusBar1->isSizeGripEnabled());
}

// The operator finds each command under its caption; choosing it runs it.
TEST_F(WindowTest, EachMenuItemRunsItsCommand) {
  // Matches the caption exactly and returns null if there is none, which the assertions below
  // catch before the pointer is used.
  const auto find = [](const QList<QAction*>& actions, const QString& text) -> QAction* {
    for (QAction* a : actions)
      if (a->text() == text) return a;
    return nullptr;
  };
  struct Case {
    const char* menu;
    const char* item;
    const char* runs;  // nullptr: the program ends
  };
  // Exit has to come last: once the program is ending, no other command runs.
  for (const Case c : {Case{"File", "Oepn", "Open"}, Case{"Help", "About", "About"}, Case{"File", "Exit", nullptr}}) {
    QAction* menu = find(form.menuBar()->actions(), c.menu);
    ASSERT_NE(menu, nullptr) << c.menu;
    QAction* item = find(menu->menu()->actions(), c.item);
    ASSERT_NE(item, nullptr) << c.item;
    item->trigger();
    if (c.runs)
      EXPECT_EQ(form.ran.back(), c.runs) << c.item;
    else
      EXPECT_EQ(quits, 1);
  }
  EXPECT_EQ(form.menuBar()->actions().size(), 2);
}

TEST_F(WindowTest, StatusTextIsTheFirstPanel) {
  form.setStatusText("CommPort 4");
  EXPECT_EQ(form.statusText(), "CommPort 4");
  auto* panel = form.StatusBar1->findChild<QLabel*>();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->text(), "CommPort 4");
}

#ifndef _WIN32  // a file size limit (setrlimit) is POSIX
// A trace write that fails (a file size limit here) shows in a panel of its
// own at the right of the status bar, once.
TEST_F(WindowTest, ATraceThatCannotBeWrittenShowsInTheStatusBar) {
  QTemporaryDir dir;
  vt::link::TraceFile trace;
  std::string why;
  ASSERT_TRUE(trace.open(dir.filePath("trace.txt").toStdString(), why)) << why;
  form.traceTo(trace);
  auto* panel = form.StatusBar1->findChild<QLabel*>("StatusBar1_Trace");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isHidden());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the size limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
  // the write fail with an error that the trace can report.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. Keeping the hard limit allows an unprivileged process to raise
  // the soft one again afterwards.
  const rlimit small{1000, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The text alone is 19 characters, so 100 lines make at least 1900 bytes and are sure to pass
  // the limit of 1000. The limit covers the whole process, so it is restored before any result is
  // checked.
  for (int i = 0; i < 100; ++i) form.link().traceEvent("a line of the trace");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(trace.failure(), "File too large");
  EXPECT_FALSE(panel->isHidden());
  EXPECT_EQ(form.traceProblem(), "Trace incomplete: File too large");
  // The trace is local to this test while the form belongs to the fixture and lives longer, so the
  // link must let go of it before it is destroyed.
  form.link().setTrace(nullptr);
}
#endif

// --- Blink --------------------------------------------------------------------

TEST_F(WindowTest, Timer1TogglesTheResultLineEverySecond) {
  form.Timer1().setEnabled(true);
  // One millisecond short of the interval nothing may have changed; the next millisecond completes
  // the second and hides the line.
  world.advance(999 * kMs);
  EXPECT_TRUE(form.Label1->isVisible());
  world.advance(1 * kMs);
  EXPECT_FALSE(form.Label1->isVisible());
  world.advance(1000 * kMs);
  EXPECT_TRUE(form.Label1->isVisible());
  EXPECT_TRUE(form.Timer1().enabled());

  // Stopped while hidden, the line stays as it is.
  world.advance(1000 * kMs);
  form.Timer1().setEnabled(false);
  // Three intervals, an odd number, on purpose: a timer still running would toggle hidden, shown,
  // hidden, shown and leave the line visible.
  world.advance(3000 * kMs);
  EXPECT_FALSE(form.Label1->isVisible());
}

// --- About box ----------------------------------------------------------------

TEST(AboutBox, LayoutAndTexts) {
  Form2 box("2020.12.15");
  EXPECT_EQ(box.windowTitle(), "About");
  EXPECT_EQ(box.size(), QSize(289, 202));
  EXPECT_EQ(box.minimumSize(), box.maximumSize());
  EXPECT_FALSE(box.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(box.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(box.windowIcon().isNull());

  struct Case {
    QWidget* w;
    QRect rect;  // Image1, lblversion and Label3 relative to Frame1
  };
  const Case cases[] = {{box.Label2, {40, 13, 201, 17}},   {box.Frame1, {8, 40, 273, 113}},
                        {box.Image1, {8, 24, 73, 73}},     {box.lblversion, {88, 24, 97, 33}},
                        {box.Label3, {88, 56, 177, 41}},   {box.ok_cmd, {104, 168, 73, 25}}};
  for (const Case& c : cases) EXPECT_EQ(c.w->geometry(), c.rect) << c.w->objectName().toStdString();
  for (QWidget* w : {static_cast<QWidget*>(box.Image1), static_cast<QWidget*>(box.lblversion),
                     static_cast<QWidget*>(box.Label3)})
    EXPECT_EQ(w->parentWidget(), box.Frame1);

  EXPECT_EQ(box.Label2->text(), "VELTRANE");
  EXPECT_TRUE(box.Label2->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(box.Label2->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  EXPECT_EQ(box.Label2->font().family(), "Arial");
  EXPECT_NEAR(box.Label2->font().pointSizeF(), 11.4, 0.01);
  EXPECT_TRUE(box.Label2->font().bold());
  EXPECT_TRUE(box.Frame1->title().isEmpty());
  EXPECT_TRUE(box.Frame1->font().bold());
  EXPECT_TRUE(box.Frame1->font().italic());
  EXPECT_EQ(box.ok_cmd->text(), "Ok");
  EXPECT_NEAR(box.ok_cmd->font().pointSizeF(), 9, 0.01);
  EXPECT_TRUE(box.ok_cmd->font().bold());
  EXPECT_FALSE(box.Label3->text().isEmpty());

  // The picture is larger than its 73 x 73 label, so scaled contents are needed to show all of it
  // instead of a cropped part.
  EXPECT_EQ(box.Image1->pixmap().size(), QSize(146, 141));
  EXPECT_TRUE(box.Image1->hasScaledContents());
  EXPECT_EQ(box.lblversion->text(), "Release Version :\r\n2020.12.15");
}

TEST_F(WindowTest, AboutBoxIsModalShowsTheVersionAndIsMadeAnewEachTime) {
  form.realAbout = true;
  // Two rounds show that a closed box does not prevent the next opening. The flags start false in
  // each, so a box that never appears fails the round.
  for (int opening = 1; opening <= 2; ++opening) {
    QString text;
    bool ownerless = false;
    bool clickIgnored = false;
    bool seen = false;
    // Armed before mAbout_Click, which blocks until the box is closed. The locals captured by
    // reference are therefore still alive when this runs.
    whenModal([&](QWidget* w) {
      auto* box = qobject_cast<Form2*>(w);
      if (box) {
        seen = true;
        text = box->lblversion->text();
        ownerless = box->parentWidget() == nullptr && box->windowModality() == Qt::ApplicationModal;
        // The main window does not react while the box is open.
        const auto before = form.ran.size();
        // The handlers are called directly, so Qt's blocking of input to windows behind a modal
        // box plays no part: the window itself must refuse.
        form.Cmd_AutoScan_Click();
        form.Cmd_DownloadCode_Click();
        clickIgnored = form.ran.size() == before;
        box->ok_cmd->click();
      } else {
        // Some other modal widget is closed as well, so that the blocked call can return and the
        // test fails on seen instead of hanging.
        w->close();
      }
    });
    form.mAbout_Click();
    ASSERT_TRUE(seen) << opening;
    EXPECT_EQ(text, "Release Version :\r\n2020.12.15") << opening;
    EXPECT_TRUE(ownerless);
    EXPECT_TRUE(clickIgnored);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
  // After Ok the window responds again.
  form.Cmd_AutoScan_Click();
  EXPECT_EQ(form.ran.back(), "AutoScan");
}

// --- One operation at a time ------------------------------------------------

TEST_F(WindowTest, ClicksDuringAnOperationAreIgnoredNotNested) {
  bool innerRan = false;
  bool innerAccepted = true;
  bool busyInside = false;
  // Falls 100 ms into the 1000 ms delay below, so all of this runs nested inside the outer
  // operation.
  world.after(100 * kMs, [&] {
    busyInside = form.busy();
    // A refused operation is dropped, not queued: the call returns false and innerRan stays false
    // to the end. innerAccepted starts true so that a callback that never ran would also fail.
    innerAccepted = form.runExclusive([&] { innerRan = true; });
    clickEverything(form);
  });
  const std::uint64_t start = world.nowUs();
  bool finished = false;
  EXPECT_TRUE(form.runExclusive([&] {
    form.link().delay(1000);
    finished = true;
  }));

  EXPECT_TRUE(finished);
  EXPECT_GT(world.nowUs() - start, 1000 * kMs);
  EXPECT_TRUE(busyInside);
  EXPECT_FALSE(innerAccepted);
  EXPECT_FALSE(innerRan);
  EXPECT_TRUE(form.ran.empty());
  EXPECT_FALSE(form.busy());

  // Idle again: every click runs its operation.
  clickEverything(form);
  EXPECT_EQ(form.ran, (std::vector<std::string>{"AutoScan", "DownloadCode", "SetLedIO", "Open", "About"}));
}

TEST_F(WindowTest, NothingAnOperationThrowsEscapes) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  // The int is not derived from std::exception, so only a catch-all handler can stop it.
  // ProgramEnding thrown by an operation must not by itself end the program: the quit count stays
  // 0 and the window stays visible.
  const Case cases[] = {
      {"LinkError", [] { throw vt::link::LinkError("port closed"); }},
      {"std::exception", [] { throw std::runtime_error("bad file"); }},
      {"ProgramEnding", [] { throw vt::link::ProgramEnding(); }},
      {"other", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    bool ran = false;
    // The result true means that the operation was accepted and started, not that it succeeded; it
    // is true here although the operation throws.
    EXPECT_NO_THROW(EXPECT_TRUE(form.runExclusive([&] {
      ran = true;
      c.fail();
    }))) << c.name;
    EXPECT_TRUE(ran) << c.name;
    // The guard is free again.
    EXPECT_FALSE(form.busy()) << c.name;
    // busy() alone could mislead, so a second operation proves that the window really accepts work
    // after the failure.
    bool next = false;
    EXPECT_TRUE(form.runExclusive([&] { next = true; })) << c.name;
    EXPECT_TRUE(next) << c.name;
  }
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(form.isVisible());
}

// --- Ending -------------------------------------------------------------------

TEST_F(WindowTest, EndingDuringAWaitStopsTheOperationAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Form1&)> end;
  };
  const Case cases[] = {
      {"File, Exit", [](Form1& f) { f.mExit->trigger(); }},
#ifdef _WIN32
      // The close event that the system's close box delivers (the Windows
      // build under Wine does not deliver the one of a programmatic close).
      {"close box", [](Form1& f) {
         QCloseEvent e;
         QApplication::sendEvent(&f, &e);
       }},
#else
      {"close box", [](Form1& f) { f.close(); }},
#endif
  };
  for (const Case& c : cases) {
    SimWorld w;
    w.setPort(1, SimWorld::PortKind::Silent);
    RecordingForm f(w);
    int quitCalls = 0;
    f.quitHook = [&] { ++quitCalls; };
    f.show();
    f.link().openPort(1);
    f.Timer1().setEnabled(true);

    w.after(200 * kMs, [&] { c.end(f); });
    bool finished = false;
    const std::uint64_t start = w.nowUs();
    EXPECT_TRUE(f.runExclusive([&] {
      f.link().delay(1000);
      finished = true;
    })) << c.name;

    EXPECT_FALSE(finished) << c.name;
    EXPECT_LT(w.nowUs() - start, 201 * kMs) << c.name;
    EXPECT_EQ(quitCalls, 1) << c.name;
    EXPECT_FALSE(f.isVisible()) << c.name;
    EXPECT_FALSE(f.link().portOpen()) << c.name;
    EXPECT_FALSE(f.Timer1().enabled()) << c.name;
    // Nothing is shown: no box, no result, no status.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << c.name;
    EXPECT_TRUE(f.Label1->text().isEmpty()) << c.name;
    EXPECT_TRUE(f.statusText().isEmpty()) << c.name;

    // Once ending, nothing runs any more and the end is not repeated.
    clickEverything(f);
    EXPECT_FALSE(f.runExclusive([] {})) << c.name;
    EXPECT_TRUE(f.ran.empty()) << c.name;
    f.mExit_Click();
    EXPECT_EQ(quitCalls, 1) << c.name;
  }
}

TEST_F(WindowTest, ExitWhileIdleEndsTheProgram) {
  form.mExit->trigger();
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(form.isVisible());
  // The link has to know of the end even when no wait was running that could be interrupted.
  EXPECT_TRUE(form.link().ending());
}

}  // namespace
