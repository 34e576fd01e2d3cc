// veltrane-sim --control: a fixture whose boards are inserted and removed
// and whose ports are unplugged and plugged, one command a line, as seen by
// a probe on the published ports and by veltrane-flash (VT_FLASH_EXE).

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSerialPort>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "SimProcess.h"
#include "image/ImageHeader.h"

namespace {

#ifdef VT_SIM_EXE

namespace fs = std::filesystem;

const QByteArray kProbe = QByteArray::fromHex("24393036390D");
// fromHex skips characters that are not hex digits, so the blank before 0D does no harm and the
// constant is six bytes long, the size that probe() waits for.
const QByteArray kProbeReply = QByteArray::fromHex("2430303630 0D");

// symlink_status looks at the link itself and does not follow it, so a link whose terminal is gone
// still counts as present. A missing path gives false, and no exception, because of the error
// code.
bool linkExists(const QString& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path.toStdString(), ec));
}

// Empty when the path is missing or is no link, since read_symlink then returns an empty path and
// sets ec.
QString linkTarget(const QString& path) {
  std::error_code ec;
  return QString::fromStdString(fs::read_symlink(path.toStdString(), ec).string());
}

// The probe on an open port: the six reply bytes, or what came in `ms`.
// A device answers within a millisecond or two; silence is what is left
// after a generous wait.
QByteArray probe(QSerialPort& port, int ms = 1000) {
  // Bytes left from an earlier exchange are thrown away first, or a late reply would pass for the
  // answer to this probe.
  port.readAll();
  port.write(kProbe);
  port.flush();
  QByteArray got;
  QDeadlineTimer deadline(ms);
  // A reply may come in pieces, so they are added up until six bytes are here. The full `ms` is
  // spent only when too little comes, which is why the tests that expect silence pass 500 and not
  // the default 1000.
  while (got.size() < 6 && !deadline.hasExpired()) {
    port.waitForReadyRead(20);
    got += port.readAll();
  }
  return got;
}

bool openPort(QSerialPort& port, const QString& path) {
  port.setPortName(path);
  port.setBaudRate(QSerialPort::Baud115200);
  return port.open(QIODevice::ReadWrite);
}

// Opens the port, probes once and closes it again.
QByteArray probeOnce(const QString& path, int ms = 1000) {
  // A port that cannot be opened gives the text "cannot open" and not an empty array, so that it
  // cannot pass for the silence that some tests expect. The port closes when it goes out of scope.
  QSerialPort port;
  if (!openPort(port, path)) return "cannot open";
  return probe(port, ms);
}

