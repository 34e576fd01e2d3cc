/*
 * Hands out the numbers of a serial pool that several stations share, from blocks leased ahead of
 * need on a PostgreSQL server. Two threads meet in the local spool: take() draws from the leases
 * kept there, while serve(), on the object's own thread, connects, checks the pool's definition,
 * sends the numbers taken and fetches new leases. What they tell each other goes through atomics
 * or through fields under mutex_, with wake_ signalling in both directions. A shutdown is
 * requestStop() and then join().
 */
#include "records/PgSerials.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

#include "records/PgCommon.h"
#include "records/SqliteStore.h"

namespace vt::records {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Failed connection attempts in a row wait 0.5, 1, 2, 4, 8 and 16 s, then 30 s each time.
constexpr milliseconds kFirstRetry{500};
constexpr milliseconds kLongestRetry{30000};
// With nothing to do the thread still looks every few seconds, so that a
// station whose leases run low while another drains the pool hears of it.
constexpr milliseconds kIdleLook{5000};
constexpr int kBatch = 200;
// The lock of a pool's leases: pg_advisory_xact_lock(kLeaseLock, hashtext(pool)).
constexpr int kLeaseLock = 7306002;

// Qt keeps connections by name for the whole process, and adding a name again replaces the earlier
// connection, so each thread started needs a name of its own.
std::atomic<int> connectionCounter{0};

QString text(const std::string& s) { return QString::fromStdString(s); }
// An empty text is stored as NULL; checkPool() reads a NULL back as an empty string, so both sides
// still compare equal.
QVariant textOrNull(const std::string& s) { return s.empty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text(s)); }

}  // namespace

// The spool is held by reference and used by the thread until join(), so it must outlive this
// object. A lease below 1 counts as 1, which keeps every block at least one number long.
PgSerials::PgSerials(const PgUrl& url, std::string shownUrl, SqliteStore& spool, std::string station,
                     PoolDefinition pool, int lease, SerialText serialOf, milliseconds firstContact)
    : url_(url),
      shown_(std::move(shownUrl)),
      spool_(spool),
      station_(std::move(station)),
      pool_(std::move(pool)),
      lease_(std::max(1, lease)),
      serialOf_(std::move(serialOf)),
      thread_([this] { loop(); }) {
  // serve() calls contact() only after its first round of leasing or after a failure, so a server
  // that refuses quickly does not cost the whole wait. When the time runs out, construction still
  // succeeds and the thread goes on trying.
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, firstContact, [this] { return contacted_; });
}

// Without an earlier requestStop() the budget is zero: numbers not yet sent stay in the spool. The
// thread must be joined here, since destroying a joinable std::thread ends the program.
PgSerials::~PgSerials() {
  requestStop(milliseconds(0));
  join();
}

std::string PgSerials::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

SerialTake PgSerials::take(std::int64_t unit) {
  SerialTake t = spool_.takeLeased(pool_.name, station_, unit, serialOf_);
  // The spool knows only that it has no lease to draw from; exhausted_ tells whether another can
  // still come. Waiting therefore becomes UsedUp once the server has nothing left, and hungry_
  // below stays false for it.
  if (t.status != SerialTake::Status::Taken && exhausted_.load()) t = {SerialTake::Status::UsedUp, -1, pool_.size};
  hungry_ = t.status == SerialTake::Status::Waiting;
  {
    std::lock_guard lock(mutex_);
    work_ = true;  // send the number taken, lease more when a quarter is left
  }
  wake_.notify_all();
  return t;
}

std::int64_t PgSerials::atHand() { return spool_.leasedLeft(pool_.name); }

std::vector<std::string> PgSerials::takeNotices() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(notices_.begin(), notices_.end());
  notices_.clear();
  return out;
}

PgSerials::Figures PgSerials::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

// Only the first call counts: the destructor's zero budget does not shorten one given before.
void PgSerials::requestStop(milliseconds budget) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    deadline_ = Clock::now() + budget;
  }
  wake_.notify_all();
}

