// A line of stations with serial numbers: 16 veltrane-flash station
// processes with 4 simulated slots each (unpaced veltrane-sim fixtures,
// 4 KiB images), one PostgreSQL server of the benchmark's own, 3 minutes of
// boards inserted and removed in every slot, the server restarted twice.
// One more station in this process takes numbers from the same pool at a
// station's pace and times its leases.
//
// Figures: boards per hour; numbers used; numbers doubled (goal 0: on the
// server and in the boards' memories); records lost (goal 0: result lines
// printed against records on the server); leases taken; the time a lease
// takes (median and worst); the time boards waited for numbers.
//
//   bench_serial_line [SECONDS] [STATIONS]     (default 180 and 16)
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#ifndef VT_SIM_EXE
#define VT_SIM_EXE "veltrane-sim"
#endif
#ifndef VT_FLASH_EXE
#define VT_FLASH_EXE "veltrane-flash"
#endif

#include "records/RecordStore.h"
#include "tests/PgServer.h"
#include "tests/SimProcess.h"
#include "BenchClock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSlots = 4;
constexpr int kFirstCom = 3;
constexpr int kAt = 0x1F00;

struct Station {
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<QProcess> proc;
  QByteArray out, err;
  int errRead = 0;
  // Per slot: inserted now, and when it changes next.
  bool inserted[kSlots] = {};
  Clock::time_point next[kSlots];
  std::map<QString, Clock::time_point> waitingSince;  // slot -> when it began to wait for a number
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 180;
  const int stations = argc > 2 ? std::atoi(argv[2]) : 16;
  vt::test::PgServer server;
  if (!server.ready()) {
    std::printf("no PostgreSQL server: %s\n", server.unavailable().c_str());
    return 1;
  }
  QTemporaryDir tmp;
  const QString image = tmp.filePath("line.bin");
  QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "1000", "--end", "1FFF"});
  {
    QFile f(image);
    f.open(QIODevice::ReadWrite);
    f.seek(36 + kAt);
    f.write(QByteArray(4, '\xFF'));
  }
  const QString url = QString::fromStdString(server.url());
  qputenv("PGPASSWORD", vt::test::PgServer::kPassword);
  qputenv("XDG_DATA_HOME", tmp.filePath("data").toUtf8());

  std::vector<Station> line(static_cast<std::size_t>(stations));
  for (int i = 0; i < stations; ++i) {
    Station& s = line[static_cast<std::size_t>(i)];
    const QString dir = tmp.filePath(QString("ports-%1").arg(i));
    QStringList simArgs{"--dir", dir, "--control", "--pacing", "off", "--memory-out",
                        tmp.filePath(QString("mem-%1-%n-%u.bin").arg(i))};
    QStringList ports;
    for (int k = 0; k < kSlots; ++k) {
      simArgs << "--absent" << QString::number(kFirstCom + k);
      ports << "--port" << QString("COM%1").arg(kFirstCom + k);
    }
    s.sim = std::make_unique<SimProcess>(simArgs);
    if (!s.sim->waitReady()) {
      std::printf("simulator %d did not start\n", i);
      return 1;
    }
    s.proc = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", dir);
    s.proc->setProcessEnvironment(env);
    s.proc->start(VT_FLASH_EXE, QStringList{"station", image} + ports +
                                    QStringList{"--record", url, "--serial-at", QString::number(kAt, 16),
                                                "--serial-first", "100000", "--serial-lease", "20", "--station",
                                                QString("line-st%1").arg(i)});
  }

  // The station in this process: a number every 0.25 s, its leases timed.
  std::atomic<bool> done{false};
  std::vector<double> leaseSeconds;
  long long probeTaken = 0;
  std::thread probe([&] {
    vt::records::OpenOptions o;
    o.station = "line-probe";
    o.spool = tmp.filePath("probe-spool.db").toStdString();
    auto store = vt::records::openStore(url.toStdString(), o);
    vt::records::PoolDefinition d;
    d.name = "line";
    d.format = "u32le";
    d.address = kAt;
    d.first = "100000";
    d.last = "4294967295";
    d.size = 4294967295LL - 100000 + 1;
    try {
      store->openPool(d, 20, [](std::int64_t p) { return std::to_string(100000 + p); });
    } catch (const std::exception& e) {
      std::printf("probe: %s\n", e.what());
      return;
    }
    std::int64_t unit = 1;
    while (!done) {
      if (store->takeSerial("line", "line-probe", unit).status == vt::records::SerialTake::Status::Taken) {
        ++unit;
        ++probeTaken;
      }
      QThread::msleep(250);
    }
    store->finish(std::chrono::seconds(10));
    leaseSeconds = store->serialLeaseSeconds();
  });

  const auto t0 = Clock::now();
  for (Station& s : line)
    for (int k = 0; k < kSlots; ++k) s.next[k] = t0 + std::chrono::milliseconds(200 * k);
  std::vector<double> waits;
  int restarts = 0;
  bool serverDown = false;
  Clock::time_point downAt;
  const QRegularExpression waitLine("^(COM\\d+): waiting for serial numbers");
  const QRegularExpression slotLine("^(COM\\d+): ");
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto now = Clock::now();
    // The server restarted twice: at a third and at two thirds of the run, 5 s away each time.
    const double at = std::chrono::duration<double>(now - t0).count();
    if (!serverDown && restarts < 2 && at > seconds * (restarts + 1) / 3.0) {
      server.stop();
      serverDown = true;
      downAt = now;
    }
    if (serverDown && now - downAt > std::chrono::seconds(5)) {
      server.start();
      serverDown = false;
      ++restarts;
    }
    for (Station& s : line) {
      s.out += s.proc->readAllStandardOutput();
      s.err += s.proc->readAllStandardError();
      // The slots' event lines: when a wait for numbers begins and ends.
      for (int nl; (nl = s.err.indexOf('\n', s.errRead)) >= 0;) {
        const QString l = QString::fromUtf8(s.err.mid(s.errRead, nl - s.errRead));
        s.errRead = nl + 1;
        const auto m = slotLine.match(l);
        if (!m.hasMatch()) continue;
        const QString slot = m.captured(1);
        if (const auto w = s.waitingSince.find(slot); w != s.waitingSince.end()) {
          waits.push_back(std::chrono::duration<double>(now - w->second).count());
          s.waitingSince.erase(w);
        }
        if (waitLine.match(l).hasMatch()) s.waitingSince[slot] = now;
      }
      // A board stays 0.6 s, the slot is empty for 1.2 s.
      for (int k = 0; k < kSlots; ++k) {
        if (now < s.next[k]) continue;
        const QByteArray cmd = (s.inserted[k] ? "remove " : "insert ") + QByteArray::number(kFirstCom + k);
        s.sim->command(cmd);
        s.inserted[k] = !s.inserted[k];
        s.next[k] = now + std::chrono::milliseconds(s.inserted[k] ? 600 : 1200);
      }
    }
  }
  if (serverDown) server.start();
  for (Station& s : line) s.proc->terminate();  // the first stop: the writes finish, the records go
  long long lines = 0, stillWaiting = 0;
  for (Station& s : line) {
    s.proc->waitForFinished(60000);
    s.out += s.proc->readAllStandardOutput();
    // The result lines, up to the summary (which repeats each failed unit's line).
    for (const QByteArray& l : s.out.split('\n')) {
      if (l.startsWith("station: ")) break;
      if (l.contains(": unit ") && l.contains(": serial ")) ++lines;
    }
    // What still waits in a spool is not lost: it goes with the next run.
    static const QRegularExpression waitingRe("^station: (\\d+) records? still waiting", QRegularExpression::MultilineOption);
    const auto m = waitingRe.match(QString::fromUtf8(s.out));
    if (m.hasMatch()) stillWaiting += m.captured(1).toLongLong();
  }
  done = true;
  probe.join();
  for (Station& s : line) {
    for (int k = 0; k < kSlots; ++k)
      if (s.inserted[k]) s.sim->command("remove " + QByteArray::number(kFirstCom + k));
    s.sim->terminate();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  // The boards' memories: the number each holds.
  std::map<quint32, int> onBoards;
  for (int i = 0; i < stations; ++i)
    for (int k = 0; k < kSlots; ++k)
      for (int u = 1;; ++u) {
        QFile f(tmp.filePath(QString("mem-%1-%2-%3.bin").arg(i).arg(kFirstCom + k).arg(u)));
        if (!f.open(QIODevice::ReadOnly)) break;
        const QByteArray n = f.readAll().mid(kAt - 0x1000, 4);
        if (n.size() < 4 || n == QByteArray(4, '\xFF')) continue;  // removed before the number's block
        const quint32 v = static_cast<quint8>(n[0]) | static_cast<quint8>(n[1]) << 8 |
                          static_cast<quint8>(n[2]) << 16 | static_cast<quint32>(static_cast<quint8>(n[3])) << 24;
        ++onBoards[v];
      }
  long long doubledOnBoards = 0;
  for (const auto& [v, n] : onBoards) doubledOnBoards += n - 1;

  const long long ok = server.count("SELECT count(*) FROM records WHERE outcome = 'ok'");
  const long long recs = server.count("SELECT count(*) FROM records");
  const long long taken = server.count("SELECT count(*) FROM serial_taken");
  const long long doubled = server.count("SELECT count(*) - count(DISTINCT position) FROM serial_taken") +
                            server.count("SELECT count(*) - count(DISTINCT serial) FROM records WHERE outcome = 'ok'");
  const long long leases = server.count("SELECT count(*) FROM serial_leases");
  const long long leased = server.count("SELECT sum(last - first + 1) FROM serial_leases");
  const long long overlapping = server.count(
      "SELECT count(*) FROM serial_leases a JOIN serial_leases b ON a.pool = b.pool AND a.first < b.first AND "
      "b.first <= a.last");
  double waited = 0, longest = 0;
  for (double w : waits) {
    waited += w;
    longest = std::max(longest, w);
  }
  std::printf("line: %d stations x %d slots, %.0f s, the server restarted %d times\n", stations, kSlots, elapsed,
              restarts);
  std::printf("boards written: %lld OK (%lld records), %.0f boards/h; %zu boards hold a number\n", ok, recs,
              ok / (elapsed / 3600.0), onBoards.size());
  std::printf("numbers used: %lld by the stations, %lld by the probe; leased %lld in %lld leases (overlapping %lld)\n",
              taken - probeTaken, probeTaken, leased, leases, overlapping);
  std::printf("numbers doubled: %lld on the server, %lld in the boards' memories (goal 0)\n", doubled, doubledOnBoards);
  std::printf("records lost: %lld (result lines %lld, records on the server %lld, still waiting in spools %lld; goal 0)\n",
              std::max(0LL, lines - recs - stillWaiting), lines, recs, stillWaiting);
  std::printf("lease time: median %.1f ms, worst %.1f ms over %zu leases of the probe\n",
              median(leaseSeconds) * 1000, leaseSeconds.empty() ? 0.0 : *std::max_element(leaseSeconds.begin(), leaseSeconds.end()) * 1000,
              leaseSeconds.size());
  std::printf("boards waited for numbers: %zu times, %.1f s in all, longest %.1f s\n", waits.size(), waited, longest);
  return 0;
}
