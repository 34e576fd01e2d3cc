#include "app/Form1.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "app/Form2.h"
#include "app/Layout.h"
#include "app/QtFileDialog.h"
#include "job/Ports.h"
#include "util/Utf8.h"

// The resources live in a static library; without this reference the linker
// drops them from the program.
static void initAppResources() { Q_INIT_RESOURCE(resources); }

namespace vt::app {

namespace {

// Client area of the window in twips: the controls' area and the status bar
// docked at its bottom.
constexpr int kClientW = 10728;
constexpr int kClientH = 6192;
constexpr int kStatusTop = 5940;

}  // namespace

Form1::Form1(vt::link::Backend& backend, QWidget* parent)
    : QMainWindow(parent), link_(backend), MSComm1_(link_), timer1_(backend.createTimer()) {
  initAppResources();
  mapNamedFonts();
  setObjectName("Form1");
  setWindowIcon(QIcon(QStringLiteral(":/veltrane/icon.png")));
  // Single fixed border, close box only.
  setAcceptDrops(true);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  quitHook = [] { QCoreApplication::quit(); };
  CommonDialog1 = std::make_unique<QtFileDialog>(this);

  timer1_->setEnabled(false);
  timer1_->setInterval(1000);
  timer1_->onTick = [this] { Timer1_Timer(); };

  buildControls();
  buildMenus();

  // The client area below the menu bar is the controls' area plus the status
  // bar; a native (global) menu bar takes no room in the window.
  const int menuH = menuBar()->isNativeMenuBar() ? 0 : menuBar()->sizeHint().height();
  setFixedSize(px(kClientW), menuH + px(kClientH));
  centerOnScreen(this);

  Form_Load();
}

Form1::~Form1() = default;

void Form1::buildControls() {
  auto* client = new QWidget(this);
  client->setObjectName("client");
  client->setFixedSize(px(kClientW), px(kStatusTop));
  setCentralWidget(client);

  Label2 = new QLabel(QStringLiteral("VELTRANE"), client);
  Label2->setObjectName("Label2");
  place(Label2, 2400, 120, 3735, 255);
  Label2->setFont(arial(12, true));
  Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTextColor(Label2, QColor(0, 0, 255));

  Frame4 = new QGroupBox(QStringLiteral("CommPort Link"), client);
  Frame4->setObjectName("Frame4");
  place(Frame4, 7680, 0, 2775, 735);
  Frame4->setFont(arial(8.4, true));

  // The two controls inside the frame set their own (regular) font; the
  // frame's bold must not carry over.
  Combo_comport = new QComboBox(Frame4);
  Combo_comport->setObjectName("Combo_comport");
  place(Combo_comport, 120, 240, 1095, 330);
  Combo_comport->setFont(arial(8.4));
  Combo_comport->setEnabled(false);

  Cmd_AutoScan = new QPushButton(QStringLiteral("Auto Scan"), Frame4);
  Cmd_AutoScan->setObjectName("Cmd_AutoScan");
  place(Cmd_AutoScan, 1320, 240, 1335, 375);
  Cmd_AutoScan->setFont(arial(8.4));

  Cmd_SetLedIO = new QPushButton(QStringLiteral("Set LED IO"), client);
  Cmd_SetLedIO->setObjectName("Cmd_SetLedIO");
  place(Cmd_SetLedIO, 6720, 1080, 1455, 852);
  Cmd_SetLedIO->setFont(arial(7.8));
  Cmd_SetLedIO->hide();

  Cmd_DownloadCode = new QPushButton(QStringLiteral("Download Code"), client);
  Cmd_DownloadCode->setObjectName("Cmd_DownloadCode");
  place(Cmd_DownloadCode, 6720, 2160, 1452, 852);
  Cmd_DownloadCode->setFont(arial(8.4));
  Cmd_DownloadCode->hide();

  // Four rows of eight, Check32 at the top left and Check1 at the bottom right.
  for (int k = 1; k <= 32; ++k) {
    auto* box = new QCheckBox(QStringLiteral("P0.%1").arg(k - 1), client);
    box->setObjectName(QStringLiteral("Check%1").arg(k));
    const int row = (32 - k) / 8;
    const int col = (32 - k) % 8;
    place(box, 200 + 800 * col, 800 + 300 * row, 732, 420);
    if (k >= 16 && k <= 18) box->setEnabled(false);
    box->hide();
    checks_[static_cast<std::size_t>(k - 1)] = box;
  }

  Label3 = new QLabel(QStringLiteral("Label3"), client);
  Label3->setObjectName("Label3");
  place(Label3, 360, 2280, 4572, 612);
  Label3->setFont(arial(13.2));
  Label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label3->setWordWrap(true);
  Label3->hide();

  Label1 = new QLabel(client);
  Label1->setObjectName("Label1");
  place(Label1, 360, 3120, 4572, 732);
  Label1->setFont(arial(13.2));
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label1->setWordWrap(true);

  ProgressBar1 = new QProgressBar(client);
  ProgressBar1->setObjectName("ProgressBar1");
  place(ProgressBar1, 2280, 4560, 4692, 612);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->hide();

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setFixedHeight(px(kClientH - kStatusTop));
  statusPanel_ = new QLabel(StatusBar1);
  statusPanel_->setObjectName("StatusBar1_Panel1");
  statusPanel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  StatusBar1->addWidget(statusPanel_, 1);
  // The second panel shows the transfer's figures while blocks go out.
  transferPanel_ = new QLabel(StatusBar1);
  transferPanel_->setObjectName("StatusBar1_Panel2");
  transferPanel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  transferPanel_->setMinimumWidth(px(3600));
  StatusBar1->addPermanentWidget(transferPanel_);
  tracePanel_ = new QLabel(StatusBar1);
  tracePanel_->setObjectName("StatusBar1_Trace");
  tracePanel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  tracePanel_->hide();
  StatusBar1->addPermanentWidget(tracePanel_);
  setStatusBar(StatusBar1);

  connect(Cmd_AutoScan, &QPushButton::clicked, this, &Form1::Cmd_AutoScan_Click);
  connect(Cmd_DownloadCode, &QPushButton::clicked, this, &Form1::Cmd_DownloadCode_Click);
  connect(Cmd_SetLedIO, &QPushButton::clicked, this, &Form1::Cmd_SetLedIO_Click);
}

void Form1::buildMenus() {
  mFile = menuBar()->addMenu(QStringLiteral("File"));
  mFile->setObjectName("mFile");
  mFile->menuAction()->setObjectName("mFile");
  mOpen = mFile->addAction(QStringLiteral("Oepn"));
  mOpen->setObjectName("mOpen");
  mOpen->setShortcut(QKeySequence::Open);
  mExit = mFile->addAction(QStringLiteral("Exit"));
  mExit->setObjectName("mExit");

  mHelp = menuBar()->addMenu(QStringLiteral("Help"));
  mHelp->setObjectName("mHelp");
  mHelp->menuAction()->setObjectName("mHelp");
  mAbout = mHelp->addAction(QStringLiteral("About"));
  mAbout->setObjectName("mAbout");

  rebuildRecentMenu();

  connect(mOpen, &QAction::triggered, this, &Form1::mOpen_Click);
  connect(mExit, &QAction::triggered, this, &Form1::mExit_Click);
  connect(mAbout, &QAction::triggered, this, &Form1::mAbout_Click);
}

void Form1::Form_Load() {
  Label_Version = QStringLiteral("2020.12.15");
  CommonDialog1->setFileName("");
  Label_Name = QStringLiteral("Veltrane");
  setWindowTitle(Label_Name);
  removeSystemMenuEntries();

  // The port stays closed; the scan opens one.
  MSComm1_.CommPort = 1;
  MSComm1_.Settings = vt::link::settingsText(vt::link::kProtocolLine);
  MSComm1_.RThreshold = 0;

  for (const job::PortSpec& p : job::scanPorts()) Combo_comport->addItem(QString::fromStdString(p.given));
  Combo_comport->setCurrentIndex(2);
  CommPort_Value = 3;

  MSComm1_.PCMasterChange(true);
  ImageLoaded = false;

  // The dialog starts where the last image of an earlier run lies (the
  // program's folder when there is none).
  if (const QStringList recent = recentImages(); !recent.isEmpty())
    CommonDialog1->setInitDir(QFileInfo(recent.first()).absolutePath().toStdString());
}

void Form1::removeSystemMenuEntries() {
#ifdef Q_OS_WIN
  // Maximize and Size go; Close, Move and the rest stay.
  constexpr UINT kScMaximize = 0xF030;
  constexpr UINT kScSize = 0xF000;
  if (HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(winId()), FALSE)) {
    RemoveMenu(menu, kScMaximize, MF_BYCOMMAND);
    RemoveMenu(menu, kScSize, MF_BYCOMMAND);
  }
#endif
}

