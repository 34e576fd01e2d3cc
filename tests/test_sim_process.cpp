// The veltrane-sim program: devices on pseudo-terminals, reached through the
// published COM links with a QSerialPort, ended by SIGTERM.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "SimProcess.h"
#include "protocol/Frame.h"
#include "ProcessSignal.h"

namespace {

#ifdef VT_SIM_EXE

namespace fs = std::filesystem;

QByteArray hex(const char* s) { return QByteArray::fromHex(QByteArray(s).replace(' ', "")); }

bool openPort(QSerialPort& port, const QString& path) {
  port.setPortName(path);
  port.setBaudRate(QSerialPort::Baud115200);
  port.setDataBits(QSerialPort::Data8);
  port.setParity(QSerialPort::NoParity);
  port.setStopBits(QSerialPort::OneStop);
  port.setFlowControl(QSerialPort::NoFlowControl);
  return port.open(QIODevice::ReadWrite);
}

// Writes a frame and collects bytes until `want` have come (they come in
// pieces) or the time is up.
QByteArray transact(QSerialPort& port, const QByteArray& frame, int want, int ms = 3000) {
  port.write(frame);
  port.flush();
  QByteArray got;
  QDeadlineTimer deadline(ms);
  while (got.size() < want && !deadline.hasExpired()) {
    port.waitForReadyRead(20);
    got += port.readAll();
  }
  return got;
}

bool linkExists(const QString& path) {
  std::error_code ec;
  return fs::symlink_status(path.toStdString(), ec).type() != fs::file_type::not_found;
}

const QByteArray kProbe = hex("24 39 30 36 39 0D");
const QByteArray kProbeReply = hex("24 30 30 36 30 0D");

TEST(SimProcess, ServesAProbeAndEndsCleanlyOnSigterm) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  const QString mem = tmp.filePath("mem.bin");
  const QString frames = tmp.filePath("frames.txt");
  SimProcess sim({"--dir", dir, "--com", "3", "--silent", "4", "--memory-out", mem, "--frames-out", frames});
  ASSERT_TRUE(sim.waitReady());
  EXPECT_EQ(sim.readyLine().toStdString(), ("veltrane-sim: COM3, COM4 ready in " + dir).toStdString());
  ASSERT_TRUE(linkExists(dir + "/COM3"));
  ASSERT_TRUE(linkExists(dir + "/COM4"));

  {
    QSerialPort port;
    ASSERT_TRUE(openPort(port, dir + "/COM3")) << port.errorString().toStdString();
    EXPECT_EQ(transact(port, kProbe, 6).toHex(' '), kProbeReply.toHex(' '));
  }
  {
    // Reopening the port after the program under test closed it still works.
    QSerialPort port;
    ASSERT_TRUE(openPort(port, dir + "/COM3")) << port.errorString().toStdString();
    EXPECT_EQ(transact(port, kProbe, 6).toHex(' '), kProbeReply.toHex(' '));
  }
  {
    QSerialPort silent;
    ASSERT_TRUE(openPort(silent, dir + "/COM4")) << silent.errorString().toStdString();
    EXPECT_TRUE(transact(silent, kProbe, 1, 200).isEmpty());
  }

  EXPECT_EQ(sim.terminate(), 0);
  EXPECT_FALSE(linkExists(dir + "/COM3"));
  EXPECT_FALSE(linkExists(dir + "/COM4"));
  ASSERT_TRUE(QFile::exists(mem));
  EXPECT_EQ(QFile(mem).size(), 0);  // no range announced
  QFile f(frames);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = f.readAll().split('\n');
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(" 24 39 30 36 39 0D")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith(" 24 39 30 36 39 0D")) << lines[1].toStdString();
}

// Every stop signal ends the simulator as SIGTERM does: links and lock
// files removed, the output files written, exit status 0.
TEST(SimProcess, EveryStopSignalEndsItCleanly) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.filePath("ports"), mem = tmp.filePath("mem.bin");
    SimProcess sim({"--dir", dir, "--com", "3", "--memory-out", mem});
    ASSERT_TRUE(sim.waitReady());
    ASSERT_TRUE(vt::test::signalProgram(sim.proc(), sig));
    EXPECT_EQ(sim.finish(), 0) << strsignal(sig);
    EXPECT_FALSE(linkExists(dir + "/COM3")) << strsignal(sig);
    EXPECT_FALSE(QFile::exists(dir + "/.COM3.lock")) << strsignal(sig);
    EXPECT_TRUE(QFile::exists(mem)) << strsignal(sig);
  }
}

