// The local record stores (SQLite, JSON lines) through openStore(): what a
// commit keeps, unit numbers across a reopen, the filters and the summary,
// a store that cannot be written, and the listing formats.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#ifdef VT_RECORDS_SQL
#include <QSqlDatabase>
#include <QSqlQuery>
#endif
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <set>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/Listing.h"
#include "records/PgUrl.h"
#include "records/Record.h"
#include "records/RecordStore.h"
#include "records/StationLock.h"
#include "ReadOnlyFile.h"

using namespace vt::records;

namespace {

Record sample(const std::string& station, std::int64_t unit, int attempt = 1, const std::string& outcome = "ok") {
  Record r;
  r.port = "COM3";
  r.device = "/dev/pts/7";
  r.outcome = outcome;
  r.caption = outcome == "ok" ? "Uart Update Code OK" : "Uart Update Code Fail";
  r.exit_code = outcome == "ok" ? 0 : 9;
  r.detail = outcome == "ok" ? "" : "block 301 at 0x00A600 not acknowledged in 300 ms, \"twice\"";
  if (outcome != "ok") r.hint = "check the cable and the adapter, then write again";
  r.image = "/tmp/firmware.bin";
  r.start = "";
  r.end = "3FFF";
  r.checksum = "A1B2";
  r.start_address = 0;
  r.end_address = 16383;
  r.blocks_total = 128;
  r.blocks_acknowledged = outcome == "ok" ? 128 : 40;
  r.resends = 1;
  r.seconds = 1.71;
  r.bytes_per_second = 9581.25;
  r.unit = unit;
  r.attempt = attempt;
  r.attempts_allowed = 2;
  r.station = station;
  r.operator_ = "Ana";
  r.slot = "COM3";
  r.stable_name = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  r.started_at = "2024-05-01T08:15:00.117Z";
  r.ended_at = "2024-05-01T08:15:01.830Z";
  r.image_sha256 = std::string(64, 'a');
  r.image_size = 16400;
  r.record_id = newRecordId();
  r.program_version = "1.0.0";
  return r;
}

}  // namespace

