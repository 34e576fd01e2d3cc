// The PostgreSQL store of a line of stations.
//
// A commit goes to the station's local spool (an SQLite store) and nowhere
// else, so no board ever waits for the network. A sender thread of its own
// (QtSql connections belong to the thread that opened them) takes the
// waiting records in batches, inserts them on the server in one transaction,
// and marks them sent in the spool only after the server's COMMIT. A batch
// whose COMMIT went through but whose mark did not (the connection broke in
// between, the program died) is sent again; the record's UUID is the
// server's primary key and the insert does nothing on a known one, so it
// stays one row.

#include <QDateTime>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#ifdef Q_OS_UNIX
#include <dlfcn.h>
#include <sys/socket.h>
#endif

#include "records/PgCommon.h"
#include "records/PgSerials.h"
#include "records/SqlSchema.h"
#include "records/SqliteStore.h"
#include "records/StationLock.h"
#include "records/Stores.h"

namespace vt::records {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libpq's connection options (QPSQL hands them on): an attempt to connect
// gives up after 3 s; a connection silent for 5 s is probed every 2 s and
// given up after 3 unanswered probes; data the server has not acknowledged
// for 10 s breaks it. A pulled cable is so noticed within about 10 s and
// never holds the sender for the minutes of the system's defaults.
//
// A connection that goes silent without closing (the peer's system still
// acknowledges, so neither keepalives nor the user time-out fire) is what
// the server's statement_timeout and the sender's own watchdog are for: a
// statement with no reply for kNoReply is ended by shutting the socket down.
constexpr char kConnectOptions[] =
    "connect_timeout=3;keepalives=1;keepalives_idle=5;keepalives_interval=2;keepalives_count=3;"
    "tcp_user_timeout=10000;application_name=veltrane-flash;options='-c statement_timeout=15000'";
constexpr milliseconds kNoReply{15000};
// A statement waiting this long already counts as the server not answering
// (SendState::notAnswering), before the watchdog acts.
constexpr milliseconds kSlowReply{5000};
// How long opening waits for the first contact, so that the unit numbers
// the server has for this station are known before the first board.
constexpr milliseconds kFirstContact{4000};
// Retry delays: from 0.5 s, doubled per failed attempt, at most 30 s.
constexpr milliseconds kFirstRetry{500};
constexpr milliseconds kLongestRetry{30000};
// Records per transaction.
constexpr int kBatch = 200;

// The server's tables: version 3 is what this program writes (2: the column
// hint; 3: the serial number's columns and tables). A server with an older
// version is brought up step by step (kMigrations[v - 1] takes version v to
// v + 1); a newer one is refused.
constexpr int kPgSchemaVersion = 3;
const std::vector<const char*> kMigrations{sql::kAddHintColumn, sql::addSerialColumns(sql::Dialect::Postgres).front()};

std::atomic<int> connectionCounter{0};

std::string reasonOf(const QSqlError& e) {
  QString t = e.databaseText().trimmed();
  if (t.isEmpty()) t = e.text().trimmed();
  // libpq's text may run over several lines; the first says it.
  t = t.section('\n', 0, 0).trimmed();
  static const QRegularExpression head(QStringLiteral(R"(^connection to server at "[^"]*"(?: \([^)]*\))?, port \d+ failed: )"));
  t.remove(head);
  if (t.startsWith(QLatin1String("FATAL:"))) t = t.mid(6).trimmed();
  if (t.startsWith(QLatin1String("ERROR:"))) t = t.mid(6).trimmed();
  return t.toStdString();
}

// A refusal needs a person (the password, the database, a permission);
// everything else passes (the server restarts, the network is away).
bool isRefusal(const QSqlError& e) {
  const QString code = e.nativeErrorCode();
  // 28: authorisation; 3D000: no such database; 42501: no privilege.
  if (code.startsWith(QLatin1String("28")) || code == QLatin1String("3D000") || code == QLatin1String("42501"))
    return true;
  if (!code.isEmpty()) return false;
  const QString text = e.databaseText();
  // TLS that cannot be agreed (sslmode, certificates) is a setting to mend.
  if (text.contains(QLatin1String("SSL")) || text.contains(QLatin1String("certificate"))) return true;
  if (!text.contains(QLatin1String("FATAL:"))) return false;
  static const QRegularExpression passing(
      QStringLiteral("starting up|shutting down|in recovery|too many|administrator command|terminating connection"));
  return !passing.match(text).hasMatch();
}

bool isUnitConflict(const QSqlError& e) {
  return e.nativeErrorCode() == QLatin1String("23505") &&
         e.databaseText().contains(QLatin1String("records_station_unit_attempt"));
}

QSqlQuery run(const QSqlDatabase& db, const QString& sql, const QVector<QVariant>& values = {}) {
  QSqlQuery q(db);
  q.setForwardOnly(true);
  // The server prepares only queries and data changes, not CREATE and the like.
  if (values.isEmpty()) {
    if (!q.exec(sql)) throw PgFailure{q.lastError()};
    return q;
  }
  if (!q.prepare(sql)) throw PgFailure{q.lastError()};
  for (const QVariant& v : values) q.addBindValue(v);
  if (!q.exec()) throw PgFailure{q.lastError()};
  return q;
}

// "1 waiting record", "3 waiting records".
std::string waitingRecords(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " waiting record" : " waiting records");
}

// Why sending stopped, for a failure that is not a refusal: the server went
// away, or it answered with an error of its own.
std::string awayText(const QSqlError& e) {
  const QString code = e.nativeErrorCode();
  if (code.isEmpty() || code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P")))
    return "server not reachable (" + reasonOf(e) + ")";
  return "the server failed: " + reasonOf(e);
}

// The server's schema is at our version afterwards; throws PgFailure, or
// StoreError for a newer one.
void ensureSchema(QSqlDatabase& db) {
  if (!db.transaction()) throw PgFailure{db.lastError()};
  try {
    // One station at a time creates or migrates the tables.
    run(db, QStringLiteral("SELECT pg_advisory_xact_lock(7306001)"));
    auto exists = run(db, QStringLiteral("SELECT to_regclass('schema_version') IS NOT NULL"));
    const bool haveVersion = exists.next() && exists.value(0).toBool();
    int version = 0;
    if (haveVersion) {
      auto v = run(db, QStringLiteral("SELECT max(version) FROM schema_version"));
      version = v.next() && !v.value(0).isNull() ? v.value(0).toInt() : 0;
    }
    if (version > kPgSchemaVersion)
      throw StoreError("the server's records have schema version " + std::to_string(version) +
                       ", newer than this program's " + std::to_string(kPgSchemaVersion) +
                       ": install a newer veltrane-flash on this station");
    if (version == 0) {
      if (!haveVersion) run(db, QStringLiteral("CREATE TABLE schema_version (version integer NOT NULL)"));
      run(db, sql::createRecordsTable(sql::Dialect::Postgres));
      run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS records_ended_at ON records (ended_at)"));
      run(db, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {kPgSchemaVersion});
    } else {
      for (int v = version; v < kPgSchemaVersion; ++v) run(db, QString::fromLatin1(kMigrations.at(static_cast<std::size_t>(v - 1))));
      if (version < kPgSchemaVersion)
        run(db, QStringLiteral("UPDATE schema_version SET version = ?"), {kPgSchemaVersion});
    }
    // Made with the tables or by the step to version 3 only: a role that may
    // only add records cannot even run CREATE ... IF NOT EXISTS.
    if (version < 3)
      for (const char* t : sql::serialTables(sql::Dialect::Postgres)) run(db, QString::fromLatin1(t));
  } catch (...) {
    db.rollback();
    throw;
  }
  if (!db.commit()) throw PgFailure{db.lastError()};
}

// libpq's socket of an open QPSQL connection, or -1. The sender's final
// flush shuts it down when its time is up, which ends a read that waits on
// a connection that went silent.
int socketOf(const QSqlDatabase& db) {
#ifdef Q_OS_UNIX
  const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
  // The driver's handle is a PGconn*, which Qt names by its struct.
  if (!h.isValid() || (qstrcmp(h.typeName(), "PGconn*") != 0 && qstrcmp(h.typeName(), "pg_conn*") != 0)) return -1;
  void* conn = *static_cast<void* const*>(h.constData());
  void* libpq = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
  if (!libpq || !conn) return -1;
  using SocketFn = int (*)(const void*);
  auto fn = reinterpret_cast<SocketFn>(dlsym(libpq, "PQsocket"));
  const int fd = fn ? fn(conn) : -1;
  dlclose(libpq);
  return fd;
#else
  (void)db;
  return -1;
#endif
}

void configure(QSqlDatabase& db, const PgUrl& url) {
  db.setHostName(QString::fromStdString(url.host));
  if (url.portGiven) db.setPort(url.port);
  db.setDatabaseName(QString::fromStdString(url.dbname));
  if (!url.user.empty()) db.setUserName(QString::fromStdString(url.user));
  if (!url.password.empty()) db.setPassword(QString::fromStdString(url.password));
  QString options = QString::fromLatin1(kConnectOptions);
  if (!url.params.empty()) options += QLatin1Char(';') + QString::fromStdString(url.connectOptions());
  db.setConnectOptions(options);
}

class PgStore : public RecordStore {
 public:
  PgStore(PgUrl url, const OpenOptions& options)
      : url_(std::move(url)), text_(url_.text()), readOnly_(options.readOnly), hook_(options.afterServerCommit) {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
      throw StoreError(text_ + ": the Qt PostgreSQL driver is missing (install libqt6sql6-psql)");
    if (readOnly_) return;  // `records` asks the server directly, nothing to send
    if (options.station.empty()) throw StoreError(text_ + ": a station name is needed for the spool");
    station_ = options.station;
    std::string spool = options.spool;
    if (spool.empty()) spool = dataFile("spool-" + fileSafe(station_) + ".db");
    spool_ = std::make_unique<SqliteStore>(spool, false);
    holdStation_ = options.holdStation;
    if (holdStation_) spool_->holdStation(station_);  // one run of the name on this computer
    watchdog_ = std::thread([this] { watch(); });
    sender_ = std::thread([this] { sendLoop(); });
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kFirstContact, [this] { return contacted_; });
    }
    // One run of the name on the line: a station elsewhere holds it on the
    // server (a session advisory lock, see connect()).
    if (heldElsewhere_.load()) {
      stop(milliseconds(0));
      throw StationBusy("station " + station_ +
                        " is already running on another computer of the line (the server " + text_ +
                        " holds its name for that station's connection); give --station another name");
    }
  }

