// The PostgreSQL store against a real server of the test's own (PgServer):
// stations writing at once, the server stopped and started again, a
// connection gone silent, a cut between the server's commit and the local
// mark, refusals, unit numbers and conflicts, and the summary over the line.
// Every case counts what was written, what is on the server, what waits and
// what is doubled.
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "records/RecordStore.h"
#include "records/StationLock.h"
#include "tests/PgServer.h"

using namespace vt::records;
using vt::test::PgServer;
using vt::test::TcpRelay;

namespace {

Record board(const std::string& station, std::int64_t unit, const std::string& outcome = "ok") {
  Record r;
  r.port = "COM3";
  r.device = "/dev/pts/3";
  r.outcome = outcome;
  r.caption = outcome == "ok" ? "Uart Update Code OK" : "Uart Update Code Fail";
  r.exit_code = outcome == "ok" ? 0 : 9;
  r.detail = outcome == "ok" ? "" : "block 3 at 0x000180 not acknowledged in 300 ms";
  if (outcome != "ok") r.hint = "check the cable and the adapter, then write again";
  r.image = "fw.bin";
  r.start = "";
  r.end = "3FFF";
  r.checksum = "1C2D";
  r.start_address = 0;
  r.end_address = 16383;
  r.blocks_total = 128;
  r.blocks_acknowledged = 128;
  r.seconds = 1.712;
  r.bytes_per_second = 9570.5;
  r.unit = unit;
  r.station = station;
  r.slot = "COM3";
  r.started_at = isoUtcNow();
  r.ended_at = isoUtcNow();
  r.image_sha256 = std::string(64, 'b');
  r.image_size = 16400;
  r.record_id = newRecordId();
  r.program_version = "1.0.0";
  return r;
}

template <typename F>
bool waitFor(F done, int ms = 60000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PgServer>();
    if (!server_->ready()) GTEST_SKIP() << "no PostgreSQL server for the test: " << server_->unavailable();
    qputenv("PGPASSWORD", PgServer::kPassword);
    qputenv("XDG_DATA_HOME", tmp_.path().toUtf8());
  }

  std::unique_ptr<RecordStore> open(const std::string& station, const std::string& url = {},
                                    std::function<bool()> hook = {}) {
    OpenOptions o;
    o.station = station;
    o.spool = tmp_.filePath(QString::fromStdString("spool-" + station + "-" + std::to_string(++spools_) + ".db"))
                  .toStdString();
    o.afterServerCommit = std::move(hook);
    return openStore(url.empty() ? server_->url() : url, o);
  }

  long long onServer(const QString& where = "true") {
    return server_->count("SELECT count(*) FROM records WHERE " + where);
  }

  // Commits `n` records of the station with the store's unit numbers.
  static std::vector<Record> commit(RecordStore& store, const std::string& station, int n) {
    std::vector<Record> out;
    for (int i = 0; i < n; ++i) {
      Record r = board(station, store.nextUnit(station), i % 5 == 4 ? "transfer_failed" : "ok");
      EXPECT_EQ(store.commit(r), "");
      out.push_back(r);
    }
    return out;
  }

  static void report(const char* what, std::size_t written, long long server, long long waiting, long long doubled) {
    std::printf("[ figures  ] %s: written %zu, on the server %lld, waiting %lld, doubled %lld\n", what, written, server,
                waiting, doubled);
  }

  long long doubled() {
    return server_->count("SELECT count(*) - count(DISTINCT (station, unit, attempt)) FROM records");
  }

  QTemporaryDir tmp_;
  std::unique_ptr<PgServer> server_;
  int spools_ = 0;
};

}  // namespace