QCheckBox* Form1::Check(int k) const {
  if (k < 1 || k > 32) return nullptr;
  return checks_[static_cast<std::size_t>(k - 1)];
}

void Form1::setStatusText(const QString& text) { statusPanel_->setText(text); }

QString Form1::statusText() const { return statusPanel_->text(); }

void Form1::setTransferText(const QString& text) {
  transferPanel_->setText(text);
  // A failure's detail with its hint can be longer than the bar is wide.
  transferPanel_->setToolTip(text);
}

QString Form1::transferText() const { return transferPanel_->text(); }

void Form1::setTraceProblem(const QString& text) {
  tracePanel_->setText(text);
  tracePanel_->setVisible(!text.isEmpty());
}

QString Form1::traceProblem() const { return tracePanel_->text(); }

void Form1::traceTo(vt::link::TraceFile& file) {
  traceSink_ = std::make_unique<vt::link::LinkTrace>(file, link_);
  link_.setTrace(traceSink_.get());
  // Called on the thread that writes the trace: the window's own.
  file.setFailureHandler([this](const std::string& reason) {
    qWarning("veltrane: the trace could not be written completely: %s", vt::util::displayText(reason).c_str());
    setTraceProblem(QStringLiteral("Trace incomplete: ") + QString::fromStdString(vt::util::displayText(reason)));
  });
}