// The steps build on each other: each command starts from the state that the last one left, with
// COM4 as the untouched neighbour that is probed in between.
TEST(SimFixture, CommandsChangeWhatTheProbeSees) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), com3 = dir + "/COM3", com4 = dir + "/COM4";
  SimProcess sim(SimProcess::fixture(dir, {"--absent", "3", "--com", "4"}));
  ASSERT_TRUE(sim.waitReady());
  // The --com port is named before the --absent one, although --absent comes first in the
  // arguments.
  EXPECT_EQ(sim.readyLine().toStdString(), "veltrane-sim: COM4, COM3 ready in " + dir.toStdString());

  EXPECT_EQ(probeOnce(com3, 500), QByteArray()) << "--absent: published, no board";
  EXPECT_EQ(probeOnce(com4), kProbeReply);

  QByteArray answer;
  ASSERT_TRUE(sim.command("insert 3", &answer));
  EXPECT_EQ(answer, "ok insert 3");
  {
    // One open port while its board comes and goes: the port stays.
    QSerialPort port;
    ASSERT_TRUE(openPort(port, com3));
    EXPECT_EQ(probe(port), kProbeReply);
    ASSERT_TRUE(sim.command("remove 3"));
    EXPECT_TRUE(linkExists(com3));
    EXPECT_EQ(probe(port, 500), QByteArray()) << "a removed board is silence";
    ASSERT_TRUE(sim.command("insert 3"));
    EXPECT_EQ(probe(port), kProbeReply) << "an inserted board answers on the port held open";
  }

  // Unplugged: the link goes, and a host holding the terminal sees it end.
  const QString before = linkTarget(com3);
  // The terminal is opened by its own path, read while the link still existed, because unplugging
  // takes the link away. O_NOCTTY keeps it from becoming the controlling terminal of the test
  // process.
  const int fd = ::open(before.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sim.command("unplug 3"));
  EXPECT_FALSE(linkExists(com3));
  pollfd pfd{fd, POLLIN, 0};
  // POLLHUP and POLLERR are reported without being asked for in `events`. Up to five seconds are
  // allowed for the hang-up to arrive; a result of 0 would mean that the terminal is still alive.
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  EXPECT_TRUE(pfd.revents & (POLLHUP | POLLERR)) << pfd.revents;
  ::close(fd);
  EXPECT_EQ(probeOnce(com4), kProbeReply) << "the other port is not touched";

  // Plugged again: a new terminal, and no board until one is inserted.
  ASSERT_TRUE(sim.command("plug 3"));
  EXPECT_TRUE(linkExists(com3));
  EXPECT_EQ(probeOnce(com3, 500), QByteArray());
  ASSERT_TRUE(sim.command("insert 3"));
  EXPECT_EQ(probeOnce(com3), kProbeReply);

  // A port never published before can be plugged in.
  ASSERT_TRUE(sim.command("plug 9"));
  // Plugging publishes a port without a board, so the insert is needed before COM9 can answer.
  ASSERT_TRUE(sim.command("insert 9"));
  EXPECT_EQ(probeOnce(dir + "/COM9"), kProbeReply);

  struct Refused {
    const char* line;
    const char* reason;
  };
  // The reasons cover both a wrong state (COM4 is occupied, COM5 was never plugged in) and a wrong
  // line. A missing number, 0 and a number with trailing text such as 3x share the range message.
  for (const Refused& r : {Refused{"insert 4", "COM4 has a board already"}, Refused{"remove 5", "COM5 is not plugged in"},
                           Refused{"plug 4", "COM4 is plugged in already"}, Refused{"unplug 12", "not plugged in"},
                           Refused{"eject 3", "unknown command"}, Refused{"insert 0", "port number 1..255"},
                           Refused{"insert", "port number 1..255"}, Refused{"insert 3x", "port number 1..255"}}) {
    EXPECT_FALSE(sim.command(r.line, &answer)) << r.line;
    // The answer repeats the refused line before the reason, as in "error insert 4: ...", so a
    // caller can tell which command failed.
    EXPECT_TRUE(answer.startsWith(QByteArray("error ") + r.line + ": ")) << answer.toStdString();
    EXPECT_TRUE(answer.contains(r.reason)) << answer.toStdString();
  }
  EXPECT_EQ(probeOnce(com4), kProbeReply) << "a refused command changes nothing";

  EXPECT_EQ(sim.terminate(), 0);
  // COM9 was plugged in while the program ran, and its link must go at exit like those of the
  // ports given at the start.
  for (const QString& link : {com3, com4, dir + "/COM9"}) EXPECT_FALSE(linkExists(link)) << link.toStdString();
}

TEST(SimFixture, EndOfInputLeavesTheFixtureOrEndsWithExitOnEof) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  {
    SimProcess sim(SimProcess::fixture(dir, {"--absent", "3"}));
    ASSERT_TRUE(sim.waitReady());
    ASSERT_TRUE(sim.command("insert 3"));
    sim.closeInput();
    // False here means that the program is still running 300 ms after its input was closed.
    EXPECT_FALSE(sim.proc().waitForFinished(300));
    EXPECT_EQ(probeOnce(dir + "/COM3"), kProbeReply) << "the board stays after the end of stdin";
    EXPECT_EQ(sim.terminate(), 0);
  }
  {
    SimProcess sim(SimProcess::fixture(dir, {"--absent", "3", "--exit-on-eof"}));
    ASSERT_TRUE(sim.waitReady());
    // COM4 is added at run time so that the end of input is also seen to clean up a port that was
    // not on the command line.
    ASSERT_TRUE(sim.command("plug 4"));
    sim.closeInput();
    EXPECT_EQ(sim.finish(), 0);
    EXPECT_FALSE(linkExists(dir + "/COM3"));
    EXPECT_FALSE(linkExists(dir + "/COM4"));
  }
}

#ifdef VT_FLASH_EXE

