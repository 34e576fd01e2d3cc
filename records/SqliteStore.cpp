#include "records/SqliteStore.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <thread>

#include "records/SqlSchema.h"
#include "records/Stores.h"

namespace vt::records {
namespace {

// Gives each store its own connection name, since addDatabase under a name in use replaces the
// earlier connection. Atomic, so stores built on different threads still get different names.
std::atomic<int> connectionCounter{0};

// The database's own message comes first; an error raised without one falls back to the general
// text.
std::string text(const QSqlError& e) {
  QString t = e.databaseText();
  if (t.isEmpty()) t = e.text();
  return t.toStdString();
}

// Runs one statement; throws StoreError with `what` and SQLite's reason.
QSqlQuery exec(const QSqlDatabase& db, const QString& sql, const QVector<QVariant>& values, const std::string& what) {
  QSqlQuery q(db);
  // Rows are read once with next(), so the driver need not cache those already passed.
  q.setForwardOnly(true);
  if (!q.prepare(sql)) throw StoreError(what + ": " + text(q.lastError()));
  // Binding is by position: the values must stand in the order of the question marks.
  for (const QVariant& v : values) q.addBindValue(v);
  if (!q.exec()) throw StoreError(what + ": " + text(q.lastError()));
  // The query is returned still active. A SELECT that is not read to its end holds its read open
  // until finish() or destruction.
  return q;
}

// How long opening waits for another program that holds the file (a station
// that starts at the same moment and is making the tables).
constexpr std::chrono::milliseconds kBusyAtOpen{5000};

bool isBusy(const QSqlError& e) {
  // SQLITE_BUSY (5) and SQLITE_LOCKED (6), with their extended codes.
  bool ok = false;
  const int code = e.nativeErrorCode().toInt(&ok);
  return ok && ((code & 0xFF) == 5 || (code & 0xFF) == 6);
}

// exec() for the statements of opening, which SQLite may refuse at once as
// busy without waiting for its busy time-out (a change of the journal mode,
// a write transaction begun while another program makes the tables): tried
// again every 20 ms until kBusyAtOpen has passed.
QSqlQuery execAtOpen(const QSqlDatabase& db, const QString& sql, const QVector<QVariant>& values,
                     const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyAtOpen;
  for (;;) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
      if (isBusy(q.lastError()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      throw StoreError(what + ": " + text(q.lastError()));
    }
    for (const QVariant& v : values) q.addBindValue(v);
    if (q.exec()) return q;
    if (!isBusy(q.lastError()) || std::chrono::steady_clock::now() >= deadline)
      throw StoreError(what + ": " + text(q.lastError()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The tables besides `records` (see docs/records.md).
const char* const kSpoolTables[] = {
    "CREATE TABLE IF NOT EXISTS pending (record_id text PRIMARY KEY REFERENCES records (record_id))",
    "CREATE TABLE IF NOT EXISTS server_units (station text PRIMARY KEY, unit integer NOT NULL)",
    // Records the server will not take as they are (their station, unit and
    // attempt belong to another record there), with the reason; no longer
    // pending.
    "CREATE TABLE IF NOT EXISTS set_aside (record_id text PRIMARY KEY REFERENCES records (record_id), "
    "reason text NOT NULL, set_at text NOT NULL)",
    // The highest unit number handed out per station, committed before a
    // board is written, so that a board whose record never came (the
    // program died) keeps its number.
    "CREATE TABLE IF NOT EXISTS units_taken (station text PRIMARY KEY, unit integer NOT NULL)",
    "CREATE INDEX IF NOT EXISTS records_ended_at ON records (ended_at)",
};

}  // namespace

SqliteStore::SqliteStore(std::string path, bool readOnly)
    : path_(std::move(path)), shown_(shownName(path_)), connection_(QStringLiteral("vt_records_sqlite_%1").arg(++connectionCounter)) {
  if (readOnly && !exists(path_))
    throw StoreError("no record store at " + shown_ + ": give --record the store the station wrote");
  if (!readOnly) makeFolderOf(path_, "the records");
  thread_.run([&] { open(readOnly); });
}

// On thread_: opens the connection and, for writing, makes the tables and
// tries a write; remembers which file the path named.
void SqliteStore::open(bool readOnly) {
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    if (!db.isValid())
      throw StoreError("cannot open " + shown_ + ": the Qt SQLite driver is missing (install libqt6sql6-sqlite)");
    db.setDatabaseName(sqliteName(path_));
    QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000");
    if (!sqliteOptions().isEmpty()) options += QLatin1Char(';') + sqliteOptions();
    if (readOnly) options += QStringLiteral(";QSQLITE_OPEN_READONLY");
    db.setConnectOptions(options);
    const std::string fix = readOnly ? "" : "; give --record a writable file, or --no-record";
    try {
      if (!db.open()) throw StoreError("cannot open " + shown_ + ": " + text(db.lastError()) + fix);
      // The first statement reads the file: a file that is not a database fails here.
      auto mode = execAtOpen(db, QStringLiteral("PRAGMA journal_mode"), {}, "cannot read " + shown_);
      if (!mode.next()) throw StoreError("cannot read " + shown_);
      mode.finish();
      if (!readOnly) {
        execAtOpen(db, QStringLiteral("PRAGMA journal_mode=WAL"), {}, "cannot use " + shown_ + fix);
        execAtOpen(db, QStringLiteral("PRAGMA synchronous=FULL"), {}, "cannot use " + shown_ + fix);
        execAtOpen(db, QStringLiteral("BEGIN IMMEDIATE"), {}, "cannot write " + shown_ + fix);
        exec(db,
             QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)"), {},
             "cannot create the tables in " + shown_ + fix);
      }
      auto v = exec(db, QStringLiteral("SELECT max(version) FROM schema_version"), {},
                    "cannot read " + shown_ + " (not a record store?)");
      const int version = v.next() && !v.value(0).isNull() ? v.value(0).toInt() : 0;
      v.finish();
      if (version > kSchemaVersion)
        throw StoreError(shown_ + " has records of schema version " + std::to_string(version) +
                         ", newer than this program's " + std::to_string(kSchemaVersion) +
                         ": use a newer veltrane-flash, or name another store with --record");
      if (!readOnly) {
        exec(db, sql::createRecordsTable(sql::Dialect::Sqlite), {}, "cannot create the tables in " + shown_ + fix);
        for (const char* t : kSpoolTables)
          exec(db, QString::fromLatin1(t), {}, "cannot create the tables in " + shown_ + fix);
        if (version == 0)
          exec(db, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {kSchemaVersion},
               "cannot write " + shown_ + fix);
        // An older store is brought up to date, one version at a time.
        if (version == 1)
          exec(db, QString::fromLatin1(sql::kAddHintColumn), {}, "cannot update the tables in " + shown_ + fix);
        if (version >= 1 && version < 3) {
          // A store half brought up (or made by hand) may have some of them.
          QStringList have;
          auto cols = exec(db, QStringLiteral("PRAGMA table_info(records)"), {}, "cannot read " + shown_);
          while (cols.next()) have << cols.value(1).toString();
          cols.finish();
          for (const char* alter : sql::addSerialColumns(sql::Dialect::Sqlite)) {
            const QString statement = QString::fromLatin1(alter);
            if (!have.contains(statement.section(QLatin1Char(' '), 5, 5)))
              exec(db, statement, {}, "cannot update the tables in " + shown_ + fix);
          }
        }
        if (version >= 1 && version < kSchemaVersion)
          exec(db, QStringLiteral("UPDATE schema_version SET version = ?"), {kSchemaVersion},
               "cannot write " + shown_ + fix);
        for (const char* t : sql::serialTables(sql::Dialect::Sqlite))
          exec(db, QString::fromLatin1(t), {}, "cannot create the tables in " + shown_ + fix);
        exec(db, QStringLiteral("COMMIT"), {}, "cannot write " + shown_ + fix);
        // A file that opens but cannot be written (read-only for this
        // user, a read-only file system) fails here, before any board, and
        // not at the first commit: a write, rolled back.
        execAtOpen(db, QStringLiteral("BEGIN IMMEDIATE"), {}, "cannot write " + shown_ + fix);
        try {
          exec(db, QStringLiteral("UPDATE schema_version SET version = version"), {}, "cannot write " + shown_ + fix);
        } catch (...) {
          exec(db, QStringLiteral("ROLLBACK"), {}, "cannot write " + shown_ + fix);
          throw;
        }
        exec(db, QStringLiteral("ROLLBACK"), {}, "cannot write " + shown_ + fix);
      } else if (version == 0) {
        throw StoreError(shown_ + " is not a record store (no schema_version)");
      } else {
        version_ = version;
      }
    } catch (...) {
      db.close();
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(connection_);
      throw;
    }
  }
  if (!readOnly) identity_ = fileIdentity(path_);
}

SqliteStore::~SqliteStore() {
  thread_.run([&] {
    // A file moved away since the last commit: SQLite would leave what is
    // in the log beside the old name.
    if (identity_ && fileIdentity(path_) != identity_) keepInFile();
    {
      QSqlDatabase db = QSqlDatabase::database(connection_, false);
      db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
  });
}

QSqlDatabase SqliteStore::db() const { return QSqlDatabase::database(connection_, false); }

void SqliteStore::holdStation(const std::string& station) { lock_ = StationLock::take(path_, station); }

std::int64_t SqliteStore::nextUnit(const std::string& station) {
  return thread_.run([&] {
    const QString s = QString::fromStdString(station);
    QSqlDatabase d = db();
    // One transaction: the number is read and taken, on disk before it is
    // handed out.
    execAtOpen(d, QStringLiteral("BEGIN IMMEDIATE"), {}, "cannot write " + shown_);
    try {
      auto q = exec(d,
                    QStringLiteral("SELECT max(u) FROM (SELECT max(unit) AS u FROM records WHERE station = ? "
                                   "UNION ALL SELECT unit FROM server_units WHERE station = ? "
                                   "UNION ALL SELECT unit FROM units_taken WHERE station = ?)"),
                    {s, s, s}, "cannot read " + shown_);
      const std::int64_t highest = q.next() ? q.value(0).toLongLong() : 0;
      q.finish();
      auto& given = handedOut_[station];
      const std::int64_t unit = std::max(given, highest) + 1;
      exec(d,
           QStringLiteral("INSERT INTO units_taken (station, unit) VALUES (?, ?) "
                          "ON CONFLICT (station) DO UPDATE SET unit = max(unit, excluded.unit)"),
           {s, static_cast<qint64>(unit)}, "cannot write " + shown_);
      exec(d, QStringLiteral("COMMIT"), {}, "cannot write " + shown_);
      given = unit;
      return unit;
    } catch (...) {
      QSqlQuery(d).exec(QStringLiteral("ROLLBACK"));
      throw;
    }
  });
}

std::vector<std::string> SqliteStore::takeNotices() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(notices_);
  return out;
}

SendState SqliteStore::finish(std::chrono::milliseconds) {
  try {
    thread_.run([&] {
      if (identity_) followPath();
    });
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::string("cannot make a new store: ") + e.what());
  }
  return {};
}

std::string SqliteStore::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

bool SqliteStore::keepInFile() noexcept {
  // SQLite writes its write-ahead log into the database file when the last
  // connection closes, but not when the file was moved: the log then stays
  // beside the old name, and a new store made there deletes it (a log beside
  // an empty file), or a store moved over that name takes it as its own. So
  // the log is written into the file this connection has open, and emptied,
  // before it is closed.
  try {
    auto q = exec(db(), QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), {}, "cannot write " + shown_);
    return q.next() && q.value(0).toInt() == 0;  // 1: another connection was in the way
  } catch (const StoreError&) {
    return false;
  }
}

void SqliteStore::followPath() {
  if (!identity_) return;  // nothing to compare with (Windows)
  const std::optional<FileIdentity> now = fileIdentity(path_);
  if (now && *now == *identity_) return;
  // What waited for the server (a spool) is read from the file still open
  // here, before it is closed for good.
  std::vector<Record> carried;
  std::vector<std::pair<QString, qint64>> units, taken;
  try {
    auto q = exec(db(),
                  QStringLiteral("SELECT ") + sql::columnList() +
                      QStringLiteral(" FROM records WHERE record_id IN (SELECT record_id FROM pending) ORDER BY rowid"),
                  {}, "cannot read " + shown_);
    while (q.next()) carried.push_back(sql::readRecord(q));
    auto u = exec(db(), QStringLiteral("SELECT station, unit FROM server_units"), {}, "cannot read " + shown_);
    while (u.next()) units.emplace_back(u.value(0).toString(), u.value(1).toLongLong());
    auto t = exec(db(), QStringLiteral("SELECT station, unit FROM units_taken"), {}, "cannot read " + shown_);
    while (t.next()) taken.emplace_back(t.value(0).toString(), t.value(1).toLongLong());
  } catch (const StoreError&) {
  }
  const bool kept = keepInFile();
  std::string movedTo;
  if (kept)
    if (const std::optional<std::string> name = nameNow(*identity_)) movedTo = *name;
  {
    QSqlDatabase old = db();
    old.close();
  }
  QSqlDatabase::removeDatabase(connection_);
  connection_ = QStringLiteral("vt_records_sqlite_%1").arg(++connectionCounter);
  makeFolderOf(path_, "the records");
  open(false);
  QSqlDatabase d = db();
  if (!carried.empty() || !units.empty() || !taken.empty()) {
    if (!d.transaction()) throw StoreError("cannot write " + shown_ + ": " + text(d.lastError()));
    try {
      for (const Record& r : carried) {
        QSqlQuery q(d);
        QString insert = sql::insertStatement(sql::Dialect::Sqlite);
        insert.replace(QStringLiteral("INSERT INTO"), QStringLiteral("INSERT OR IGNORE INTO"));
        if (!q.prepare(insert)) throw StoreError("cannot write " + shown_ + ": " + text(q.lastError()));
        sql::bindRecord(q, r);
        if (!q.exec()) throw StoreError("cannot write " + shown_ + ": " + text(q.lastError()));
        exec(d, QStringLiteral("INSERT OR IGNORE INTO pending (record_id) VALUES (?)"),
             {QString::fromStdString(r.record_id)}, "cannot write " + shown_);
      }
      for (const auto& [station, unit] : units)
        exec(d,
             QStringLiteral("INSERT INTO server_units (station, unit) VALUES (?, ?) "
                            "ON CONFLICT (station) DO UPDATE SET unit = max(unit, excluded.unit)"),
             {station, unit}, "cannot write " + shown_);
      for (const auto& [station, unit] : taken)
        exec(d,
             QStringLiteral("INSERT INTO units_taken (station, unit) VALUES (?, ?) "
                            "ON CONFLICT (station) DO UPDATE SET unit = max(unit, excluded.unit)"),
             {station, unit}, "cannot write " + shown_);
    } catch (...) {
      d.rollback();
      throw;
    }
    if (!d.commit()) throw StoreError("cannot write " + shown_ + ": " + text(d.lastError()));
  }
  std::lock_guard lock(mutex_);
  if (replaced_.empty()) {
    replaced_ = replacedLine(shown_, movedTo);
    notices_.push_back(replacedNotice(shown_, static_cast<std::int64_t>(carried.size()), movedTo));
  } else if (!carried.empty()) {
    notices_.push_back(replacedNotice(shown_, static_cast<std::int64_t>(carried.size()), movedTo));
  }
}

std::string SqliteStore::commitRecord(const Record& record, bool pending) noexcept {
  try {
    return thread_.run([&]() -> std::string {
      followPath();
      QSqlDatabase d = db();
      if (!d.transaction()) return "cannot write the record to " + shown_ + ": " + text(d.lastError());
      QSqlQuery q(d);
      bool ok = q.prepare(sql::insertStatement(sql::Dialect::Sqlite));
      if (ok) {
        sql::bindRecord(q, record);
        ok = q.exec();
      }
      if (ok && pending) {
        q.finish();
        ok = q.prepare(QStringLiteral("INSERT INTO pending (record_id) VALUES (?)"));
        q.addBindValue(QString::fromStdString(record.record_id));
        ok = ok && q.exec();
      }
      const std::string why = text(q.lastError());
      q.finish();
      if (ok && d.commit()) return {};
      const std::string commitWhy = ok ? text(d.lastError()) : why;
      d.rollback();
      return "cannot write the record to " + shown_ + ": " + commitWhy;
    });
  } catch (const std::exception& e) {
    return "cannot write the record to " + shown_ + ": " + e.what();
  }
}

std::vector<Record> SqliteStore::query(const Filter& filter) {
  return thread_.run([&] {
    QVector<QVariant> values;
    const QString s = sql::selectRecords(filter, sql::Dialect::Sqlite, &values, version_);
    auto q = exec(db(), s, values, "cannot read " + shown_);
    std::vector<Record> out;
    while (q.next()) out.push_back(sql::readRecord(q));
    return out;
  });
}

std::vector<SummaryRow> SqliteStore::summary(const Filter& filter) {
  return thread_.run([&] {
    QVector<QVariant> values;
    // exec takes `values` by reference and so sees what selectSummary put there, whichever
    // argument is evaluated first.
    auto q = exec(db(), sql::selectSummary(filter, sql::Dialect::Sqlite, &values), values, "cannot read " + shown_);
    std::vector<SummaryRow> out;
    while (q.next())
      out.push_back({q.value(0).toString().toStdString(), q.value(1).toString().toStdString(),
                     q.value(2).toLongLong(), q.value(3).toLongLong()});
    return out;
  });
}

// Rowid order is the order of insertion. Reading removes nothing: the same records come back until
// markSent is called for them.
std::vector<Record> SqliteStore::pending(int limit) {
  return thread_.run([&] {
    auto q = exec(db(),
                  QStringLiteral("SELECT ") + sql::columnList() +
                      QStringLiteral(" FROM records WHERE record_id IN (SELECT record_id FROM pending)"
                                     " ORDER BY rowid LIMIT ?"),
                  {limit}, "cannot read the spool " + shown_);
    std::vector<Record> out;
    while (q.next()) out.push_back(sql::readRecord(q));
    return out;
  });
}

std::int64_t SqliteStore::pendingCount() {
  return thread_.run([&] {
    auto q = exec(db(), QStringLiteral("SELECT count(*) FROM pending"), {}, "cannot read the spool " + shown_);
    return q.next() ? q.value(0).toLongLong() : std::int64_t{0};
  });
}

// Only the queue entries go; the records stay. An id that is not waiting deletes no row and is no
// error.
void SqliteStore::markSent(const std::vector<std::string>& recordIds) {
  thread_.run([&] {
    QSqlDatabase d = db();
    d.transaction();
    try {
      for (const auto& id : recordIds)
        exec(d, QStringLiteral("DELETE FROM pending WHERE record_id = ?"), {QString::fromStdString(id)},
             "cannot write the spool " + shown_);
    } catch (...) {
      d.rollback();
      throw;
    }
    if (!d.commit()) throw StoreError("cannot write the spool " + shown_ + ": " + text(d.lastError()));
  });
}

void SqliteStore::setAside(const std::string& recordId, const std::string& reason) {
  thread_.run([&] {
    QSqlDatabase d = db();
    if (!d.transaction()) throw StoreError("cannot write the spool " + shown_ + ": " + text(d.lastError()));
    try {
      const QString id = QString::fromStdString(recordId);
      exec(d, QStringLiteral("INSERT OR REPLACE INTO set_aside (record_id, reason, set_at) VALUES (?, ?, ?)"),
           {id, QString::fromStdString(reason), QString::fromStdString(isoUtcNow())}, "cannot write the spool " + shown_);
      exec(d, QStringLiteral("DELETE FROM pending WHERE record_id = ?"), {id}, "cannot write the spool " + shown_);
    } catch (...) {
      d.rollback();
      throw;
    }
    if (!d.commit()) throw StoreError("cannot write the spool " + shown_ + ": " + text(d.lastError()));
  });
}

std::int64_t SqliteStore::setAsideCount() {
  return thread_.run([&] {
    auto q = exec(db(), QStringLiteral("SELECT count(*) FROM set_aside"), {}, "cannot read the spool " + shown_);
    return q.next() ? q.value(0).toLongLong() : std::int64_t{0};
  });
}

// The stored unit never goes down: with 12 stored, a report of 9 leaves 12 and a report of 15
// makes it 15.
void SqliteStore::noteServerUnit(const std::string& station, std::int64_t unit) {
  thread_.run([&] {
    exec(db(),
         QStringLiteral("INSERT INTO server_units (station, unit) VALUES (?, ?) "
                        "ON CONFLICT (station) DO UPDATE SET unit = max(unit, excluded.unit)"),
         {QString::fromStdString(station), static_cast<qint64>(unit)}, "cannot write the spool " + shown_);
  });
}

std::unique_ptr<RecordStore> openSqliteStore(const std::string& path, const OpenOptions& options) {
  auto store = std::make_unique<SqliteStore>(path, options.readOnly);
  if (options.holdStation && !options.readOnly) store->holdStation(options.station);
  return store;
}

}  // namespace vt::records