TEST(SimProcess, WritesTheAnnouncedMemoryOnExit) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  const QString mem = tmp.filePath("mem.bin");
  SimProcess sim({"--dir", dir, "--com", "7", "--memory-out", mem});
  ASSERT_TRUE(sim.waitReady());

  QByteArray payload = hex("00 10 00 80");
  QByteArray data;
  for (int i = 0; i < 128; ++i) data.append(static_cast<char>(i * 3 + 1));
  payload += data;
  const vt::Bytes p(payload.begin(), payload.end());
  const vt::Bytes block = vt::protocol::buildFrame('5', p);
  {
    QSerialPort port;
    ASSERT_TRUE(openPort(port, dir + "/COM7")) << port.errorString().toStdString();
    EXPECT_EQ(transact(port, hex("24 33 35 09 00 00 10 00 38 31 0D"), 14).size(), 14);
    EXPECT_EQ(transact(port, hex("24 33 35 0A 00 00 10 7F 30 31 0D"), 14).size(), 14);
    const QByteArray ack =
        transact(port, QByteArray(reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size())), 10);
    EXPECT_EQ(ack.toHex(' '), hex("24 36 34 00 10 00 00 37 3A 0D").toHex(' '));
  }
  EXPECT_EQ(sim.terminate(), 0);
  QFile f(mem);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toHex(), data.toHex());
}

TEST(SimProcess, VanishRemovesThePort) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  // The port goes 2 s after the reply has left: time enough to read the reply
  // on a machine with every core busy (with the default 1 ms a reply not
  // read at once is lost with the port).
  SimProcess sim({"--dir", dir, "--com", "5", "--fault", "vanish:cmd=9:us=2000000"});
  ASSERT_TRUE(sim.waitReady());
  QSerialPort port;
  ASSERT_TRUE(openPort(port, dir + "/COM5")) << port.errorString().toStdString();
  EXPECT_EQ(transact(port, kProbe, 6).toHex(' '), kProbeReply.toHex(' '));
  QDeadlineTimer deadline(15000);
  while (linkExists(dir + "/COM5") && !deadline.hasExpired()) port.waitForReadyRead(20);
  EXPECT_FALSE(linkExists(dir + "/COM5"));
  port.close();
  EXPECT_EQ(sim.terminate(), 0);
}

QString linkTarget(const QString& path) {
  std::error_code ec;
  return QString::fromStdString(fs::read_symlink(path.toStdString(), ec).string());
}

// A raw, non-blocking descriptor on a published port, for writing faster
// than any serial port could.
class RawPort {
 public:
  explicit RawPort(const QString& path) : fd_(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~RawPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads what is waiting; the number of bytes read.
  std::size_t drain(QByteArray* into = nullptr) {
    std::size_t total = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      total += static_cast<std::size_t>(n);
      if (into) into->append(buf, static_cast<int>(n));
    }
    return total;
  }

 private:
  int fd_;
};

// Peak resident memory of a process in KiB, 0 where it cannot be read.
long peakMemoryKiB(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return 0;
}

// A host that writes some hundred times faster than the wire (4 KiB a
// millisecond; a pseudo-terminal takes that and more) for a second: the
// simulator's memory stays small, it reports the dropped bytes, and the next
// connection gets no pile of late replies but an answer to its probe. The
// writer sleeps between its writes, so that the test does not take the
// cores that other tests running beside it need.
TEST(SimProcess, FloodKeepsTheSimulatorSmallAndTheNextConnectionClean) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  SimProcess sim({"--dir", dir, "--com", "3"}, true);
  ASSERT_TRUE(sim.waitReady());
  {
    RawPort port(dir + "/COM3");
    ASSERT_TRUE(port.ok());
    QByteArray chunk;
    for (int i = 0; i < 682; ++i) chunk += kProbe;
    std::uint64_t written = 0;
    QDeadlineTimer flood(1000);
    while (!flood.hasExpired()) {
      const ssize_t n = ::write(port.fd(), chunk.constData(), static_cast<std::size_t>(chunk.size()));
      if (n > 0) written += static_cast<std::uint64_t>(n);
      port.drain();
      QThread::msleep(1);
    }
    EXPECT_GT(written, 200000u) << "the flood was not faster than the wire";  // 17 times the wire
    // What was answered before the flood ended is read here, not by the
    // next connection.
    QDeadlineTimer settle(200);
    while (!settle.hasExpired()) port.drain();
  }
#ifdef __linux__
  const long peak = peakMemoryKiB(sim.proc().processId());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "KiB";
#endif

  // The next connection: whatever comes without a question is stale; the
  // line must fall quiet (400 ms without a byte) well before the deadline.
  RawPort next(dir + "/COM3");
  ASSERT_TRUE(next.ok());
  QByteArray stale;
  QDeadlineTimer deadline(10000), quiet(400);
  while (!quiet.hasExpired() && !deadline.hasExpired()) {
    if (next.drain(&stale) > 0) quiet.setRemainingTime(400);
    QThread::msleep(5);
  }
  EXPECT_LT(stale.size(), 1000);
  ASSERT_EQ(::write(next.fd(), kProbe.constData(), 6), 6);
  QByteArray reply;
  QDeadlineTimer answer(3000);
  while (reply.size() < 6 && !answer.hasExpired()) {
    next.drain(&reply);
    QThread::msleep(2);
  }
  EXPECT_EQ(reply.toHex(' '), kProbeReply.toHex(' '));

  EXPECT_EQ(sim.terminate(), 0);
  EXPECT_TRUE(sim.errors().contains("COM3: input faster than 115200 baud"));
}