TEST(RecordJson, RoundTripsEveryFieldInWritesOrder) {
  Record full = sample("line-1", 17);
  Record sparse = sample("line-1", 18);
  sparse.device.reset();
  sparse.start.reset();
  sparse.start_address.reset();
  sparse.blocks_total.reset();
  sparse.seconds.reset();
  sparse.bytes_per_second.reset();
  sparse.stable_name.reset();
  for (const Record& r : {full, sparse}) {
    const std::string line = toJson(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto back = fromJson(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(*back, r) << line;
  }
  // write's keys first, in its order; the station's after them.
  const std::string line = toJson(sparse);
  EXPECT_EQ(line.rfind("{\"port\":\"COM3\",\"device\":null,\"outcome\":\"ok\",\"caption\":", 0), 0u) << line;
  EXPECT_NE(line.find("\"operator\":\"Ana\""), std::string::npos);
  std::size_t at = 0;
  for (const auto& key : recordKeys()) {
    const std::size_t next = line.find("\"" + key + "\":");
    ASSERT_NE(next, std::string::npos) << key;
    EXPECT_GE(next, at) << key;
    at = next;
  }
  const std::string station = toStationJson(full);
  EXPECT_EQ(station.find("record_id"), std::string::npos);
  EXPECT_EQ(station.find("program_version"), std::string::npos);
  EXPECT_NE(station.find("\"image_size\":16400}"), std::string::npos) << station;
  EXPECT_FALSE(fromJson("{\"unit\":\"seventeen\"}"));
  EXPECT_FALSE(fromJson("not json"));
}

TEST(RecordTargets, PicksTheStoreOrRefusesClearly) {
  EXPECT_EQ(openStore("none"), nullptr);
  struct Case {
    std::string target;
    std::string says;
  } cases[] = {
      {"records.txt", "not a record store (give FILE.db, FILE.jsonl"},
      {"", "not a record store"},
      {"postgresql://ana:s3cret@/line", "no host"},
      {"postgresql://ana:s3cret@db.local/", "no database name"},
      {"postgresql://ana:s3cret@db.local/line?sslmod=require", "unknown parameter \"sslmod\""},
      // A password in the query: where it goes instead; never shown.
      {"postgresql://ana@db.local/line?password=s3cret",
       "--record postgresql://ana@db.local/line: a password does not belong in the URL's query; put the password in "
       "PGPASSWORD or the password file (~/.pgpass)"},
      {"postgresql://db.local/line?sslmode=require&PASSWORD=s3cret",
       "--record postgresql://db.local/line?sslmode=require: a password does not belong in the URL's query"},
      {"postgresql://db.local/line?sslpassword=s3cret", "unknown parameter \"sslpassword\""},
  };
  for (const auto& c : cases) {
    try {
      openStore(c.target);
      ADD_FAILURE() << c.target << " opened";
    } catch (const StoreError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
    }
  }
}

TEST(RecordTargets, UrlsAreShownWithoutTheirPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://ana:s3cret@db.local:5433/line?sslmode=require", "postgresql://ana@db.local:5433/line?sslmode=require"},
      {"postgresql://ana@db.local/line", "postgresql://ana@db.local/line"},
      {"postgresql://:s3cret@db.local/line", "postgresql://@db.local/line"},
      {"postgresql://ana:s3:cr@et@db.local/line", "postgresql://ana@db.local/line"},
      {"postgresql://u:Se/cret9@127.0.0.1:5998/db", "postgresql://u@127.0.0.1:5998/db"},
      {"postgresql://u:Se/c?re@t9@127.0.0.1/db?sslmode=require", "postgresql://u@127.0.0.1/db?sslmode=require"},
      {"postgresql://u@db.local:5433/line?sslcert=/a@b/c.pem", "postgresql://u@db.local:5433/line?sslcert=/a@b/c.pem"},
      {"postgresql://db.local/line", "postgresql://db.local/line"},
      {"/var/lib/records.db", "/var/lib/records.db"},
      // A parameter whose name holds "password" is left out whole.
      {"postgresql://db.local/line?password=s3cret", "postgresql://db.local/line"},
      {"postgresql://db.local/line?password=s3cret&sslmode=require", "postgresql://db.local/line?sslmode=require"},
      {"postgresql://db.local/line?sslmode=require&Pass%77ord=s3cret&sslcert=/c.pem",
       "postgresql://db.local/line?sslmode=require&sslcert=/c.pem"},
      {"postgresql://u:Se/c?re@t9@db.local/line?sslpassword=s3cret#x", "postgresql://u@db.local/line"},
      {"postgresql://db.local/line?password", "postgresql://db.local/line"},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(redactTarget(given), shown) << given;
  // The command line overwrites each password where it stands.
  const std::pair<std::string, std::string> hidden[] = {
      {"postgresql://ana:s3cret@db.local/line?password=s3cret&sslmode=require",
       "postgresql://ana:xxxxxx@db.local/line?password=xxxxxx&sslmode=require"},
      {"postgresql://db.local/line?sslmode=require&sslpassword=pw", "postgresql://db.local/line?sslmode=require&sslpassword=xx"},
      {"postgresql://db.local/line?sslmode=require", "postgresql://db.local/line?sslmode=require"},
      {"/var/lib/password=s3cret.db", "/var/lib/password=s3cret.db"},
  };
  for (const auto& [given, shown] : hidden) {
    std::string text = given;
    for (const auto& [first, last] : passwordSpans(given)) text.replace(first, last - first, last - first, 'x');
    EXPECT_EQ(text, shown) << given;
  }
  std::string error;
  const auto url = parsePgUrl("postgresql://ana:s3cret@db.local:5433/line?sslmode=verify-full", &error);
  ASSERT_TRUE(url) << error;
  EXPECT_EQ(url->user, "ana");
  EXPECT_EQ(url->password, "s3cret");
  EXPECT_EQ(url->host, "db.local");
  EXPECT_EQ(url->port, 5433);
  EXPECT_EQ(url->dbname, "line");
  EXPECT_EQ(url->params.at("sslmode"), "verify-full");
  EXPECT_EQ(url->text(), "postgresql://ana@db.local:5433/line?sslmode=verify-full");
}

// Each parameter reaches libpq as one quoted value, whatever it holds; a
// value that would be split, or a parameter that is not known, is refused.
TEST(RecordTargets, UrlParametersBecomeQuotedConnectionOptions) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"?sslmode=require", "sslmode='require'"},
      {"?sslrootcert=/tmp/my%20certs/ca.pem", "sslrootcert='/tmp/my certs/ca.pem'"},
      {"?sslcert=/c.pem%20sslmode=disable", "sslcert='/c.pem sslmode=disable'"},
      {"?sslmode=require%20sslmode=disable", "sslmode \"require sslmode=disable\" is not one of disable, allow,"},
      {"?sslkey=/k/it's%5Cx%27", "sslkey='/k/it\\'s\\\\x\\''"},
      {"?sslmode=verify-full&sslcert=/c.pem", "sslcert='/c.pem';sslmode='verify-full'"},
      {"?sslcert=/a%3Bb", "the value of sslcert may not hold ';'"},
      {"?host=elsewhere", "unknown parameter \"host\""},
      {"?sslmode=disable&options=-c%20x", "unknown parameter \"options\""},
  };
  for (const auto& [query, options] : cases) {
    std::string error;
    const auto url = parsePgUrl("postgresql://ana@db.local/line" + query, &error);
    if (url)
      EXPECT_EQ(url->connectOptions(), options) << query;
    else
      EXPECT_NE(error.find(options), std::string::npos) << query << ": " << error;
  }
}

