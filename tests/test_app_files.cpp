// The window's habits with files and its command line: --help and
// --version without a display, Qt's options accepted and others refused,
// Ctrl+O, a file dropped on the window, the recent images in the File menu
// across runs, the dialog's first folder, and the opened file's name in the
// second status panel.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "UpdateRig.h"
#include "app/CommandLine.h"
#include "app/Form1.h"
#include "app/OpenCommand.h"
#include "link/sim/SimWorld.h"

using namespace vt;
using vt::app::Form1;
using vt::app::WindowArgs;
using vt::link::sim::SimWorld;

namespace {

// --- The command line ---------------------------------------------------------

struct ArgsRow {
  std::vector<std::string> args;
  WindowArgs::Action action;
  const char* error;  // part of the reason, for Usage
};

TEST(WindowCommandLine, QtOptionsPassOthersAreRefused) {
  using A = WindowArgs::Action;
  const std::vector<ArgsRow> rows = {
      {{}, A::Run, ""},
      {{"-platform", "offscreen", "-style", "fusion", "-reverse"}, A::Run, ""},
      {{"--platform", "offscreen", "-style=fusion", "-qwindowgeometry", "800x600", "-stylesheet=a.qss"}, A::Run, ""},
      {{"--help"}, A::Help, ""},
      {{"-platform", "xcb", "-h"}, A::Help, ""},
      {{"--version"}, A::Version, ""},
      {{"-v", "--help"}, A::Help, ""},
      {{"-x"}, A::Usage, "unknown option '-x'"},
      {{"--version", "--frobnicate"}, A::Usage, "unknown option '--frobnicate'"},
      {{"-reverse=1"}, A::Usage, "unknown option '-reverse=1'"},
      {{"-platform"}, A::Usage, "option '-platform' needs a value"},
      {{"image.bin"}, A::Usage, "unexpected argument 'image.bin'"},
  };
  for (const ArgsRow& row : rows) {
    const WindowArgs r = vt::app::parseWindowArgs(row.args);
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    EXPECT_EQ(r.action, row.action) << line;
    EXPECT_NE(r.error.find(row.error), std::string::npos) << line << "-> " << r.error;
  }
}

#ifdef VT_APP_EXE
// The program itself, with no display and no platform chosen.
TEST(WindowCommandLine, HelpVersionAndUsageErrorsNeedNoDisplay) {
  struct Row {
    QStringList args;
    int code;
    const char* out;  // start of standard output
    const char* err;  // part of standard error
  };
  for (const Row& row : {Row{{"--help"}, 0, "Usage: veltrane ", ""},
                         Row{{"-h"}, 0, "Usage: veltrane ", ""},
                         Row{{"--version"}, 0, "veltrane " VELTRANE_VERSION "\n", ""},
                         Row{{"-platform", "offscreen", "--version"}, 0, "veltrane " VELTRANE_VERSION "\n", ""},
                         Row{{"-x"}, 2, "", "veltrane: unknown option '-x'; see `veltrane --help`"},
                         Row{{"image.bin"}, 2, "", "unexpected argument 'image.bin'"}}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(var);
    p.setProcessEnvironment(env);
    p.start(VT_APP_EXE, row.args);
    ASSERT_TRUE(p.waitForFinished(60000)) << row.args.join(' ').toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << row.args.join(' ').toStdString();
    EXPECT_EQ(p.exitCode(), row.code) << row.args.join(' ').toStdString();
    // (Windows ends the lines with CR LF.)
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).remove(QLatin1Char('\r'));
    const QString err = QString::fromUtf8(p.readAllStandardError()).remove(QLatin1Char('\r'));
    EXPECT_TRUE(*row.out ? out.startsWith(row.out) : out.isEmpty()) << out.toStdString();
    EXPECT_TRUE(*row.err ? err.contains(row.err) : err.isEmpty()) << err.toStdString();
  }
}
#endif

// --- The window -----------------------------------------------------------------

QSettings userSettings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "veltrane", "veltrane"); }

// A dialog that must not be shown: a drop or a recent image opens without it.
class NoDialog : public app::FileDialog {
 public:
  Outcome ShowOpen() override {
    ++shown;
    if (choose.empty()) return Outcome::Cancelled;
    FileName = choose;
    return Outcome::Chosen;
  }
  int shown = 0;
  std::string choose;  // a choice to make instead of cancelling
};

class WindowFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    QApplication::setQuitOnLastWindowClosed(false);
    userSettings().clear();
    ASSERT_TRUE(dir.isValid());
  }
  // A window as the program makes one, its dialog replaced.
  std::unique_ptr<Form1> window() {
    auto f = std::make_unique<Form1>(world);
    f->quitHook = [] {};
    auto dialog = std::make_unique<NoDialog>();
    dialog->InitDir = f->CommonDialog1->InitDir;  // as the start-up left it
    dialogs.push_back(dialog.get());
    f->CommonDialog1 = std::move(dialog);
    f->show();
    return f;
  }
  QString image(const QString& name, std::uint32_t end = 0x4FFF) {
    const QString path = dir.filePath(name);
    vt::testing::ImageSpec spec;
    spec.end = end;
    vt::testing::writeImage(path.toStdString(), spec);
    return path;
  }
  static void drop(Form1& f, const QList<QUrl>& urls, bool* accepted = nullptr) {
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&f, &enter);
    if (accepted) *accepted = enter.isAccepted();
    if (!enter.isAccepted()) return;
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&f, &dropped);
  }
  // The captions of the File menu in order (separators as "-").
  static QStringList fileMenu(const Form1& f) {
    QStringList items;
    for (QAction* a : f.mFile->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return items;
  }

  QTemporaryDir dir;
  SimWorld world;
  std::vector<NoDialog*> dialogs;
};

