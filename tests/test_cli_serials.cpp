// Serial numbers per unit end to end: veltrane-flash station and write
// processes against veltrane-sim fixtures whose boards are inserted and
// removed line by line, with SQLite stores and a PostgreSQL server of the
// test's own. Each board's memory (the simulator writes one file per board)
// is compared with the image: the number at its address in its format, the
// slice everywhere else. Nothing is timed; each wait is for a line the
// programs print, bounded generously.

#include <gtest/gtest.h>
#include <signal.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QCryptographicHash>

#include <map>
#include <memory>
#include <set>
#include <algorithm>
#include <functional>
#include <vector>

#include "SimProcess.h"
#include "station/Station.h"
#include "tests/PgServer.h"
#include "ProcessSignal.h"

TEST(SerialTexts, ResultAndCounterLines) {
  vt::job::Result r;
  r.outcome = vt::job::Outcome::Ok;
  r.caption = "Uart Update Code OK";
  EXPECT_EQ(vt::station::Station::resultLine("COM3", 17, r, 1, 1, "1017").rfind("COM3: unit 17: serial 1017: Uart Update Code OK", 0),
            0u);
  EXPECT_EQ(vt::station::Station::resultLine("COM3", 17, r, 2, 3, "00:1B:44:00:00:2A").find(" (attempt 2 of 3)"),
            vt::station::Station::resultLine("COM3", 17, r, 2, 3, "00:1B:44:00:00:2A").size() - 17);
  EXPECT_EQ(vt::station::Station::serialWaitingText(1), "1 board waiting for serial numbers (the server is unreachable)");
  EXPECT_EQ(vt::station::Station::serialWaitingText(2), "2 boards waiting for serial numbers (the server is unreachable)");
}

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

using vt::test::PgServer;

// A veltrane-flash process and waits for the lines it prints.
class Flash {
 public:
  Flash(const QString& comDir, const QString& dataHome, const QStringList& args) : args_(args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", comDir);
    env.insert("XDG_DATA_HOME", dataHome);
    env.insert("PGPASSWORD", PgServer::kPassword);
    proc_.setProcessEnvironment(env);
    proc_.start(VT_FLASH_EXE, args);
  }
  ~Flash() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  void pump() {
    out_ += QString::fromUtf8(proc_.readAllStandardOutput());
    err_ += QString::fromUtf8(proc_.readAllStandardError());
  }
  // Waits until `pattern` has matched `times` times in stdout (or stderr).
  bool waitFor(const QString& pattern, int times = 1, bool inErr = false, int ms = 90000) {
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(ms);
    for (;;) {
      pump();
      int n = 0;
      for (auto it = re.globalMatch(inErr ? err_ : out_); it.hasNext(); it.next()) ++n;
      if (n >= times) return true;
      if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) {
        pump();
        return false;
      }
      proc_.waitForReadyRead(50);
    }
  }
  void kill() {
    proc_.kill();
    proc_.waitForFinished(10000);
    pump();
  }
  void signal(int sig) { vt::test::signalProgram(proc_, sig); }
  int finish(int ms = 90000) {
    if (!proc_.waitForFinished(ms)) {
      ADD_FAILURE() << "veltrane-flash did not end: " << args_.join(' ').toStdString();
      return -1;
    }
    pump();
    return proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1;
  }
  const QString& out() const { return out_; }
  const QString& err() const { return err_; }
  std::string both() const { return (out_ + "\n--- stderr:\n" + err_).toStdString(); }

 private:
  QStringList args_;
  QProcess proc_;
  QString out_, err_;
};

// The number's bytes as a format writes them, from the record's text.
QByteArray bytesOf(const QString& format, const QString& serial) {
  QByteArray b;
  if (format == "u32le" || format == "u32be") {
    const quint32 v = serial.toUInt();
    for (int i = 0; i < 4; ++i) b.append(static_cast<char>(v >> (8 * (format == "u32le" ? i : 3 - i))));
  } else if (format.startsWith("bytes:")) {
    b = QByteArray::fromHex(serial.toLatin1().replace(':', ""));
  } else {
    b = serial.toLatin1();  // ascii, hexascii: the characters
  }
  return b;
}