TEST(RecordTargets, TimesOfTheFilters) {
  EXPECT_EQ(parseTime("2024-05-01T08:15:02.1Z"), "2024-05-01T08:15:02.100Z");
  EXPECT_EQ(parseTime("2024-05-01 08:15+02:00"), "2024-05-01T06:15:00.000Z");
  EXPECT_EQ(parseTime("2024-05-01T08:15:02-0130"), "2024-05-01T09:45:02.000Z");
  // Without a zone: local time.
  const QDateTime local(QDate(2024, 5, 1), QTime(0, 0));
  EXPECT_EQ(parseTime("2024-05-01"), isoUtc(local));
  for (const char* bad : {"2024-13-01", "yesterday", "2024-05-01T25:00", "1714550102"})
    EXPECT_FALSE(parseTime(bad)) << bad;
}

TEST(RecordTargets, DefaultIsRecordsDbInTheDataFolder) {
#ifdef _WIN32
  // %LOCALAPPDATA%\veltrane\records.db; the old default records.jsonl beside
  // it is named once, until the new store exists, and still reads.
  QTemporaryDir tmp;
  const QByteArray saved = qgetenv("LOCALAPPDATA");
  const QString base = QDir::toNativeSeparators(tmp.path());
  qputenv("LOCALAPPDATA", base.toLocal8Bit());
  const std::string target = defaultTarget();
  EXPECT_EQ(target, (base + QStringLiteral("\\veltrane\\records.db")).toStdString());
  EXPECT_EQ(movedDefaultNotice(target), "");  // no old file
  const std::string oldFile = (base + QStringLiteral("\\veltrane\\records.jsonl")).toStdString();
  EXPECT_EQ(openStore(oldFile)->commit(sample("old", 1)), "");
  const std::string notice = movedDefaultNotice(target);
  EXPECT_THAT(notice, ::testing::HasSubstr("Records now go to " + target));
  EXPECT_THAT(notice, ::testing::HasSubstr("veltrane-flash records --record " + oldFile));
  EXPECT_EQ(movedDefaultNotice(tmp.filePath("other.db").toStdString()), "");  // not the default
  openStore(target);
  EXPECT_EQ(movedDefaultNotice(target), "");  // said once: the new store is there
  OpenOptions readOnly;
  readOnly.readOnly = true;
  EXPECT_EQ(openStore(oldFile, readOnly)->query({}).size(), 1u);
  qputenv("LOCALAPPDATA", saved);
  return;
#endif
  const QByteArray old = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(defaultTarget(), "/srv/data/veltrane/records.db");
  qunsetenv("XDG_DATA_HOME");
  EXPECT_EQ(defaultTarget(), QDir::homePath().toStdString() + "/.local/share/veltrane/records.db");
  if (!old.isNull()) qputenv("XDG_DATA_HOME", old);
}

// Both local stores keep the same contract.
class LocalStore : public ::testing::TestWithParam<const char*> {
 protected:
  std::string target(const std::string& name = "records") const {
    return tmp_.filePath(QString::fromStdString("sub/folder/" + name + GetParam())).toStdString();
  }
  QTemporaryDir tmp_;
};

#ifdef VT_RECORDS_SQL
INSTANTIATE_TEST_SUITE_P(Kinds, LocalStore, ::testing::Values(".db", ".jsonl"),
                         [](const auto& info) { return std::string(info.param + 1); });
#else
INSTANTIATE_TEST_SUITE_P(Kinds, LocalStore, ::testing::Values(".jsonl"),
                         [](const auto& info) { return std::string(info.param + 1); });
#endif

TEST_P(LocalStore, KeepsRecordsAndGoesOnNumberingAfterAReopen) {
  std::vector<Record> written;
  {
    auto store = openStore(target());  // creates the folders
    ASSERT_TRUE(store);
    EXPECT_EQ(store->nextUnit("line-1"), 1);
    EXPECT_EQ(store->nextUnit("line-1"), 2);  // handed out, not yet committed
    EXPECT_EQ(store->nextUnit("line-2"), 1);
    written = {sample("line-1", 1), sample("line-1", 2, 1, "transfer_failed"), sample("line-1", 2, 2),
               sample("line-2", 1)};
    written[0].device.reset();
    written[3].seconds.reset();
    for (auto& r : written) EXPECT_EQ(store->commit(r), "");
  }
  auto store = openStore(target());
  EXPECT_EQ(store->nextUnit("line-1"), 3);
  EXPECT_EQ(store->nextUnit("line-2"), 2);
  EXPECT_EQ(store->nextUnit("line-3"), 1);
  const auto back = store->query({});
  ASSERT_EQ(back.size(), written.size());
  for (const Record& r : written) EXPECT_NE(std::find(back.begin(), back.end(), r), back.end()) << toJson(r);

  // A reader sees the same; read-only does not create a missing store.
  OpenOptions readOnly;
  readOnly.readOnly = true;
  EXPECT_EQ(openStore(target(), readOnly)->query({}).size(), written.size());
  EXPECT_THROW(openStore(target("missing"), readOnly), StoreError);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(target("missing"))));
}

