// The real window with the Qt backend, against veltrane-sim on
// pseudo-terminals: open an image, Auto Scan, Download Code.
#include <gtest/gtest.h>

#include <atomic>

#include "link/TraceSink.h"
#include "protocol/Protocol.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "SimProcess.h"
#include "app/Form1.h"
#include "link/qt/QtBackend.h"

#ifdef VT_SIM_EXE

namespace {

// Answers the window's modal dialogs the way an operator would: a message
// box is read and closed with OK, the file dialog gets a file name typed in.
class Operator {
 public:
  Operator() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { act(); });
    timer_.start();
  }
  QString fileToChoose;
  QStringList boxes;

 private:
  void act() {
    QWidget* w = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      boxes << box->windowTitle() + "|" + box->text();
      box->button(QMessageBox::Ok)->click();
    } else if (auto* dlg = qobject_cast<QFileDialog*>(w)) {
      if (auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit")) edit->setText(fileToChoose);
      QMetaObject::invokeMethod(dlg, "accept", Qt::QueuedConnection);
    }
  }
  QTimer timer_;
};

struct Bench {
  explicit Bench(QStringList simArgs) {
    dir = tmp.filePath("ports");
    image = tmp.filePath("image.bin");
    memory = tmp.filePath("memory.bin");
    // A sample image matching the device, 128 blocks from 0x1000.
    SimProcess writer({"--write-image", image, "--start", "1000", "--end", "4FFF"});
    EXPECT_EQ(writer.finish(), 0);
    simArgs << "--dir" << dir << "--memory-out" << memory;
    sim = std::make_unique<SimProcess>(simArgs);
    EXPECT_TRUE(sim->waitReady());
    qputenv("VELTRANE_COM_DIR", dir.toLocal8Bit());
    backend = std::make_unique<vt::link::qt::QtBackend>();
    form = std::make_unique<vt::app::Form1>(*backend);
    form->quitHook = [] {};
    form->show();
    op.fileToChoose = image;
  }
  ~Bench() {
    form.reset();
    qunsetenv("VELTRANE_COM_DIR");
  }
  QByteArray slice() const {
    QFile f(image);
    f.open(QIODevice::ReadOnly);
    return f.readAll().mid(36 + 0x1000, 0x4000);
  }

  QTemporaryDir tmp;
  QString dir, image, memory;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<vt::link::qt::QtBackend> backend;
  std::unique_ptr<vt::app::Form1> form;
  Operator op;
};

}  // namespace

TEST(EndToEnd, AutoScanFindsTheDeviceBehindASilentPort) {
  Bench b({"--com", "5", "--silent", "2"});
  b.form->Cmd_AutoScan_Click();
  EXPECT_EQ(b.form->CommPort_Value, 5);
  EXPECT_EQ(b.form->Combo_comport->currentText(), "COM5");
  EXPECT_EQ(b.form->statusText(), "CommPort 5");
  EXPECT_EQ(b.op.boxes, QStringList({"Auto Scan Device ...|Device Detected on COM5"}));
  EXPECT_FALSE(b.form->Cmd_DownloadCode->isVisible());  // no image yet
}

// Auto Scan still tries COM1 to COM15 only; a device on COM23 is not found,
// and the second panel says why and what to do. Without a port above COM15
// the panel stays empty.
TEST(EndToEnd, AutoScanNamesAPortAboveCom15ThatItDoesNotTry) {
  struct Row {
    QStringList sim;
    QString panel;
  } rows[] = {
      {{"--com", "23", "--silent", "2"},
       "COM23 is not scanned (Auto Scan tries COM1 to COM15): give the adapter a number up to 15 in Device Manager, "
       "or use Veltrane Station or veltrane-flash"},
      {{"--silent", "2"}, ""},
  };
  for (const Row& row : rows) {
    Bench b(row.sim);
    b.form->Cmd_AutoScan_Click();
    EXPECT_EQ(b.form->CommPort_Value, 3) << row.sim.join(' ').toStdString();  // unchanged
    EXPECT_EQ(b.form->statusText(), "No Device Detected");
    EXPECT_EQ(b.op.boxes, QStringList({"Auto Scan Device ...|No Device Detected!!"}));
    EXPECT_EQ(b.form->transferText(), row.panel);
  }
}