void PgSerials::join() {
  // Makes a second call harmless, as when the destructor runs after an explicit join().
  // requestStop() must come first: it sets the deadline used here, and serve() returns only once
  // stopping_ is set.
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  // A statement that hangs on a silent connection is ended by shutting its
  // socket down.
  if (!wake_.wait_until(lock, deadline_ + milliseconds(500), [this] { return done_; })) {
#ifdef Q_OS_UNIX
    const int fd = socket_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
#endif
  }
  // loop() needs mutex_ to set done_, so joining with the lock held would deadlock.
  lock.unlock();
  thread_.join();
}

void PgSerials::notice(const std::string& t) {
  std::lock_guard lock(mutex_);
  notices_.push_back(shown_ + ": " + t);
}

void PgSerials::away(const std::string& why) {
  reachable_ = false;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    tell = !awayTold_;
    awayTold_ = true;
  }
  // Told outside the block above because notice() locks mutex_ itself, and the mutex is not
  // recursive. awayTold_ keeps a long outage to one notice until connect() succeeds.
  if (tell) {
    std::int64_t left = 0;
    try {
      left = atHand();
    } catch (const std::exception&) {
    }
    notice("serial numbers: " + why + "; " + std::to_string(left) + " leased " + (left == 1 ? "number" : "numbers") +
           " at hand, more when the server is back");
  }
}

void PgSerials::contact() {
  std::lock_guard lock(mutex_);
  contacted_ = true;
  wake_.notify_all();
}

// A stop ends the wait at once, but the result stays true until the deadline has passed, so that
// serve() gets its final flush. With untilWork false, work_ is left set and the next idle pause
// returns immediately.
bool PgSerials::pause(milliseconds delay, bool untilWork) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [&] { return (untilWork && work_) || stopping_; });
  if (untilWork) work_ = false;
  return !(stopping_ && Clock::now() >= deadline_);
}

milliseconds PgSerials::retryDelay(milliseconds backoff) const {
  // A board that waits for its number is written as soon as the server is
  // back: one try a second then, not the back-off's half minute.
  return hungry_.load() ? std::min(backoff, milliseconds(1000)) : backoff;
}

void PgSerials::loop() {
  // The inner scope destroys the QSqlDatabase handle before removeDatabase(), which Qt requires: a
  // connection must not be removed while a handle to it exists.
  const QString name = QStringLiteral("vt_records_pg_serials_%1").arg(++connectionCounter);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    pg::configure(db, url_);
    serve(db);
    // Cleared before the close, so that join() does not pick up a descriptor number the system may
    // since have given to something else.
    socket_ = -1;
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  std::lock_guard lock(mutex_);
  contacted_ = true;
  done_ = true;
  wake_.notify_all();
}

bool PgSerials::connect(QSqlDatabase& db) {
  if (!db.open()) {
    const QSqlError e = db.lastError();
    away(pg::isRefusal(e) ? "the server refused: " + pg::reasonOf(e) : pg::awayText(e));
    return false;
  }
  // Published before the first statement, so that join() can already break off a schema or pool
  // check that hangs.
  socket_ = pg::socketOf(db);
  try {
    pg::ensureSchema(db);
    checkPool(db);
  } catch (const StoreError& e) {
    socket_ = -1;
    db.close();
    away(e.what());
    return false;
  } catch (const PgFailure& f) {
    socket_ = -1;
    db.close();
    away(pg::isRefusal(f.error) ? "the server refused: " + pg::reasonOf(f.error) : pg::awayText(f.error));
    return false;
  }
  const bool wasAway = !reachable_.exchange(true);
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    // On the very first contact awayTold_ is still false, so a normal start gives no "reachable
    // again" notice.
    tell = awayTold_ && wasAway;
    awayTold_ = false;
  }
  if (tell) notice("serial numbers: server reachable again");
  return true;
}