TEST_P(LocalStore, SlotsCommittingAtOnceGetTheirOwnUnits) {
  auto store = openStore(target());
  std::vector<std::thread> workers;
  std::mutex m;
  std::vector<std::int64_t> units;
  for (int s = 0; s < 4; ++s)
    workers.emplace_back([&, s] {
      for (int i = 0; i < 10; ++i) {
        const auto unit = store->nextUnit("line-1");
        Record r = sample("line-1", unit);
        r.slot = "COM" + std::to_string(s + 1);
        EXPECT_EQ(store->commit(r), "");
        std::lock_guard lock(m);
        units.push_back(unit);
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(std::set<std::int64_t>(units.begin(), units.end()).size(), 40u);
  EXPECT_EQ(store->query({}).size(), 40u);
  EXPECT_EQ(*std::max_element(units.begin(), units.end()), 40);
}

TEST_P(LocalStore, FiltersAndSummary) {
  auto store = openStore(target());
  auto at = [](Record r, const char* ended) {
    r.ended_at = ended;
    return r;
  };
  const Record rs[] = {
      at(sample("line-1", 1), "2024-05-01T08:00:00.000Z"),
      at(sample("line-1", 2, 1, "transfer_failed"), "2024-05-01T09:00:00.000Z"),
      at(sample("line-1", 2, 2, "transfer_failed"), "2024-05-01T09:00:05.000Z"),
      at(sample("line-2", 1), "2024-05-02T08:00:00.000Z"),
      at(sample("line-2", 2), "2024-05-02T08:00:01.000Z"),
  };
  for (const auto& r : rs) ASSERT_EQ(store->commit(r), "");
  struct Case {
    Filter f;
    std::vector<int> expected;  // indexes into rs, in order
  } cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{.since = "2024-05-01T09:00:00.000Z"}, {1, 2, 3, 4}},
      {{.until = "2024-05-01T09:00:00.000Z"}, {0}},
      {{.since = "2024-05-01T08:30:00.000Z", .until = "2024-05-02T00:00:00.000Z"}, {1, 2}},
      {{.station = "line-2"}, {3, 4}},
      {{.outcome = "transfer_failed"}, {1, 2}},
      {{.station = "line-1", .unit = 2}, {1, 2}},
      {{.unit = 1}, {0, 3}},
      {{.station = "line-9"}, {}},
  };
  for (const auto& c : cases) {
    const auto got = store->query(c.f);
    std::vector<Record> want;
    for (int i : c.expected) want.push_back(rs[i]);
    EXPECT_EQ(got, want) << formatRecords(got, ListFormat::Table);
  }
  EXPECT_EQ(store->summary({}), (std::vector<SummaryRow>{{"line-1", "ok", 1, 1},
                                                          {"line-1", "transfer_failed", 2, 1},
                                                          {"line-2", "ok", 2, 2}}));
  EXPECT_EQ(store->summary({.station = "line-2", .outcome = "ok"}), (std::vector<SummaryRow>{{"line-2", "ok", 2, 2}}));
}

// A store that cannot be written: opening refuses with what to do; a commit
// that fails (the file system is full) says so and the store goes on.
TEST_P(LocalStore, UnwritableStoreRefusesToOpen) {
  QFile blocker(tmp_.filePath("sub"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder must go
  blocker.close();
  try {
    openStore(target());
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create the folder"), std::string::npos) << e.what();
  }
}

#ifdef __linux__
// A store file that cannot be written (read-only for its user; immutable
// for root, whom no mode bit stops) is refused when it is opened for
// writing, not at the first commit; `records` still reads it.
TEST_P(LocalStore, AReadOnlyStoreRefusesToOpenForWriting) {
  {
    auto store = openStore(target());
    ASSERT_EQ(store->commit(sample("line-1", 1)), "");
  }
  vt::test::ReadOnlyFile readOnly(target());
  if (!readOnly.ok()) GTEST_SKIP() << readOnly.why();
  try {
    auto store = openStore(target());
    ADD_FAILURE() << "opened for writing; a commit says: " << store->commit(sample("line-1", 2));
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(target()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("give --record a writable file"), std::string::npos) << e.what();
  }
  OpenOptions reading;
  reading.readOnly = true;
  EXPECT_EQ(openStore(target(), reading)->query({}).size(), 1u);
}
#endif

// A station's name is held by one open store at a time (another process, or
// another store object in this one): the second is refused with the
// holder's process number. Unit numbers are taken on disk before they are
// handed out: a board whose record never came keeps its number.
TEST_P(LocalStore, AStationNameIsHeldByOneRunAndUnitsAreTakenOnDisk) {
  OpenOptions hold;
  hold.station = "line-1";
  hold.holdStation = true;
  {
    auto first = openStore(target(), hold);
    EXPECT_EQ(first->nextUnit("line-1"), 1);
    EXPECT_EQ(first->nextUnit("line-1"), 2);  // neither is committed as a record
    try {
      openStore(target(), hold);
      ADD_FAILURE() << "a second run of line-1 opened the store";
    } catch (const StationBusy& e) {
      EXPECT_EQ(std::string(e.what()), "station line-1 is already running here (process " +
                                           std::to_string(QCoreApplication::applicationPid()) +
                                           "); give --station another name");
    }
    OpenOptions other = hold;
    other.station = "line-2";
#ifndef _WIN32
    // The same store by another path (a link to the store's file, in
    // another folder) is held too.
    const std::string linked = tmp_.filePath(QStringLiteral("link%1").arg(QLatin1String(GetParam()))).toStdString();
    ASSERT_TRUE(QFile::link(QString::fromStdString(target()), QString::fromStdString(linked)));
    EXPECT_THROW(openStore(linked, hold), StationBusy) << linked;
    // A link to what is no regular file keeps its lock beside the link.
    const std::string device = tmp_.filePath(QStringLiteral("device%1").arg(QLatin1String(GetParam()))).toStdString();
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), QString::fromStdString(device)));
    EXPECT_EQ(StationLock::fileName(device, "line-1"), device + ".station-line-1.lock");
#endif
    EXPECT_NO_THROW(openStore(target(), other)) << "another name on the same store";
    EXPECT_NO_THROW(openStore(target())) << "no hold asked (records --sync, a test)";
  }
  // The first run ended (or died) without a record: its numbers stay taken.
  auto again = openStore(target(), hold);
  EXPECT_EQ(again->nextUnit("line-1"), 3);
}