class SerialTest : public ::testing::Test {
 protected:
  static constexpr int kStart = 0x1000;

  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    dir_ = tmp_.filePath("ports");
    image_ = writeImage("image.bin", "1000", "1FFF");  // 32 blocks
  }
  QString path(const QString& name) const { return tmp_.filePath(name); }

  // A sample image whose places for numbers are erased (0xFF): 16 bytes at
  // 0x107C (across the block boundary at 0x1080), 0x1F00 and the slice's
  // last 16 bytes.
  QString writeImage(const QString& name, const char* start, const char* end) {
    const QString p = path(name);
    EXPECT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", p, "--start", start, "--end", end}), 0);
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray all = f.readAll();
    const int last = QString(end).toInt(nullptr, 16);
    for (int at : {0x107C, 0x1F00, last - 15}) all.replace(36 + at, 16, QByteArray(16, '\xFF'));
    f.seek(0);
    f.write(all);
    return p;
  }
  QByteArray slice(const QString& image) {
    QFile f(image);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll().mid(36 + kStart);
  }
  SimProcess& fixture(const QStringList& args) {
    sims_.push_back(std::make_unique<SimProcess>(SimProcess::fixture(dir_, args)));
    EXPECT_TRUE(sims_.back()->waitReady());
    return *sims_.back();
  }
  std::unique_ptr<Flash> flash(const QStringList& args) {
    return std::make_unique<Flash>(dir_, path("data"), args);
  }
  std::unique_ptr<Flash> station(const QStringList& args, const QString& image = {}) {
    return flash(QStringList{"station", image.isEmpty() ? image_ : image} + args);
  }
  // The records of a store as JSON objects.
  std::vector<QJsonObject> records(const QString& target, const QStringList& more = {}) {
    auto r = flash(QStringList{"records", "--record", target, "--json"} + more);
    EXPECT_EQ(r->finish(), 0) << r->both();
    std::vector<QJsonObject> out;
    for (const QString& l : r->out().split('\n', Qt::SkipEmptyParts)) out.push_back(QJsonDocument::fromJson(l.toUtf8()).object());
    return out;
  }
  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Each board's memory against its record: the number's bytes at `at`,
  // the image's slice everywhere else. Returns the serials seen.
  std::vector<QString> checkBoards(const std::vector<QJsonObject>& recs, const QString& memPattern,
                                   const QString& format, int at, const QString& image = {}) {
    const QByteArray s = slice(image.isEmpty() ? image_ : image);
    std::vector<QString> serials;
    std::map<QString, int> boardOfSlot;  // the boards of each slot, in order
    for (const QJsonObject& r : recs) {
      if (r["outcome"].toString() != "ok") continue;
      const QString slot = r["slot"].toString();
      const int board = ++boardOfSlot[slot];
      QString file = memPattern;
      file.replace("%n", slot.mid(3)).replace("%u", QString::number(board));
      const QByteArray mem = read(file);
      const QString serial = r["serial"].toString();
      const QByteArray number = bytesOf(format, serial);
      QByteArray expected = s;
      expected.replace(at - kStart, number.size(), number);
      EXPECT_EQ(mem.size(), s.size()) << file.toStdString();
      EXPECT_TRUE(mem == expected) << file.toStdString() << ": serial " << serial.toStdString();
      EXPECT_EQ(r["serial_pool"].isString(), true);
      // The record's figures of the slice as sent.
      unsigned sum = 0;
      for (char c : expected) sum = (sum + static_cast<unsigned char>(c)) & 0xFFFF;
      EXPECT_EQ(r["unit_checksum"].toString(), QString::number(sum, 16).toUpper());
      EXPECT_EQ(r["unit_sha256"].toString(),
                QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex()));
      serials.push_back(serial);
    }
    return serials;
  }

  // Inserts and removes boards in `slot` of `sim` until the station has
  // printed `boards` result lines for it (`resultRe` counts them).
  static void cycle(SimProcess& sim, Flash& st, int slot, int boards) {
    const QString com = "COM" + QString::number(slot);
    for (int b = 1; b <= boards; ++b) {
      ASSERT_TRUE(sim.command("insert " + QByteArray::number(slot)));
      ASSERT_TRUE(st.waitFor("^" + com + ": unit \\d+: serial [^:]+(:[^ ]*)?: Uart Update Code OK", b)) << st.both();
      ASSERT_TRUE(sim.command("remove " + QByteArray::number(slot)));
      if (b < boards) {
        ASSERT_TRUE(st.waitFor("^" + com + ": waiting for a board$", b + 1, true)) << st.both();
      }
    }
  }

  void killedInTheMiddle(const QString& target);

  QTemporaryDir tmp_;
  QString dir_, image_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