// Two stations at once, each from its own threads and connections: every
// record is there once, with its content (texts that need quoting too);
// units are unique per station; the summary over the server is the sum of
// the stations' own spools.
TEST_F(PgStoreTest, TwoStationsAtOnce) {
  auto a = open("line-a");
  auto b = open("line-b");
  ASSERT_TRUE(a && b);
  std::vector<Record> wa, wb;
  std::thread ta([&] { wa = commit(*a, "line-a", 150); });
  std::thread tb([&] { wb = commit(*b, "line-b", 150); });
  ta.join();
  tb.join();
  // And one record whose texts need quoting on their way there and back.
  const std::string oddStation = "line 'o' \\ \"q\"; -- Zürich ✓";
  Record odd = board(oddStation, a->nextUnit(oddStation), "transfer_failed");
  odd.operator_ = "O'Brien\\; DROP TABLE records; --";
  odd.detail = "it's \\ \"quoted\"; -- über ✓ \\'";
  ASSERT_EQ(a->commit(odd), "");
  EXPECT_EQ(a->finish(std::chrono::seconds(10)).waiting, 0);
  EXPECT_EQ(b->finish(std::chrono::seconds(10)).waiting, 0);
  EXPECT_EQ(onServer(), 301);
  EXPECT_EQ(doubled(), 0);
  EXPECT_EQ(server_->count("SELECT count(DISTINCT unit) FROM records WHERE station = 'line-a'"), 150);
  report("two stations", wa.size() + wb.size() + 1, onServer(), 0, doubled());

  OpenOptions reader;
  reader.readOnly = true;
  auto line = openStore(server_->url(), reader);
  auto onLine = line->query({.station = "line-a"});
  ASSERT_EQ(onLine.size(), wa.size());
  std::map<std::string, Record> byId;
  for (const auto& r : onLine) byId[r.record_id] = r;
  for (const auto& r : wa) EXPECT_EQ(byId[r.record_id], r) << toJson(r);
  const auto oddOnLine = line->query({.station = oddStation});
  ASSERT_EQ(oddOnLine.size(), 1u);
  EXPECT_EQ(oddOnLine[0], odd) << toJson(oddOnLine[0]);

  std::map<std::pair<std::string, std::string>, std::int64_t> local;
  for (const char* spool : {"spool-line-a-1.db", "spool-line-b-2.db"}) {
    OpenOptions o;
    o.readOnly = true;
    for (const auto& row : openStore(tmp_.filePath(spool).toStdString(), o)->summary({}))
      local[{row.station, row.outcome}] += row.records;
  }
  // The filters mean the same on the server as in a station's own store.
  OpenOptions spoolReader;
  spoolReader.readOnly = true;
  auto spoolA = openStore(tmp_.filePath("spool-line-a-1.db").toStdString(), spoolReader);
  const std::string middle = wa[wa.size() / 2].ended_at;
  const Filter filters[] = {
      {.station = "line-a"},
      {.since = middle, .station = "line-a"},
      {.until = middle, .station = "line-a"},
      {.station = "line-a", .outcome = "transfer_failed"},
      {.station = "line-a", .unit = 17},
  };
  for (const Filter& f : filters) {
    const auto remote = line->query(f);
    EXPECT_EQ(remote.size(), spoolA->query(f).size());
    std::set<std::string> a, b;
    for (const auto& r : remote) a.insert(r.record_id);
    for (const auto& r : spoolA->query(f)) b.insert(r.record_id);
    EXPECT_EQ(a, b);
    EXPECT_EQ(line->summary(f), spoolA->summary(f));
  }

  std::map<std::pair<std::string, std::string>, std::int64_t> shared;
  for (const auto& row : line->summary({})) shared[{row.station, row.outcome}] = row.records;
  EXPECT_EQ(shared, local);
  EXPECT_EQ(shared.size(), 5u);
}