#ifndef _WIN32  // device and inode (Windows: see below)
// The store's file deleted, moved away or replaced by another store while it
// is open: the next commit notices it (once), goes into a new store at the
// path and numbers on; replaced() has the line for the summary. A file moved
// away keeps the records committed before (an SQLite file's write-ahead
// log, which stays at the old name, is written into it first), and a store
// moved over the path, with the old log and shared memory left beside it,
// keeps its own records and none of the old log's.
TEST_P(LocalStore, AFileDeletedOrReplacedDuringTheRunIsNoticed) {
  enum class Action { Delete, MoveAway, ReplaceByAnother, ReplaceLeavingTheLog };
  for (const Action action :
       {Action::Delete, Action::MoveAway, Action::ReplaceByAnother, Action::ReplaceLeavingTheLog}) {
    const std::string path = target("gone" + std::to_string(static_cast<int>(action)));
    SCOPED_TRACE(path);
    auto store = openStore(path);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(store->commit(sample("line-1", store->nextUnit("line-1"))), "");
    EXPECT_TRUE(store->takeNotices().empty());
    EXPECT_EQ(store->replaced(), "");
    const QString p = QString::fromStdString(path);
    const QString movedTo = QString::fromStdString(target("moved" + std::to_string(static_cast<int>(action))));
    switch (action) {
      case Action::Delete:
        for (const QString& f : {p, p + "-wal", p + "-shm"}) QFile::remove(f);
        break;
      case Action::MoveAway:
        ASSERT_TRUE(QFile::rename(p, movedTo));
        break;
      case Action::ReplaceByAnother: {
        const std::string other = target("other" + std::to_string(static_cast<int>(action)));
        openStore(other)->commit(sample("line-9", 1));
        for (const QString& f : {p + "-wal", p + "-shm"}) QFile::remove(f);
        ASSERT_TRUE(QFile::remove(p));
        ASSERT_TRUE(QFile::rename(QString::fromStdString(other), p));
        break;
      }
      case Action::ReplaceLeavingTheLog: {
        const std::string other = target("other" + std::to_string(static_cast<int>(action)));
        openStore(other)->commit(sample("line-9", 1));
        ASSERT_TRUE(QFile::remove(p));
        ASSERT_TRUE(QFile::rename(QString::fromStdString(other), p));
        break;
      }
    }
    const Record third = sample("line-1", store->nextUnit("line-1"));
    EXPECT_EQ(third.unit, 3) << "numbering goes on";
    ASSERT_EQ(store->commit(third), "");
    ASSERT_EQ(store->commit(sample("line-1", store->nextUnit("line-1"))), "");
    const auto notices = store->takeNotices();
    ASSERT_EQ(notices.size(), 1u) << "said once";
    EXPECT_NE(notices[0].find(path + " was deleted or replaced during the run"), std::string::npos) << notices[0];
    EXPECT_NE(store->replaced().find("was deleted or replaced during the run"), std::string::npos);
    const std::string moved = "the records committed before are in the moved file, now " +
                              QFileInfo(movedTo).canonicalFilePath().toStdString();
    if (action == Action::MoveAway) {
      EXPECT_NE(notices[0].find(moved), std::string::npos) << notices[0];
      EXPECT_NE(store->replaced().find(moved), std::string::npos) << store->replaced();
    } else {
      EXPECT_NE(notices[0].find("the records committed before are not in the store at that path"), std::string::npos)
          << notices[0];
    }
    store.reset();
    OpenOptions reading;
    reading.readOnly = true;
    const auto back = openStore(path, reading)->query({.station = "line-1"});
    ASSERT_EQ(back.size(), 2u) << "the later records are at the path";
    EXPECT_EQ(back[0], third);
    if (action == Action::MoveAway) {
      const auto before = openStore(movedTo.toStdString(), reading)->query({.station = "line-1"});
      ASSERT_EQ(before.size(), 2u) << "the records committed before the move are in the moved file";
      EXPECT_EQ(before[0].unit, 1);
      EXPECT_EQ(before[1].unit, 2);
    }
    if (action == Action::ReplaceByAnother || action == Action::ReplaceLeavingTheLog) {
      const auto others = openStore(path, reading)->query({.station = "line-9"});
      ASSERT_EQ(others.size(), 1u) << "the store moved over the path keeps its own record";
      EXPECT_EQ(others[0].unit, 1);
    }
  }
}
#else
// On Windows that cannot happen: the stores' files (SQLite's with its -wal
// and -shm, a JSON lines file, the station's lock file) are open without
// FILE_SHARE_DELETE, so while a store is open no program deletes them, moves
// them away or puts another file in their place.
TEST_P(LocalStore, AnOpenStoreCannotBeDeletedOrReplaced) {
  const std::string path = target();
  OpenOptions hold;
  hold.station = "line-1";
  hold.holdStation = true;
  auto store = openStore(path, hold);
  ASSERT_EQ(store->commit(sample("line-1", store->nextUnit("line-1"))), "");
  const QString other = QDir::toNativeSeparators(tmp_.filePath("other"));
  {
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const QString p = QDir::toNativeSeparators(QString::fromStdString(path));
  QStringList files{p, QString::fromStdString(StationLock::fileName(path, "line-1"))};
  if (std::string(GetParam()) == ".db") files << p + "-wal" << p + "-shm";
  const auto w = [](const QString& s) { return reinterpret_cast<const wchar_t*>(s.utf16()); };
  for (const QString& f : files) {
    SCOPED_TRACE(f.toStdString());
    ASSERT_TRUE(QFile::exists(f));
    EXPECT_FALSE(DeleteFileW(w(f))) << "deleted";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(w(f), w(f + ".old"), 0)) << "moved away";
    EXPECT_FALSE(MoveFileExW(w(other), w(f), MOVEFILE_REPLACE_EXISTING)) << "replaced";
  }
  ASSERT_EQ(store->commit(sample("line-1", store->nextUnit("line-1"))), "");
  EXPECT_TRUE(store->takeNotices().empty());
  store.reset();
  EXPECT_TRUE(DeleteFileW(w(p))) << "closed, it can be deleted";
}
#endif

