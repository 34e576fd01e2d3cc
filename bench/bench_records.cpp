// The PostgreSQL store with a server of its own (tests/PgServer.h):
//   - local commits while the server is away (each one synced to the spool),
//   - a backlog of 1,000 waiting records sent once the server is back
//     (sync() wakes the sender at once; and without it, as a station sees
//     it, with the sender's own retry delay),
//   - the same backlog left in a spool and sent by the program:
//     `veltrane-flash records --sync` from start to end,
//   - 1,000 records committed back to back with the server reachable, until
//     the last is on the server.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "records/RecordStore.h"
#include "tests/PgServer.h"

using namespace vt::records;

namespace {

constexpr int kRecords = 1000;

Record board(const std::string& station, std::int64_t unit) {
  Record r;
  r.port = r.slot = "COM3";
  r.device = "/dev/ttyUSB0";
  r.outcome = "ok";
  r.caption = "Uart Update Code OK";
  r.image = "firmware.bin";
  r.start = "";
  r.end = "FFFF";
  r.checksum = "4E2A";
  r.start_address = 0;
  r.end_address = 65535;
  r.blocks_total = r.blocks_acknowledged = 512;
  r.seconds = 6.8;
  r.bytes_per_second = 9640.0;
  r.unit = unit;
  r.station = station;
  r.operator_ = "bench";
  r.started_at = r.ended_at = isoUtcNow();
  r.image_sha256 = std::string(64, 'c');
  r.image_size = 65552;
  r.record_id = newRecordId();
  r.program_version = "bench";
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Commits kRecords records; returns the commit times in ms.
std::vector<double> commitAll(RecordStore& store, const std::string& station) {
  std::vector<double> ms;
  QElapsedTimer t;
  for (int i = 0; i < kRecords; ++i) {
    t.start();
    const std::string error = store.commit(board(station, store.nextUnit(station)));
    ms.push_back(t.nsecsElapsed() / 1e6);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  }
  return ms;
}

bool waitEmpty(RecordStore& store, int ms) {
  QElapsedTimer t;
  t.start();
  while (store.sendState().waiting > 0) {
    if (t.elapsed() > ms) return false;
    QThread::msleep(1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  vt::test::PgServer server;
  if (!server.ready()) {
    std::printf("bench_records: skipped: %s\n", server.unavailable().c_str());
    return 0;
  }
  qputenv("PGPASSWORD", vt::test::PgServer::kPassword);
  QTemporaryDir tmp;
  auto options = [&](const char* station) {
    OpenOptions o;
    o.station = station;
    o.spool = tmp.filePath(QString("spool-%1.db").arg(station)).toStdString();
    return o;
  };
  // The tables exist before the figures.
  openStore(server.url(), options("setup"))->finish(std::chrono::seconds(10));

  for (int round = 1; round <= 3; ++round) {
    const std::string station = "away-" + std::to_string(round);
    server.stop();
    auto store = openStore(server.url(), options(station.c_str()));
    const auto commits = commitAll(*store, station);
    server.start();
    QElapsedTimer t;
    t.start();
    const auto sent = store->sync(std::chrono::seconds(120));
    const double syncMs = t.elapsed();
    std::printf("backlog %d: %d commits while the server was away: median %.2f ms, worst %.2f ms; "
                "sync() sent %lld waiting records in %.0f ms\n",
                round, kRecords, median(commits), *std::max_element(commits.begin(), commits.end()),
                static_cast<long long>(sent), syncMs);
    store->finish(std::chrono::seconds(10));
  }
  {
    // As a station sees it: nobody calls sync(); the sender's retry finds the server.
    const std::string station = "retry";
    server.stop();
    auto store = openStore(server.url(), options(station.c_str()));
    commitAll(*store, station);
    QThread::sleep(5);  // the sender has tried and failed a few times
    server.start();
    QElapsedTimer t;
    t.start();
    const bool done = waitEmpty(*store, 120000);
    std::printf("backlog without sync(): %s %d records %.0f ms after the server was back (retry delay included)\n",
                done ? "all" : "NOT all", kRecords, double(t.elapsed()));
    store->finish(std::chrono::seconds(10));
  }
  for (int round = 1; round <= 3; ++round) {
    // Through the program: a spool of kRecords records left by a run while
    // the server was away, sent by `veltrane-flash records --sync`.
    const std::string station = "cli-" + std::to_string(round);
    const QString spool = tmp.filePath(QString("cli-%1.db").arg(round));
    server.stop();
    {
      OpenOptions o;
      o.station = station;
      o.spool = spool.toStdString();
      auto store = openStore(server.url(), o);
      commitAll(*store, station);
      store->finish(std::chrono::milliseconds(0));
    }
    server.start();
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(VT_FLASH_EXE, {"records", "--sync", "--record", QString::fromStdString(server.url()), "--spool", spool});
    p.waitForFinished(300000);
    const double ms = t.elapsed();
    std::printf("records --sync %d: exit %d, %.0f ms: %s", round, p.exitCode(), ms,
                p.readAllStandardOutput().constData());
  }
  {
    const std::string station = "online";
    auto store = openStore(server.url(), options(station.c_str()));
    QElapsedTimer t;
    t.start();
    const auto commits = commitAll(*store, station);
    const double committed = t.elapsed();
    waitEmpty(*store, 120000);
    std::printf("server reachable: %d commits in %.0f ms (median %.2f ms), all on the server after %.0f ms\n", kRecords,
                committed, median(commits), double(t.elapsed()));
    store->finish(std::chrono::seconds(10));
  }
  std::printf("on the server: %lld records, %lld doubled\n", server.count("SELECT count(*) FROM records"),
              server.count("SELECT count(*) - count(DISTINCT record_id) FROM records"));
  return 0;
}
