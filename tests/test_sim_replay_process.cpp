// veltrane-sim --replay and --trace on pseudo-terminals: a session of the
// real update is recorded, replayed by a second simulator, and run again.
// The runs through veltrane-flash wait for that program (VT_FLASH_EXE).

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "link/SerialLink.h"
#include "link/PlatformBackend.h"
#include "link/sim/SimWorld.h"
#include "protocol/Protocol.h"
#include "sim/DevicePeer.h"
#include "sim/TraceText.h"
#include "update/CodeUpdate.h"

namespace {

#ifdef VT_SIM_EXE

using namespace vt;
using update::Outcome;
namespace fs = std::filesystem;

// veltrane-sim with its standard error kept in a file.
class Sim {
 public:
  // Each instance gets its own error file by way of the counter, so two simulators in one
  // temporary folder do not write over each other. Standard error goes to a file and not a pipe,
  // so nobody has to drain it and it can be read after the process has ended. The redirection has
  // to be set before start().
  Sim(const QTemporaryDir& tmp, const QStringList& args) : errPath_(tmp.filePath("sim-err-" + QString::number(++count_))) {
    proc_.setStandardErrorFile(errPath_);
    proc_.start(QStringLiteral(VT_SIM_EXE), args);
  }
  // A failed ASSERT leaves a test while its simulator is still running. It is killed here and
  // given up to 5 s to go.
  ~Sim() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }
  // Waits for the line that says the ports are published.
  bool waitReady(int ms = 10000) {
    // Output may arrive in pieces, so it is collected in out_ and looked at line by line. Whole
    // lines are examined before the deadline, so a ready line that is already in the buffer still
    // counts.
    QDeadlineTimer deadline(ms);
    for (;;) {
      const int nl = out_.indexOf('\n');
      if (nl >= 0 && out_.left(nl).contains("ready")) return true;
      if (nl >= 0) {
        // A whole line without "ready" is dropped together with its line end, and the next one is
        // tried at once.
        out_.remove(0, nl + 1);
        continue;
      }
      if (deadline.hasExpired() || proc_.state() == QProcess::NotRunning) return false;
      // Waits in slices of 50 ms, so that the end of the process or of the time allowed is noticed
      // soon.
      proc_.waitForReadyRead(50);
      out_ += proc_.readAllStandardOutput();
    }
  }
  // Asks the process to end, with SIGTERM on Unix, and expects it to exit by itself; the tests
  // check for code 0, so a simulator that simply died of the signal fails them.
  int terminate() {
    proc_.terminate();
    return finish();
  }
  // Gives -1 for a process that does not end within 10 s or crashes. No test expects that value,
  // so both cases fail the check on the exit code.
  int finish() {
    if (!proc_.waitForFinished(10000) || proc_.exitStatus() != QProcess::NormalExit) return -1;
    return proc_.exitCode();
  }
  QProcess& proc() { return proc_; }
  std::string errors() const {
    // A file that cannot be opened reads as empty, so a test that looks for a message in it fails
    // and shows nothing.
    QFile f(errPath_);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  }

 private:
  static inline int count_ = 0;
  QString errPath_;
  QProcess proc_;
  QByteArray out_;
};

using View = update::UpdateObserver;