// The server stops while records are committed and starts again: commits go
// on, every record arrives once.
TEST_F(PgStoreTest, ServerStoppedAndStartedAgain) {
  auto store = open("line-a");
  auto written = commit(*store, "line-a", 20);
  ASSERT_TRUE(waitFor([&] { return store->sendState().waiting == 0; }));
  ASSERT_TRUE(server_->stop());
  auto more = commit(*store, "line-a", 30);
  ASSERT_TRUE(waitFor([&] { return !store->sendState().reachable; }));
  EXPECT_EQ(store->sendState().waiting, 30);
  const auto notices = store->takeNotices();
  ASSERT_EQ(notices.size(), 1u) << notices.back();
  EXPECT_NE(notices[0].find("server not reachable"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("are sent when it is back"), std::string::npos) << notices[0];
  ASSERT_TRUE(server_->start());
  const auto state = store->finish(std::chrono::seconds(10));
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(onServer(), 50);
  EXPECT_EQ(doubled(), 0);
  report("server stopped and started", 50, onServer(), state.waiting, doubled());
}

// The connection goes silent (a relay stops forwarding without closing):
// commits stay as fast as without a server; the records arrive once the
// relay forwards again.
TEST_F(PgStoreTest, SilentConnection) {
  TcpRelay relay(server_->port());
  auto store = open("line-a", server_->url(relay.port()));
  commit(*store, "line-a", 5);
  ASSERT_TRUE(waitFor([&] { return store->sendState().waiting == 0; }));
  relay.hold();
  QElapsedTimer t;
  t.start();
  qint64 slowest = 0;
  for (int i = 0; i < 40; ++i) {
    const qint64 before = t.elapsed();
    commit(*store, "line-a", 1);
    slowest = std::max(slowest, t.elapsed() - before);
    QThread::msleep(50);
  }
  std::printf("[ figures  ] silent connection: slowest of 40 commits %lld ms, %lld records waiting\n",
              static_cast<long long>(slowest), static_cast<long long>(store->sendState().waiting));
  EXPECT_GT(store->sendState().waiting, 0);
  relay.release();
  const auto state = store->finish(std::chrono::seconds(10));
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(onServer(), 45);
  EXPECT_EQ(doubled(), 0);
  report("silent connection", 45, onServer(), state.waiting, doubled());
}

// The connection breaks right after the server's COMMIT, before the local
// mark (the server is stopped there): the batch is sent again and stays
// one row per record.
TEST_F(PgStoreTest, CutAfterTheServersCommit) {
  std::atomic<int> cuts{0};
  std::atomic<bool> stopped{false};
  auto store = open("line-a", {}, [&] {
    if (cuts++ > 0) return true;
    stopped = server_->stop();
    return false;
  });
  auto written = commit(*store, "line-a", 10);
  ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
  EXPECT_EQ(store->sendState().waiting, 10 - store->sendState().sent);
  ASSERT_TRUE(server_->start());
  const auto state = store->finish(std::chrono::seconds(10));
  EXPECT_GE(cuts.load(), 2);
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(onServer(), 10);
  EXPECT_EQ(doubled(), 0);
  report("cut after the server's commit", 10, onServer(), state.waiting, doubled());
}

// A refusal is one line with the server's reason and never the password;
// the station records locally all the same.
TEST_F(PgStoreTest, RefusalsAreOneClearLine) {
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {"postgresql://station:not-the-password@127.0.0.1:" + std::to_string(server_->port()) + "/line",
       "the server refused: password authentication failed for user \"station\""},
      {server_->url(0, "nowhere"), "the server refused: database \"nowhere\" does not exist"},
      {server_->url() + "?sslmode=require", "the server refused: server does not support SSL, but SSL was required"},
  };
  for (const auto& c : cases) {
    auto store = open("line-a", c.url);
    commit(*store, "line-a", 3);
    const auto state = store->finish(std::chrono::seconds(2));
    EXPECT_EQ(state.waiting, 3);
    const auto notices = store->takeNotices();
    ASSERT_EQ(notices.size(), 1u) << (notices.empty() ? "" : notices.back());
    const std::string& line = notices[0];
    EXPECT_EQ(line.rfind(redactTarget(c.url) + ": " + c.reason + "; records wait in ", 0), 0u) << line;
    EXPECT_EQ(line.find("not-the-password"), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::printf("[ message  ] %s\n", line.c_str());
  }
  // No privilege on the table: refused, with the server's reason.
  auto first = open("line-a");
  first->finish(std::chrono::seconds(2));  // the tables exist now
  ASSERT_TRUE(server_->admin({"CREATE ROLE visitor LOGIN PASSWORD 'station-pw'"}));
  ASSERT_TRUE(server_->admin({"REVOKE ALL ON records FROM visitor", "GRANT SELECT ON records, schema_version TO visitor"}, "line"));
  auto visitor = open("line-v", "postgresql://visitor@127.0.0.1:" + std::to_string(server_->port()) + "/line");
  commit(*visitor, "line-v", 2);
  EXPECT_EQ(visitor->finish(std::chrono::seconds(2)).waiting, 2);
  const auto notices = visitor->takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("the server refused: permission denied for table records"), std::string::npos) << notices[0];
  std::printf("[ message  ] %s\n", notices[0].c_str());
}

