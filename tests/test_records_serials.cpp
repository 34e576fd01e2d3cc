// Serial numbers in the record stores: the pool's definition kept and
// compared, the next number taken in one transaction of an SQLite store
// (two processes' worth of store objects at once, a restart), and the
// leases of a line on a real PostgreSQL server of the test's own: two
// stations at once, restarts with unused leased numbers, the server away
// until the leases run out, and back.

#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "records/RecordStore.h"
#include "records/SqlSchema.h"
#include "tests/PgServer.h"

using namespace vt::records;
using vt::test::PgServer;

namespace {

PoolDefinition range(const std::string& name, std::int64_t first, std::int64_t last) {
  PoolDefinition d;
  d.name = name;
  d.format = "u32le";
  d.address = 0x1F00;
  d.first = std::to_string(first);
  d.last = std::to_string(last);
  d.size = last - first + 1;
  return d;
}

// The texts of a range pool of u32le numbers from `first` on.
RecordStore::SerialText textFrom(std::int64_t first) {
  return [first](std::int64_t p) { return std::to_string(first + p); };
}

std::vector<std::int64_t> takeAll(RecordStore& store, const std::string& pool, const std::string& station, int n) {
  std::vector<std::int64_t> got;
  for (int i = 0; i < n; ++i) {
    const SerialTake t = store.takeSerial(pool, station, i + 1);
    if (t.status != SerialTake::Status::Taken) break;
    got.push_back(t.position);
  }
  return got;
}

}  // namespace