// Three formats at three places: each board's memory holds its number in
// the format at the address and equals the slice everywhere else; numbers
// follow each other (a MAC range across a byte, a list in its order).
TEST_F(SerialTest, EachBoardHoldsItsNumberInItsFormat) {
  QFile list(path("sn.txt"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write("# serial numbers of batch 7\nSN-A0017\n\nSN-A0003\n0x12AB\n");
  list.close();
  struct Case {
    QStringList options;
    QString format;
    int at;
    std::vector<QString> serials;
  } cases[] = {
      {{"--serial-at", "1F00", "--serial-first", "1000"}, "u32le", 0x1F00, {"1000", "1001", "1002", "1003"}},
      {{"--serial-at", "0x107E", "--serial-format", "bytes:6", "--serial-first", "00-1b-44-00-00-fe", "--serial-last",
        "00:1B:44:00:FF:FF"},
       "bytes:6", 0x107E, {"00:1B:44:00:00:FE", "00:1B:44:00:00:FF", "00:1B:44:00:01:00"}},
      {{"--serial-at", "1FF8", "--serial-format", "hexascii:8", "--serial-list", path("sn.txt")}, "hexascii:8", 0x1FF8,
       {"SN-A0017", "SN-A0003", "000012AB"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    ++run;
    sims_.clear();
    const QString mem = path(QString("mem%1-%n-%u.bin").arg(run));
    SimProcess& sim = fixture({"--absent", "3", "--absent", "4", "--pacing", "off", "--memory-out", mem});
    const int boards = static_cast<int>(c.serials.size());
    auto st = station(QStringList{"--port", "COM3", "--port", "COM4", "--record", path("line.db"), "--count",
                                  QString::number(boards), "--serial-pool", "pool" + QString::number(run)} +
                      c.options);
    ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true)) << st->both();
    cycle(sim, *st, 3, boards - 1);
    cycle(sim, *st, 4, 1);
    EXPECT_EQ(st->finish(), 0) << st->both();
    EXPECT_FALSE(st->err().contains("warning:")) << "the places are erased";
    EXPECT_EQ(sim.terminate(), 0);
    const auto recs = records(path("line.db"), {"--pool", "pool" + QString::number(run)});
    ASSERT_EQ(recs.size(), c.serials.size()) << st->both();
    std::vector<QString> got = checkBoards(recs, mem, c.format, c.at);
    std::sort(got.begin(), got.end());
    std::vector<QString> want = c.serials;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << st->both();
  }
}

// A failed attempt and its retry write the same number; a restarted station
// goes on after the highest number taken; the last number of the range
// reached, the station says so and ends, and write refuses before it opens
// a port.
TEST_F(SerialTest, RetryKeepsTheNumberRestartGoesOnUsedUpEnds) {
  const QString mem = path("mem-%u.bin");
  const QString frames = path("frames.txt");
  // The first attempt fails after the block that holds the number (block
  // 30 of 32): blocks 31 and its resend go unanswered.
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off", "--memory-out", mem, "--fault", "silent:block=31",
                             "--fault", "silent:block=32"});
  const QStringList serial{"--record", path("line.db"), "--serial-at", "1F00", "--serial-first", "1000",
                           "--serial-last", "1002", "--station", "st-1"};
  auto st = station(QStringList{"--port", "COM3", "--retries", "1", "--count", "2"} + serial);
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true));
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(st->waitFor("^COM3: unit 1: serial 1000: Uart Update Code Fail: .* \\(attempt 1 of 2\\)$")) << st->both();
  ASSERT_TRUE(st->waitFor("^COM3: unit 1: serial 1000: Uart Update Code OK .* \\(attempt 2 of 2\\)$")) << st->both();
  ASSERT_TRUE(sim.command("remove 3"));
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 2, true));
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(st->waitFor("^COM3: unit 2: serial 1001: Uart Update Code OK")) << st->both();
  ASSERT_TRUE(sim.command("remove 3"));
  EXPECT_EQ(st->finish(), 0) << st->both();

  // Restarted: the next number, then the range is used up. (The faults
  // hold for every board: each one's first attempt fails.)
  auto again = station(QStringList{"--port", "COM3", "--retries", "1"} + serial);
  ASSERT_TRUE(again->waitFor("^COM3: waiting for a board$", 1, true));
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(again->waitFor("^COM3: unit 3: serial 1002: Uart Update Code OK")) << again->both();
  ASSERT_TRUE(sim.command("remove 3"));
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(again->waitFor("^veltrane-flash: serial numbers used up: 3 of 3 in pool image$", 1, true)) << again->both();
  EXPECT_EQ(again->finish(), 0) << again->both();
  EXPECT_TRUE(again->out().contains("station: 1 board, 1 OK, 0 failed")) << again->both();
  ASSERT_TRUE(sim.command("remove 3"));
  EXPECT_EQ(sim.terminate(), 0);

  const auto recs = records(path("line.db"));
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0]["serial"].toString(), "1000");
  EXPECT_EQ(recs[0]["attempt"].toInt(), 1);
  EXPECT_EQ(recs[1]["serial"].toString(), "1000");
  EXPECT_EQ(recs[1]["attempt"].toInt(), 2);
  const std::vector<QString> serials = checkBoards(recs, mem, "u32le", 0x1F00);
  EXPECT_EQ(serials, (std::vector<QString>{"1000", "1001", "1002"}));

  // write with none left: refused before a port is opened.
  SimProcess& quiet = fixture({"--com", "5", "--pacing", "off", "--frames-out", frames});
  auto w = flash(QStringList{"write", image_, "--port", "COM5"} + serial);
  EXPECT_EQ(w->finish(), 2) << w->both();
  EXPECT_TRUE(w->err().contains("serial numbers used up: 3 of 3 in pool image")) << w->both();
  EXPECT_EQ(quiet.terminate(), 0);
  EXPECT_TRUE(read(frames).isEmpty()) << read(frames).toStdString();
}

