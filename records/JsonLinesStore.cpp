// JSON lines: one record per line, appended and synced to disk per commit.
// Unit numbers and queries come from reading the whole file, which is what
// a text store of a few hundred thousand lines allows.

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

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
  }

  std::string describe() const override { return shown_; }

  std::int64_t nextUnit(const std::string& station) override {
    std::lock_guard lock(mutex_);
    std::int64_t highest = 0;
    for (const Record& r : load())
      if (r.station == station) highest = std::max(highest, r.unit);
    auto& given = handedOut_[station];
    given = std::max(given, highest) + 1;
    return given;
  }

  std::string commit(const Record& record) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      if (!file_.isWritable()) return "cannot write " + shown_ + ": opened for reading only";
      QByteArray line = QByteArray::fromStdString(toJson(record)) + '\n';
      if (needsNewline_) line.prepend('\n');
      const qint64 before = file_.isSequential() ? 0 : file_.size();
      const bool written = file_.write(line) == line.size() && file_.flush() && syncToDisk();
      if (written) {
        needsNewline_ = false;
        return {};
      }
      const std::string why = file_.errorString().toStdString();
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
  std::mutex mutex_;
  bool needsNewline_ = false;
  std::map<std::string, std::int64_t> handedOut_;
};

}  // namespace

std::unique_ptr<RecordStore> openJsonLinesStore(const std::string& path, const OpenOptions& options) {
  return std::make_unique<JsonLinesStore>(path, options.readOnly);
}

}  // namespace vt::records