// A parameter's value reaches libpq as one value, spaces and all (libpq
// does not read sslrootcert without TLS, but it parses the whole string).
TEST_F(PgStoreTest, AParameterWithASpaceReachesTheConnection) {
  auto store = open("line-a", server_->url() + "?sslmode=disable&sslrootcert=/nowhere/my%20certs/ca.pem");
  commit(*store, "line-a", 1);
  EXPECT_EQ(store->finish(std::chrono::seconds(10)).waiting, 0);
  EXPECT_TRUE(store->takeNotices().empty());
  EXPECT_EQ(onServer(), 1);
}

// Units follow the highest on the server for the station; a second station
// under the same name is caught by the server's unique key: the clashing
// record is set aside in its spool with the reason (one line), and every
// other record goes on to the server.
TEST_F(PgStoreTest, UnitsFromTheServerAndASecondStationOfTheSameName) {
  auto first = open("line-a");
  commit(*first, "line-a", 7);
  EXPECT_EQ(first->finish(std::chrono::seconds(10)).waiting, 0);

  auto fresh = open("line-a");  // a new spool: the numbers come from the server
  EXPECT_EQ(fresh->nextUnit("line-a"), 8);

  auto twin = open("line-a");
  Record clash = board("line-a", 8);  // the unit `fresh` hands out
  ASSERT_EQ(fresh->commit(board("line-a", 8)), "");
  ASSERT_TRUE(waitFor([&] { return fresh->sendState().waiting == 0; }));
  ASSERT_TRUE(twin->sendState().reachable);
  ASSERT_EQ(twin->commit(clash), "");
  ASSERT_TRUE(waitFor([&] { return twin->sendState().setAside == 1; }));
  Record clash2 = board("line-a", 9);  // and one more clash, after a record that goes
  ASSERT_EQ(twin->commit(board("line-a", 20)), "");
  ASSERT_EQ(fresh->commit(board("line-a", 9)), "");
  ASSERT_TRUE(waitFor([&] { return fresh->sendState().waiting == 0; }));
  ASSERT_EQ(twin->commit(clash2), "");
  ASSERT_EQ(twin->commit(board("line-a", 21)), "");
  const SendState end = twin->finish(std::chrono::seconds(10));
  EXPECT_EQ(end.waiting, 0) << "every other record is sent";
  EXPECT_EQ(end.setAside, 2);
  EXPECT_TRUE(end.reachable);
  const auto notices = twin->takeNotices();
  ASSERT_EQ(notices.size(), 1u) << notices.back();
  EXPECT_NE(notices[0].find("station \"line-a\" unit 8 attempt 1 is on the server already, from another record: is a "
                            "second station running as \"line-a\"?"),
            std::string::npos)
      << notices[0];
  EXPECT_NE(notices[0].find("set aside in "), std::string::npos) << notices[0];
  std::printf("[ message  ] %s\n", notices[0].c_str());
  EXPECT_EQ(onServer(), 11);
  EXPECT_EQ(onServer("unit IN (20, 21)"), 2);
  EXPECT_EQ(doubled(), 0);
  report("a second station of the same name", 13, onServer(), end.waiting, doubled());
  std::printf("[ figures  ] set aside in the twin's spool: %lld\n", static_cast<long long>(end.setAside));
}