// The pool on the server: made by the first station, and the same for
// every other one.
void PgSerials::checkPool(QSqlDatabase& db) {
  if (!db.transaction()) throw PgFailure{db.lastError()};
  try {
    // The first station's row wins; a later station's insert does nothing, and the SELECT then
    // reads the stored definition for the comparison.
    pg::run(db,
            QStringLiteral("INSERT INTO serial_pools (name, format, address, first, last, list, size) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO NOTHING"),
            {text(pool_.name), text(pool_.format), static_cast<qint64>(pool_.address), textOrNull(pool_.first),
             textOrNull(pool_.last), textOrNull(pool_.list), static_cast<qint64>(pool_.size)});
    auto q = pg::run(db, QStringLiteral("SELECT format, address, first, last, list, size FROM serial_pools WHERE name = ?"),
                     {text(pool_.name)});
    PoolDefinition stored;
    stored.name = pool_.name;
    if (q.next()) {
      stored.format = q.value(0).toString().toStdString();
      stored.address = q.value(1).toLongLong();
      stored.first = q.value(2).toString().toStdString();
      stored.last = q.value(3).toString().toStdString();
      stored.list = q.value(4).toString().toStdString();
      stored.size = q.value(5).toLongLong();
    }
    q.finish();
    if (!db.commit()) throw PgFailure{db.lastError()};
    // Only a definition the server accepted goes into the spool: the one a
    // start is checked against while the server is away.
    std::string differs = poolDifference(stored, pool_);
    if (differs.empty()) differs = spool_.keepPool(pool_);
    std::lock_guard lock(mutex_);
    // Each reconnect checks again; the notice is given only when there was no refusal before.
    // refusal_ is overwritten every time, so it clears once the definitions agree.
    if (!differs.empty() && refusal_.empty()) notices_.push_back(shown_ + ": " + differs);
    refusal_ = differs;
  } catch (...) {
    db.rollback();
    throw;
  }
}

// With a pool of 120 and a lease of 50 the blocks are 0-49, 50-99 and 100-119; the next call finds
// first = 120 and returns false.
bool PgSerials::lease(QSqlDatabase& db) {
  const auto began = Clock::now();
  if (!db.transaction()) throw PgFailure{db.lastError()};
  PoolListing::Lease got;
  try {
    // Taken before max(last) is read: otherwise two stations could read the same maximum and lease
    // the same block. The lock lasts until the transaction's commit or rollback.
    pg::run(db, QStringLiteral("SELECT pg_advisory_xact_lock(%1, hashtext(?))").arg(kLeaseLock), {text(pool_.name)});
    auto q = pg::run(db, QStringLiteral("SELECT coalesce(max(last), -1) FROM serial_leases WHERE pool = ?"),
                     {text(pool_.name)});
    const std::int64_t first = q.next() ? q.value(0).toLongLong() + 1 : 0;
    q.finish();
    if (first >= pool_.size) {
      db.rollback();
      return false;
    }
    const std::int64_t last = std::min<std::int64_t>(pool_.size - 1, first + (lease_ - 1));
    got = {station_, first, last, {}};
    pg::run(db,
            QStringLiteral("INSERT INTO serial_leases (pool, station, first, last, first_serial, last_serial) "
                           "VALUES (?, ?, ?, ?, ?, ?)"),
            {text(pool_.name), text(station_), static_cast<qint64>(first), static_cast<qint64>(last),
             text(serialOf_(first)), text(serialOf_(last))});
  } catch (...) {
    db.rollback();
    throw;
  }
  if (!db.commit()) throw PgFailure{db.lastError()};
  // Only now is the lease this station's; a failure from here on loses it
  // (a gap), it never gives its numbers twice.
  spool_.addLease(pool_.name, got, serialOf_(got.first), serialOf_(got.last));
  std::lock_guard lock(mutex_);
  ++figures_.leases;
  figures_.leaseSeconds.push_back(std::chrono::duration<double>(Clock::now() - began).count());
  return true;
}