// A list file is used in order, each value once; a malformed one is refused
// with its line number before anything is opened; serial numbers need a
// store that keeps them.
TEST_F(SerialTest, ListsAndRefusals) {
  QFile list(path("macs.txt"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write("00:1B:44:00:00:09\n# spare\n00:1B:44:00:00:03\n00:1B:44:00:00:07\n");
  list.close();
  QFile bad(path("bad.txt"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("00:1B:44:00:00:09\n\n00:1B:44:00:00:3\n");
  bad.close();
  QFile twice(path("twice.txt"));
  ASSERT_TRUE(twice.open(QIODevice::WriteOnly));
  twice.write("00:1B:44:00:00:09\n00-1b-44-00-00-09\n");
  twice.close();

  const QString frames = path("frames.txt");
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off", "--memory-out", path("mem-%u.bin"), "--frames-out", frames});
  struct Refusal {
    QStringList args;
    QString says;
  } refusals[] = {
      {{"--record", path("l.db"), "--serial-at", "1F00", "--serial-format", "bytes:6", "--serial-list", path("bad.txt")},
       "bad.txt: line 3: 00:1B:44:00:00:3 is not a number"},
      {{"--record", path("l.db"), "--serial-at", "1F00", "--serial-format", "bytes:6", "--serial-list", path("twice.txt")},
       "twice.txt: line 2: 00:1B:44:00:00:09 is given twice (first on line 1)"},
      {{"--record", path("l.db"), "--serial-at", "1FFE", "--serial-first", "1"},
       "--serial-at 0x001FFE: the 4 bytes of the number (0x001FFE..0x002001) do not lie inside the image's slice"},
      {{"--record", path("l.db"), "--serial-at", "1F00", "--serial-format", "ascii:3", "--serial-first", "1",
        "--serial-last", "1000"},
       "--serial-last 1000 does not fit ascii:3 (at most 999: 3 digits)"},
      {{"--record", path("l.jsonl"), "--serial-at", "1F00", "--serial-first", "1"},
       "serial numbers are kept in the records: give --record FILE.db or --record postgresql://... (a JSON lines store keeps none)"},
      {{"--no-record", "--serial-at", "1F00", "--serial-first", "1"}, "(not --no-record)"},
  };
  for (const Refusal& r : refusals) {
    auto st = station(QStringList{"--port", "COM3"} + r.args);
    EXPECT_EQ(st->finish(), 2) << st->both();
    EXPECT_TRUE(st->err().contains(r.says)) << r.says.toStdString() << "\n" << st->both();
  }
  // A pool started with another definition.
  {
    auto first = station({"--port", "COM3", "--record", path("l.db"), "--serial-at", "1F00", "--serial-first", "1",
                          "--serial-pool", "p", "--count", "1"});
    ASSERT_TRUE(first->waitFor("^COM3: waiting for a board$", 1, true));
    first->signal(SIGINT);
    EXPECT_EQ(first->finish(), 0) << first->both();
    auto other = station({"--port", "COM3", "--record", path("l.db"), "--serial-at", "1F00", "--serial-format", "u32be",
                          "--serial-first", "1", "--serial-pool", "p"});
    EXPECT_EQ(other->finish(), 2);
    EXPECT_TRUE(other->err().contains("serial pool \"p\" was started with other numbers: its format is u32le, not u32be"))
        << other->both();
  }
  EXPECT_TRUE(read(frames).isEmpty()) << "a refused station opened a port";

  auto st = station({"--port", "COM3", "--record", path("l.db"), "--serial-at", "1F00", "--serial-format", "bytes:6",
                     "--serial-list", path("macs.txt"), "--json"});
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true));
  for (int b = 1; b <= 3; ++b) {
    ASSERT_TRUE(sim.command("insert 3"));
    ASSERT_TRUE(st->waitFor("\"outcome\":\"ok\"", b)) << st->both();
    ASSERT_TRUE(sim.command("remove 3"));
    if (b < 3) {
      ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", b + 1, true));
    }
  }
  ASSERT_TRUE(st->waitFor("^veltrane-flash: serial numbers used up: 3 of 3 in pool image$", 1, true)) << st->both();
  EXPECT_EQ(st->finish(), 0) << st->both();
  EXPECT_EQ(sim.terminate(), 0);
  // The JSON lines carry the serial number's fields.
  const QStringList lines = st->out().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(QJsonDocument::fromJson(lines[1].toUtf8()).object()["serial"].toString(), "00:1B:44:00:00:03");
  const auto recs = records(path("l.db"), {"--pool", "image"});
  EXPECT_EQ(checkBoards(recs, path("mem-%u.bin"), "bytes:6", 0x1F00),
            (std::vector<QString>{"00:1B:44:00:00:09", "00:1B:44:00:00:03", "00:1B:44:00:00:07"}));
  // Found by its number, written as records write it or not.
  EXPECT_EQ(records(path("l.db"), {"--serial", "00-1b-44-00-00-03"}).size(), 1u);
}

// A start refused for its serial options leaves nothing behind: neither
// the record store nor its lock file is made (station and write).
TEST_F(SerialTest, ARefusedSerialOptionMakesNoStore) {
  QFile bad(path("bad.txt"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("1\nx2\n");
  bad.close();
  const QStringList store{"--port", "COM3", "--record", path("fresh.db")};
  struct Case {
    QStringList args;
    QString says;
  } cases[] = {
      {{"--serial-at", "1FFE", "--serial-first", "1"}, "do not lie inside the image's slice"},
      {{"--serial-at", "XYZ", "--serial-first", "1"}, "--serial-at takes a hexadecimal device address"},
      {{"--serial-at", "1F00", "--serial-format", "bogus", "--serial-first", "1"}, "--serial-format bogus: not a format"},
      {{"--serial-at", "1F00", "--serial-list", path("bad.txt")}, "bad.txt: line 2: x2 is not a number"},
      {{"--serial-at", "1F00", "--serial-first", "9", "--serial-last", "2"}, "--serial-last 2 lies below --serial-first 9"},
      {{"--serial-at", "1F00", "--serial-format", "u32le", "--serial-first", "4294967296"}, "does not fit u32le"},
  };
  for (const Case& c : cases)
    for (const char* command : {"station", "write"}) {
      auto f = flash(QStringList{command, image_} + store + c.args);
      EXPECT_EQ(f->finish(), 2) << f->both();
      EXPECT_TRUE(f->err().contains(c.says)) << command << ": " << c.says.toStdString() << "\n" << f->both();
      EXPECT_EQ(QDir(tmp_.path()).entryList({"fresh.db*"}, QDir::Files | QDir::Hidden).join(' ').toStdString(), "")
          << command << " " << c.args.join(' ').toStdString();
    }
}

}  // namespace

// A station killed with SIGKILL in the middle of a write: the number of that
// unit was committed before its block went out and is never given to the
// next board. With an SQLite store, and with a PostgreSQL server below.
void SerialTest::killedInTheMiddle(const QString& target) {
  const QString big = writeImage("big.bin", "1000", "4FFF");  // 128 blocks, paced: about 1.6 s
  const QString mem = path("kill-%u.bin");
  SimProcess& sim = fixture({"--absent", "3", "--memory-out", mem});
  const QStringList args{"--port", "COM3", "--record", target, "--serial-at", "1F00", "--serial-first", "1000",
                         "--station", "st-k", "--serial-lease", "5"};
  {
    auto st = station(args, big);
    ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true)) << st->both();
    ASSERT_TRUE(sim.command("insert 3"));
    // Block 40 of 128 is past the block that holds the number (30).
    ASSERT_TRUE(st->waitFor("^COM3 \\[[#.]+\\] +\\d+% (4\\d|[5-9]\\d)/128 blocks", 1, true)) << st->both();
    st->kill();
  }
  ASSERT_TRUE(sim.command("remove 3"));
  auto st = station(args, big);
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true)) << st->both();
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(st->waitFor("^COM3: unit \\d+: serial 1001: Uart Update Code OK")) << st->both();
  ASSERT_TRUE(sim.command("remove 3"));
  st->signal(SIGINT);
  EXPECT_EQ(st->finish(), 0) << st->both();
  EXPECT_EQ(sim.terminate(), 0);
  // The killed unit's board holds 1000 as far as it was written.
  const QByteArray first = read(QString(mem).replace("%u", "1"));
  ASSERT_GE(first.size(), 0xF04);
  EXPECT_EQ(first.mid(0xF00, 4).toHex(), "e8030000");
  // One record, the second board's, and it equals that board's memory.
  const auto recs = records(target, {"--pool", "big"});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["serial"].toString(), "1001");
  EXPECT_EQ(read(QString(mem).replace("%u", "2")).mid(0xF00, 4).toHex(), "e9030000");
  // The listing has 1000 as taken without a record, never given again.
  auto list = flash({"records", "--record", target, "--pool", "big", "--serials", "--csv"});
  EXPECT_EQ(list->finish(), 0) << list->both();
  EXPECT_TRUE(list->out().contains("\n1000,1000,1,taken,st-k,1,\n")) << list->both();
  EXPECT_TRUE(list->out().contains("\n1001,1001,1,used,st-k,2,ok\n")) << list->both();
  std::printf("[ figures  ] killed mid-write (%s): boards written 2, numbers used 2, doubled 0, gaps 0\n",
              target.startsWith("postgresql") ? "PostgreSQL" : "SQLite");
}