// A station's name is held on the server by the running station's session
// (an advisory lock): a station of that name started elsewhere on the line
// (its own spool) is refused while the first runs, and starts once it has
// ended. records --sync takes no hold.
TEST_F(PgStoreTest, AStationNameIsHeldOnTheServer) {
  auto openHolding = [&](const std::string& spool) {
    OpenOptions o;
    o.station = "line-h";
    o.spool = tmp_.filePath(QString::fromStdString(spool)).toStdString();
    o.holdStation = true;
    return openStore(server_->url(), o);
  };
  auto first = openHolding("h1.db");
  ASSERT_TRUE(waitFor([&] { return first->sendState().reachable; }));
  try {
    openHolding("h2.db");
    ADD_FAILURE() << "a second station line-h started";
  } catch (const StationBusy& e) {
    EXPECT_NE(std::string(e.what()).find("station line-h is already running on another computer of the line"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("give --station another name"), std::string::npos) << e.what();
    std::printf("[ message  ] %s\n", e.what());
  }
  EXPECT_NO_THROW(open("line-h")) << "without a hold";
  commit(*first, "line-h", 2);
  EXPECT_EQ(first->finish(std::chrono::seconds(10)).waiting, 0);
  first.reset();
  auto next = openHolding("h2.db");
  EXPECT_EQ(next->nextUnit("line-h"), 3) << "the numbers the server has";
}

// The spool deleted while the server is away: the next commit notices it
// and carries what waited in the deleted file over into a new spool at the
// path, so that nothing waiting is lost and the count stays true.
TEST_F(PgStoreTest, ASpoolDeletedWhileTheServerIsAwayLosesNothing) {
  const QString spool = tmp_.filePath("spool-line-d.db");
  ASSERT_TRUE(server_->stop());
  OpenOptions o;
  o.station = "line-d";
  o.spool = spool.toStdString();
  {
    auto store = openStore(server_->url(), o);
    commit(*store, "line-d", 4);
    EXPECT_EQ(store->sendState().waiting, 4);
    for (const QString& f : {spool, spool + "-wal", spool + "-shm"}) QFile::remove(f);
    commit(*store, "line-d", 1);
    const SendState state = store->finish(std::chrono::milliseconds(500));
    EXPECT_EQ(state.waiting, 5) << "the summary counts what waited in the deleted spool";
    EXPECT_NE(store->replaced().find("was deleted or replaced during the run"), std::string::npos);
    const auto notices = store->takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().find("the 4 records that waited for the server are carried over"), std::string::npos)
        << notices.back();
  }
  ASSERT_TRUE(server_->start());
  auto next = openStore(server_->url(), o);
  EXPECT_EQ(next->finish(std::chrono::seconds(10)).waiting, 0);
  EXPECT_EQ(onServer(), 5);
  EXPECT_EQ(doubled(), 0);
  report("spool deleted while the server was away", 5, onServer(), 0, doubled());
}

// The spool moved away during the run, with records sent before and others
// waiting: the moved file keeps them all (its write-ahead log, left beside
// the old name, is written into it first), what waited is carried over into
// the new spool at the path, and the notice says where the earlier ones are.
TEST_F(PgStoreTest, ASpoolMovedAwayKeepsItsRecords) {
  const QString spool = tmp_.filePath("spool-line-m.db");
  const QString moved = tmp_.filePath("spool-line-m-moved.db");
  OpenOptions o;
  o.station = "line-m";
  o.spool = spool.toStdString();
  {
    auto store = openStore(server_->url(), o);
    commit(*store, "line-m", 2);
    ASSERT_TRUE(waitFor([&] { return store->sendState().waiting == 0; }));
    ASSERT_TRUE(server_->stop());
    commit(*store, "line-m", 3);
    ASSERT_TRUE(QFile::rename(spool, moved));
    commit(*store, "line-m", 1);
    EXPECT_EQ(store->finish(std::chrono::milliseconds(500)).waiting, 4);
    const auto notices = store->takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.back().find("the records committed before are in the moved file, now " +
                                  QFileInfo(moved).canonicalFilePath().toStdString()),
              std::string::npos)
        << notices.back();
    EXPECT_NE(notices.back().find("the 3 records that waited for the server are carried over"), std::string::npos)
        << notices.back();
  }
  OpenOptions reading;
  reading.readOnly = true;
  EXPECT_EQ(openStore(moved.toStdString(), reading)->query({}).size(), 5u)
      << "the moved spool keeps the records sent and those that waited";
  ASSERT_TRUE(server_->start());
  auto next = openStore(server_->url(), o);
  EXPECT_EQ(next->finish(std::chrono::seconds(10)).waiting, 0);
  EXPECT_EQ(onServer(), 6);
  EXPECT_EQ(doubled(), 0);
  report("spool moved away while the server was away", 6, onServer(), 0, doubled());
}

