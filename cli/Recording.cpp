/*
 * Fixes the image a run works with and turns port results into records for a store.
 * FixedImage::take() copies the file once, hashes the same bytes it copies and inspects the copy,
 * so a later change to the original does not reach the hash or the image information. makeRecord()
 * combines that with one port's result, and openRecordStore() opens the store and passes on its
 * notices.
 */
#include "cli/Recording.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>

#include "cli/Output.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vt::cli {

namespace {

// Opens a regular file for reading by the bytes of its name.
bool openForReading(QFile& file, const std::string& path) {
#ifdef Q_OS_UNIX
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the descriptor, not the path, so the file tested is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // On success the QFile owns the descriptor and closes it; on failure it is still ours to close.
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) return true;
  ::close(fd);
  return false;
#else
  file.setFileName(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly);
#endif
}

}  // namespace

// False means only that the temporary copy could not be made, with the reason in why. An
// unreadable image returns true and carries its reason in info_.refused.
bool FixedImage::take(const std::string& path, std::string& why) {
  given_ = path;
  QFile in;
  if (!openForReading(in, path)) {
    // Not readable: inspectImage says why in the words write uses.
    info_ = job::inspectImage(path);
    // The file may have become readable since the failed open; without a reason here it would pass
    // as usable although no copy exists.
    if (info_.refused.empty()) info_.refused = "cannot read the file";
    return true;
  }
  // Held as a member because QTemporaryFile deletes its file when destroyed.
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
    size_ += chunk.size();
    if (copy_->write(chunk) != chunk.size()) {
      why = "cannot write a temporary copy of the image: " + copy_->errorString().toStdString();
      return false;
    }
  }
  // inspectImage() opens the copy by name and would miss bytes still in this object's buffer.
  if (!copy_->flush()) {
    why = "cannot write a temporary copy of the image: " + copy_->errorString().toStdString();
    return false;
  }
  sha256_ = hash.result().toHex().toStdString();
  info_ = job::inspectImage(copy_->fileName().toStdString());
  info_.path = given_;  // what results name; the snapshot of the copy is what is sent
  return true;
}

records::Record makeRecord(const job::Result& r, const job::ImageInfo& image, const std::string& imagePath,
                           const std::string& sha256, std::int64_t imageSize, const RecordContext& ctx) {
  records::Record rec;
  rec.port = r.port;
  if (!r.device.empty()) rec.device = r.device;
  rec.outcome = r.outcomeName();
  rec.caption = r.caption;
  rec.exit_code = r.exitCode();
  rec.detail = r.detail;
  if (!r.hint.empty()) rec.hint = r.hint;
  rec.image = imagePath;
  // The header values are filled in only for an image that was opened; otherwise these fields keep
  // their defaults.
  if (image.opened) {
    rec.start = image.startText;
    rec.end = image.endText;
    rec.checksum = image.checksumText;
    rec.start_address = image.header.StartAddress;
    rec.end_address = image.header.EndAddress;
    rec.blocks_total = image.blocksTotal;
  }
  const job::Figures f = r.figures();
  rec.blocks_acknowledged = f.blocks;
  rec.resends = f.resends;
  // Without an update the duration stays unset, so it cannot be read as a measured time.
  if (r.updateRan) rec.seconds = f.seconds;
  if (f.bytesPerSecond > 0) rec.bytes_per_second = f.bytesPerSecond;
  rec.station = ctx.station;
  rec.operator_ = ctx.operator_;
  rec.slot = r.port;
  rec.image_sha256 = sha256;
  rec.image_size = imageSize;
  rec.record_id = records::newRecordId();
  rec.program_version = VELTRANE_VERSION;
  return rec;
}

std::string hostName() {
  const std::string name = QSysInfo::machineHostName().toStdString();
  // The fallback keeps the name from being empty on a machine without a host name.
  return name.empty() ? "station" : name;
}

// Only a StoreError gives false. True does not promise a store: the pointer may be null, so
// callers have to test it.
bool openRecordStore(const std::string& target, const std::string& station, const std::string& spool,
                     std::unique_ptr<records::RecordStore>& store) {
  records::OpenOptions o;
  o.station = station;
  o.spool = spool;
  try {
    store = records::openStore(target, o);
  } catch (const records::StoreError& e) {
    err(std::string("cannot keep records: ") + e.what());
    return false;
  }
  if (store) tellNotices(*store);
  return true;
}

void tellNotices(records::RecordStore& store) {
  for (const std::string& n : store.takeNotices()) err(n);
}

std::string stillWaitingLine(std::int64_t waiting) {
  // Nothing waiting gives an empty text, so there is no line to show; 1 gives "1 record" and 2
  // gives "2 records".
  if (waiting <= 0) return {};
  return std::to_string(waiting) + (waiting == 1 ? " record" : " records") +
         " still waiting for the server (sent at the next run or with records --sync)";
}

}  // namespace vt::cli
