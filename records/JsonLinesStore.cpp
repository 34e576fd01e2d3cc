// JSON lines: one record per line, appended and synced to disk per commit.
// Queries read the whole file, which is what a text store of a few hundred
// thousand lines allows; unit numbers come from the highest units read once
// at opening and kept since, so no board waits for a read of the file.

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include "records/StationLock.h"
#include "records/Stores.h"

namespace vt::records {
namespace {

bool matches(const Record& r, const Filter& f) {
  if (f.since && r.ended_at < *f.since) return false;
  if (f.until && !(r.ended_at < *f.until)) return false;
  if (f.station && r.station != *f.station) return false;
  if (f.outcome && r.outcome != *f.outcome) return false;
  if (f.unit && r.unit != *f.unit) return false;
  if (f.serial && r.serial != *f.serial) return false;
  if (f.pool && r.serial_pool != *f.pool) return false;
  return true;
}

class JsonLinesStore : public RecordStore {
 public:
  JsonLinesStore(std::string path, bool readOnly) : path_(std::move(path)), shown_(shownName(path_)) {
    std::string why;
    if (readOnly) {
      if (!exists(path_))
        throw StoreError("no record store at " + shown_ + ": give --record the store the station wrote");
      if (!openFile(file_, path_, QIODevice::ReadOnly, why)) throw StoreError("cannot read " + shown_ + ": " + why);
    } else {
      makeFolderOf(path_, "the records");
      if (!openFile(file_, path_, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered, why))
        throw StoreError("cannot open " + shown_ + " for appending: " + why +
                         "; give --record a writable file, or --no-record");
    }
    // A line cut short (the program died mid-write) stays unreadable and is
    // skipped; the next record starts on a line of its own.
    const QByteArray all = readAll();
    needsNewline_ = !all.isEmpty() && !all.endsWith('\n');
    if (!readOnly) {
      noteHighest(all);
      identity_ = fileIdentity(file_.handle());
    }
  }

  std::vector<std::string> takeNotices() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(notices_);
    return out;
  }

  std::string replaced() const override {
    std::lock_guard lock(mutex_);
    return replaced_;
  }

  SendState finish(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    std::string why;
    if (!followPath(why)) notices_.push_back("cannot make a new store: " + why);
    return {};
  }

  std::string describe() const override { return shown_; }

  // Holds the station's name while the store is open; its lock file also
  // keeps the highest unit taken (see nextUnit).
  // A store that is no regular file (a device, a pipe) holds no records to
  // number from, and the lock file keeps no unit for it either.
  void holdStation(const std::string& station) {
    lock_ = StationLock::take(path_, station);
    keepUnits_ = lock_ && isFile(path_);
    if (keepUnits_) highest_[station] = std::max(highest_[station], lock_->unitTaken());
  }

  std::int64_t nextUnit(const std::string& station) override {
    std::lock_guard lock(mutex_);
    if (!file_.isWritable()) {
      std::int64_t highest = 0;
      for (const Record& r : load())
        if (r.station == station) highest = std::max(highest, r.unit);
      highest_[station] = std::max(highest_[station], highest);
    }
    auto& given = handedOut_[station];
    const std::int64_t unit = std::max(given, highest_[station]) + 1;
    // Taken on disk (in the lock file) before it is handed out, so that a
    // board whose record never came keeps its number.
    std::string why;
    if (keepUnits_ && !lock_->takeUnit(unit, why)) throw StoreError("cannot take a unit number in " + shown_ + ": " + why);
    given = unit;
    return given;
  }