  ~PgStore() override { stop(milliseconds(0)); }

  std::string describe() const override { return text_; }

  std::int64_t nextUnit(const std::string& station) override {
    if (!spool_) throw StoreError(text_ + ": opened for reading only");
    return spool_->nextUnit(station);
  }

  std::string commit(const Record& record) noexcept override {
    if (!spool_) return text_ + ": opened for reading only";
    std::string error = spool_->commitPending(record);
    if (error.empty()) {
      std::lock_guard lock(mutex_);
      newWork_ = true;
      wake_.notify_all();
    }
    return error;
  }

  std::vector<Record> query(const Filter& filter) override {
    return onServer([&](QSqlDatabase& db, int version) {
      QVector<QVariant> values;
      auto q = run(db, sql::selectRecords(filter, sql::Dialect::Postgres, &values, version), values);
      std::vector<Record> out;
      while (q.next()) out.push_back(sql::readRecord(q));
      return out;
    });
  }

  std::vector<SummaryRow> summary(const Filter& filter) override {
    return onServer([&](QSqlDatabase& db, int) {
      QVector<QVariant> values;
      auto q = run(db, sql::selectSummary(filter, sql::Dialect::Postgres, &values), values);
      std::vector<SummaryRow> out;
      while (q.next())
        out.push_back({q.value(0).toString().toStdString(), q.value(1).toString().toStdString(),
                       q.value(2).toLongLong(), q.value(3).toLongLong()});
      return out;
    });
  }

