// The operations behind the window's buttons and menu items, the views
// through which they show their results in the window's controls, and (last)
// the kept operations that no control invokes.

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTextOption>

#include "app/Form1.h"
#include "app/Layout.h"
#include "app/OpenCommand.h"
#include "job/Hints.h"
#include "job/Job.h"
#include "job/ProgressThrottle.h"
#include "protocol/Commands.h"
#include "scan/AutoScan.h"
#include "update/CodeUpdate.h"
#include "util/Conversions.h"

namespace vt::app {

namespace {

void makeRed(QLabel* label) { setTextColor(label, QColor(255, 0, 0)); }

}  // namespace

// Every view the operations declare, on the window's controls; what the
// update reports becomes the result line Label1 (caption, red, blinking by
// Timer1 while blocks go out), the progress bar and its value.
class WindowViews : public scan::ScanView, public update::UpdateObserver, public app::OpenView {
 public:
  explicit WindowViews(Form1& f) : f_(f) {}

  // ScanView
  void setStatusText(const std::string& text) override { f_.setStatusText(QString::fromStdString(text)); }
  void messageBox(const std::string& text, const std::string& title, Icon icon) override {
    // The scan's failure box: a port above COM15 that it did not try is
    // named in the second panel first, so that it shows while the box does.
    if (icon == Icon::Error && text == "No Device Detected!!" && beforeNoDeviceBox) beforeNoDeviceBox();
    QMessageBox box(icon == Icon::Error         ? QMessageBox::Critical
                    : icon == Icon::Information ? QMessageBox::Information
                                                : QMessageBox::NoIcon,
                    QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok, &f_);
    box.setObjectName("MessageBox");
    // Hidden before it is done: the Windows build under Wine leaves a
    // modal dialog that closes itself on the screen and in its loop.
    QObject::connect(&box, &QMessageBox::buttonClicked, &box, &QWidget::hide);
    box.exec();
  }
  void selectComPort(int index) override { f_.Combo_comport->setCurrentIndex(index); }
  void showDownloadCode() override { f_.Cmd_DownloadCode->setVisible(true); }
  std::function<void()> beforeNoDeviceBox;

  // UpdateObserver
  void phase(update::Phase p) override {
    if (p != update::Phase::Blocks) return;
    f_.Label1->setVisible(true);
    makeRed(f_.Label1);
    f_.Label1->setText(update::kCodeRunning);
    shownProgress_ = 0;
    f_.ProgressBar1->setValue(0);
    f_.ProgressBar1->setVisible(true);
    link::SerialLink::restartTimer(f_.Timer1(), 1000);
  }
  void blockAcknowledged(const update::Progress&, int progress) override {
    if (progress == shownProgress_) return;
    shownProgress_ = progress;
    f_.ProgressBar1->setValue(progress);
  }
  void blocksEnded() override { link::SerialLink::stopTimer(f_.Timer1()); }
  void finished(const update::Result& r) override {
    if (r.ok()) f_.ProgressBar1->setValue(100);
    f_.Label1->setVisible(true);
    makeRed(f_.Label1);
    f_.Label1->setText(QString::fromStdString(r.caption));
  }

  // OpenView
  void showPortControls() override { f_.Frame4->setVisible(true); }
  void showImageInfo(const std::string& line) override {
    f_.Label3->setText(QString::fromStdString(line));
    f_.Label3->setVisible(true);
  }