// An image of eight blocks at 0x1000 that the default device accepts.
QString writeImage(const QTemporaryDir& dir, const char* name, std::uint32_t seed) {
  const std::uint32_t end = 0x13FF;
  // Contents start at offset 36 with address 0. The range 0x1000 to 0x13FF is 1024 bytes, eight
  // blocks of 128.
  Bytes f(36 + end + 1, 0);
  const std::uint8_t head[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0, 0, 0, 0x80, 0, 0, 2, 0};
  std::copy(std::begin(head), std::end(head), f.begin());
  const std::uint8_t range[] = {0x00, 0x10, 0x00, 0x00, 0x13, 0xFF};
  // Start and end address, three bytes each with the highest first, at offsets 22 and 25.
  std::copy(std::begin(range), std::end(range), f.begin() + 22);
  // One seed gives the same bytes in each run; a second seed gives an image with the same head and
  // range but other data.
  std::mt19937 rng(seed);
  for (std::size_t i = 36; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(rng());
  const QString path = dir.filePath(name);
  std::ofstream(path.toStdString(), std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return path;
}

// The real update on the Qt link, on the published port.
update::Result updateOn(const QString& port, const QString& image) {
  // The link holds on to the backend, so the backend is declared first and destroyed last.
  link::PlatformBackend backend;
  link::SerialLink link(backend);
  try {
    link.openPort(port.toStdString());
  } catch (const link::LinkError& e) {
    // A port that cannot be opened is returned as a result with the error's text, so the test ends
    // in a check and not in an exception.
    update::Result r;
    r.linkError = e.what();
    return r;
  }
  // Comes after the open and before the update, so that the update does not start on bytes left
  // over from before.
  link::suppressed([&] { link.discardInput(); });
  View view;
  update::Result r = update::DownloadCode(link, view, image.toStdString());
  link.closePort();
  return r;
}

std::optional<sim::Trace> readTrace(const QString& path) {
  // Read as binary and in one piece, so the parser sees the bytes as they were written. A file
  // that is not there gives an empty text, and that parses to a trace without lines.
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return sim::parseTrace(text.str());
}

// Everything the device of a device-side trace received, in order.
Bytes received(const sim::Trace& t) {
  // Joins the bytes across lines. A pseudo-terminal may cut one write into several reads, so two
  // equal sessions can differ in their lines but not in this stream.
  Bytes out;
  for (const auto& l : t.lines)
    if (t.toDevice(l)) out.insert(out.end(), l.bytes.begin(), l.bytes.end());
  return out;
}

// Looks at the name itself and does not follow a symbolic link, so a link whose target is gone
// still counts as published. Errors go to `ec` and are not thrown.
bool published(const QString& path) {
  std::error_code ec;
  return fs::symlink_status(path.toStdString(), ec).type() != fs::file_type::not_found;
}

// The recorded devices answer each frame in one write (no pacing), and the
// faults are chosen so that no outcome turns on a race with the program:
// the port vanishes while the program waits for an answer that does not
// come, far from its 200 ms and 300 ms bounds.
QStringList faultArgs(const std::vector<const char*>& faults) {
  // For {"drop:block=1"} the result is --pacing off --fault drop:block=1; an empty list leaves
  // just the pacing switch.
  QStringList args{"--pacing", "off"};
  for (const char* f : faults) args << "--fault" << f;
  return args;
}

// One fault scenario run against real processes. The name becomes the test's name, and the outcome
// is checked on the recording before anything is replayed.
struct ProcessCase {
  const char* name;
  std::vector<const char*> faults;
  Outcome outcome;
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class SimReplayProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(SimReplayProcess, ADeviceTraceReplaysWithTheSameOutcomeAndFrames) {
  const ProcessCase& c = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), image = writeImage(tmp, "image.bin", 1);
  const QString recordedPath = tmp.filePath("recorded.trace"), replayedPath = tmp.filePath("replayed.trace");

  const QStringList args = QStringList{"--dir", dir, "--com", "3", "--trace", recordedPath} + faultArgs(c.faults);
  // Declared outside the block, because the first simulator has to be gone before the second one
  // publishes the same port in the same folder.
  update::Result first;
  {
    Sim sim(tmp, args);
    ASSERT_TRUE(sim.waitReady());
    first = updateOn(dir + "/COM3", image);
    // Ends the simulator before its trace is used, so the file is finished when the replay opens
    // it.
    ASSERT_EQ(sim.terminate(), 0);
  }
  // Fatal: a recording that did not show the intended fault is no basis for the comparison below.
  ASSERT_EQ(first.outcome, c.outcome) << first.detail();

  // This simulator replays one trace and records another from its own side, so both files can be
  // compared as device traces.
  Sim replay(tmp, {"--dir", dir, "--com", "3", "--replay", recordedPath, "--trace", replayedPath});
  ASSERT_TRUE(replay.waitReady());
  const update::Result again = updateOn(dir + "/COM3", image);
  ASSERT_EQ(replay.terminate(), 0);

  EXPECT_EQ(again.outcome, first.outcome) << again.detail();
  EXPECT_EQ(again.detail(), first.detail());
  EXPECT_EQ(again.blocksAcknowledged, first.blocksAcknowledged);
  EXPECT_EQ(again.resends, first.resends);
  const auto recorded = readTrace(recordedPath), replayed = readTrace(replayedPath);
  ASSERT_TRUE(recorded && replayed);
  EXPECT_EQ(recorded->side, sim::TraceSide::Device);
  {
    std::ifstream in(recordedPath.toStdString());
    std::string line;
    std::getline(in, line);
    // The side line has to be the first line and carry a time with six decimals. Without it the
    // reader would take the file for a host trace.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"([0-9]+\.[0-9]{6} COM3 # side device)"))) << line;
  }
  // Compared as hex text, so a failure shows readable bytes. Times are left out, since two runs on
  // a real clock do not agree to the microsecond.
  EXPECT_EQ(util::hexBytes(received(*replayed)), util::hexBytes(received(*recorded)));
  const std::string err = replay.errors();
  // Two checks are needed: the first finds no report of a deviation, and the second makes sure
  // that the replay wrote its summary at all, so an empty error file does not pass.
  EXPECT_EQ(err.find("left the trace"), std::string::npos) << err;
  EXPECT_NE(err.find("replay of COM3: "), std::string::npos) << err;
}

// Nine cases. Of the delays on block 2 only the 100 ms one is here, well short of the 200 ms
// bound, because these runs depend on real scheduling.
INSTANTIATE_TEST_SUITE_P(Faults, SimReplayProcess,
                         ::testing::Values(ProcessCase{"clean", {}, Outcome::Ok},
                                           ProcessCase{"silentBlocks", {"silent:block>=3"}, Outcome::TransferFailed},
                                           ProcessCase{"dropOneAck", {"drop:block=1"}, Outcome::Ok},
                                           ProcessCase{"extraAfterItem", {"extra:item=2"}, Outcome::ConfigFailed},
                                           ProcessCase{"delayBeforeResend", {"delay:block=2:us=100000"}, Outcome::Ok},
                                           ProcessCase{"corruptHandshake", {"corrupt:cmd=1:byte=1:xor=1"},
                                                       Outcome::NoHandshake},
                                           ProcessCase{"strayBeforeAck", {"stray:block=4"}, Outcome::TransferFailed},
                                           ProcessCase{"prevaddr", {"prevaddr:block=4"}, Outcome::Ok},
                                           ProcessCase{"vanishWhileWaiting", {"drop:block=3", "vanish:block=3:us=100000"},
                                                       Outcome::LinkFailed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimReplayProcessTrace, AHostTraceReplaysOverAPseudoTerminal) {
  // The host side recorded in virtual time, as the program's own trace is.
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), image = writeImage(tmp, "image.bin", 1);
  const QString tracePath = tmp.filePath("host.trace");
  update::Result recorded;
  {
    sim::SimConfig config;
    config.pacing = true;
    // Losing the acknowledge of block 5 forces one resend, so the trace holds the same block twice
    // and the replay has to tell the two attempts apart.
    config.faults.push_back(*sim::parseFaultRule("drop:block=5"));
    link::sim::SimWorld world;
    link::SerialLink link(world);
    world.attachPeer(3, std::make_shared<sim::ModelPeer>(config));
    // The stream closes at the end of this block, so the simulator started below finds the whole
    // trace on disk.
    std::ofstream out(tracePath.toStdString());
    sim::TraceWriter writer("COM3", [&] { return world.nowUs(); }, [&](const std::string& l) { out << l; });
    link.setTrace(&writer);
    link.openPort(3);
    link::suppressed([&] { link.discardInput(); });
    View view;
    recorded = update::DownloadCode(link, view, image.toStdString());
  }
  ASSERT_EQ(recorded.outcome, Outcome::Ok);
  // Exactly one resend, since the count of traced frames checked at the end depends on it.
  ASSERT_EQ(recorded.resends, 1);

  // The trace speaks of COM3 and the simulator publishes COM7: the port in the trace and the port
  // served are independent. With a single port in the trace none has to be named.
  Sim replay(tmp, {"--dir", dir, "--com", "7", "--replay", tracePath});
  ASSERT_TRUE(replay.waitReady());
  const update::Result again = updateOn(dir + "/COM7", image);
  ASSERT_EQ(replay.terminate(), 0);
  EXPECT_EQ(again.outcome, Outcome::Ok) << again.detail() << replay.errors();
  EXPECT_EQ(again.resends, 1);
  // The 18 are the seven frames before the first block, eight blocks, the one resend and two more
  // frames of the update. The summary uses the name from the trace, COM3, not the published COM7.
  EXPECT_NE(replay.errors().find("replay of COM3: 18 of 18 traced frames matched"), std::string::npos)
      << replay.errors();
}

TEST(SimReplayProcessTrace, ADifferentImageIsReportedOnStandardError) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  // Both images have the same range, so the sessions are alike up to the first block.
  const QString image = writeImage(tmp, "image.bin", 1), other = writeImage(tmp, "other.bin", 2);
  const QString tracePath = tmp.filePath("recorded.trace"), memory = tmp.filePath("memory.bin");
  {
    Sim sim(tmp, QStringList{"--dir", dir, "--com", "3", "--trace", tracePath} + faultArgs({}));
    ASSERT_TRUE(sim.waitReady());
    ASSERT_EQ(updateOn(dir + "/COM3", image).outcome, Outcome::Ok);
    ASSERT_EQ(sim.terminate(), 0);
  }
  {
    Sim replay(tmp, {"--dir", dir, "--com", "3", "--replay", tracePath});
    ASSERT_TRUE(replay.waitReady());
    const update::Result r = updateOn(dir + "/COM3", other);
    ASSERT_EQ(replay.terminate(), 0);
    // After the deviation the device is silent, so the host waits for the acknowledge of block 1
    // in vain and gives up.
    EXPECT_EQ(r.outcome, Outcome::TransferFailed);
    EXPECT_EQ(r.block, 1);
    const std::string err = replay.errors();
    // The handshake and six items are the seven frames that still matched, which makes the first
    // block frame 8.
    EXPECT_NE(err.find("veltrane-sim: COM3: the program left the trace at its frame 8, block at 0x001000, attempt 1"),
              std::string::npos)
        << err;
    // Both frames are printed, each on a line of its own and starting with the same bytes; they
    // differ further on, in the data.
    EXPECT_NE(err.find("\n  sent:   24 35 "), std::string::npos) << err;
    EXPECT_NE(err.find("\n  traced: 24 35 "), std::string::npos) << err;
    EXPECT_NE(err.find("from now on the device stays silent"), std::string::npos) << err;
  }
  {
    // The same deviation with --lenient: the model behind the replay takes the rest of the update,
    // and its memory is written to a file to prove it.
    Sim lenient(tmp, {"--dir", dir, "--com", "3", "--replay", tracePath, "--lenient", "--memory-out", memory});
    ASSERT_TRUE(lenient.waitReady());
    const update::Result r = updateOn(dir + "/COM3", other);
    ASSERT_EQ(lenient.terminate(), 0);
    EXPECT_EQ(r.outcome, Outcome::Ok) << r.detail();
    // Going on does not hide the deviation; it is still reported.
    EXPECT_NE(lenient.errors().find("left the trace at its frame 8"), std::string::npos);
    QFile f(memory), img(other);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly) && img.open(QIODevice::ReadOnly));
    // The memory file holds the announced range alone, so it equals the image from offset 36 +
    // 0x1000 on. Hex text keeps a failure readable.
    EXPECT_EQ(f.readAll().toHex(), img.readAll().mid(36 + 0x1000).toHex());
  }
}