  SendState sendState() const override {
    SendState s{waiting(), sent_.load(), reachable_.load()};
    s.setAside = setAside();
    const std::int64_t since = statementSince_.load();
    s.notAnswering = silent_.load() || (since > 0 && nowMs() - since >= kSlowReply.count());
    return s;
  }

  std::string spoolName() const override { return spool_ ? spool_->describe() : std::string(); }

  std::vector<std::string> takeNotices() override {
    std::vector<std::string> spool = spool_ ? spool_->takeNotices() : std::vector<std::string>{};
    std::vector<std::string> out;
    {
      std::lock_guard lock(mutex_);
      out.assign(notices_.begin(), notices_.end());
      notices_.clear();
    }
    out.insert(out.end(), spool.begin(), spool.end());
    if (serials_)
      for (std::string& n : serials_->takeNotices()) out.push_back(std::move(n));
    return out;
  }

  std::int64_t sync(milliseconds budget) override {
    if (!spool_) return 0;
    const auto deadline = Clock::now() + budget;
    {
      std::lock_guard lock(mutex_);
      retryNow_ = true;
    }
    wake_.notify_all();
    // Ends early when nothing waits, or the server refused or conflicted
    // (those wait for a person, not for time).
    while (Clock::now() < deadline && waiting() > 0) {
      std::unique_lock lock(mutex_);
      if (state_ == State::Held && !retryNow_) break;
      wake_.wait_for(lock, milliseconds(50));
    }
    return sent_.load();
  }