// A connection that goes silent without closing (the relay holds it; the
// peer's system still acknowledges, so no keepalive fires) is shut by the
// store's own watchdog when a statement has no reply for 15 s: the state
// and a notice say that the server is not answering, the sender connects
// again with its growing delay, and once the server answers everything
// arrives once.
TEST_F(PgStoreTest, ASilentConnectionIsShutAndTheSenderGoesOn) {
  TcpRelay relay(server_->port());
  auto store = open("line-a", server_->url(relay.port()));
  commit(*store, "line-a", 5);
  ASSERT_TRUE(waitFor([&] { return store->sendState().waiting == 0; }));
  relay.hold();
  commit(*store, "line-a", 10);
  QElapsedTimer t;
  t.start();
  std::vector<std::string> notices;
  ASSERT_TRUE(waitFor(
      [&] {
        for (auto& n : store->takeNotices()) notices.push_back(n);
        return !notices.empty();
      },
      60000))
      << "no notice while the connection is silent";
  const qint64 noticed = t.elapsed();
  EXPECT_NE(notices[0].find("the server is not answering"), std::string::npos) << notices[0];
  EXPECT_TRUE(store->sendState().notAnswering);
  EXPECT_EQ(store->sendState().waiting, 10);
  std::printf("[ figures  ] silent connection noticed after %lld ms: %s\n", static_cast<long long>(noticed),
              notices[0].c_str());
  relay.release();
  ASSERT_TRUE(waitFor([&] { return store->sendState().waiting == 0; }, 90000));
  EXPECT_FALSE(store->sendState().notAnswering);
  const auto state = store->finish(std::chrono::seconds(10));
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(onServer(), 15);
  EXPECT_EQ(doubled(), 0);
  report("silent connection shut by the watchdog", 15, onServer(), state.waiting, doubled());
}

// A refusal at INSERT (the privilege revoked while the station runs) keeps
// the growing delay: in 10 s the sender tries 0, 0.5, 1.5, 3.5 and 7.5 s
// after the first refusal, not every half second.
TEST_F(PgStoreTest, ARefusalAtInsertKeepsTheGrowingDelay) {
  open("line-a")->finish(std::chrono::seconds(5));  // the tables
  ASSERT_TRUE(server_->admin({"CREATE ROLE visitor LOGIN PASSWORD 'station-pw'"}));
  ASSERT_TRUE(server_->admin({"GRANT SELECT ON records, schema_version TO visitor"}, "line"));
  auto store = open("line-v", "postgresql://visitor@127.0.0.1:" + std::to_string(server_->port()) + "/line");
  const auto refusals = [&] { return QString::fromStdString(server_->wholeLog()).count("permission denied for table records"); };
  const qsizetype before = refusals();
  commit(*store, "line-v", 2);
  QThread::msleep(10000);
  const qsizetype tries = refusals() - before;
  std::printf("[ figures  ] refused INSERTs in 10 s: %lld\n", static_cast<long long>(tries));
  EXPECT_GE(tries, 1);
  EXPECT_LE(tries, 7);
  EXPECT_EQ(store->finish(std::chrono::seconds(1)).waiting, 2);
  const auto notices = store->takeNotices();
  ASSERT_EQ(notices.size(), 1u) << notices.back();
  EXPECT_NE(notices[0].find("the server refused: permission denied for table records"), std::string::npos) << notices[0];
}

// A server of schema version 1 (before the hint) is brought up to version 2
// by the first station that connects; the failed board's hint arrives.
TEST_F(PgStoreTest, AServerOfVersionOneIsBroughtUp) {
  open("line-m")->finish(std::chrono::seconds(5));
  ASSERT_TRUE(server_->admin({"ALTER TABLE records DROP COLUMN hint", "UPDATE schema_version SET version = 1"}, "line"));
  auto store = open("line-m");
  commit(*store, "line-m", 5);  // the fifth fails and carries a hint
  EXPECT_EQ(store->finish(std::chrono::seconds(30)).waiting, 0);
  EXPECT_EQ(server_->count("SELECT max(version) FROM schema_version"), 3);
  EXPECT_EQ(onServer(), 5);
  EXPECT_EQ(onServer("hint = 'check the cable and the adapter, then write again'"), 1);
}