#ifndef _WIN32  // a file size limit (setrlimit) is POSIX
TEST_P(LocalStore, AFullDiskFailsTheCommitNotTheStore) {
  auto store = openStore(target());
  ASSERT_EQ(store->commit(sample("line-1", 1)), "");
  const QFileInfo file(QString::fromStdString(target()));
  // Writing beyond the file-size limit fails as a full disk does (EFBIG
  // instead of ENOSPC; SIGXFSZ ignored so the write returns the error).
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  qint64 biggest = 0;
  for (const auto& f : QDir(file.absolutePath()).entryInfoList(QDir::Files)) biggest = std::max(biggest, f.size());
  rlimit limit = old;
  limit.rlim_cur = static_cast<rlim_t>(biggest);
  setrlimit(RLIMIT_FSIZE, &limit);
  std::vector<std::string> errors;
  for (int unit = 2; unit < 40; ++unit) {
    Record r = sample("line-1", unit);
    r.detail = std::string(4000, 'x');
    errors.push_back(store->commit(r));
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  ASSERT_FALSE(errors.back().empty());
  EXPECT_EQ(errors.back().rfind("cannot write the record to " + target(), 0), 0u) << errors.back();

  // Room again: the next record commits and nothing that failed shows up.
  const Record after = sample("line-1", 50);
  EXPECT_EQ(store->commit(after), "");
  auto back = openStore(target())->query({});
  std::size_t failed = 0;
  for (const auto& e : errors) failed += !e.empty();
  EXPECT_EQ(back.size(), 2 + errors.size() - failed);
  EXPECT_EQ(back.back(), after);
}
#endif

TEST(JsonLinesStore, DeviceFullAndTornLines) {
#ifdef _WIN32
  GTEST_SKIP() << "/dev/full stands in for a full disk";
#endif
  QTemporaryDir tmp;
  const std::string full = tmp.filePath("full.jsonl").toStdString();
  ASSERT_TRUE(QFile::link("/dev/full", QString::fromStdString(full)));
  auto store = openStore(full);
  const std::string error = store->commit(sample("line-1", 1));
  EXPECT_EQ(error.rfind("cannot write the record to " + full + ": ", 0), 0u) << error;

  // A line cut short by a crash is skipped; the next record starts a line.
  const QString path = tmp.filePath("torn.jsonl");
  const Record first = sample("line-1", 1);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray::fromStdString(toJson(first) + "\n" + toJson(sample("line-1", 2)).substr(0, 60)));
  f.close();
  auto torn = openStore(path.toStdString());
  EXPECT_EQ(torn->nextUnit("line-1"), 2);
  const Record next = sample("line-1", 2);
  EXPECT_EQ(torn->commit(next), "");
  EXPECT_EQ(torn->query({}), (std::vector<Record>{first, next}));
}