TEST(SerialPoolDefinition, OneLineSaysWhatDiffers) {
  const PoolDefinition base = range("app", 1000, 1999);
  PoolDefinition list = base;
  list.first.clear();
  list.last.clear();
  list.list = "1000\n1001\n1002\n";
  list.size = 3;
  struct Case {
    std::function<void(PoolDefinition&)> change;
    PoolDefinition stored;
    const char* says;
  } cases[] = {
      {[](PoolDefinition& d) { d.format = "u32be"; }, base, "its format is u32le, not u32be"},
      {[](PoolDefinition& d) { d.address = 0x1F04; }, base, "its address is 0x001F00, not 0x001F04"},
      {[](PoolDefinition& d) { d.last = "2999"; d.size = 2000; }, base, "its numbers are 1000..1999, not 1000..2999"},
      {[&](PoolDefinition& d) { d = list; }, base, "its numbers are 1000..1999, not a list of 3 values"},
      {[](PoolDefinition& d) { d.list = "1000\n1005\n1002\n"; }, list,
       "its list differs (value 2 is 1001 in the store, 1005 here)"},
      {[](PoolDefinition& d) { d.list += "1003\n"; d.size = 4; }, list,
       "its list differs (value 4 is missing in the store, 1003 here)"},
      // Every difference is named, in the order format, address, numbers.
      {[](PoolDefinition& d) { d.format = "u64le"; d.address = 0x1F04; d.last = "2999"; d.size = 2000; }, base,
       "other numbers: its format is u32le, not u64le; its address is 0x001F00, not 0x001F04; its numbers are "
       "1000..1999, not 1000..2999; start it as it was"},
      {[&](PoolDefinition& d) { d.address = 0x1F04; d.list = "1000\n1005\n1002\n"; }, list,
       "other numbers: its address is 0x001F00, not 0x001F04; its list differs (value 2 is 1001 in the store, 1005 "
       "here); start it as it was"},
  };
  for (const auto& c : cases) {
    PoolDefinition given = c.stored;
    c.change(given);
    const std::string line = poolDifference(c.stored, given);
    EXPECT_EQ(line.rfind("serial pool \"app\" was started with other numbers: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_NE(line.find("; start it as it was, or name a new pool with --serial-pool"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  EXPECT_EQ(poolDifference(base, base), "");
  EXPECT_EQ(poolDifference(list, list), "");
}

TEST(SerialRecordJson, TheFourKeysComeOnlyWithASerialNumber) {
  Record r;
  r.port = "COM3";
  r.record_id = newRecordId();
  r.program_version = "1.0.0";
  const std::string plain = toStationJson(r);
  for (const auto& k : serialKeys()) EXPECT_EQ(plain.find("\"" + k + "\""), std::string::npos) << k;
  r.serial = "00:1B:44:00:00:2A";
  r.serial_pool = "macs";
  r.unit_checksum = "FBEF";
  r.unit_sha256 = std::string(64, 'b');
  const std::string station = toStationJson(r);
  EXPECT_NE(station.find("\"image_size\":0,\"serial\":\"00:1B:44:00:00:2A\",\"serial_pool\":\"macs\","
                         "\"unit_checksum\":\"FBEF\",\"unit_sha256\":\"bbbb"),
            std::string::npos)
      << station;
  const std::string full = toJson(r);
  EXPECT_NE(full.find("\"program_version\":\"1.0.0\",\"serial\":"), std::string::npos) << full;
  EXPECT_EQ(fromJson(full), r);
}

class SqliteSerialTest : public ::testing::Test {
 protected:
  std::string path(const char* name = "records.db") { return tmp_.filePath(name).toStdString(); }
  QTemporaryDir tmp_;
};

TEST_F(SqliteSerialTest, NextNumberIsTheHighestTakenPlusOneAcrossRestarts) {
  {
    auto store = openStore(path());
    store->openPool(range("app", 1000, 1004), 20, textFrom(1000));
    EXPECT_EQ(store->serialsAtHand("app"), 5);
    EXPECT_EQ(takeAll(*store, "app", "st-1", 2), (std::vector<std::int64_t>{0, 1}));
  }
  auto store = openStore(path());
  // The same definition is accepted again; another one is refused.
  store->openPool(range("app", 1000, 1004), 20, textFrom(1000));
  try {
    store->openPool(range("app", 1000, 1999), 20, textFrom(1000));
    ADD_FAILURE() << "another range was accepted";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("its numbers are 1000..1004, not 1000..1999"), std::string::npos) << e.what();
  }
  EXPECT_EQ(takeAll(*store, "app", "st-1", 10), (std::vector<std::int64_t>{2, 3, 4}));
  const SerialTake none = store->takeSerial("app", "st-1", 9);
  EXPECT_EQ(none.status, SerialTake::Status::UsedUp);
  EXPECT_EQ(none.given, 5);
  EXPECT_EQ(store->serialsAtHand("app"), 0);

  const auto listing = store->listPool("app");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->pool, range("app", 1000, 1004));
  ASSERT_EQ(listing->taken.size(), 5u);
  EXPECT_EQ(listing->taken[3].serial, "1003");
  EXPECT_EQ(listing->taken[3].unit, 2);  // the second take of the second run
  EXPECT_TRUE(listing->leases.empty());
  EXPECT_FALSE(store->listPool("other"));
}

// Two store objects on one file, as two station processes have them, take
// numbers at the same time from several threads each: never one twice.
TEST_F(SqliteSerialTest, TwoStoresOnOneFileNeverTakeTheSameNumber) {
  auto a = openStore(path());
  auto b = openStore(path());
  a->openPool(range("app", 1, 400), 20, textFrom(1));
  b->openPool(range("app", 1, 400), 20, textFrom(1));
  std::vector<std::vector<std::int64_t>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = takeAll(i % 2 ? *b : *a, "app", "st", 150); });
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  std::size_t count = 0;
  for (const auto& g : got) {
    count += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(count, 400u);
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.rbegin(), 399);
}

// A JSON lines store keeps no serial numbers, and says which stores do.
TEST_F(SqliteSerialTest, JsonLinesStoreRefusesSerialNumbers) {
  auto store = openStore(path("records.jsonl"));
  try {
    store->openPool(range("app", 1, 9), 20, textFrom(1));
    ADD_FAILURE() << "accepted";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("serial numbers need an SQLite store (--record FILE.db) or a PostgreSQL one"),
              std::string::npos)
        << e.what();
  }
}