TEST(SimReplayProcessTrace, RefusesATraceItCannotReplayBeforePublishing) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  const QString good = tmp.filePath("good.trace"), bad = tmp.filePath("bad.trace");
  std::ofstream(good.toStdString()) << "0.100000 COM3 > 24 39 30 36 39 0D\n";
  std::ofstream(bad.toStdString()) << "0.100000 COM3 > 24 39 30 36 39 0D\n0.2 COM3 < 24 3\n0.3 COM3 < 0D\n";
  struct Case {
    QStringList args;
    const char* says;
  };
  // Besides traces that cannot be used, the list has options that lack their partner: --replay
  // without --com and --lenient without --replay. For these the message names the option that is
  // needed.
  const Case cases[] = {
      {{"--replay", tmp.filePath("missing.trace"), "--com", "3"}, "cannot read the trace"},
      {{"--replay", bad, "--com", "3"}, "line 2:"},
      {{"--replay", good, "--port-of-trace", "COM9", "--com", "3"}, "no port COM9"},
      {{"--replay", good}, "--com"},
      {{"--lenient", "--com", "3"}, "--replay"},
      {{"--com", "3", "--trace", tmp.filePath("no/such/folder/x.trace")}, "cannot write the trace"},
  };
  for (const Case& c : cases) {
    Sim sim(tmp, QStringList{"--dir", dir} + c.args);
    // The simulator must end by itself with code 2; finish() sends no signal, so one that kept
    // running would give -1.
    EXPECT_EQ(sim.finish(), 2) << c.args.join(' ').toStdString();
    EXPECT_NE(sim.errors().find(c.says), std::string::npos) << sim.errors();
    // A refused start must leave no port behind that a program could open.
    EXPECT_FALSE(published(dir + "/COM3"));
  }
}