// A second simulator asked for a COM number that a live one publishes
// refuses and publishes nothing; the first keeps its link and its device.
TEST(SimProcess, SecondSimulatorRefusesAPublishedPort) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  SimProcess first({"--dir", dir, "--com", "3"});
  ASSERT_TRUE(first.waitReady());
  const QString target = linkTarget(dir + "/COM3");
  ASSERT_FALSE(target.isEmpty());

  SimProcess second({"--dir", dir, "--com", "4", "--com", "3"}, true);
  EXPECT_EQ(second.finish(), 1);
  const QByteArray why = second.errors();
  EXPECT_TRUE(why.contains("COM3 is already published in " + dir.toLocal8Bit() + " by a running veltrane-sim"))
      << why.toStdString();
  EXPECT_FALSE(second.readyLine().size());
  EXPECT_EQ(linkTarget(dir + "/COM3"), target);
  EXPECT_FALSE(linkExists(dir + "/COM4"));

  QSerialPort port;
  ASSERT_TRUE(openPort(port, dir + "/COM3")) << port.errorString().toStdString();
  EXPECT_EQ(transact(port, kProbe, 6).toHex(' '), kProbeReply.toHex(' '));
  port.close();
  EXPECT_EQ(first.terminate(), 0);
  EXPECT_FALSE(linkExists(dir + "/COM3"));
}

// Links that no live simulator holds are replaced: one left by a simulator
// that was killed, one that points nowhere, and one that points to a live
// pseudo-terminal of someone else (their numbers are reused).
TEST(SimProcess, LinksWithoutALiveSimulatorAreReplaced) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  {
    SimProcess crashed({"--dir", dir, "--com", "3"});
    ASSERT_TRUE(crashed.waitReady());
    crashed.proc().kill();
    ASSERT_TRUE(crashed.proc().waitForFinished(10000));
  }
  ASSERT_TRUE(linkExists(dir + "/COM3"));  // left behind, its lock released
  ASSERT_EQ(::symlink("/dev/pts/no-such-terminal", (dir + "/COM4").toLocal8Bit().constData()), 0);
  const int other = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(grantpt(other), 0);
  ASSERT_EQ(unlockpt(other), 0);
  const QString otherPath = QString::fromLocal8Bit(ptsname(other));
  ASSERT_EQ(::symlink(ptsname(other), (dir + "/COM5").toLocal8Bit().constData()), 0);

  SimProcess sim({"--dir", dir, "--com", "3", "--com", "4", "--com", "5"});
  ASSERT_TRUE(sim.waitReady());
  for (const char* com : {"COM3", "COM4", "COM5"}) {
    const QString path = dir + "/" + com;
    EXPECT_NE(linkTarget(path), otherPath) << com;
    QSerialPort port;
    ASSERT_TRUE(openPort(port, path)) << com << ": " << port.errorString().toStdString();
    EXPECT_EQ(transact(port, kProbe, 6).toHex(' '), kProbeReply.toHex(' ')) << com;
  }
  EXPECT_EQ(sim.terminate(), 0);
  ::close(other);
  for (const char* com : {"COM3", "COM4", "COM5"}) EXPECT_FALSE(linkExists(dir + "/" + com)) << com;
  // Nothing of the publishing is left in the folder.
  EXPECT_TRUE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
}

TEST(SimProcess, WritesASampleImage) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("sample.bin");
  SimProcess sim({"--write-image", image, "--start", "1000", "--end", "107F", "--check-word1", "DEADBEEF",
                  "--item3", "FFFFFF80"});
  ASSERT_EQ(sim.finish(), 0);
  QFile f(image);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray b = f.readAll();
  ASSERT_EQ(b.size(), 36 + 0x1080);
  EXPECT_EQ(b.mid(0, 4).toHex(), "deadbeef");
  EXPECT_EQ(b.mid(4, 4).toHex(), "9abcdef0");  // the device's default second word
  const auto be32 = [&](int at) {
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8) |
           quint8(b[at + 3]);
  };
  EXPECT_LE(be32(8), 0xFFFFFF80u);
  EXPECT_EQ(be32(12), 0xFFFFFFFFu);  // clamped
  EXPECT_EQ(b.mid(22, 6).toHex(), "00100000107f");
}

TEST(SimProcess, RejectsBadOptions) {
  const QStringList cases[] = {
      {"--dir", "/tmp", "--com", "3", "--fault", "bogus"},
      {"--dir", "/tmp", "--com", "0"},
      {"--com", "3"},
      {"--dir", "/tmp", "--com", "3", "--pacing", "maybe"},
      {"--dir", "/tmp", "--com", "3", "--check-word1", "1234"},
      {"--dir", "/tmp", "--no-such-option"},
  };
  for (const auto& args : cases) {
    SimProcess sim(args);
    EXPECT_EQ(sim.finish(), 2) << args.join(' ').toStdString();
  }
}

#else

TEST(SimProcess, NeedsTheProgram) { GTEST_SKIP() << "veltrane-sim is not built on this platform"; }

#endif

}  // namespace