// Sends at most kBatch numbers a call. They are marked in the spool only after the COMMIT; if the
// mark fails they are sent again, and the conflict clause on (pool, position) keeps one row.
void PgSerials::sendTaken(QSqlDatabase& db) {
  const std::vector<PoolListing::Taken> batch = spool_.unsentTaken(pool_.name, kBatch);
  if (batch.empty()) return;
  if (!db.transaction()) throw PgFailure{db.lastError()};
  try {
    for (const auto& t : batch)
      pg::run(db,
              QStringLiteral("INSERT INTO serial_taken (pool, position, serial, station, unit, taken_at) "
                             "VALUES (?, ?, ?, ?, ?, ?::timestamptz) ON CONFLICT (pool, position) DO NOTHING"),
              {text(pool_.name), static_cast<qint64>(t.position), text(t.serial), text(t.station),
               static_cast<qint64>(t.unit), text(t.taken_at)});
  } catch (...) {
    db.rollback();
    throw;
  }
  if (!db.commit()) throw PgFailure{db.lastError()};
  std::vector<std::int64_t> positions;
  for (const auto& t : batch) positions.push_back(t.position);
  spool_.markTakenSent(pool_.name, positions);
}

void PgSerials::serve(QSqlDatabase& db) {
  milliseconds delay = kFirstRetry;
  bool finalTry = false;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      if (stopping && Clock::now() >= deadline_) return;
    }
    if (stopping) {
      // The final flush: what was taken goes to the server, nothing more is leased.
      if (spool_.unsentTaken(pool_.name, 1).empty()) return;
      // During a stop a closed connection gets one more attempt; if it is closed again on a later
      // round, the numbers stay in the spool.
      if (!db.isOpen()) {
        if (finalTry) return;
        finalTry = true;
      }
    }
    if (!db.isOpen() && !connect(db)) {
      contact();
      if (!pause(retryDelay(delay), false)) return;
      delay = std::min(delay * 2, kLongestRetry);
      continue;
    }
    delay = kFirstRetry;
    bool more = false;
    try {
      sendTaken(db);
      // A refused or used-up pool stops the leasing only; sendTaken() above still delivers what
      // was taken. exhausted_ is never reset, so this object then asks for no more leases.
      if (!stopping && refusal().empty() && !exhausted_.load()) {
        const std::int64_t left = spool_.leasedLeft(pool_.name);
        // With a lease of 100 the next block is fetched at 25 numbers left or fewer: 25 * 4 = 100,
        // while 26 * 4 = 104 is still enough.
        if (left * 4 <= lease_) {
          if (lease(db)) {
            more = true;  // look again: one lease may not be enough
            hungry_ = false;
          }
          else
            exhausted_ = true;
        }
      }
    } catch (const PgFailure& f) {
      // Closing makes the next round go through connect(), which checks the schema and the pool
      // again before anything is sent.
      socket_ = -1;
      db.close();
      away(pg::isRefusal(f.error) ? "the server refused: " + pg::reasonOf(f.error) : pg::awayText(f.error));
      contact();
      if (!pause(retryDelay(delay), false)) return;
      delay = std::min(delay * 2, kLongestRetry);
      continue;
    } catch (const std::exception& e) {  // the spool
      // The server connection stays open here, since the error came from elsewhere; a newly taken
      // number ends this pause early.
      notice(std::string("serial numbers: ") + e.what());
      contact();
      if (!pause(kLongestRetry)) return;
      continue;
    }
    if (more) continue;
    contact();
    if (stopping) {
      // The flush goes round until the spool has nothing unsent: 450 numbers take three batches of
      // 200, 200 and 50, with the deadline checked before each.
      if (spool_.unsentTaken(pool_.name, 1).empty()) return;
      continue;
    }
    if (!pause(kIdleLook)) return;
  }
}

}  // namespace vt::records
