/*
 * Copies an image into a temporary file and takes its size, SHA-256 and inspection from the copied
 * bytes, so a later change to the original cannot make them disagree. One take() reads a plain
 * image; the other hands plain images to it and packs the rest first. Both return false only when
 * the temporary copy fails: an unreadable or unpackable source returns true with the reason in
 * info_.refused, so callers must check both.
 */
#include "station/FixedImage.h"

#include <QCryptographicHash>
#include <QFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vt::station {

namespace {

// Opens a regular file for reading by the bytes of its name.
bool openForReading(QFile& file, const std::string& path) {
#ifdef Q_OS_UNIX
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can turn
  // it down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // QFile owns the descriptor only once this succeeds; until then each exit must close it.
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) return true;
  ::close(fd);
  return false;
#else
  file.setFileName(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly);
#endif
}

}  // namespace

bool FixedImage::take(const std::string& path, std::string& why) {
  identity_.path = path;
  QFile in;
  if (!openForReading(in, path)) {
    // Not readable: inspectImage says why in the words write uses.
    info_ = job::inspectImage(path);
    // No copy exists on this path, so a refusal must be set even if inspectImage finds nothing
    // wrong.
    if (info_.refused.empty()) info_.refused = "cannot read the file";
    return true;
  }
  copy_ = std::make_unique<QTemporaryFile>();
  if (!copy_->open()) {
    why = "cannot create a temporary copy of the image: " + copy_->errorString().toStdString();
    return false;
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  for (;;) {
    const QByteArray chunk = in.read(1 << 20);
    if (chunk.isEmpty()) break;
    hash.addData(chunk);
    identity_.size += chunk.size();
    if (copy_->write(chunk) != chunk.size()) {
      why = "cannot write a temporary copy of the image: " + copy_->errorString().toStdString();
      return false;
    }
  }
  // inspectImage opens the copy by name and would miss bytes still in QTemporaryFile's buffer.
  if (!copy_->flush()) {
    why = "cannot write a temporary copy of the image: " + copy_->errorString().toStdString();
    return false;
  }
  identity_.sha256 = hash.result().toHex().toStdString();
  info_ = job::inspectImage(copy_->fileName().toStdString());
  info_.path = path;  // what results name; the snapshot of the copy is what is sent
  return true;
}

bool FixedImage::take(const ImageSource& source, std::string& why) {
  if (source.isImage()) return take(source.path, why);
  identity_ = job::ImageIdentity{};
  identity_.path = source.path;
  const Packed packed = packFile(source);
  if (!packed.refused.empty()) {
    info_ = job::ImageInfo{};
    info_.path = source.path;
    info_.refused = packed.refused;
    return true;
  }
  copy_ = std::make_unique<QTemporaryFile>();
  if (!copy_->open() || copy_->write(packed.file) != packed.file.size() || !copy_->flush()) {
    why = "cannot write a temporary copy of the image: " + copy_->errorString().toStdString();
    return false;
  }
  // Size and hash describe the packed bytes, not the source file.
  identity_.size = packed.file.size();
  identity_.sha256 = QCryptographicHash::hash(packed.file, QCryptographicHash::Sha256).toHex().toStdString();
  info_ = job::inspectImage(copy_->fileName().toStdString());
  info_.path = source.path;
  return true;
}

}  // namespace vt::station