// What a trace to replay may be: a regular file, lines of at most 1 MiB,
// times that do not go back on a port. Each refusal comes before anything
// is published, does not wait (a FIFO has no writer here) and quotes at most
// 80 characters of the line, control bytes escaped.
TEST(SimReplayProcessTrace, RefusesUnboundedOrDisorderedInputWithAShortMessage) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  const std::string fifo = tmp.filePath("fifo.trace").toStdString();
  // Opening a FIFO for reading normally blocks until a writer comes. A simulator that tried would
  // hang, and finish() would return -1 in place of 2.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const QString longLine = tmp.filePath("long.trace"), garbage = tmp.filePath("garbage.trace");
  const QString backwards = tmp.filePath("backwards.trace"), manyLines = tmp.filePath("lines.trace");
  const QString huge = tmp.filePath("huge.trace");
  {
    // The second line carries 2 MiB of 'A', twice the limit of 1,048,576 bytes, and the message
    // must not repeat it.
    std::ofstream(longLine.toStdString()) << "0.100000 COM3 > 24 39 30 36 39 0D\n"
                                          << "0.2 COM3 > " << std::string(2u << 20, 'A') << "\n";
    // Holds control bytes, among them an escape sequence that would clear a terminal, and bytes
    // above 0x7F, so the quoted text shows whether they are escaped.
    std::ofstream(garbage.toStdString(), std::ios::binary) << "\x01\x1b[2J\xff\xfe COM3 > 24\n";
    // COM4's time is its own; COM3 goes back on line 4.
    std::ofstream(backwards.toStdString()) << "0.100000 COM3 > 24 39 30 36 39 0D\n0.200000 COM3 < 24 30 30 36 30 0D\n"
                                           << "0.050000 COM4 > 24 39 30 36 39 0D\n0.150000 COM3 > 24 39 30 36 39 0D\n";
    // One line of data and 4,194,305 empty ones, just over the limit of 4,194,304. Empty lines
    // count too, although they add no entry to the trace.
    std::ofstream(manyLines.toStdString()) << "0.1 COM3 > 24\n" << std::string((4u << 20) + 1, '\n');
  }
  std::ofstream(huge.toStdString()).close();
  // One byte over 512 MiB, 536,870,913 in all.
  std::filesystem::resize_file(huge.toStdString(), (std::uintmax_t{512} << 20) + 1);  // sparse
  struct Case {
    QString trace;
    const char* says;
  };
  const Case cases[] = {
      {QString::fromStdString(fifo), "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {tmp.path(), "is not a regular file"},
      {longLine, "line 2: longer than 1048576 bytes: '0.2 COM3 > AAAA"},
      {garbage, "line 1: '\\x01\\x1B[2J\\xFF\\xFE' is not a time in seconds"},
      {backwards, "line 4: the time 0.150000 s of 'COM3' goes back from 0.200000 s (line 2)"},
      {manyLines, "more than 4194304 lines"},
      {huge, "larger than 536870912 bytes"},
  };
  for (const Case& c : cases) {
    Sim sim(tmp, {"--dir", dir, "--com", "3", "--replay", c.trace});
    EXPECT_EQ(sim.finish(), 2) << c.trace.toStdString();
    const std::string err = sim.errors();
    // The message also names the file, so each refusal can be traced to its input.
    EXPECT_NE(err.find(std::string("cannot read the trace ") + c.trace.toStdString() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err.substr(0, 400);
    // Bounds the whole of standard error, not just the quoted part, so a long line cannot flood
    // it.
    EXPECT_LT(err.size(), 400u) << "a bad line is quoted short";
    // Line ends and printable ASCII may appear, nothing else. The cast makes the comparisons the
    // same whether char is signed or not.
    EXPECT_TRUE(std::none_of(err.begin(), err.end(), [](char ch) {
      return (static_cast<unsigned char>(ch) < 0x20 && ch != '\n') || static_cast<unsigned char>(ch) >= 0x7F;
    })) << "control bytes are escaped";
    EXPECT_FALSE(published(dir + "/COM3"));
  }

  // --lenient replays a trace whose times go back, with one warning.
  Sim lenient(tmp, {"--dir", dir, "--com", "3", "--replay", backwards, "--port-of-trace", "COM3", "--lenient"});
  ASSERT_TRUE(lenient.waitReady());
  EXPECT_EQ(lenient.terminate(), 0);
  const std::string err = lenient.errors();
  EXPECT_NE(err.find("warning: line 4: the time 0.150000 s of 'COM3' goes back"), std::string::npos) << err;
  // Searches again from behind the first hit; finding nothing there means that the warning was
  // given once.
  EXPECT_EQ(err.find("warning", err.find("warning") + 1), std::string::npos) << "warned once: " << err;
}

#ifdef __linux__
// Peak resident memory of a process in KiB, 0 where it cannot be read.
long peakMemoryKiB(qint64 pid) {
  // Reads the VmHWM line, the highest resident size so far: "VmHWM:   250000 kB" gives 250000. The
  // entry goes away with the process, so it has to be read while the process runs.
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return 0;
}

// The trace of a whole 16 MiB image (131,072 blocks and their acknowledges,
// about 62 MB): the replaying simulator holds less than four times its size.
#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer by a macro, Clang through __has_feature. That test stands in an #if
// of its own, because a compiler without __has_feature could not parse it as part of the condition
// above.
#define VT_ASAN 1
#endif
#endif
TEST(SimReplayProcessTrace, AWholeImageTraceTakesLessThanFourTimesItsSize) {
#ifdef VT_ASAN
  // Leaves the test at this point and marks it as skipped; the code below is still compiled.
  GTEST_SKIP() << "AddressSanitizer's own memory (red zones, quarantine) would be measured";
#endif
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), path = tmp.filePath("whole.trace");
  std::uint64_t size = 0;
  {
    std::ofstream out(path.toStdString(), std::ios::binary);
    // The handshake makes COM3 look like a port that reached Download Code, as in a real session.
    out << "0.000000 COM3 # open COM3\n0.001000 COM3 > 24 31 30 36 31 0D\n0.002000 COM3 < 24 32 30 36 32 0D\n";
    const Bytes data(128, 0x5A);
    std::uint64_t t = 10000;
    // 16 MiB in steps of 128 makes 131,072 blocks. They are 1500 us apart and each acknowledge
    // follows its block by 1200 us, so the times never go back, which the reader would refuse.
    for (std::uint32_t a = 0; a < (1u << 24); a += 128, t += 1500) {
      out << sim::traceBytesLine(t, "COM3", sim::TraceLine::Kind::Written, protocol::blockWriteFrame(a, data));
      // The address goes in with its lowest byte first, so 0x001080 is 80 10 00. The two bytes
      // before the final 0x0D are the same for each block; no update runs against this trace, so
      // only its size and shape matter.
      const std::uint8_t ack[] = {'$', '6', '4', static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8),
                                  static_cast<std::uint8_t>(a >> 16), 0, '0', '0', 0x0D};
      out << sim::traceBytesLine(t + 1200, "COM3", sim::TraceLine::Kind::Arrived, ByteView(ack, sizeof ack));
    }
    // The position after the last write is the size in bytes, taken while the stream is still
    // open.
    size = static_cast<std::uint64_t>(out.tellp());
  }
  // Guards the comparison below: had the trace come out much smaller, the limit would say nothing
  // about a whole image.
  ASSERT_GT(size, 60000000u);
  Sim sim(tmp, {"--dir", dir, "--com", "3", "--replay", path});
  // Given 60 s in place of the usual 10, since a trace of this size takes a while to read in.
  ASSERT_TRUE(sim.waitReady(60000));
  // Taken after the ready line and before terminate(): by then the trace has been read, and the
  // process still exists.
  const long peakKiB = peakMemoryKiB(sim.proc().processId());
  EXPECT_EQ(sim.terminate(), 0);
  // 0 means that the figure could not be read, and it would pass the upper limit unnoticed.
  ASSERT_GT(peakKiB, 0);
  // The peak is in KiB and the size in bytes, hence the factor 1024.
  EXPECT_LT(static_cast<double>(peakKiB) * 1024, 4.0 * static_cast<double>(size))
      << peakKiB << " KiB for a trace of " << size << " bytes";
}
#endif