// veltrane-flash with VELTRANE_COM_DIR=dir: its exit code (-1: it hung).
int flash(const QString& dir, const QStringList& args) {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir);
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(QStringLiteral(VT_FLASH_EXE), args);
  // waitForFinished is also false when the program could not be started, so -1 covers a failed
  // start and a crash as well as a hang.
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) {
    p.kill();
    // The killed process is waited for, so that the QProcess is not destroyed while its child
    // still runs.
    p.waitForFinished(5000);
    return -1;
  }
  return p.exitCode();
}

// A file that cannot be opened gives "missing", which keeps it apart from a file that exists and
// is empty. The check on the third board relies on that difference.
QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
}

// The part of an image file that a write stores: its range start..end.
QByteArray slice(const QString& image, std::uint32_t start, std::uint32_t end) {
  // Both addresses belong to the range, hence the + 1: 0x1000 to 0x1FFF is 4096 bytes.
  const QByteArray all = fileBytes(image);
  const auto from = static_cast<qsizetype>(vt::image::fileOffsetOf(start));
  return all.mid(from, static_cast<qsizetype>(vt::image::fileOffsetOf(end)) - from + 1);
}

TEST(SimFixture, EveryBoardGetsItsOwnMemoryFile) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), a = tmp.filePath("a.bin"), b = tmp.filePath("b.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", a, "--start", "1000", "--end", "1FFF"}), 0);
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", b, "--start", "1000", "--end", "2FFF"}), 0);
  // The simulator fills in %n with the port number and %u with the count of boards on that port,
  // starting at 1. The second board on COM3 therefore writes m3-2.bin, the name that memoryOf(3,
  // 2) builds.
  const QString memory = tmp.filePath("m%n-%u.bin");
  auto memoryOf = [&](int port, int board) {
    return tmp.filePath(QString("m%1-%2.bin").arg(port).arg(board));
  };

  SimProcess sim(SimProcess::fixture(dir, {"--absent", "3", "--com", "4", "--pacing", "off", "--memory-out", memory}));
  ASSERT_TRUE(sim.waitReady());
  EXPECT_EQ(flash(dir, {"write", a, "--port", "COM3", "--quiet"}), 4) << "no board: no answer to the probe";

  ASSERT_TRUE(sim.command("insert 3"));
  EXPECT_EQ(flash(dir, {"write", a, "--port", "COM3", "--port", "COM4", "--quiet"}), 0);
  ASSERT_TRUE(sim.command("remove 3"));
  EXPECT_EQ(fileBytes(memoryOf(3, 1)), slice(a, 0x1000, 0x1FFF)) << "written when the board is removed";

  ASSERT_TRUE(sim.command("insert 3"));
  // The second board gets the longer image, 8192 bytes against 4096, so its file cannot be
  // confused with that of the first.
  EXPECT_EQ(flash(dir, {"write", b, "--port", "COM3", "--quiet"}), 0);
  ASSERT_TRUE(sim.command("unplug 3"));
  EXPECT_EQ(fileBytes(memoryOf(3, 2)), slice(b, 0x1000, 0x2FFF)) << "unplugging removes the board";
  EXPECT_EQ(flash(dir, {"write", a, "--port", "COM3", "--quiet"}), 4) << "an unplugged port cannot be opened";

  ASSERT_TRUE(sim.command("plug 3"));
  // The count goes on across the unplugging: this board is number 3, not 1 again, and so the file
  // of the first board is not overwritten.
  ASSERT_TRUE(sim.command("insert 3"));  // board 3: never written, erased

  EXPECT_EQ(sim.terminate(), 0);
  EXPECT_EQ(fileBytes(memoryOf(3, 1)), slice(a, 0x1000, 0x1FFF)) << "an earlier board's file is kept";
  EXPECT_EQ(fileBytes(memoryOf(3, 3)), QByteArray()) << "nothing announced: empty";
  EXPECT_EQ(fileBytes(memoryOf(4, 1)), slice(a, 0x1000, 0x1FFF)) << "the boards in place are written at exit";
}

#endif  // VT_FLASH_EXE

#else
TEST(SimFixture, NeedsTheProgram) { GTEST_SKIP() << "veltrane-sim is not built on this platform"; }
#endif

}  // namespace