  std::string commit(const Record& record) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      if (!file_.isWritable()) return "cannot write " + shown_ + ": opened for reading only";
      std::string lost;
      if (!followPath(lost)) return "cannot write the record to " + shown_ + ": " + lost;
      QByteArray line = QByteArray::fromStdString(toJson(record)) + '\n';
      if (needsNewline_) line.prepend('\n');
      const qint64 before = file_.isSequential() ? 0 : file_.size();
      errno = 0;
      const bool written = file_.write(line) == line.size() && file_.flush() && syncToDisk();
      if (written) {
        needsNewline_ = false;
        highest_[record.station] = std::max(highest_[record.station], record.unit);
        return {};
      }
      // The system's reason: QFile has none for a short write or a failed
      // sync ("Unknown error").
      const int err = errno;
      std::string why = err != 0 ? std::strerror(err) : file_.errorString().toStdString();
      if (why == "Unknown error") why.clear();
      // Take a partial line back, so that the next commit starts clean; when
      // even that fails the next one starts on a new line.
      file_.unsetError();
      if (file_.isSequential() || !file_.resize(before)) needsNewline_ = true;
      return "cannot write the record to " + shown_ + ": " + (why.empty() ? "write failed" : why);
    } catch (const std::exception& e) {
      return "cannot write the record to " + shown_ + ": " + e.what();
    }
  }

  std::vector<Record> query(const Filter& filter) override {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (Record& r : load())
      if (matches(r, filter)) out.push_back(std::move(r));
    std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
      return std::tie(a.ended_at, a.station, a.unit, a.attempt) < std::tie(b.ended_at, b.station, b.unit, b.attempt);
    });
    return out;
  }

  std::vector<SummaryRow> summary(const Filter& filter) override {
    std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::set<std::int64_t>>> groups;
    for (const Record& r : query(filter)) {
      auto& g = groups[{r.station, r.outcome}];
      ++g.first;
      g.second.insert(r.unit);
    }
    std::vector<SummaryRow> rows;
    for (const auto& [key, g] : groups)
      rows.push_back({key.first, key.second, g.first, static_cast<std::int64_t>(g.second.size())});
    return rows;
  }

 private:
  bool syncToDisk() {
#ifdef Q_OS_WIN
    return _commit(file_.handle()) == 0;
#else
    return ::fsync(file_.handle()) == 0;
#endif
  }

  // The highest unit of each station in `all` (the file's text).
  void noteHighest(const QByteArray& all) {
    for (const QByteArray& line : all.split('\n')) {
      if (line.trimmed().isEmpty()) continue;
      if (auto r = fromJson(line.toStdString())) highest_[r->station] = std::max(highest_[r->station], r->unit);
    }
  }

  // Before a commit (mutex_ held): when the path no longer names the file
  // open here (deleted, or replaced by another), a new store is opened at
  // the path and it is said once. False with `why` when that fails.
  bool followPath(std::string& why) {
#ifdef Q_OS_UNIX
    if (!identity_) return true;
    const std::optional<FileIdentity> now = fileIdentity(path_);
    if (now && *now == *identity_) return true;
    try {
      makeFolderOf(path_, "the records");
    } catch (const StoreError& e) {
      why = e.what();
      return false;
    }
    const std::string movedTo = nameNow(*identity_).value_or(std::string());
    QFile fresh;
    if (!openFile(fresh, path_, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered, why)) return false;
    // A QFile cannot be moved: its descriptor is handed over.
    const int own = ::dup(fresh.handle());
    fresh.close();
    if (own < 0) {
      why = std::strerror(errno);
      return false;
    }
    file_.close();
    if (!file_.open(own, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
      why = file_.errorString().toStdString();
      ::close(own);
      return false;
    }
    const QByteArray all = readAll();
    needsNewline_ = !all.isEmpty() && !all.endsWith('\n');
    noteHighest(all);
    identity_ = fileIdentity(file_.handle());
    if (replaced_.empty()) {
      replaced_ = replacedLine(shown_, movedTo);
      notices_.push_back(replacedNotice(shown_, 0, movedTo));
    }
#else
    (void)why;
#endif
    return true;
  }

  QByteArray readAll() {
    // A device (/dev/full, a pipe) holds no records to read back.
    if (!isFile(path_)) return {};
    QFile in;
    std::string why;
    if (!openFile(in, path_, QIODevice::ReadOnly, why)) throw StoreError("cannot read " + shown_ + ": " + why);
    return in.readAll();
  }

  std::vector<Record> load() {
    std::vector<Record> out;
    for (const QByteArray& line : readAll().split('\n')) {
      if (line.trimmed().isEmpty()) continue;
      if (auto r = fromJson(line.toStdString())) out.push_back(std::move(*r));
    }
    return out;
  }

  std::string path_;   // the bytes given
  std::string shown_;  // for messages
  QFile file_;
  mutable std::mutex mutex_;
  bool needsNewline_ = false;
  std::map<std::string, std::int64_t> handedOut_;
  std::map<std::string, std::int64_t> highest_;  // per station, in the file (opened for writing)
  std::optional<FileIdentity> identity_;        // the file open here
  std::unique_ptr<StationLock> lock_;
  bool keepUnits_ = false;  // the lock file keeps the highest unit taken
  std::string replaced_;
  std::vector<std::string> notices_;
};

}  // namespace

std::unique_ptr<RecordStore> openJsonLinesStore(const std::string& path, const OpenOptions& options) {
  auto store = std::make_unique<JsonLinesStore>(path, options.readOnly);
  if (options.holdStation && !options.readOnly) store->holdStation(options.station);
  return store;
}

}  // namespace vt::records