// ---------------------------------------------------------------------------
// Through veltrane-flash

#ifdef VT_FLASH_EXE

struct FlashRun {
  // Stays -1 when the program could not be run to a normal end, which matches none of the expected
  // codes.
  int exitCode = -1;
  std::string out;
};

// Runs one write on COM3 and waits for its end. The environment variable points the program at the
// folder where the simulator publishes its ports, so COM3 is the simulated one.
FlashRun flashWrite(const QString& dir, const QString& image, const QString& trace) {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(VT_FLASH_EXE), {"write", image, "--port", "COM3", "--trace", trace, "--quiet"});
  FlashRun r;
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) {
    // After a minute, or after a crash, the process is cleared away and the result keeps its -1
    // and empty output.
    p.kill();
    p.waitForFinished(5000);
    return r;
  }
  r.exitCode = p.exitCode();
  // Standard output comes first and standard error after it, so the text does not show how the two
  // were interleaved.
  r.out = p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
  return r;
}

// The frames the program wrote on `port`, in order.
std::vector<Bytes> written(const sim::Trace& t, const std::string& port) {
  // One entry for each write, not joined as in received(): the program records its own writes
  // whole, so the frames can be compared one by one.
  std::vector<Bytes> out;
  for (const auto& l : t.lines)
    if (l.port == port && l.kind == sim::TraceLine::Kind::Written) out.push_back(l.bytes);
  return out;
}