 private:
  Form1& f_;
  int shownProgress_ = 0;
};

// Auto Scan tries COM1 to COM15 only; when it finds nothing while a port
// above is present, the second panel says why and what to do.
void Form1::runAutoScan() {
  WindowViews view(*this);
  MSComm1_.PCMasterChange(true);
  QString note;
  view.beforeNoDeviceBox = [this, &note] {
    const std::vector<int> above = job::portsAboveScan();
    if (above.empty()) return;
    note = QString::fromStdString(job::notScannedText(above.front()));
    setTransferText(note);
  };
  if (!notScannedNote_.isEmpty() && transferText() == notScannedNote_) setTransferText({});
  scan::AutoScan(link_, view, CommPort_Value, ImageLoaded);
  notScannedNote_ = note;
}

void Form1::runOpen() { runOpenWith(*CommonDialog1); }

void Form1::runOpenWith(app::FileDialog& dialog) {
  WindowViews view(*this);
  app::OpenCommand open(dialog, view, QCoreApplication::applicationDirPath().toStdString(),
                          [this] { link_.processEvents(); },
                          [](const std::exception& e) { return dynamic_cast<const link::ProgramEnding*>(&e) != nullptr; });
  app::OpenState state{ImagePath, ImageLoaded};
  const app::OpenResult result = open.mOpen_Click(state);
  ImagePath = state.ImagePath;
  ImageLoaded = state.ImageLoaded;
  if (result.chosen) imageOpened(result.fileOpened);
}

// The second status panel while blocks go out is set at most ten times a
// second (job::ProgressThrottle): a text set on every block costs the
// window's transfer its pace.
void Form1::runDownloadCode() {
  WindowViews view(*this);
  job::Hooks hooks;
  hooks.onStatus = job::throttled(link_, [this](const job::Status& p) {
    const job::Rate r = p.rate();
    QString text = QStringLiteral("Block %1 of %2").arg(p.blocksDone).arg(p.blocksTotal);
    if (r.bytesPerSecond > 0)
      text += QStringLiteral(", %1 KB/s, %2 s left")
                  .arg(r.bytesPerSecond / 1000.0, 0, 'f', 1)
                  .arg(r.secondsLeft, 0, 'f', 1);
    if (p.resends > 0) text += QStringLiteral(", %1 resent").arg(p.resends);
    setTransferText(text);
  });
  // Cleared when the program ends during the update; otherwise it says what happened.
  struct Clear {
    Form1& f;
    bool keep = false;
    ~Clear() {
      if (!keep) f.setTransferText({});
    }
  } clear{*this};
  const job::Result r = job::writeImage(link_, view, ImagePath, hooks);
  // The session's trace says how it ended, as veltrane-flash's does.
  job::traceOutcome(link_, r);
  clear.keep = true;
  if (r.ok()) {
    const job::Figures f = r.figures();
    setTransferText(QStringLiteral("%1 bytes in %2 s, %3 KB/s")
                        .arg(f.bytes)
                        .arg(f.seconds, 0, 'f', 1)
                        .arg(f.averageBytesPerSecond / 1000.0, 0, 'f', 1));
  } else {
    setTransferText(QString::fromStdString(job::detailWithHint(r.detail, r.hint)));
  }
}

void Form1::runSetLedIO() {
  // A box counts as set only when checked; grayed counts as clear.
  std::array<int, 32> values{};
  for (int k = 1; k <= 32; ++k) {
    const Qt::CheckState s = Check(k)->checkState();
    values[static_cast<std::size_t>(k - 1)] = s == Qt::Checked ? 1 : s == Qt::PartiallyChecked ? 2 : 0;
  }
  const bool ok = protocol::setPinOutput(link_, protocol::pinPattern(values));
  Label1->setVisible(true);
  makeRed(Label1);
  Label1->setText(ok ? protocol::kIoSetOk : protocol::kIoSetFail);
}

// --- Kept operations that no control of the window invokes -----------------
// Kept on purpose; Form1.h says which front end reaches them.

bool Form1::SendDeviceID(int id) {
  // Like every operation: refused while another one waits, and silent when
  // the program ends during its wait.
  bool acknowledged = false;
  runExclusive([&] {
    acknowledged = protocol::SendDeviceID(
        link_, [this](const std::string& t) { setStatusText(QString::fromStdString(t)); }, id);
  });
  return acknowledged;
}

void Form1::Send70AndQuit() {
  protocol::Send70AndQuit(link_, [this] { endProgram(); });
}

void Form1::ComPortError() {
  WindowViews view(*this);
  scan::ComPortError(view);
}

// The serial control's vocabulary, for the kept operations (Form1.h).

MSComm::MSComm(link::SerialLink& link) : Settings(link::settingsText(link::kProtocolLine)), link_(link) {
  link_.setArrivedHandler([this] {
    int waiting = 0;
    try {
      waiting = link_.bytesWaiting();
    } catch (const link::LinkError&) {
      return;
    }
    if (RThreshold > 0 && waiting >= RThreshold) raise(comEvReceive);
  });
}

MSComm::~MSComm() { link_.setArrivedHandler(nullptr); }

void MSComm::PCMasterChange(bool x) {
  if (x) {
    PCMasterMode = true;
    link::suppressed([&] { link_.discardInput(); });
    RThreshold = 0;
  } else {
    PCMasterMode = false;
    RThreshold = 0;
    link::suppressed([&] { link_.discardInput(); });
    RThreshold = -1;
  }
}

bool MSComm::TestComPort(int commPortValue) {
  link_.closePort();
  CommPort = commPortValue;
  link::suppressed([&] { link_.openPort(CommPort); });
  return link_.portOpen();
}

void MSComm::raise(int code) {
  CommEvent = code;
  OnComm();
  CommEvent = 0;
}

void MSComm::OnComm() {
  if (PCMasterMode) return;
  if (CommEvent == comEvReceive) Receive_process();
}

void MSComm::Receive_process() {
  InputLen = 0;
  link::suppressed([&] { RxBytes = link_.readAll(); });
}

namespace {

// Draws an item's text with tab stops given in dialog units (a quarter of
// the average character width each).
class TabStopDelegate : public QStyledItemDelegate {
 public:
  TabStopDelegate(std::array<int, 4> stops, QObject* parent) : QStyledItemDelegate(parent), stops_(stops) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    // The item without its text; QStyledItemDelegate::paint would take the
    // text from the index again and draw it with the default tabs.
    opt.text.clear();
    const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    QTextOption to;
    QList<QTextOption::Tab> tabs;
    const qreal unit = opt.fontMetrics.averageCharWidth() / 4.0;
    for (int s : stops_) tabs << QTextOption::Tab(s * unit, QTextOption::LeftTab);
    to.setTabs(tabs);
    // QPainter::drawText does not honour a text option's tab list; a text
    // layout does.
    QTextLayout layout(text, opt.font);
    layout.setTextOption(to);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(opt.rect.width() - 2);
    layout.endLayout();
    painter->save();
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    const qreal top = opt.rect.top() + (opt.rect.height() - line.height()) / 2;
    layout.draw(painter, QPointF(opt.rect.left() + 2, top));
    painter->restore();
  }

 private:
  std::array<int, 4> stops_;
};

}  // namespace

void Form1::SetListTabStops(QListWidget* list) {
  if (!list) return;
  const auto stops = util::listTabStops();
  list->setProperty("tabStops", QVariant::fromValue(QList<int>(stops.begin(), stops.end())));
  list->setItemDelegate(new TabStopDelegate(stops, list));
}

}  // namespace vt::app