TEST_F(WindowFiles, CtrlOOpensTheDialog) {
#ifdef _WIN32
  GTEST_SKIP() << "the offscreen platform of the Windows build does not make the window active";
#endif
  auto f = window();
  f->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.get()));
  EXPECT_EQ(f->mOpen->text(), "Oepn");
  QTest::keyClick(f.get(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(dialogs.back()->shown, 1);
}

// A dropped file is opened as a choice in the dialog would be: the same
// information line, button and state; the dialog itself is not shown.
TEST_F(WindowFiles, ADroppedFileOpensAsTheMenuDoes) {
  const QString path = image("dropped.bin");
  auto f = window();
  bool accepted = false;
  drop(*f, {QUrl::fromLocalFile(path)}, &accepted);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(dialogs.back()->shown, 0);
  EXPECT_EQ(f->ImagePath, path.toStdString());
  EXPECT_TRUE(f->ImageLoaded);
  EXPECT_TRUE(f->Cmd_DownloadCode->isVisible());
  EXPECT_TRUE(f->Label3->isVisible());

  // The same line as the open command gives for that file.
  struct Chooses : app::FileDialog {
    std::string path;
    Outcome ShowOpen() override {
      FileName = path;
      return Outcome::Chosen;
    }
  } chooses;
  chooses.path = path.toStdString();
  struct NoView : app::OpenView {
    void showPortControls() override {}
    void showDownloadCode() override {}
    void showImageInfo(const std::string&) override {}
  } view;
  app::OpenCommand open(chooses, view, "", {});
  app::OpenState state;
  EXPECT_EQ(f->Label3->text().toStdString(), open.mOpen_Click(state).line);
  EXPECT_EQ(f->transferText(), QString("dropped.bin, %1 bytes").arg(QFileInfo(path).size()));
  // The dialog goes on from there.
  EXPECT_EQ(f->CommonDialog1->FileName, path.toStdString());

  // Several files, a folder, a remote file: not taken.
  const QString other = image("other.bin");
  for (const QList<QUrl>& urls : {QList<QUrl>{QUrl::fromLocalFile(other), QUrl::fromLocalFile(path)},
                                  QList<QUrl>{QUrl::fromLocalFile(dir.path())},
                                  QList<QUrl>{QUrl("https://example.org/image.bin")}}) {
    drop(*f, urls, &accepted);
    EXPECT_FALSE(accepted);
  }
  EXPECT_EQ(f->ImagePath, path.toStdString());
}

TEST_F(WindowFiles, FileListsTheLastFourImagesAcrossRuns) {
#ifdef _WIN32
  GTEST_SKIP() << "the window's settings live in the registry, which every test of the Wine prefix shares";
#endif
  QStringList paths;
  {
    auto f = window();
    EXPECT_EQ(fileMenu(*f), (QStringList{"Oepn", "Exit"}));
    for (int i = 1; i <= 5; ++i) {
      paths << image(QString("image%1.bin").arg(i));
      f->openImageFile(paths.back());
    }
    f->openImageFile(paths[2]);  // opened again: first once more
    const QStringList want{paths[2], paths[4], paths[3], paths[1]};
    EXPECT_EQ(f->recentImages(), want);
    const QStringList menu = fileMenu(*f);
    ASSERT_EQ(menu.size(), 7) << menu.join(" | ").toStdString();
    EXPECT_EQ(menu.first(), "Oepn");
    EXPECT_EQ(menu.last(), "Exit");
    EXPECT_EQ(menu[5], "-");
    for (int k = 1; k <= 4; ++k) EXPECT_TRUE(menu[k].startsWith(QString("&%1 ").arg(k))) << menu[k].toStdString();
    EXPECT_TRUE(menu[1].endsWith("image3.bin"));
  }
  // The next run: the same list, and the dialog starts in the last image's folder.
  auto f = window();
  EXPECT_EQ(f->recentImages().size(), 4);
  EXPECT_EQ(f->CommonDialog1->InitDir, QFileInfo(paths[2]).absolutePath().toStdString());
  ASSERT_EQ(f->recentActions().size(), 5);
  f->recentActions()[1]->trigger();  // image5.bin
  EXPECT_EQ(f->ImagePath, paths[4].toStdString());
  EXPECT_TRUE(f->Label3->isVisible());
  EXPECT_EQ(f->recentImages().first(), paths[4]);

  // An image that has gone since: opened as the menu opens a file that
  // cannot be read, the reason in the panel, and off the list.
  ASSERT_TRUE(QFile::remove(paths[1]));
  f->recentActions()[3]->trigger();  // image2.bin
  EXPECT_EQ(f->Label3->text(), "CheckSum 0x~0x: 0");
  EXPECT_EQ(f->transferText(), "image2.bin: No such file or directory");
  EXPECT_FALSE(f->recentImages().contains(paths[1]));
  EXPECT_EQ(f->recentActions().size(), 4);
}

#ifndef _WIN32
// A FIFO or a device is taken as a file that cannot be read: the line of
// one, the reason in the second panel, and the window's thread never waits
// in an open (a FIFO without a writer would hold it for good). Should it,
// a watchdog opens the FIFO's other end after a while, and the test fails.
TEST_F(WindowFiles, AFifoOrADeviceIsAFileThatCannotBeReadAndNeverBlocks) {
  const QString fifo = dir.filePath("pipe.bin");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0666), 0);
  std::atomic<bool> done{false}, rescued{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!done) {
      const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        rescued = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto f = window();
  struct Way {
    const char* name;
    std::function<void(const QString&)> open;
  };
  const std::vector<Way> ways = {
      {"File > Oepn",
       [&](const QString& p) {
         dialogs.back()->choose = p.toStdString();
         f->mOpen->trigger();
       }},
      {"the recent list", [&](const QString& p) { f->openImageFile(p); }},
      {"drag and drop", [&](const QString& p) { drop(*f, {QUrl::fromLocalFile(p)}); }},
  };
  for (const Way& way : ways) {
    for (const auto& [path, kind] : {std::pair<QString, QString>{fifo, "a FIFO"}, {"/dev/zero", "a device"}}) {
      SCOPED_TRACE(std::string(way.name) + " " + path.toStdString());
      way.open(path);
      EXPECT_EQ(f->ImagePath, path.toStdString());
      EXPECT_TRUE(f->ImageLoaded);
      EXPECT_EQ(f->Label3->text(), "CheckSum 0x~0x: 0");
      EXPECT_EQ(f->transferText(), QFileInfo(path).fileName() + ": not a regular file (it is " + kind + ")");
      EXPECT_FALSE(rescued) << "the window waited in an open";
    }
  }
  done = true;
  watchdog.join();
  EXPECT_FALSE(f->recentImages().contains(fifo));
}
#endif

TEST_F(WindowFiles, TheFirstRunsDialogStartsInTheProgramsFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the window's settings live in the registry, which every test of the Wine prefix shares: no first run there";
#endif
  auto f = window();
  EXPECT_TRUE(f->CommonDialog1->InitDir.empty());  // the open command fills in the program's folder
  f->mOpen->trigger();
  EXPECT_EQ(f->CommonDialog1->InitDir, QCoreApplication::applicationDirPath().toStdString());
}

// The opened file's name and size stay in the second panel until the next
// operation writes the panel.
TEST_F(WindowFiles, TheSecondPanelNamesTheImageUntilTheNextOperation) {
  const QString path = image("named.bin");
  auto f = window();
  f->openImageFile(path);
  const QString named = QString("named.bin, %1 bytes").arg(QFileInfo(path).size());
  EXPECT_EQ(f->transferText(), named);
  f->Cmd_DownloadCode->click();  // no port open: it fails at once
  EXPECT_NE(f->transferText(), named);
}

}  // namespace