TEST(EndToEnd, OpenScanDownloadWritesTheSliceIntoTheDevice) {
  Bench b({"--com", "3"});
  b.form->mOpen_Click();
  EXPECT_TRUE(b.form->ImageLoaded);
  EXPECT_TRUE(b.form->Label3->isVisible());
  EXPECT_TRUE(b.form->Label3->text().startsWith("CheckSum 0x1000~0x4FFF: ")) << b.form->Label3->text().toStdString();
  b.form->Cmd_AutoScan_Click();
  ASSERT_EQ(b.form->CommPort_Value, 3);
  EXPECT_TRUE(b.form->Cmd_DownloadCode->isVisible());

  b.form->Cmd_DownloadCode_Click();
  EXPECT_EQ(b.form->Label1->text(), "Uart Update Code OK");
  EXPECT_TRUE(b.form->Label1->isVisible());
  EXPECT_EQ(b.form->Label1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(b.form->ProgressBar1->value(), 100);
  EXPECT_TRUE(b.form->ProgressBar1->isVisible());

  ASSERT_EQ(b.sim->terminate(), 0);
  QFile mem(b.memory);
  ASSERT_TRUE(mem.open(QIODevice::ReadOnly));
  EXPECT_TRUE(mem.readAll() == b.slice()) << "device memory differs from the image slice";
}

TEST(EndToEnd, DeviceThatStopsAnsweringOrVanishesEndsInFail) {
  for (const char* fault : {"silent:block>=3", "vanish:block=3"}) {
    Bench b({"--com", "4", "--fault", fault});
    b.form->mOpen_Click();
    b.form->Cmd_AutoScan_Click();
    ASSERT_EQ(b.form->CommPort_Value, 4) << fault;
    b.form->Cmd_DownloadCode_Click();
    EXPECT_EQ(b.form->Label1->text(), "Uart Update Code Fail") << fault;
    EXPECT_TRUE(b.form->Label1->isVisible()) << fault;
    EXPECT_LT(b.form->ProgressBar1->value(), 100) << fault;
    // The window is still there and answers the next click.
    b.form->Cmd_DownloadCode_Click();
    EXPECT_EQ(b.form->Label1->text(), "Uart Update Code Fail") << fault;
  }
}

#endif

#ifdef VT_SIM_EXE
namespace {

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// An image file cut short while its blocks go out: the update stops at the
// block it can no longer read, and the device never gets a block of zeros.
TEST(EndToEnd, ImageFileShrinkingDuringTheTransferEndsItWithFail) {
  // Block 11's acknowledge is held back 150 ms; the file is cut 60 ms after
  // the window has shown block 10 done, while the device holds that reply.
  Bench b({"--com", "3", "--fault", "delay:block=10:us=150000"});
  const QByteArray original = readAll(b.image);
  b.form->mOpen_Click();
  b.form->Cmd_AutoScan_Click();
  ASSERT_EQ(b.form->CommPort_Value, 3);
  // Block 10 is done when block 11 is written (the panel shows only every
  // tenth of a second, so the wire says it).
  struct BlockWrites : vt::link::TraceSink {
    std::atomic<int> n{0};
    void written(vt::ByteView bytes) override {
      if (bytes.size() == vt::protocol::kBlockFrameSize) ++n;
    }
    void arrived(vt::ByteView) override {}
    void event(const std::string&) override {}
  } blockWrites;
  b.form->link().setTrace(&blockWrites);
  QTimer cut;
  QElapsedTimer sinceBlock10;
  bool cutDone = false;
  QObject::connect(&cut, &QTimer::timeout, [&] {
    if (cutDone) return;
    if (!sinceBlock10.isValid() && blockWrites.n >= 11) sinceBlock10.start();
    if (sinceBlock10.isValid() && sinceBlock10.elapsed() >= 60) {
      QFile::resize(b.image, 36 + 0x1000 + 128 * 4);
      cutDone = true;
    }
  });
  cut.start(2);
  b.form->Cmd_DownloadCode_Click();
  cut.stop();
  b.form->link().setTrace(nullptr);
  ASSERT_TRUE(cutDone);
  EXPECT_EQ(b.form->Label1->text(), "Uart Update Code Fail");
  EXPECT_LT(b.form->ProgressBar1->value(), 100);

  ASSERT_EQ(b.sim->terminate(), 0);
  const QByteArray memory = readAll(b.memory);
  ASSERT_EQ(memory.size(), 0x4000);
  const QByteArray slice = original.mid(36 + 0x1000, 0x4000);
  int same = 0;
  while (same < 128 && memory.mid(same * 128, 128) == slice.mid(same * 128, 128)) ++same;
  // Block 11 was in flight when the file changed (on a very busy machine it
  // may not have left yet); nothing after it was written.
  EXPECT_GE(same, 10);
  EXPECT_LE(same, 11);
  EXPECT_EQ(memory.mid(same * 128), QByteArray(0x4000 - same * 128, char(0xFF))) << "blocks written after the cut";
}

// A device that stalls for a while in the middle of the blocks fails that
// update; its late acknowledges must not fail the next one.
TEST(EndToEnd, NextDownloadAfterAStalledDeviceSucceeds) {
  Bench b({"--com", "3", "--fault", "delay:block=5:us=1200000", "--fault", "delay:block=6:us=1000000"});
  b.form->mOpen_Click();
  b.form->Cmd_AutoScan_Click();
  ASSERT_EQ(b.form->CommPort_Value, 3);
  b.form->Cmd_DownloadCode_Click();
  EXPECT_EQ(b.form->Label1->text(), "Uart Update Code Fail");
  QTest::qWait(2500);  // the late acknowledges arrive (about 1.2 s after the failure)
  b.form->Cmd_DownloadCode_Click();
  EXPECT_EQ(b.form->Label1->text(), "Uart Update Code OK");
  ASSERT_EQ(b.sim->terminate(), 0);
  EXPECT_TRUE(readAll(b.memory) == b.slice());
}
#endif

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)
#include "link/TraceFile.h"

// The window's trace (VELTRANE_TRACE: its control's bytes and events, named
// after the port it is on) replays through the command line: the simulator
// answers as the traced device did, and the same image goes through.
TEST(EndToEnd, AWindowTraceReplaysThroughTheCommandLine) {
  QTemporaryDir tmp;
  const QString tracePath = tmp.filePath("window.trace");
  QString image;
  {
    // A silent COM2 before the device on COM3; one acknowledge is lost.
    Bench b({"--com", "3", "--silent", "2", "--fault", "drop:block=5"});
    image = tmp.filePath("image.bin");
    ASSERT_TRUE(QFile::copy(b.image, image));
    vt::link::TraceFile file;
    std::string why;
    ASSERT_TRUE(file.open(tracePath.toStdString(), why)) << why;
    vt::link::LinkTrace sink(file, b.form->link());
    b.form->link().setTrace(&sink);
    b.form->mOpen_Click();
    b.form->Cmd_AutoScan_Click();
    ASSERT_EQ(b.form->CommPort_Value, 3);
    b.form->Cmd_DownloadCode_Click();
    EXPECT_EQ(b.form->Label1->text(), "Uart Update Code OK");
    b.form->link().setTrace(nullptr);
  }
  const QString text = QString::fromUtf8(readAll(tracePath));
  EXPECT_TRUE(text.contains(" COM2 > 24 39 30 36 39 0D\n")) << "the probe of COM2";
  EXPECT_TRUE(text.contains(" COM3 # resend\n"));

  const QString dir = tmp.filePath("replay-ports");
  SimProcess replay({"--dir", dir, "--com", "3", "--replay", tracePath});
  ASSERT_TRUE(replay.waitReady());
  QProcess flash;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir);
  flash.setProcessEnvironment(env);
  flash.start(QStringLiteral(VT_FLASH_EXE), {"write", image, "--port", "COM3", "--quiet"});
  ASSERT_TRUE(flash.waitForFinished(60000));
  const QString result = QString::fromUtf8(flash.readAllStandardOutput());
  EXPECT_EQ(flash.exitCode(), 0) << result.toStdString() << flash.readAllStandardError().toStdString();
  EXPECT_TRUE(result.startsWith("COM3: Uart Update Code OK (128 blocks, 16384 bytes in ")) << result.toStdString();
  EXPECT_TRUE(result.contains(", 1 resend)")) << result.toStdString();
  EXPECT_EQ(replay.terminate(), 0);
}
#endif