// A store of version 2 gains the columns and the tables when it is next
// opened for writing; read as it is before.
TEST_F(SqliteSerialTest, AStoreOfVersionTwoIsBroughtUp) {
  Record old;
  old.port = "COM3";
  old.outcome = "ok";
  old.station = "st";
  old.unit = 1;
  old.started_at = old.ended_at = "2024-05-01T08:15:00.117Z";
  old.record_id = newRecordId();
  ASSERT_EQ(openStore(path())->commit(old), "");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "down2");
    db.setDatabaseName(QString::fromStdString(path()));
    ASSERT_TRUE(db.open());
    for (const char* s : {"DROP TABLE serial_taken", "DROP TABLE serial_leases", "DROP TABLE serial_pools",
                          "DROP INDEX records_serial", "ALTER TABLE records DROP COLUMN serial",
                          "ALTER TABLE records DROP COLUMN serial_pool", "ALTER TABLE records DROP COLUMN unit_checksum",
                          "ALTER TABLE records DROP COLUMN unit_sha256", "UPDATE schema_version SET version = 2"})
      EXPECT_TRUE(QSqlQuery(db).exec(s)) << s;
    db.close();
  }
  QSqlDatabase::removeDatabase("down2");
  OpenOptions readOnly;
  readOnly.readOnly = true;
  EXPECT_EQ(openStore(path(), readOnly)->query({}), std::vector<Record>{old});
  EXPECT_FALSE(openStore(path(), readOnly)->listPool("app"));

  auto store = openStore(path());
  store->openPool(range("app", 1, 9), 20, textFrom(1));
  ASSERT_EQ(store->takeSerial("app", "st", 2).position, 0);
  Record next = old;
  next.unit = 2;
  next.record_id = newRecordId();
  next.serial = "1";
  next.serial_pool = "app";
  next.unit_checksum = "FBEF";
  next.unit_sha256 = std::string(64, 'c');
  ASSERT_EQ(store->commit(next), "");
  EXPECT_EQ(store->query({}), (std::vector<Record>{old, next}));
  Filter bySerial;
  bySerial.serial = "1";
  EXPECT_EQ(store->query(bySerial), std::vector<Record>{next});
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "version");
    db.setDatabaseName(QString::fromStdString(path()));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT max(version) FROM schema_version") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 3);
    db.close();
  }
  QSqlDatabase::removeDatabase("version");
}

TEST(SerialFilter, BytePairsAreFoundAsRecordsWriteThem) {
  EXPECT_EQ(sql::bytePairsAsWritten("00-1b-44-00-00-2a"), "00:1B:44:00:00:2A");
  EXPECT_EQ(sql::bytePairsAsWritten("00:1B:44:00:00:2A"), "00:1B:44:00:00:2A");
  EXPECT_EQ(sql::bytePairsAsWritten("sn-a0017"), "sn-a0017");
  EXPECT_EQ(sql::bytePairsAsWritten("1017"), "1017");
}

// --- PostgreSQL ------------------------------------------------------------------

namespace {

template <typename F>
bool waitFor(F done, int ms = 60000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
}

// Takes up to n numbers, waiting for each while the store says Waiting (a
// lease on its way); stops at UsedUp.
std::vector<std::int64_t> takeWaiting(RecordStore& store, const std::string& pool, const std::string& station, int n) {
  std::vector<std::int64_t> got;
  for (int i = 0; i < n; ++i) {
    SerialTake t;
    if (!waitFor([&] { return (t = store.takeSerial(pool, station, i + 1)).status != SerialTake::Status::Waiting; }, 20000))
      break;
    if (t.status != SerialTake::Status::Taken) break;
    got.push_back(t.position);
  }
  return got;
}

}  // namespace

class PgSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PgServer>();
    if (!server_->ready()) GTEST_SKIP() << "no PostgreSQL server for the test: " << server_->unavailable();
    qputenv("PGPASSWORD", PgServer::kPassword);
    qputenv("XDG_DATA_HOME", tmp_.path().toUtf8());
  }

  std::unique_ptr<RecordStore> open(const std::string& station, const PoolDefinition& pool, int lease) {
    OpenOptions o;
    o.station = station;
    o.spool = tmp_.filePath(QString::fromStdString("spool-" + station + ".db")).toStdString();
    auto store = openStore(server_->url(), o);
    store->openPool(pool, lease, textFrom(std::stoll(pool.first)));
    return store;
  }

  long long count(const QString& sql) { return server_->count(sql); }

  QTemporaryDir tmp_;
  std::unique_ptr<PgServer> server_;
};

// Two stations lease from one pool at once, from several threads each: the
// leases never overlap, no number is taken twice, every taken number is on
// the server in the end, and what was leased and not used is a gap.
TEST_F(PgSerialTest, TwoStationsLeaseWithoutOverlap) {
  const PoolDefinition pool = range("line", 1000, 1999);
  auto a = open("st-a", pool, 20);
  auto b = open("st-b", pool, 20);
  EXPECT_GE(a->serialsAtHand("line"), 20);  // the first lease came with the opening
  std::map<std::int64_t, std::string> owner;
  std::mutex m;
  std::atomic<int> doubled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      RecordStore& s = i % 2 ? *b : *a;
      const std::string station = i % 2 ? "st-b" : "st-a";
      for (int n = 0; n < 60; ++n) {
        SerialTake t;
        ASSERT_TRUE(waitFor([&] { return (t = s.takeSerial("line", station, n + 1)).status == SerialTake::Status::Taken; }, 20000));
        std::lock_guard lock(m);
        if (!owner.emplace(t.position, station).second) ++doubled;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(owner.size(), 240u);
  a->finish(std::chrono::seconds(10));
  b->finish(std::chrono::seconds(10));
  EXPECT_EQ(count("SELECT count(*) FROM serial_taken"), 240);
  EXPECT_EQ(count("SELECT count(*) FROM serial_leases a JOIN serial_leases b ON a.pool = b.pool AND a.first < b.first "
                  "AND b.first <= a.last"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM serial_leases WHERE last - first + 1 <> 20"), 0);
  // Every number taken lies in a lease of the station that took it.
  EXPECT_EQ(count("SELECT count(*) FROM serial_taken t WHERE NOT EXISTS (SELECT 1 FROM serial_leases l WHERE "
                  "l.pool = t.pool AND l.station = t.station AND t.position BETWEEN l.first AND l.last)"),
            0);
  const long long leased = count("SELECT sum(last - first + 1) FROM serial_leases");
  std::printf("[ figures  ] two stations: taken 240, leased %lld, doubled %d, gaps %lld\n", leased, doubled.load(),
              leased - 240);
}

// A restarted station goes on with its unused leased numbers; a station
// started with another definition of the pool is refused with one line.
TEST_F(PgSerialTest, ARestartGoesOnWithItsLeasedNumbers) {
  const PoolDefinition pool = range("line", 1000, 1999);
  {
    auto a = open("st-a", pool, 10);
    EXPECT_EQ(takeAll(*a, "line", "st-a", 3), (std::vector<std::int64_t>{0, 1, 2}));
    a->finish(std::chrono::seconds(10));
  }
  auto a = open("st-a", pool, 10);
  EXPECT_EQ(takeAll(*a, "line", "st-a", 3), (std::vector<std::int64_t>{3, 4, 5}));
  a->finish(std::chrono::seconds(10));
  EXPECT_EQ(count("SELECT count(*) FROM serial_leases"), 1);

  OpenOptions o;
  o.station = "st-b";
  o.spool = tmp_.filePath("spool-b.db").toStdString();
  auto b = openStore(server_->url(), o);
  try {
    b->openPool(range("line", 1000, 2999), 10, textFrom(1000));
    ADD_FAILURE() << "another range was accepted";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("its numbers are 1000..1999, not 1000..2999"), std::string::npos) << e.what();
  }
}

// A start with another definition is refused and leaves the station's spool
// as it was: the right start works afterwards, with the server there or
// away (then the spool's definition, one the server accepted, is what the
// start is checked against), and a definition the server refuses later is
// not kept either.
TEST_F(PgSerialTest, ARefusedDefinitionLeavesTheSpoolAsItWas) {
  const PoolDefinition pool = range("line", 1000, 1999);
  {
    auto a = open("st-a", pool, 5);
    EXPECT_EQ(takeAll(*a, "line", "st-a", 2).size(), 2u);
    a->finish(std::chrono::seconds(10));
  }
  PoolDefinition moved = pool;
  moved.address = 0x1F04;
  // The address the spool of a station keeps for the pool; -1 for none.
  const auto spoolAddress = [&](const std::string& station) -> long long {
    long long address = -1;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "spool-look");
      db.setDatabaseName(tmp_.filePath(QString::fromStdString("spool-" + station + ".db")));
      EXPECT_TRUE(db.open());
      QSqlQuery q(db);
      if (q.exec("SELECT address FROM serial_pools WHERE name = 'line'") && q.next()) address = q.value(0).toLongLong();
    }
    QSqlDatabase::removeDatabase("spool-look");
    return address;
  };
  const auto refused = [&](const std::string& station, const PoolDefinition& given) -> std::string {
    try {
      auto s = open(station, given, 5);
      s->finish(std::chrono::seconds(10));
    } catch (const StoreError& e) {
      return e.what();
    }
    return "";
  };
  const std::string wrong = "its address is 0x001F00, not 0x001F04";
  EXPECT_NE(refused("st-b", moved).find(wrong), std::string::npos);
  EXPECT_EQ(spoolAddress("st-b"), -1);
  EXPECT_NE(refused("st-b", moved).find(wrong), std::string::npos) << "refused again";
  {
    auto b = open("st-b", pool, 5);
    EXPECT_EQ(takeAll(*b, "line", "st-b", 2), (std::vector<std::int64_t>{5, 6}));
    b->finish(std::chrono::seconds(10));
  }
  EXPECT_EQ(spoolAddress("st-b"), 0x1F00);

  // The server away: the spool's definition decides.
  ASSERT_TRUE(server_->stop());
  EXPECT_NE(refused("st-b", moved).find(wrong), std::string::npos);
  EXPECT_EQ(spoolAddress("st-b"), 0x1F00);
  {
    auto b = open("st-b", pool, 5);
    EXPECT_EQ(takeAll(*b, "line", "st-b", 1), (std::vector<std::int64_t>{7}));
    b->finish(std::chrono::seconds(1));
  }
  // A spool without the pool cannot check a start while the server is
  // away; the server's refusal comes once it is back, and nothing of the
  // refused definition stays in the spool.
  {
    auto c = open("st-c", moved, 5);
    EXPECT_EQ(c->takeSerial("line", "st-c", 1).status, SerialTake::Status::Waiting);
    ASSERT_TRUE(server_->start());
    bool told = false;
    EXPECT_TRUE(waitFor([&] {
      for (const std::string& n : c->takeNotices()) told = told || n.find(wrong) != std::string::npos;
      return told;
    }));
    EXPECT_EQ(c->takeSerial("line", "st-c", 1).status, SerialTake::Status::Waiting);
    c->finish(std::chrono::seconds(10));
  }
  EXPECT_EQ(spoolAddress("st-c"), -1);
  auto c = open("st-c", pool, 5);
  SerialTake t;
  ASSERT_TRUE(waitFor([&] { return (t = c->takeSerial("line", "st-c", 1)).status == SerialTake::Status::Taken; }, 20000));
  EXPECT_EQ(t.position, 10);
  c->finish(std::chrono::seconds(10));
  EXPECT_EQ(count("SELECT count(*) FROM serial_pools WHERE address <> 7936"), 0);

  // A spool that an older version left with a refused definition (nothing
  // leased or taken under it) takes the definition the server accepts.
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "spool-old");
    db.setDatabaseName(tmp_.filePath("spool-st-c.db"));
    ASSERT_TRUE(db.open());
    for (const char* sql : {"DELETE FROM serial_taken", "DELETE FROM serial_leases",
                            "UPDATE serial_pools SET address = 7940 WHERE name = 'line'"})
      EXPECT_TRUE(QSqlQuery(db).exec(sql)) << sql;
  }
  QSqlDatabase::removeDatabase("spool-old");
  c = open("st-c", pool, 5);
  EXPECT_EQ(spoolAddress("st-c"), 0x1F00);
  c->finish(std::chrono::seconds(10));
}