  SendState finish(milliseconds budget) override {
    if (serials_) serials_->requestStop(budget);
    // A spool deleted or replaced during the run: what waited in it goes
    // into the new spool at the path first, so that it is sent now or
    // counted as waiting, never lost.
    if (spool_) spool_->finish(milliseconds(0));
    stop(budget);
    if (serials_) serials_->join();
    return sendState();
  }

  // --- serial numbers: leased from the server (PgSerials.h)
  void openPool(const PoolDefinition& pool, int lease, SerialText serialOf) override {
    if (!spool_) throw StoreError(text_ + ": opened for reading only");
    serials_.reset();
    // The server's definition counts; PgSerials keeps it in the spool once
    // the server has accepted this one. A refused start leaves the spool as
    // it was.
    serials_ = std::make_unique<PgSerials>(url_, text_, *spool_, station_, pool, lease, serialOf, kFirstContact);
    std::string differs = serials_->refusal();
    if (differs.empty() && !serials_->reachable()) {
      // The server not heard: the spool's definition, which the server
      // accepted before, is what the start is checked against.
      if (const auto kept = spool_->poolDefinition(pool.name)) differs = poolDifference(*kept, pool);
    }
    if (!differs.empty()) {
      serials_.reset();
      throw StoreError(differs);
    }
  }

  SerialTake takeSerial(const std::string& pool, const std::string& station, std::int64_t unit) override {
    (void)station;
    if (!serials_) throw StoreError(text_ + ": no serial pool \"" + pool + "\" opened");
    return serials_->take(unit);
  }

  std::int64_t serialsAtHand(const std::string& pool) override {
    (void)pool;
    return serials_ ? serials_->atHand() : 0;
  }

  std::vector<double> serialLeaseSeconds() const override {
    return serials_ ? serials_->figures().leaseSeconds : std::vector<double>{};
  }

  bool serialsUsedUp(const std::string& pool) override {
    return serials_ && serials_->exhausted() && serialsAtHand(pool) <= 0;
  }

  bool serialSourceReachable() const override { return serials_ ? serials_->reachable() : reachable_.load(); }