void Form1::Timer1_Timer() {
  // The result line blinks; the timer stays enabled and keeps ticking.
  Label1->setVisible(Label1->isHidden());
}

bool Form1::runExclusive(const std::function<void()>& op) {
  if (busy_ || link_.ending()) return false;
  busy_ = true;
  try {
    op();
  } catch (const vt::link::ProgramEnding&) {
    // The program is ending: the operation stops and shows nothing.
  } catch (...) {
    // A failing operation has shown its own failure text already; whatever
    // it threw must not take the program down.
  }
  busy_ = false;
  return true;
}

void Form1::Cmd_AutoScan_Click() {
  runExclusive([this] { runAutoScan(); });
}

void Form1::Cmd_DownloadCode_Click() {
  runExclusive([this] { runDownloadCode(); });
}

void Form1::Cmd_SetLedIO_Click() {
  runExclusive([this] { runSetLedIO(); });
}

void Form1::mOpen_Click() {
  runExclusive([this] { runOpen(); });
}

void Form1::mAbout_Click() {
  runExclusive([this] { runAbout(); });
}

void Form1::mExit_Click() { endProgram(); }

void Form1::closeEvent(QCloseEvent* event) {
  endProgram();
  event->accept();
}

void Form1::endProgram() {
  if (link_.ending()) return;
  // From here every yield throws, so a waiting operation unwinds at once.
  link_.requestEnd();
  vt::link::SerialLink::stopTimer(*timer1_);
  vt::link::SerialLink::stopTimer(link_.replyTimer());
  vt::link::SerialLink::stopTimer(link_.giveUpTimer());
  link_.closePort();
  hide();
  if (quitHook) quitHook();
}

void Form1::runAbout() {
  // A new box every time, without owner: it is modal for the whole program.
  Form2 about(Label_Version);
  about.exec();
}

}  // namespace vt::app
