// The window's habits with files: a file dropped on the window, the images
// opened last (in the user's settings, listed in the File menu), and the
// name and size of the image just opened in the second status panel.

#include <QAction>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QMimeData>
#include <QSettings>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/Form1.h"
#include "app/OpenCommand.h"
#include "image/BufferedFile.h"
#include "util/Files.h"

namespace vt::app {

namespace {

constexpr int kRecentImages = 4;
constexpr auto kRecentKey = "recentImages";

QSettings userSettings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "veltrane", "veltrane"); }

// Why the image at `path` could not be read, for the second panel.
std::string unreadableReason(const std::string& path) {
  std::string what;
  switch (util::pathKind(path, &what)) {
    case util::PathKind::Missing:
      return std::strerror(ENOENT);
    case util::PathKind::NotRegular:
      return what == "a folder" ? "it is a folder" : "not a regular file (it is " + what + ")";
    case util::PathKind::Unknown:
      return what;
    case util::PathKind::Regular:
      break;
  }
  // A regular file: open it as the open command does (never blocking).
  errno = 0;
  image::BufferedFile file;
  if (file.open(path)) return "cannot be read";
  return errno ? std::strerror(errno) : "cannot be read";
}

// The one local file a drag carries (empty: none, several, or not a file).
QString droppedFile(const QMimeData* mime) {
  if (!mime || !mime->hasUrls() || mime->urls().size() != 1) return {};
  const QUrl url = mime->urls().first();
  if (!url.isLocalFile()) return {};
  const QString path = url.toLocalFile();
  return QFileInfo(path).isDir() ? QString() : path;
}

// A dialog that has been answered already: the file given is the choice.
class GivenFile : public app::FileDialog {
 public:
  explicit GivenFile(const QString& path) { FileName = path.toStdString(); }
  Outcome ShowOpen() override { return Outcome::Chosen; }
};

}  // namespace

void Form1::openImageFile(const QString& path) {
  runExclusive([&] {
    GivenFile dialog(path);
    dialog.InitDir = CommonDialog1->InitDir;
    runOpenWith(dialog);
    // The dialog goes on from the file opened, as after a choice in it.
    CommonDialog1->setFileName(dialog.FileName);
    CommonDialog1->setInitDir(dialog.InitDir);
  });
}

void Form1::imageOpened(bool fileOpened) {
  const QString path = QString::fromStdString(ImagePath);
  const QFileInfo info(path);
  QStringList recent = recentImages();
  recent.removeAll(info.absoluteFilePath());
  if (fileOpened) {
    setTransferText(QStringLiteral("%1, %2 bytes").arg(info.fileName()).arg(info.size()));
    recent.prepend(info.absoluteFilePath());
  } else {
    // The information line reads all zero then; say why. Asked without a
    // blocking open: a FIFO without a writer would hold the window for good.
    setTransferText(QStringLiteral("%1: %2").arg(info.fileName(), QString::fromStdString(unreadableReason(ImagePath))));
  }
  setRecentImages(recent);
}

QStringList Form1::recentImages() const {
  QStringList list = userSettings().value(kRecentKey).toStringList();
  list.removeAll(QString());
  return list.mid(0, kRecentImages);
}

void Form1::setRecentImages(const QStringList& paths) {
  QSettings settings = userSettings();
  settings.setValue(kRecentKey, paths.mid(0, kRecentImages));
  settings.sync();
  rebuildRecentMenu();
}

void Form1::rebuildRecentMenu() {
  for (QAction* a : recent_) {
    mFile->removeAction(a);
    a->deleteLater();
  }
  recent_.clear();
  const QStringList paths = recentImages();
  if (paths.isEmpty()) return;
  const QFontMetrics metrics(mFile->font());
  int k = 0;
  for (const QString& path : paths) {
    ++k;
    const QString shown = metrics.elidedText(QDir::toNativeSeparators(path), Qt::ElideMiddle, 480);
    auto* a = new QAction(QStringLiteral("&%1 %2").arg(k).arg(shown), mFile);
    a->setObjectName(QStringLiteral("mRecent%1").arg(k));
    a->setToolTip(QDir::toNativeSeparators(path));
    a->setData(path);
    connect(a, &QAction::triggered, this, [this, path] { openImageFile(path); });
    recent_ << a;
  }
  auto* separator = new QAction(mFile);
  separator->setSeparator(true);
  recent_ << separator;
  mFile->insertActions(mExit, recent_);
}

void Form1::dragEnterEvent(QDragEnterEvent* event) {
  if (!droppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void Form1::dropEvent(QDropEvent* event) {
  const QString path = droppedFile(event->mimeData());
  if (path.isEmpty()) return;
  event->acceptProposedAction();
  openImageFile(path);
}

}  // namespace vt::app