  std::optional<PoolListing> listPool(const std::string& pool) override {
    return onServer([&](QSqlDatabase& db, int version) -> std::optional<PoolListing> {
      if (version < 3) return std::nullopt;
      const QString name = QString::fromStdString(pool);
      auto p = run(db, QStringLiteral("SELECT format, address, first, last, list, size FROM serial_pools WHERE name = ?"),
                   {name});
      if (!p.next()) return std::nullopt;
      PoolListing l;
      l.pool.name = pool;
      l.pool.format = p.value(0).toString().toStdString();
      l.pool.address = p.value(1).toLongLong();
      l.pool.first = p.value(2).toString().toStdString();
      l.pool.last = p.value(3).toString().toStdString();
      l.pool.list = p.value(4).toString().toStdString();
      l.pool.size = p.value(5).toLongLong();
      p.finish();
      auto t = run(db,
                   QStringLiteral("SELECT position, serial, station, unit, taken_at FROM serial_taken WHERE pool = ? "
                                  "ORDER BY position"),
                   {name});
      while (t.next())
        l.taken.push_back({t.value(0).toLongLong(), t.value(1).toString().toStdString(),
                           t.value(2).toString().toStdString(), t.value(3).toLongLong(),
                           isoUtc(t.value(4).toDateTime())});
      t.finish();
      auto q = run(db, QStringLiteral("SELECT station, first, last, taken_at FROM serial_leases WHERE pool = ? ORDER BY first"),
                   {name});
      while (q.next())
        l.leases.push_back({q.value(0).toString().toStdString(), q.value(1).toLongLong(), q.value(2).toLongLong(),
                            isoUtc(q.value(3).toDateTime())});
      return l;
    });
  }

  std::string replaced() const override { return spool_ ? spool_->replaced() : std::string(); }

 private:
  enum class State { Unknown, Connected, Away, Held };  // Held: refused, or a unit conflict