TEST_F(SerialTest, KilledInTheMiddleNeverGivesThatNumberAgain) { killedInTheMiddle(path("kill.db")); }

// --- a line on PostgreSQL --------------------------------------------------------

class SerialLineTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    server_ = std::make_unique<PgServer>();
    if (!server_->ready()) GTEST_SKIP() << "no PostgreSQL server for the test: " << server_->unavailable();
  }
  QString url() const { return QString::fromStdString(server_->url()); }
  std::unique_ptr<PgServer> server_;
};

TEST_F(SerialLineTest, KilledInTheMiddleNeverGivesThatNumberAgain) { killedInTheMiddle(url()); }

// Two stations on one server; the server stopped and started twice, one
// station killed with SIGKILL and started again: every number on a board is
// different, each record's serial number is the one in that board's memory,
// and none lies outside the range.
TEST_F(SerialLineTest, TwoStationsThroughOutagesAndAKill) {
  const QString mem = path("line-%n-%u.bin");
  SimProcess& simA = fixture({"--absent", "3", "--absent", "4", "--pacing", "off", "--memory-out", mem});
  SimProcess& simB = fixture({"--absent", "5", "--absent", "6", "--pacing", "off", "--memory-out", mem});
  auto args = [&](const char* name, const char* p1, const char* p2) {
    return QStringList{"--port", p1, "--port", p2, "--record", url(), "--serial-at", "1F00", "--serial-first", "5000",
                       "--serial-last", "5999", "--serial-lease", "4", "--station", name};
  };
  auto a = station(args("st-a", "COM3", "COM4"));
  auto b = station(args("st-b", "COM5", "COM6"));
  ASSERT_TRUE(a->waitFor("^COM4: waiting for a board$", 1, true)) << a->both();
  ASSERT_TRUE(b->waitFor("^COM6: waiting for a board$", 1, true)) << b->both();
  std::map<int, int> written;  // per slot: results printed so far
  auto boards = [&](SimProcess& sim, Flash& st, int slot, int n) {
    const QString com = "COM" + QString::number(slot);
    for (int i = 0; i < n; ++i) {
      const int b = ++written[slot];
      ASSERT_TRUE(sim.command("insert " + QByteArray::number(slot)));
      ASSERT_TRUE(st.waitFor("^" + com + ": unit \\d+: serial \\d+: Uart Update Code OK", b)) << st.both();
      ASSERT_TRUE(sim.command("remove " + QByteArray::number(slot)));
      ASSERT_TRUE(st.waitFor("^" + com + ": waiting for a board$", b + 1, true)) << st.both();
    }
  };
  boards(simA, *a, 3, 2);
  boards(simB, *b, 5, 2);
  ASSERT_TRUE(server_->stop());  // the first outage: the stations go on with their leases
  boards(simA, *a, 4, 1);
  boards(simB, *b, 6, 1);
  ASSERT_TRUE(server_->start());
  boards(simA, *a, 3, 3);  // a new lease on the way
  // st-b killed with a board in place, then started again.
  ASSERT_TRUE(simB.command("insert 5"));
  QThread::msleep(300);
  b->kill();
  ASSERT_TRUE(simB.command("remove 5"));
  b = station(args("st-b", "COM5", "COM6"));
  ASSERT_TRUE(b->waitFor("^COM6: waiting for a board$", 1, true)) << b->both();
  written[5] = written[6] = 0;  // the new process's lines
  boards(simB, *b, 5, 2);
  ASSERT_TRUE(server_->stop());  // the second outage
  boards(simA, *a, 4, 1);
  boards(simB, *b, 6, 1);
  ASSERT_TRUE(server_->start());
  boards(simA, *a, 4, 2);
  a->signal(SIGINT);
  b->signal(SIGINT);
  EXPECT_EQ(a->finish(), 0) << a->both();
  EXPECT_EQ(b->finish(), 0) << b->both();
  EXPECT_EQ(simA.terminate(), 0);
  EXPECT_EQ(simB.terminate(), 0);

  // Every board's memory: its number, read back at the address.
  const QByteArray s = slice(image_);
  std::map<QString, QStringList> onBoards;  // slot -> the numbers of its boards, in order
  std::map<QString, int> seen;
  int boardsFound = 0;
  for (int slot = 3; slot <= 6; ++slot)
    for (int u = 1;; ++u) {
      const QByteArray m = read(QString(mem).replace("%n", QString::number(slot)).replace("%u", QString::number(u)));
      if (m.isEmpty()) break;
      ++boardsFound;
      const QByteArray n = m.mid(0x1F00 - kStart, 4);
      if (n == QByteArray(4, '\xFF')) continue;  // killed before the number's block
      const quint32 v = static_cast<quint8>(n[0]) | static_cast<quint8>(n[1]) << 8 | static_cast<quint8>(n[2]) << 16 |
                        static_cast<quint32>(static_cast<quint8>(n[3])) << 24;
      const QString text = QString::number(v);
      onBoards["COM" + QString::number(slot)] << text;
      ++seen[text];
      EXPECT_GE(v, 5000u);
      EXPECT_LE(v, 5999u);
    }
  int doubled = 0;
  for (const auto& [serial, n] : seen) doubled += n - 1;
  EXPECT_EQ(doubled, 0);
  // Each record's number is the number of a board of its slot, in the order
  // of that slot's boards, and its memory is the slice with that number.
  const auto recs = records(url());
  std::map<QString, int> next;  // slot -> index into onBoards
  int okRecords = 0;
  for (const QJsonObject& r : recs) {
    if (r["outcome"].toString() != "ok") continue;
    ++okRecords;
    const QString slot = r["slot"].toString();
    const QStringList& numbers = onBoards[slot];
    int& i = next[slot];
    while (i < numbers.size() && numbers[i] != r["serial"].toString()) ++i;
    ASSERT_LT(i, numbers.size()) << "record " << r["serial"].toString().toStdString() << " of " << slot.toStdString()
                                 << " is on no board of its slot";
    ++i;
  }
  // The 15 boards waited for, and the one in place when st-b was killed
  // when its record was committed before the kill.
  EXPECT_GE(okRecords, 15);
  EXPECT_LE(okRecords, 16);
  const long long taken = server_->count("SELECT count(*) FROM serial_taken");
  const long long leased = server_->count("SELECT sum(last - first + 1) FROM serial_leases");
  EXPECT_EQ(server_->count("SELECT count(*) - count(DISTINCT position) FROM serial_taken"), 0);
  EXPECT_EQ(server_->count("SELECT count(*) FROM serial_leases a JOIN serial_leases b ON a.pool = b.pool AND "
                           "a.first < b.first AND b.first <= a.last"),
            0);
  std::printf("[ figures  ] two stations, two outages, one kill: boards %d, records ok %d, numbers taken %lld, "
              "leased %lld, doubled %d, gaps %lld\n",
              boardsFound, okRecords, taken, leased, doubled, leased - taken);
}