#ifndef _WIN32
// A write that fails says the system's reason (here a file size limit that
// cuts the line short, as a disk that fills up in the middle of it: "File
// too large"), never Qt's "Unknown error" for a short write; and numbering
// keeps the highest unit in memory: a record another program appended
// after the opening changes nothing (the file is not read per board).
TEST(JsonLinesStore, AFailedWriteSaysTheSystemsReasonAndUnitsComeFromMemory) {
  QTemporaryDir tmp;
  const std::string path = tmp.filePath("limit.jsonl").toStdString();
  auto store = openStore(path);
  ASSERT_EQ(store->commit(sample("line-1", store->nextUnit("line-1"))), "");
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old;
  limit.rlim_cur = static_cast<rlim_t>(QFileInfo(QString::fromStdString(path)).size() + 100);  // a short write first
  setrlimit(RLIMIT_FSIZE, &limit);
  const std::string error = store->commit(sample("line-1", 2));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(error, "cannot write the record to " + path + ": " + std::strerror(EFBIG));

  {
    QFile other(QString::fromStdString(path));
    ASSERT_TRUE(other.open(QIODevice::Append));
    other.write(QByteArray::fromStdString(toJson(sample("line-1", 500)) + "\n"));
  }
  EXPECT_EQ(store->nextUnit("line-1"), 2) << "from the highest unit held since the opening";
  EXPECT_EQ(openStore(path)->nextUnit("line-1"), 501) << "a new opening reads the file";
}
#endif

#ifdef VT_RECORDS_SQL
// A store of schema version 1 (before the hint): read as it is, with no
// hint; opened for writing, it gains the column and keeps its records.
TEST(SqliteStore, AStoreOfVersionOneIsReadAndBroughtUp) {
  QTemporaryDir tmp;
  const QString path = tmp.filePath("records.db");
  Record old = sample("line-1", 1);
  old.hint.reset();
  ASSERT_EQ(openStore(path.toStdString())->commit(old), "");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "down");
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    EXPECT_TRUE(QSqlQuery(db).exec("ALTER TABLE records DROP COLUMN hint"));
    EXPECT_TRUE(QSqlQuery(db).exec("UPDATE schema_version SET version = 1"));
    db.close();
  }
  QSqlDatabase::removeDatabase("down");
  OpenOptions readOnly;
  readOnly.readOnly = true;
  EXPECT_EQ(openStore(path.toStdString(), readOnly)->query({}), std::vector<Record>{old});

  auto store = openStore(path.toStdString());
  Record next = sample("line-1", 2);
  next.hint = "check the cable and the adapter, then write again";
  EXPECT_EQ(store->commit(next), "");
  EXPECT_EQ(store->query({}), (std::vector<Record>{old, next}));
}

TEST(SqliteStore, NewerSchemaAndForeignFilesAreRefused) {
  QTemporaryDir tmp;
  const QString path = tmp.filePath("records.db");
  openStore(path.toStdString());
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raise");
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlQuery(db).exec("UPDATE schema_version SET version = 99");
    QSqlQuery q(db);
    q.exec("PRAGMA journal_mode");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "wal");
    db.close();
  }
  QSqlDatabase::removeDatabase("raise");
  try {
    openStore(path.toStdString());
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99, newer than this program's 3"), std::string::npos)
        << e.what();
  }
  const QString text = tmp.filePath("notes.db");
  QFile f(text);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(4096, 'x'));
  f.close();
  EXPECT_THROW(openStore(text.toStdString()), StoreError);
}
#endif