// The server away: the station goes on with what it leased (the next lease
// was asked for when a quarter was left), then waits; once the server is
// back a lease comes and the numbers go on, none given twice.
TEST_F(PgSerialTest, LeasesRunOutWhileTheServerIsAway) {
  const PoolDefinition pool = range("line", 1, 1000);
  auto a = open("st-a", pool, 8);
  // Take 6 of 8: a quarter (2) is left, so a second lease follows at once.
  EXPECT_EQ(takeAll(*a, "line", "st-a", 6).size(), 6u);
  ASSERT_TRUE(waitFor([&] { return a->serialsAtHand("line") == 10; })) << a->serialsAtHand("line");
  ASSERT_TRUE(server_->stop());
  std::vector<std::int64_t> during = takeAll(*a, "line", "st-a", 20);
  EXPECT_EQ(during.size(), 10u);
  const SerialTake waiting = a->takeSerial("line", "st-a", 99);
  EXPECT_EQ(waiting.status, SerialTake::Status::Waiting);
  EXPECT_FALSE(a->serialSourceReachable());
  ASSERT_TRUE(server_->start());
  SerialTake next;
  ASSERT_TRUE(waitFor([&] { return (next = a->takeSerial("line", "st-a", 100)).status == SerialTake::Status::Taken; }));
  EXPECT_EQ(next.position, 16);
  a->finish(std::chrono::seconds(10));
  EXPECT_EQ(count("SELECT count(*) FROM serial_taken"), 17);
  EXPECT_EQ(count("SELECT count(DISTINCT position) FROM serial_taken"), 17);
  bool told = false;
  for (const std::string& n : a->takeNotices()) told = told || n.find("serial numbers: server not reachable") != std::string::npos;
  EXPECT_TRUE(told);
}

// The pool runs dry: the last lease is shorter, then UsedUp for everyone.
TEST_F(PgSerialTest, APoolRunsDry) {
  const PoolDefinition pool = range("small", 1, 25);
  auto a = open("st-a", pool, 20);
  EXPECT_EQ(takeWaiting(*a, "small", "st-a", 40).size(), 25u);
  SerialTake t;
  ASSERT_TRUE(waitFor([&] { return (t = a->takeSerial("small", "st-a", 41)).status == SerialTake::Status::UsedUp; }));
  EXPECT_EQ(t.given, 25);
  a->finish(std::chrono::seconds(10));
  EXPECT_EQ(count("SELECT max(last) FROM serial_leases"), 24);
  const auto listing = a->listPool("small");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->taken.size(), 25u);
  EXPECT_EQ(listing->leases.size(), 2u);
  EXPECT_EQ(listing->leases[1].first, 20);
  EXPECT_EQ(listing->leases[1].last, 24);
}