// A fault scenario with the exit code that veltrane-flash must return for it.
struct FlashCase {
  const char* name;
  std::vector<const char*> faults;
  int exitCode;
};

void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.name; }

class FlashReplay : public ::testing::TestWithParam<FlashCase> {};

TEST_P(FlashReplay, ARecordedWriteReplaysWithTheSameExitCodeAndFrames) {
  const FlashCase& c = GetParam();
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), image = writeImage(tmp, "image.bin", 1);
  const QString first = tmp.filePath("first.trace"), second = tmp.filePath("second.trace");
  FlashRun recorded;
  {
    Sim sim(tmp, QStringList{"--dir", dir, "--com", "3"} + faultArgs(c.faults));
    ASSERT_TRUE(sim.waitReady());
    recorded = flashWrite(dir, image, first);
    // The simulator has to be gone before the replaying one publishes COM3 in the same folder.
    ASSERT_EQ(sim.terminate(), 0);
  }
  // Fatal, with the program's output: the replay is of use only if the fault led to the expected
  // end.
  ASSERT_EQ(recorded.exitCode, c.exitCode) << recorded.out;

  Sim replay(tmp, {"--dir", dir, "--com", "3", "--replay", first});
  ASSERT_TRUE(replay.waitReady());
  const FlashRun again = flashWrite(dir, image, second);
  ASSERT_EQ(replay.terminate(), 0);
  EXPECT_EQ(again.exitCode, recorded.exitCode) << again.out << replay.errors();
  const auto a = readTrace(first), b = readTrace(second);
  ASSERT_TRUE(a && b);
  // Content and order of the frames must agree. The times are not compared, as they come from a
  // real clock.
  EXPECT_EQ(written(*b, "COM3"), written(*a, "COM3"));
  EXPECT_EQ(replay.errors().find("left the trace"), std::string::npos) << replay.errors();
}