TEST(RecordListing, CsvTableAndSummary) {
  Record r = sample("line, one", 7, 1, "transfer_failed");
  r.seconds.reset();
  const std::string csv = formatRecords({r}, ListFormat::Csv);
  const std::string header = csv.substr(0, csv.find('\n'));
  EXPECT_EQ(header.rfind("port,device,outcome,caption,exit_code,detail,hint,image,start,end,", 0), 0u) << header;
  EXPECT_NE(csv.find(",\"block 301 at 0x00A600 not acknowledged in 300 ms, \"\"twice\"\"\","), std::string::npos) << csv;
  EXPECT_NE(csv.find(",\"line, one\",Ana,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",128,40,1,,9581.25,7,1,2,"), std::string::npos) << csv;  // seconds empty

  const std::string table = formatRecords({r}, ListFormat::Table);
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "ended_at                  station    unit  attempt  slot  outcome          seconds  image         detail");
  EXPECT_EQ(formatRecords({r}, ListFormat::JsonLines), toJson(r) + "\n");

  const std::vector<SummaryRow> rows{{"line-1", "ok", 12, 12}, {"line-1", "transfer_failed", 2, 1}};
  EXPECT_EQ(formatSummary(rows, ListFormat::Table),
            "station  outcome          records  units\n"
            "line-1   ok               12       12\n"
            "line-1   transfer_failed  2        1\n"
            "total                     14\n");
  EXPECT_EQ(formatSummary(rows, ListFormat::Csv), "station,outcome,records,units\nline-1,ok,12,12\nline-1,transfer_failed,2,1\n");
  EXPECT_EQ(formatSummary(rows, ListFormat::JsonLines).substr(0, 59),
            "{\"station\":\"line-1\",\"outcome\":\"ok\",\"records\":12,\"units\":12}");
}

// The controls that reorder text (embeddings, overrides, isolates) are
// escaped too: a station named "\u202E..." cannot show its row, or the cells
// after it, in another order. Their neighbours stay as they are.
TEST(RecordListing, BidirectionalControlsAreEscaped) {
  const struct {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"a\u202Ab", "a\\u202Ab"}, {"a\u202Bb", "a\\u202Bb"}, {"a\u202Cb", "a\\u202Cb"},
      {"a\u202Db", "a\\u202Db"}, {"a\u202Eb", "a\\u202Eb"}, {"a\u2066b", "a\\u2066b"},
      {"a\u2067b", "a\\u2067b"}, {"a\u2068b", "a\\u2068b"}, {"a\u2069b", "a\\u2069b"},
      {"a\u2029\u202F\u2065\u206Ab\u00E9", "a\u2029\u202F\u2065\u206Ab\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const Record r = sample(c.stored, 7);
    const std::string table = formatRecords({r}, ListFormat::Table);
    EXPECT_NE(table.find(std::string("  ") + c.shown + "  "), std::string::npos) << table;
    EXPECT_NE(formatRecords({r}, ListFormat::Csv).find(std::string(",") + c.shown + ","), std::string::npos);
    EXPECT_NE(formatSummary({{c.stored, "ok", 1, 1}}, ListFormat::Table).find(std::string("\n") + c.shown + "  "),
              std::string::npos);
  }
}

namespace {

// No byte below 0x20 but the line ends, no DEL, no C1 control (U+0080 to
// U+009F, in UTF-8 0xC2 0x80..0x9F).
bool onlyPrintable(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

}  // namespace

// Stored texts are shown with their control characters escaped in the table
// and CSV (a role that stores "\r\x1b[2K" cannot erase a row on the reader's
// terminal), CSV cells that a spreadsheet would run as a formula start with
// a "'", and JSON stays as it is.
TEST(RecordListing, StoredTextsCannotForgeTheListing) {
  Record r = sample("line\x1b]0;owned\x07-1", 7, 1, "transfer_failed");
  r.detail = "\r\x1b[2KCOM3 ok\bx\x7f\xc2\x9b" "2J";
  r.operator_ = "=HYPERLINK(\"http://x\",\"y\")";
  r.slot = "+COM3";
  r.image = "-cmd.bin";
  r.hint = "@SUM(A1)";
  r.program_version = "\t1.0";
  r.port = "\rCOM3";
  const std::string table = formatRecords({r}, ListFormat::Table);
  const std::string csv = formatRecords({r}, ListFormat::Csv);
  for (const std::string* text : {&table, &csv}) {
    EXPECT_TRUE(onlyPrintable(*text)) << *text;
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 2) << "a header and one line: " << *text;
  }
  EXPECT_NE(table.find("line\\x1B]0;owned\\x07-1"), std::string::npos) << table;
  EXPECT_NE(table.find("\\x0D\\x1B[2KCOM3 ok\\x08x\\x7F\\u009B2J"), std::string::npos) << table;
  EXPECT_NE(table.find("+COM3"), std::string::npos) << "the table is for terminals: no formula guard\n" << table;

  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","), std::string::npos) << csv;
  EXPECT_NE(csv.find(",'+COM3,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",'-cmd.bin,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",'@SUM(A1),"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",'\\x091.0\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n'\\x0DCOM3,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",'\\x0D\\x1B[2KCOM3 ok\\x08x\\x7F\\u009B2J,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",line\\x1B]0;owned\\x07-1,"), std::string::npos) << "not a formula: no guard\n" << csv;
  EXPECT_NE(csv.find(",3FFF,A1B2,0,16383,128,40,1,1.71,"), std::string::npos) << "numbers stay numbers\n" << csv;

  EXPECT_EQ(formatRecords({r}, ListFormat::JsonLines), toJson(r) + "\n") << "JSON escapes as JSON does";
  EXPECT_NE(toJson(r).find("\"detail\":\"\\r\\u001b[2KCOM3 ok\\bx"), std::string::npos) << toJson(r);

  const std::vector<SummaryRow> rows{{"=st\x1b[1A", "ok", 1, 1}};
  const std::string summaryTable = formatSummary(rows, ListFormat::Table);
  const std::string summaryCsv = formatSummary(rows, ListFormat::Csv);
  EXPECT_NE(summaryTable.find("\n=st\\x1B[1A  ok"), std::string::npos) << summaryTable;
  EXPECT_EQ(summaryCsv, "station,outcome,records,units\n'=st\\x1B[1A,ok,1,1\n");
}