  static std::int64_t nowMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count() + 1;
  }

  // Marks a statement to the server as under way, for the watchdog.
  class Statement {
   public:
    explicit Statement(PgStore& s) : s_(s) { s_.statementSince_ = nowMs(); }
    ~Statement() { s_.statementSince_ = 0; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

   private:
    PgStore& s_;
  };

  // The watchdog: a statement with no reply for kNoReply has its socket shut
  // down, which ends it with an error on the sender's thread.
  void watch() {
    std::unique_lock lock(watchMutex_);
    while (!watchDone_) {
      watchWake_.wait_for(lock, milliseconds(250));
      const std::int64_t since = statementSince_.load();
      if (since == 0 || nowMs() - since < kNoReply.count()) continue;
      const int fd = socket_.load();
      if (fd < 0) continue;
      statementSince_ = 0;  // once per statement
      fired_ = true;
      silent_ = true;
#ifdef Q_OS_UNIX
      ::shutdown(fd, SHUT_RDWR);
#endif
    }
  }

  // The reason for a failed statement: the watchdog's when it ended it.
  std::string failureText(const QSqlError& e) {
    if (fired_.exchange(false))
      return "the server is not answering (no reply for " + std::to_string(kNoReply.count() / 1000) +
             " s; the connection was closed)";
    return awayText(e);
  }

  std::int64_t setAside() const {
    if (!spool_) return 0;
    try {
      return spool_->setAsideCount();
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Records in the spool not yet on the server. Counted there, not here: a
  // spool may be shared (two runs under one station name on one machine).
  std::int64_t waiting() const {
    if (!spool_) return 0;
    try {
      const std::int64_t n = spool_->pendingCount();
      lastWaiting_ = n;
      return n;
    } catch (const std::exception&) {
      return lastWaiting_;
    }
  }

  static std::string fileSafe(const std::string& s) {
    std::string out;
    for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    return out;
  }

  // A query of `records` on a connection of the calling thread.
  template <typename F>
  std::invoke_result_t<F, QSqlDatabase&, int> onServer(F f) {
    const QString name = QStringLiteral("vt_records_pg_query_%1").arg(++connectionCounter);
    struct Remove {
      QString name;
      ~Remove() { QSqlDatabase::removeDatabase(name); }
    } remove{name};
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    configure(db, url_);
    if (!db.open()) throw StoreError(text_ + ": " + (isRefusal(db.lastError()) ? "the server refused: " : "cannot reach the server: ") + reasonOf(db.lastError()));
    try {
      auto v = run(db, QStringLiteral("SELECT max(version) FROM schema_version"));
      const int version = v.next() ? v.value(0).toInt() : 0;
      v.finish();
      if (version > kPgSchemaVersion)
        throw StoreError(text_ + ": the server's records have schema version " + std::to_string(version) +
                         ", newer than this program's " + std::to_string(kPgSchemaVersion) +
                         ": use a newer veltrane-flash");
      auto out = f(db, version);
      db.close();
      return out;
    } catch (const PgFailure& e) {
      db.close();
      if (e.error.nativeErrorCode() == QLatin1String("42P01"))
        throw StoreError(text_ + ": no records on the server yet (no table records)");
      throw StoreError(text_ + ": " + reasonOf(e.error));
    }
  }

  void notice(const std::string& text) {
    std::lock_guard lock(mutex_);
    notices_.push_back(text_ + ": " + text);
  }

  // Moves to a state; a notice only when the state changes (or the reason of
  // a refusal does), so a server that stays away is one line, not one per try.
  void enter(State s, const std::string& reason) {
    State old;
    bool heldNews = false;
    {
      std::lock_guard lock(mutex_);
      old = state_;
      state_ = s;
      // A refusal is told once until a send succeeds again (each retry
      // connects, and is refused, anew).
      if (s == State::Held && heldNoticed_ != reason) {
        heldNoticed_ = reason;
        heldNews = true;
      }
    }
    reachable_ = s == State::Connected;
    const std::string where = "records wait in " + spool_->describe();
    if (s == State::Away && old != State::Away)
      notice(reason + "; " + where + " and are sent when it is back");
    else if (heldNews)
      notice(reason + "; " + where);
    else if (s == State::Connected && old == State::Away)
      notice("server reachable again; sending " + waitingRecords(waiting()));
    wake_.notify_all();
  }

  void stop(milliseconds budget) {
    if (!sender_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      deadline_ = Clock::now() + budget;
    }
    wake_.notify_all();
    // The sender watches the deadline between statements; a statement that
    // hangs on a silent connection is ended by shutting its socket down.
    std::unique_lock lock(mutex_);
    // A second stop (cutShort) ends the flush now: the deadline moves to the
    // moment it came.
    for (;;) {
      if (senderDone_ || Clock::now() >= deadline_) break;
      if (cutShort()) {
        deadline_ = Clock::now();
        lock.unlock();
        wake_.notify_all();
        lock.lock();
        break;
      }
      wake_.wait_for(lock, milliseconds(50));
    }
    if (!wake_.wait_until(lock, deadline_ + milliseconds(500), [this] { return senderDone_; })) {
      const int fd = socket_.load();
#ifdef Q_OS_UNIX
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
#else
      (void)fd;
#endif
    }
    lock.unlock();
    sender_.join();
    {
      std::lock_guard watchLock(watchMutex_);
      watchDone_ = true;
    }
    watchWake_.notify_all();
    watchdog_.join();
  }

  bool timeUp() {
    std::lock_guard lock(mutex_);
    return stopping_ && Clock::now() >= deadline_;
  }

  // Waits `delay`, or less when told to stop or to retry now; false when the
  // sender should end.
  bool pause(milliseconds delay, bool untilWork) {
    std::unique_lock lock(mutex_);
    const auto until = Clock::now() + delay;
    wake_.wait_until(lock, until, [&] {
      return retryNow_ || stopping_ || (untilWork && newWork_);
    });
    retryNow_ = false;
    return !(stopping_ && Clock::now() >= deadline_);
  }

  void sendLoop() {
    const QString name = QStringLiteral("vt_records_pg_sender_%1").arg(++connectionCounter);
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
      configure(db, url_);
      sendOn(db);
      socket_ = -1;
      db.close();
    }
    QSqlDatabase::removeDatabase(name);
    std::lock_guard lock(mutex_);
    contacted_ = true;
    senderDone_ = true;
    wake_.notify_all();
  }

  void contact() {
    std::lock_guard lock(mutex_);
    contacted_ = true;
    wake_.notify_all();
  }

  void sendOn(QSqlDatabase& db) {
    milliseconds delay = kFirstRetry;
    bool finalTry = false;  // the one more connection attempt of the final flush
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (stopping_) {
          if (Clock::now() >= deadline_ || state_ == State::Held) return;
          lock.unlock();
          if (waiting() == 0) return;
          if (!db.isOpen()) {
            if (finalTry) return;
            finalTry = true;
          }
        }
      }
      if (!db.isOpen() && !connect(db)) {
        contact();
        if (!pause(delay, false)) return;
        delay = std::min(delay * 2, kLongestRetry);
        continue;
      }
      contact();
      std::vector<Record> batch;
      {
        std::lock_guard lock(mutex_);
        newWork_ = false;  // a commit from now on wakes the sender again
      }
      try {
        batch = spool_->pending(kBatch);
      } catch (const std::exception& e) {
        notice(std::string("cannot read the spool: ") + e.what());
        if (!pause(kLongestRetry, false)) return;
        continue;
      }
      if (batch.empty()) {
        delay = kFirstRetry;
        if (!pause(kLongestRetry, true)) return;
        continue;
      }
      // The delay grows until a batch goes: a connection that opens but
      // whose INSERT is refused (a privilege revoked) or goes silent is
      // tried again as seldom as one that cannot be opened.
      if (send(db, batch)) {
        delay = kFirstRetry;
      } else {
        if (!pause(delay, false)) return;
        delay = std::min(delay * 2, kLongestRetry);
      }
    }
  }

  bool connect(QSqlDatabase& db) {
    if (!db.open()) {
      const QSqlError e = db.lastError();
      if (isRefusal(e))
        enter(State::Held, "the server refused: " + reasonOf(e));
      else
        enter(State::Away, awayText(e));
      return false;
    }
    socket_ = socketOf(db);
    try {
      Statement watched(*this);
      ensureSchema(db);
      auto q = run(db, QStringLiteral("SELECT max(unit) FROM records WHERE station = ?"),
                   {QString::fromStdString(station_)});
      if (q.next() && !q.value(0).isNull()) spool_->noteServerUnit(station_, q.value(0).toLongLong());
      q.finish();
      // The station's name, held for as long as this connection lasts: a
      // second station of the name elsewhere on the line refuses to start.
      if (holdStation_) {
        auto held = run(db, QStringLiteral("SELECT pg_try_advisory_lock(hashtextextended(?::text, 7306002))"),
                        {QString::fromStdString("veltrane station " + station_)});
        if (!(held.next() && held.value(0).toBool())) {
          held.finish();
          drop(db);
          heldElsewhere_ = true;
          enter(State::Held, "station \"" + station_ +
                                 "\" is running on another computer of the line (the server holds its name for that "
                                 "station's connection)");
          return false;
        }
        heldElsewhere_ = false;
      }
    } catch (const StoreError& e) {
      drop(db);
      enter(State::Held, e.what());
      return false;
    } catch (const PgFailure& f) {
      drop(db);
      if (isRefusal(f.error))
        enter(State::Held, "the server refused: " + reasonOf(f.error));
      else
        enter(State::Away, failureText(f.error));
      return false;
    }
    silent_ = false;
    enter(State::Connected, {});
    return true;
  }

  void drop(QSqlDatabase& db) {
    socket_ = -1;
    db.close();
  }

  // One statement for the batch; on a unit conflict the records go one by
  // one, so that every record but the conflicting ones is sent, and those
  // are set aside in the spool with the reason (they would conflict again
  // on every try and hold up the queue).
  bool send(QSqlDatabase& db, const std::vector<Record>& batch) {
    try {
      insert(db, batch);
      return true;
    } catch (const PgFailure& f) {
      if (isUnitConflict(f.error) && batch.size() > 1) {
        for (const Record& r : batch)
          if (!send(db, {r})) return false;
        return true;
      }
      if (isUnitConflict(f.error)) {
        const Record& r = batch.front();
        const std::string clash = "station \"" + r.station + "\" unit " + std::to_string(r.unit) + " attempt " +
                                  std::to_string(r.attempt) +
                                  " is on the server already, from another record: is a second station running as \"" +
                                  r.station + "\"?";
        try {
          spool_->setAside(r.record_id, clash);
        } catch (const std::exception& e) {
          notice(std::string("cannot set a record aside: ") + e.what());
          return false;
        }
        // Told once a run; records --sync lists them all.
        if (!conflictTold_) {
          conflictTold_ = true;
          notice(clash + " The record is set aside in " + spool_->describe() +
                 " and the others are sent (records --sync counts what is set aside; give each station its own "
                 "--station)");
        }
        return true;
      }
      drop(db);
      if (isRefusal(f.error))
        enter(State::Held, "the server refused: " + reasonOf(f.error));
      else
        enter(State::Away, failureText(f.error));
      return false;
    } catch (const std::exception& e) {  // the spool
      notice(std::string("cannot mark records sent: ") + e.what());
      return false;
    }
  }

  void insert(QSqlDatabase& db, const std::vector<Record>& batch) {
    {
      Statement watched(*this);
      QSqlQuery q(db);
      if (!q.exec(sql::insertRows(db.driver(), batch))) throw PgFailure{q.lastError()};
    }
    silent_ = false;
    if (hook_ && !hook_()) throw PgFailure{QSqlError(QStringLiteral("test hook"), QStringLiteral("connection lost after the commit"), QSqlError::ConnectionError)};
    std::vector<std::string> ids;
    for (const Record& r : batch) ids.push_back(r.record_id);
    spool_->markSent(ids);
    sent_ += static_cast<std::int64_t>(batch.size());
    bool wasHeld = false;
    {
      std::lock_guard lock(mutex_);
      wasHeld = !heldNoticed_.empty();
      heldNoticed_.clear();
    }
    if (wasHeld) notice("the server accepts records again");
    wake_.notify_all();
  }

  PgUrl url_;
  std::string text_;
  bool readOnly_;
  std::function<bool()> hook_;
  std::string station_;
  std::unique_ptr<SqliteStore> spool_;
  std::unique_ptr<PgSerials> serials_;  // after the spool it uses: ends first

  std::atomic<std::int64_t> sent_{0};
  mutable std::atomic<std::int64_t> lastWaiting_{0};
  std::atomic<bool> reachable_{false};
  std::atomic<int> socket_{-1};
  // The watchdog's: when the statement under way began (steady ms, 0: none),
  // whether it ended one (for the sender's next failure), and whether the
  // server has been silent since.
  std::atomic<std::int64_t> statementSince_{0};
  std::atomic<bool> fired_{false};
  std::atomic<bool> silent_{false};
  bool conflictTold_ = false;  // the sender's
  bool holdStation_ = false;
  std::atomic<bool> heldElsewhere_{false};  // the last try found the name held on the server
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchDone_ = false;
  std::thread watchdog_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  State state_ = State::Unknown;
  std::string heldNoticed_;  // the refusal last told
  std::deque<std::string> notices_;
  bool contacted_ = false;
  bool retryNow_ = false;
  bool newWork_ = true;  // records may wait that the sender has not read
  bool stopping_ = false;
  bool senderDone_ = false;
  Clock::time_point deadline_{};
  std::thread sender_;
};

}  // namespace

std::unique_ptr<RecordStore> openPgStore(const PgUrl& url, const OpenOptions& options) {
  return std::make_unique<PgStore>(url, options);
}

namespace pg {
void configure(QSqlDatabase& db, const PgUrl& url) { records::configure(db, url); }
QSqlQuery run(const QSqlDatabase& db, const QString& sql, const QVector<QVariant>& values) {
  return records::run(db, sql, values);
}
void ensureSchema(QSqlDatabase& db) { records::ensureSchema(db); }
std::string reasonOf(const QSqlError& e) { return records::reasonOf(e); }
bool isRefusal(const QSqlError& e) { return records::isRefusal(e); }
std::string awayText(const QSqlError& e) { return records::awayText(e); }
int socketOf(const QSqlDatabase& db) { return records::socketOf(db); }
}  // namespace pg

}  // namespace vt::records
