// Serial numbers in an SQLite store: the pools, the numbers taken, and in
// the spool of a PostgreSQL store the leases the server gave this station.
//
// Every number is taken in one transaction that begins IMMEDIATE (the
// file's write lock first), so two station processes on one store never
// take the same number, and it is on disk (synchronous=FULL) before
// takeSerial returns: before the first block that holds it is written.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "records/SqlSchema.h"
#include "records/SqliteStore.h"

namespace vt::records {
namespace {

// The database's own message is preferred; the general text is used only when the driver gives
// none.
std::string reason(const QSqlError& e) {
  QString t = e.databaseText();
  if (t.isEmpty()) t = e.text();
  return t.toStdString();
}

// Prepares, binds by position and runs one statement, turning either failure into a StoreError
// that starts with `what`. The returned query stands before its first row, so callers must call
// next() before value().
QSqlQuery exec(const QSqlDatabase& db, const QString& sql, const QVector<QVariant>& values, const std::string& what) {
  QSqlQuery q(db);
  q.setForwardOnly(true);
  if (!q.prepare(sql)) throw StoreError(what + ": " + reason(q.lastError()));
  for (const QVariant& v : values) q.addBindValue(v);
  if (!q.exec()) throw StoreError(what + ": " + reason(q.lastError()));
  return q;
}

QString text(const std::string& s) { return QString::fromStdString(s); }
// An empty text is stored as NULL, and readPool turns NULL back into an empty text. A range
// therefore comes back with an empty list, which is what isList() tests.
QVariant textOrNull(const std::string& s) { return s.empty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text(s)); }

// One write transaction: BEGIN IMMEDIATE, `body`, COMMIT; rolled back when
// body throws.
template <typename F>
auto writing(QSqlDatabase db, const std::string& what, F body) {
  // Outside the try block because a failed BEGIN leaves nothing to roll back. Transactions do not
  // nest in SQLite, so body must not call writing again.
  exec(db, QStringLiteral("BEGIN IMMEDIATE"), {}, what);
  try {
    // The result is kept in a variable across the COMMIT, so body cannot return void; callers with
    // nothing to report return 0.
    auto result = body(db);
    exec(db, QStringLiteral("COMMIT"), {}, what);
    return result;
  } catch (...) {
    // Run directly and not through the throwing exec, so a failed ROLLBACK cannot replace the
    // error that led here. A failed COMMIT also ends up here.
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    throw;
  }
}

// Gives nullopt when the pool has no row, which callers must tell apart from a failed query, since
// that throws.
std::optional<PoolDefinition> readPool(const QSqlDatabase& db, const std::string& name, const std::string& what) {
  auto q = exec(db,
                QStringLiteral("SELECT name, format, address, first, last, list, size FROM serial_pools WHERE name = ?"),
                {text(name)}, what);
  if (!q.next()) return std::nullopt;
  PoolDefinition d;
  d.name = q.value(0).toString().toStdString();
  d.format = q.value(1).toString().toStdString();
  d.address = q.value(2).toLongLong();
  d.first = q.value(3).toString().toStdString();
  d.last = q.value(4).toString().toStdString();
  d.list = q.value(5).toString().toStdString();
  d.size = q.value(6).toLongLong();
  return d;
}

// The highest position taken in the pool, -1 for none.
void insertPool(const QSqlDatabase& db, const PoolDefinition& pool, const std::string& what) {
  exec(db,
       QStringLiteral("INSERT INTO serial_pools (name, format, address, first, last, list, size, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
       {text(pool.name), text(pool.format), static_cast<qint64>(pool.address), textOrNull(pool.first),
        textOrNull(pool.last), textOrNull(pool.list), static_cast<qint64>(pool.size), text(isoUtcNow())},
       what);
}

std::int64_t highestTaken(const QSqlDatabase& db, const std::string& pool, const std::string& what) {
  auto q = exec(db, QStringLiteral("SELECT max(position) FROM serial_taken WHERE pool = ?"), {text(pool)}, what);
  // max() over no rows still returns one row, holding NULL, so the null test is what detects a
  // pool with nothing taken. With -1 the caller's + 1 starts at position 0.
  return q.next() && !q.value(0).isNull() ? q.value(0).toLongLong() : -1;
}

// Call this in the same write transaction that chose the position, or another process could choose
// it too; the primary key would then make this insert fail. `sent` is false for numbers taken from
// a lease, so that unsentTaken lists them until markTakenSent is called.
void insertTaken(const QSqlDatabase& db, const std::string& pool, std::int64_t position, const std::string& serial,
                 const std::string& station, std::int64_t unit, bool sent, const std::string& what) {
  exec(db,
       QStringLiteral("INSERT INTO serial_taken (pool, position, serial, station, unit, taken_at, sent) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)"),
       {text(pool), static_cast<qint64>(position), text(serial), text(station), static_cast<qint64>(unit),
        text(isoUtcNow()), sent ? 1 : 0},
       what);
}

}  // namespace

void SqliteStore::openPool(const PoolDefinition& pool, int, SerialText serialOf) {
  thread_.run([&] {
    // The function that turns a position into its text lives only in memory, so openPool must be
    // called on each store object before takeSerial, even if the pool is already in the file.
    serialOf_[pool.name] = serialOf;
    writing(db(), "cannot write the serial pool to " + shown_, [&](QSqlDatabase d) {
      const std::string what = "cannot write the serial pool to " + shown_;
      // Reading and inserting share one write transaction. If two stations open the same new pool
      // at once, the second finds the first one's row and is compared with it. A stored definition
      // is never changed here: a difference throws.
      if (const auto stored = readPool(d, pool.name, what)) {
        const std::string differs = poolDifference(*stored, pool);
        if (!differs.empty()) throw StoreError(differs);
        return 0;
      }
      insertPool(d, pool, what);
      return 0;
    });
  });
}

SerialTake SqliteStore::takeSerial(const std::string& pool, const std::string& station, std::int64_t unit) {
  return thread_.run([&] {
    const std::string what = "cannot take a serial number in " + shown_;
    const auto serialOf = serialOf_.find(pool);
    if (serialOf == serialOf_.end()) throw StoreError(shown_ + ": no serial pool \"" + pool + "\" opened");
    return writing(db(), what, [&](QSqlDatabase d) {
      const auto def = readPool(d, pool, what);
      if (!def) throw StoreError(shown_ + " has no serial pool \"" + pool + "\"");
      // Positions are given in order without filling gaps. With 1000 numbers and 998 as the
      // highest taken, next is 999 and 1000 are then given out; the following call gets next =
      // 1000 and answers UsedUp.
      const std::int64_t next = highestTaken(d, pool, what) + 1;
      if (next >= def->size) return SerialTake{SerialTake::Status::UsedUp, -1, def->size};
      // The number's text is produced inside the transaction, so if that throws, the position is
      // rolled back and stays free.
      insertTaken(d, pool, next, serialOf->second(next), station, unit, true, what);
      return SerialTake{SerialTake::Status::Taken, next, next + 1};
    });
  });
}

// With 1000 numbers and 4 as the highest position taken, 995 are left. An unknown pool gives 0,
// not an error. This reserves nothing: another process may take numbers right after the count.
std::int64_t SqliteStore::serialsAtHand(const std::string& pool) {
  return thread_.run([&] {
    const std::string what = "cannot read " + shown_;
    const auto def = readPool(db(), pool, what);
    if (!def) return std::int64_t{0};
    return def->size - (highestTaken(db(), pool, what) + 1);
  });
}

std::optional<PoolListing> SqliteStore::listPool(const std::string& pool) {
  return thread_.run([&]() -> std::optional<PoolListing> {
    // Such a file need not have the serial tables, and querying them would throw; nullopt reads
    // the same as an unknown pool.
    if (version_ < 3) return std::nullopt;  // a store from before serial numbers
    const std::string what = "cannot read " + shown_;
    const auto def = readPool(db(), pool, what);
    if (!def) return std::nullopt;
    PoolListing l;
    l.pool = *def;
    auto t = exec(db(),
                  QStringLiteral("SELECT position, serial, station, unit, taken_at FROM serial_taken WHERE pool = ? "
                                 "ORDER BY position"),
                  {text(pool)}, what);
    while (t.next())
      l.taken.push_back({t.value(0).toLongLong(), t.value(1).toString().toStdString(),
                         t.value(2).toString().toStdString(), t.value(3).toLongLong(),
                         t.value(4).toString().toStdString()});
    auto q = exec(db(),
                  QStringLiteral("SELECT station, first, last, taken_at FROM serial_leases WHERE pool = ? ORDER BY first"),
                  {text(pool)}, what);
    while (q.next())
      l.leases.push_back({q.value(0).toString().toStdString(), q.value(1).toLongLong(), q.value(2).toLongLong(),
                          q.value(3).toString().toStdString()});
    return l;
  });
}

// --- the spool's side ------------------------------------------------------------

std::string SqliteStore::keepPool(const PoolDefinition& pool) {
  // Unlike openPool, this returns the difference as text and may replace the stored definition. An
  // empty result means that the spool now holds the given pool.
  return thread_.run([&] {
    const std::string what = "cannot write the serial pool to the spool " + shown_;
    return writing(db(), what, [&](QSqlDatabase d) -> std::string {
      const auto stored = readPool(d, pool.name, what);
      if (!stored) {
        insertPool(d, pool, what);
        return {};
      }
      const std::string differs = poolDifference(*stored, pool);
      if (differs.empty()) return {};
      // A position means a number only under one definition. Once a lease or a taken number refers
      // to the pool, changing it would make those positions stand for other numbers, so the
      // definition is replaced only while both counts are zero.
      auto used = exec(d,
                       QStringLiteral("SELECT (SELECT count(*) FROM serial_leases WHERE pool = ?) + "
                                      "(SELECT count(*) FROM serial_taken WHERE pool = ?)"),
                       {text(pool.name), text(pool.name)}, what);
      if (used.next() && used.value(0).toLongLong() > 0) return differs;
      // Resets the SELECT so that it is no longer active while the UPDATE runs on the same
      // connection.
      used.finish();
      exec(d,
           QStringLiteral("UPDATE serial_pools SET format = ?, address = ?, first = ?, last = ?, list = ?, size = ?, "
                          "created_at = ? WHERE name = ?"),
           {text(pool.format), static_cast<qint64>(pool.address), textOrNull(pool.first), textOrNull(pool.last),
            textOrNull(pool.list), static_cast<qint64>(pool.size), text(isoUtcNow()), text(pool.name)},
           what);
      return {};
    });
  });
}

// nullopt means that keepPool has not stored this pool in the spool.
std::optional<PoolDefinition> SqliteStore::poolDefinition(const std::string& pool) {
  return thread_.run([&] { return readPool(db(), pool, "cannot read the spool " + shown_); });
}

SerialTake SqliteStore::takeLeased(const std::string& pool, const std::string& station, std::int64_t unit,
                                   const std::function<std::string(std::int64_t)>& serialOf) {
  return thread_.run([&] {
    const std::string what = "cannot take a serial number in the spool " + shown_;
    return writing(db(), what, [&](QSqlDatabase d) {
      // Only positions above this one are considered, so a lease that lies wholly below it is not
      // used. The method relies on leases arriving in rising order.
      const std::int64_t after = highestTaken(d, pool, what);
      // The leases are used in order: the next is the one after the highest
      // taken, in the first lease that still has numbers above it.
      auto q = exec(d,
                    QStringLiteral("SELECT min(CASE WHEN first > ? THEN first ELSE ? END) FROM serial_leases "
                                   "WHERE pool = ? AND last > ?"),
                    {static_cast<qint64>(after), static_cast<qint64>(after + 1), text(pool), static_cast<qint64>(after)},
                    what);
      // min() over no matching lease gives NULL. That means Waiting and not UsedUp, because the
      // spool knows only its leases and cannot tell whether the pool itself has numbers left.
      if (!q.next() || q.value(0).isNull()) return SerialTake{SerialTake::Status::Waiting, -1, 0};
      const std::int64_t next = q.value(0).toLongLong();
      q.finish();
      // Stored as not sent, in the same transaction that chose the position, so a number that was
      // handed out is also on the list of those still to report.
      insertTaken(d, pool, next, serialOf(next), station, unit, false, what);
      return SerialTake{SerialTake::Status::Taken, next, next + 1};
    });
  });
}

std::int64_t SqliteStore::leasedLeft(const std::string& pool) {
  return thread_.run([&] {
    const std::string what = "cannot read the spool " + shown_;
    const std::int64_t from = highestTaken(db(), pool, what) + 1;
    // A lease counts only from the next free position. With leases 0..9 and 50..59 and 7 as the
    // highest taken, from is 8 and the sum is 2 + 10 = 12. max with two arguments is SQLite's
    // scalar function, not the aggregate; coalesce turns the NULL sum of no leases into 0.
    auto q = exec(db(),
                  QStringLiteral("SELECT coalesce(sum(last - max(first, ?) + 1), 0) FROM serial_leases "
                                 "WHERE pool = ? AND last >= ?"),
                  {static_cast<qint64>(from), text(pool), static_cast<qint64>(from)}, what);
    return q.next() ? q.value(0).toLongLong() : std::int64_t{0};
  });
}

void SqliteStore::addLease(const std::string& pool, const PoolListing::Lease& lease, const std::string& firstSerial,
                           const std::string& lastSerial) {
  thread_.run([&] {
    // OR IGNORE makes adding the same lease again harmless: a row with the same pool and first
    // position stays as it was, even if the new one has another last position. A single statement
    // is atomic by itself, so no write transaction is opened.
    exec(db(),
         QStringLiteral("INSERT OR IGNORE INTO serial_leases (pool, station, first, last, first_serial, last_serial, "
                        "taken_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
         {text(pool), text(lease.station), static_cast<qint64>(lease.first), static_cast<qint64>(lease.last),
          text(firstSerial), text(lastSerial), text(lease.taken_at.empty() ? isoUtcNow() : lease.taken_at)},
         "cannot write the lease to the spool " + shown_);
  });
}

// Reading changes nothing, so the same rows come back on each call until markTakenSent marks them.
// The limit bounds a batch; as the order is by position, the oldest unsent numbers come first.
std::vector<PoolListing::Taken> SqliteStore::unsentTaken(const std::string& pool, int limit) {
  return thread_.run([&] {
    auto q = exec(db(),
                  QStringLiteral("SELECT position, serial, station, unit, taken_at FROM serial_taken "
                                 "WHERE pool = ? AND sent = 0 ORDER BY position LIMIT ?"),
                  {text(pool), limit}, "cannot read the spool " + shown_);
    std::vector<PoolListing::Taken> out;
    while (q.next())
      out.push_back({q.value(0).toLongLong(), q.value(1).toString().toStdString(), q.value(2).toString().toStdString(),
                     q.value(3).toLongLong(), q.value(4).toString().toStdString()});
    return out;
  });
}

// Call this only once the numbers have been stored at the other end, because marked rows no longer
// appear in unsentTaken. All positions are marked in one transaction, so after an error none is
// and the whole batch can be repeated. A position without a row is passed over silently.
void SqliteStore::markTakenSent(const std::string& pool, const std::vector<std::int64_t>& positions) {
  thread_.run([&] {
    writing(db(), "cannot write the spool " + shown_, [&](QSqlDatabase d) {
      for (std::int64_t p : positions)
        exec(d, QStringLiteral("UPDATE serial_taken SET sent = 1 WHERE pool = ? AND position = ?"),
             {text(pool), static_cast<qint64>(p)}, "cannot write the spool " + shown_);
      return 0;
    });
  });
}

}  // namespace vt::records
