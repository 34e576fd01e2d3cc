#include "records/SqliteStore.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <atomic>

#include "records/SqlSchema.h"
#include "records/Stores.h"

namespace vt::records {
namespace {

std::atomic<int> connectionCounter{0};

std::string text(const QSqlError& e) {
  QString t = e.databaseText();
  if (t.isEmpty()) t = e.text();
  return t.toStdString();
}

// Runs one statement; throws StoreError with `what` and SQLite's reason.
QSqlQuery exec(const QSqlDatabase& db, const QString& sql, const QVector<QVariant>& values, const std::string& what) {
  QSqlQuery q(db);
  q.setForwardOnly(true);
  if (!q.prepare(sql)) throw StoreError(what + ": " + text(q.lastError()));
  for (const QVariant& v : values) q.addBindValue(v);
  if (!q.exec()) throw StoreError(what + ": " + text(q.lastError()));
  return q;
}

// The tables besides `records` (see docs/records.md).
const char* const kSpoolTables[] = {
    "CREATE TABLE IF NOT EXISTS pending (record_id text PRIMARY KEY REFERENCES records (record_id))",
    "CREATE TABLE IF NOT EXISTS server_units (station text PRIMARY KEY, unit integer NOT NULL)",
    "CREATE INDEX IF NOT EXISTS records_ended_at ON records (ended_at)",
};

}  // namespace

SqliteStore::SqliteStore(std::string path, bool readOnly)
    : path_(std::move(path)), shown_(shownName(path_)), connection_(QStringLiteral("vt_records_sqlite_%1").arg(++connectionCounter)) {
  if (readOnly && !exists(path_))
    throw StoreError("no record store at " + shown_ + ": give --record the store the station wrote");
  if (!readOnly) makeFolderOf(path_, "the records");
  thread_.run([&] {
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
      auto mode = exec(db, QStringLiteral("PRAGMA journal_mode"), {}, "cannot read " + shown_);
      if (!mode.next()) throw StoreError("cannot read " + shown_);
      mode.finish();
      if (!readOnly) {
        exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), {}, "cannot use " + shown_ + fix);
        exec(db, QStringLiteral("PRAGMA synchronous=FULL"), {}, "cannot use " + shown_ + fix);
        exec(db, QStringLiteral("BEGIN IMMEDIATE"), {}, "cannot write " + shown_ + fix);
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
  });
}

SqliteStore::~SqliteStore() {
  thread_.run([&] {
    {
      QSqlDatabase db = QSqlDatabase::database(connection_, false);
      db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
  });
}

QSqlDatabase SqliteStore::db() const { return QSqlDatabase::database(connection_, false); }

std::int64_t SqliteStore::nextUnit(const std::string& station) {
  return thread_.run([&] {
    const QString s = QString::fromStdString(station);
    auto q = exec(db(),
                  QStringLiteral("SELECT max(u) FROM (SELECT max(unit) AS u FROM records WHERE station = ? "
                                 "UNION ALL SELECT unit FROM server_units WHERE station = ?"
                                 // A unit that took a serial number and has no record (its station was
                                 // killed in the middle) keeps its number too.
                                 "%1)")
                      .arg(version_ >= 3 ? QStringLiteral(" UNION ALL SELECT max(unit) FROM serial_taken WHERE station = ?")
                                         : QString()),
                  version_ >= 3 ? QVector<QVariant>{s, s, s} : QVector<QVariant>{s, s}, "cannot read " + shown_);
    std::int64_t highest = q.next() ? q.value(0).toLongLong() : 0;
    auto& given = handedOut_[station];
    given = std::max(given, highest) + 1;
    return given;
  });
}

std::string SqliteStore::commitRecord(const Record& record, bool pending) noexcept {
  try {
    return thread_.run([&]() -> std::string {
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
    auto q = exec(db(), sql::selectSummary(filter, sql::Dialect::Sqlite, &values), values, "cannot read " + shown_);
    std::vector<SummaryRow> out;
    while (q.next())
      out.push_back({q.value(0).toString().toStdString(), q.value(1).toString().toStdString(),
                     q.value(2).toLongLong(), q.value(3).toLongLong()});
    return out;
  });
}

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

void SqliteStore::noteServerUnit(const std::string& station, std::int64_t unit) {
  thread_.run([&] {
    exec(db(),
         QStringLiteral("INSERT INTO server_units (station, unit) VALUES (?, ?) "
                        "ON CONFLICT (station) DO UPDATE SET unit = max(unit, excluded.unit)"),
         {QString::fromStdString(station), static_cast<qint64>(unit)}, "cannot write the spool " + shown_);
  });
}

std::unique_ptr<RecordStore> openSqliteStore(const std::string& path, const OpenOptions& options) {
  return std::make_unique<SqliteStore>(path, options.readOnly);
}

}  // namespace vt::records