// A server whose tables are newer than this program is refused; records wait.
TEST_F(PgStoreTest, NewerSchemaOnTheServerIsRefused) {
  open("line-a")->finish(std::chrono::seconds(5));
  ASSERT_TRUE(server_->admin({"UPDATE schema_version SET version = 4"}, "line"));
  auto store = open("line-a");
  commit(*store, "line-a", 1);
  EXPECT_EQ(store->finish(std::chrono::seconds(2)).waiting, 1);
  const auto notices = store->takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("schema version 4, newer than this program's 3: install a newer veltrane-flash"),
            std::string::npos)
      << notices[0];
}

// What waits from an earlier run goes with sync(), which reports the count.
TEST_F(PgStoreTest, SyncSendsWhatWaits) {
  const std::string spool = tmp_.filePath("spool-line-s.db").toStdString();
  ASSERT_TRUE(server_->stop());
  {
    OpenOptions o;
    o.station = "line-s";
    o.spool = spool;
    auto store = openStore(server_->url(), o);
    commit(*store, "line-s", 12);
    EXPECT_EQ(store->finish(std::chrono::milliseconds(500)).waiting, 12);
  }
  ASSERT_TRUE(server_->start());
  OpenOptions o;
  o.station = "line-s";
  o.spool = spool;
  auto store = openStore(server_->url(), o);
  EXPECT_EQ(store->sync(std::chrono::seconds(30)), 12);
  EXPECT_EQ(store->sendState().waiting, 0);
  EXPECT_EQ(onServer(), 12);
}

// A connection that is silent when the run ends, or when it starts: the
// final flush and the opening each give up after their time (generous
// bounds here; the figures are printed), the records stay in the spool.
TEST_F(PgStoreTest, SilentServerNeverHoldsTheStation) {
  TcpRelay relay(server_->port());
  QElapsedTimer t;
  {
    auto store = open("line-a", server_->url(relay.port()));
    commit(*store, "line-a", 2);
    ASSERT_TRUE(waitFor([&] { return store->sendState().waiting == 0; }));
    relay.hold();
    commit(*store, "line-a", 3);
    t.start();
    const auto state = store->finish(std::chrono::seconds(2));
    const qint64 ms = t.elapsed();
    std::printf("[ figures  ] final flush of 2 s on a silent connection took %lld ms, %lld waiting\n",
                static_cast<long long>(ms), static_cast<long long>(state.waiting));
    EXPECT_EQ(state.waiting, 3);
    EXPECT_LT(ms, 30000);
  }
  t.restart();
  auto late = open("line-b", server_->url(relay.port()));  // the relay still holds
  const qint64 opening = t.elapsed();
  ASSERT_EQ(late->commit(board("line-b", late->nextUnit("line-b"))), "");
  std::printf("[ figures  ] opening against a silent server took %lld ms\n", static_cast<long long>(opening));
  EXPECT_LT(opening, 30000);
  EXPECT_FALSE(late->sendState().reachable);
  relay.release();
  EXPECT_EQ(late->finish(std::chrono::seconds(10)).waiting, 0);
  // The statement that was under way when the first run ended may have
  // reached the server once the relay forwarded again; its records still
  // wait in that run's spool and go with the next run, once.
  OpenOptions again;
  again.station = "line-a";
  again.spool = tmp_.filePath("spool-line-a-1.db").toStdString();
  auto next = openStore(server_->url(), again);
  EXPECT_EQ(next->finish(std::chrono::seconds(10)).waiting, 0);
  EXPECT_EQ(onServer(), 6);
  EXPECT_EQ(doubled(), 0);
  report("silent at the end and at the start", 6, onServer(), 0, doubled());
}

// The password from ~/.pgpass when PGPASSWORD is not set.
TEST_F(PgStoreTest, PasswordFromPgpass) {
  qunsetenv("PGPASSWORD");
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", tmp_.path().toUtf8());
  QFile pgpass(tmp_.filePath(".pgpass"));
  ASSERT_TRUE(pgpass.open(QIODevice::WriteOnly));
  pgpass.write(QStringLiteral("127.0.0.1:%1:line:station:%2\n").arg(server_->port()).arg(PgServer::kPassword).toUtf8());
  pgpass.close();
  pgpass.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  auto store = open("line-p");
  commit(*store, "line-p", 2);
  EXPECT_EQ(store->finish(std::chrono::seconds(10)).waiting, 0);
  EXPECT_EQ(onServer(), 2);
  EXPECT_TRUE(store->takeNotices().empty());
  qputenv("HOME", home);
}