// Read next to the outcomes of the same rules in the virtual-time tests, the codes line up: 5 no
// handshake, 6 a configuration item failed, 7 the start address failed, 9 the transfer failed, 11
// the link was lost, 0 success.
INSTANTIATE_TEST_SUITE_P(
    EveryFaultKind, FlashReplay,
    ::testing::Values(FlashCase{"clean", {}, 0}, FlashCase{"silentBlocks", {"silent:block>=3"}, 9},
                      FlashCase{"silentItem9", {"silent:item=9"}, 7}, FlashCase{"dropOneAck", {"drop:block=2"}, 0},
                      FlashCase{"delayBeforeResend", {"delay:block=2:us=100000"}, 0},
                      FlashCase{"delayPastGiveUp", {"delay:block=2:us=500000"}, 9},
                      FlashCase{"delayItem", {"delay:item=3:us=700000"}, 0},
                      FlashCase{"corruptAck", {"corrupt:block=1:byte=3:xor=1"}, 0},
                      FlashCase{"corruptHandshake", {"corrupt:cmd=1:byte=1:xor=1"}, 5},
                      FlashCase{"strayBeforeAck", {"stray:block=4"}, 9}, FlashCase{"extraAfterItem", {"extra:item=2"}, 6},
                      FlashCase{"prevaddr", {"prevaddr:block=4"}, 0},
                      FlashCase{"vanishWhileWaiting", {"drop:block=3", "vanish:block=3:us=100000"}, 11}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashReplayTrace, AScanOverSeveralPortsReplaysThePortThatWasUpdated) {
  // The window's trace holds the probes of the ports it tried before the
  // one that answered; the replay takes the port that reached Download Code.
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports"), image = writeImage(tmp, "image.bin", 1);
  const QString first = tmp.filePath("first.trace"), window = tmp.filePath("window.trace");
  {
    Sim sim(tmp, QStringList{"--dir", dir, "--com", "3"} + faultArgs({}));
    ASSERT_TRUE(sim.waitReady());
    ASSERT_EQ(flashWrite(dir, image, first).exitCode, 0);
    ASSERT_EQ(sim.terminate(), 0);
  }
  {
    std::ifstream in(first.toStdString());
    std::ofstream out(window.toStdString());
    // Puts two probed ports in front of the recorded session. The COM3 lines keep their own times,
    // which may be earlier than the 0.102 s before them; that is allowed because times must not go
    // back within one port only.
    out << "0.000000 COM1 # open COM1\n0.000100 COM1 > 24 39 30 36 39 0D\n0.051000 COM1 # close\n"
           "0.051100 COM2 # open COM2\n0.051200 COM2 > 24 39 30 36 39 0D\n0.051300 COM2 < 24 30 30\n"
           "0.102000 COM2 # close\n"
        << in.rdbuf();
  }
  // No port is named, so the choice rests on the handshake, which COM3 alone has sent.
  Sim replay(tmp, {"--dir", dir, "--com", "3", "--replay", window});
  ASSERT_TRUE(replay.waitReady());
  EXPECT_EQ(flashWrite(dir, image, tmp.filePath("second.trace")).exitCode, 0);
  ASSERT_EQ(replay.terminate(), 0);
  EXPECT_EQ(replay.errors().find("left the trace"), std::string::npos) << replay.errors();
}

TEST(FlashReplayTrace, ADifferentImageIsReportedAtItsFirstBlock) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.filePath("ports");
  // Equal ranges and different data, so that the first block is the first frame to differ.
  const QString image = writeImage(tmp, "image.bin", 1), other = writeImage(tmp, "other.bin", 2);
  const QString first = tmp.filePath("first.trace");
  {
    Sim sim(tmp, QStringList{"--dir", dir, "--com", "3"} + faultArgs({}));
    ASSERT_TRUE(sim.waitReady());
    ASSERT_EQ(flashWrite(dir, image, first).exitCode, 0);
    ASSERT_EQ(sim.terminate(), 0);
  }
  Sim replay(tmp, {"--dir", dir, "--com", "3", "--replay", first});
  ASSERT_TRUE(replay.waitReady());
  // The same code as for a device that stops acknowledging blocks, since a strict replay falls
  // silent after the deviation.
  EXPECT_EQ(flashWrite(dir, other, tmp.filePath("second.trace")).exitCode, 9);
  ASSERT_EQ(replay.terminate(), 0);
  const std::string err = replay.errors();
  EXPECT_NE(err.find("block at 0x001000, attempt 1"), std::string::npos) << err;
  EXPECT_NE(err.find("\n  sent:   24 35 "), std::string::npos) << err;
  EXPECT_NE(err.find("\n  traced: 24 35 "), std::string::npos) << err;
}

#else

// Stands in for the tests above where the program's path is not defined, so the gap shows up as a
// skipped test and does not go unnoticed.
TEST(FlashReplay, NeedsTheCommandLineProgram) { GTEST_SKIP() << "veltrane-flash is not built yet"; }

#endif  // VT_FLASH_EXE

#else

// Without VT_SIM_EXE this is the one test that is built here, and it reports the rest as skipped.
TEST(SimReplayProcess, NeedsTheProgram) { GTEST_SKIP() << "veltrane-sim is not built on this platform"; }

#endif  // VT_SIM_EXE

}  // namespace