// Leased numbers run out while the server is away: the next board is held
// (neither written nor failed), the counter line says so, and it is written
// once the server is back.
TEST_F(SerialLineTest, ABoardWaitsForNumbersWhileTheServerIsAway) {
  SimProcess& sim = fixture({"--absent", "3", "--pacing", "off", "--memory-out", path("mem-%u.bin")});
  auto st = station({"--port", "COM3", "--record", url(), "--serial-at", "1F00", "--serial-first", "1",
                     "--serial-last", "100", "--serial-lease", "2", "--station", "st-w"});
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 1, true)) << st->both();
  ASSERT_TRUE(server_->stop());
  cycle(sim, *st, 3, 2);  // the two leased numbers
  ASSERT_TRUE(st->waitFor("^COM3: waiting for a board$", 3, true)) << st->both();
  ASSERT_TRUE(sim.command("insert 3"));
  ASSERT_TRUE(st->waitFor("^COM3: waiting for serial numbers \\(the server is unreachable\\)$", 1, true)) << st->both();
  EXPECT_FALSE(st->out().contains("COM3: unit 3")) << "held, neither written nor failed";
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(st->waitFor("^COM3: unit 3: serial 3: Uart Update Code OK")) << st->both();
  ASSERT_TRUE(sim.command("remove 3"));
  st->signal(SIGINT);
  EXPECT_EQ(st->finish(), 0) << st->both();
  EXPECT_EQ(sim.terminate(), 0);
  const auto recs = records(url());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(checkBoards(recs, path("mem-%u.bin"), "u32le", 0x1F00), (std::vector<QString>{"1", "2", "3"}));
}

#endif
