// veltrane-flash end to end: the program against veltrane-sim processes on
// pseudo-terminals, one row per outcome, several ports at once, the signals,
// every option of the help, the device lock, the wire trace and its file,
// file names that are not UTF-8.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ReadOnlyFile.h"
#include "SimProcess.h"
#include "image/Image.h"
#include "link/qt/DeviceLock.h"
#include "util/Utf8.h"
#include "ProcessSignal.h"

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

// A temporary folder with the port links, a sample image (and others on
// request) and the simulators a test starts.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    dir_ = tmp_.filePath("ports");
    image_ = writeImage("image.bin", "1000", "4FFF");  // 128 blocks
  }

  QString path(const QString& name) const { return tmp_.filePath(name); }

  QString writeImage(const QString& name, const char* start, const char* end) {
    const QString p = path(name);
    EXPECT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", p, "--start", start, "--end", end}), 0);
    return p;
  }

  // Starts a simulator publishing in the port folder; faults apply to all its devices.
  SimProcess& sim(const QStringList& args) {
    sims_.push_back(std::make_unique<SimProcess>(QStringList{"--dir", dir_} + args));
    EXPECT_TRUE(sims_.back()->waitReady());
    return *sims_.back();
  }

  void expectPasswordGoneFromTheCommandLine(const std::function<void(QProcess&)>& program, const QStringList& args,
                                            const QByteArray& running);
  // `setUp` (may be null) prepares the process before it starts.
  QProcess* startFlash(const QStringList& args, const std::function<void(QProcess&)>& setUp = {}) {
    auto* p = new QProcess;
    procs_.emplace_back(p);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", dir_);
    // The default store is the test's own, never the one in the user's home
    // (which another program may have made, of another schema).
    env.insert("XDG_DATA_HOME", tmp_.filePath("data"));
    p->setProcessEnvironment(env);
    p->setProgram(VT_FLASH_EXE);
    p->setArguments(args);
    if (setUp) setUp(*p);
    p->start();
    return p;
  }

  FlashRun flash(const QStringList& args, const std::function<void(QProcess&)>& setUp = {}, int ms = 60000) {
    QProcess* p = startFlash(args, setUp);
    return finished(p, args, ms);
  }

  // veltrane-flash through bash, for arguments that are bytes: `command`
  // follows "veltrane-flash " and may use printf ('x\377.bin').
  FlashRun flashShell(const QString& command) {
    return flash({}, [&](QProcess& p) {
      p.setWorkingDirectory(tmp_.path());
      p.setProgram("bash");
      p.setArguments({"-c", QString("exec \"%1\" %2").arg(VT_FLASH_EXE, command)});
    });
  }

  FlashRun finished(QProcess* p, const QStringList& args, int ms = 60000) { return finishFlash(*p, args, ms); }

  QByteArray slice(const QString& image, int start, int length) {
    QFile f(image);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll().mid(36 + start, length);
  }
  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }

  QTemporaryDir tmp_;
  QString dir_;
  QString image_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
  std::vector<std::unique_ptr<QProcess>> procs_;
};

// --- write: one row per outcome ------------------------------------------------

struct OutcomeRow {
  const char* name;
  QStringList simArgs;  // besides --dir; empty: no simulator at all
  const char* image;    // "" for the good sample image, else a start..end
  int exitCode;
  const char* outcome;
  const char* resultLine;  // a regular expression for the whole line
};

class WriteOutcome : public CliTest, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(WriteOutcome, ExitCodeResultLineAndJson) {
  const OutcomeRow& row = GetParam();
  QString image = image_;
  if (*row.image) {
    const QStringList range = QString(row.image).split("..");
    image = writeImage("other.bin", qPrintable(range[0]), qPrintable(range[1]));
  }
  // A fresh device for each run (one row makes its port vanish).
  const QString frames = path("frames.txt");
  auto device = [&] {
    sims_.clear();
    if (!row.simArgs.isEmpty()) sim(row.simArgs + QStringList{"--pacing", "off", "--frames-out", frames});
  };

  device();
  const FlashRun text = flash({"write", image, "--port", "COM3"});
  EXPECT_EQ(text.code, row.exitCode) << text.out.toStdString() << text.err.toStdString();
  const QString line = text.out.trimmed();
  EXPECT_TRUE(QRegularExpression(QString("^") + row.resultLine + "$").match(line).hasMatch())
      << "line: " << line.toStdString();

  device();
  const FlashRun json = flash({"write", image, "--port", "COM3", "--json"});
  EXPECT_EQ(json.code, row.exitCode);
  EXPECT_TRUE(json.out.startsWith("{\"port\":\"COM3\",")) << json.out.toStdString();
  EXPECT_TRUE(json.out.contains(QString("\"outcome\":\"%1\"").arg(row.outcome))) << json.out.toStdString();
  EXPECT_TRUE(json.out.contains(QString("\"exit_code\":%1,").arg(row.exitCode))) << json.out.toStdString();
  // The hint is a field of its own beside the detail.
  EXPECT_TRUE(json.out.contains(row.exitCode == 0 ? "\"hint\":null," : "\"hint\":\"")) << json.out.toStdString();
  EXPECT_EQ(json.out.count('\n'), 1);

  if (std::string(row.outcome) == "image_refused") {
    // Checked first: nothing was sent to the device.
    for (auto& s : sims_) s->terminate();
    EXPECT_EQ(read(frames), QByteArray());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WriteOutcome,
    ::testing::Values(
        OutcomeRow{"Ok", {"--com", "3"}, "", 0, "ok",
                   R"(COM3: Uart Update Code OK \(128 blocks, 16384 bytes in \d+\.\d\d s, [\d.]+ KB/s, 0 resends\))"},
        OutcomeRow{"SliceNotWholeBlocks", {"--com", "3"}, "1000..4FFE", 3, "image_refused",
                   R"(COM3: Uart Update Code Fail: image refused: the slice 0x001000\.\.0x004FFE is not a whole number of 128-byte blocks \(16383 bytes\); `veltrane-flash pack --pad` makes an image of whole blocks)"},
        OutcomeRow{"AbsentPort", {}, "", 4, "no_device",
                   R"(COM3: Uart Update Code Fail: no such port; there is no serial port now: is the adapter plugged in\? see docs/troubleshooting\.md)"},
        OutcomeRow{"SilentPort", {"--silent", "3"}, "", 4, "no_device",
                   R"(COM3: Uart Update Code Fail: no device answered the probe; is the board powered and in boot-loader mode\? `veltrane-flash ports` lists the ports; see docs/troubleshooting\.md)"},
        OutcomeRow{"NoHandshake", {"--com", "3", "--fault", "silent:cmd=1"}, "", 5, "no_handshake",
                   R"(COM3: Uart Update Code Fail: handshake not answered in 30 ms; the device answered the probe but not the handshake: reset the board into boot-loader mode and write again)"},
        OutcomeRow{"Item2Refused", {"--com", "3", "--check-word2", "11111111"}, "", 6, "config_failed",
                   R"(COM3: Uart Update Code Fail: item 2 refused: the reply [0-9A-F ]+ was not accepted; the image's check words do not match this device: is it the image for this board\?)"},
        OutcomeRow{"StartAddress", {"--com", "3", "--fault", "silent:item=9"}, "", 7, "start_address_failed",
                   R"(COM3: Uart Update Code Start Address Fail: item 9 not answered in 1500 ms; the device stopped answering: reset the board into boot-loader mode and write again)"},
        OutcomeRow{"EndAddress", {"--com", "3", "--fault", "silent:item=10"}, "", 8, "end_address_failed",
                   R"(COM3: Uart Update Code End Address Fail: item 10 not answered in 1500 ms; the device stopped answering: reset the board into boot-loader mode and write again)"},
        OutcomeRow{"BlockNotAcknowledged", {"--com", "3", "--fault", "silent:block>=37"}, "", 9, "transfer_failed",
                   R"(COM3: Uart Update Code Fail: block 38 at 0x002280 not acknowledged in 300 ms \(written 2 times\); check the cable and the adapter, then write again \(the whole image is sent again\); see docs/troubleshooting\.md)"},
        OutcomeRow{"ClosingItem", {"--com", "3", "--fault", "silent:item=7"}, "", 10, "closing_failed",
                   R"(COM3: Uart Update Code Fail: closing item 7 not answered in 30 ms; every block was acknowledged but the device did not confirm the end: write again)"},
        OutcomeRow{"PortVanishes", {"--com", "3", "--fault", "vanish:block=10"}, "", 11, "link_failed",
                   R"(COM3: Uart Update Code Fail: the port was lost: the device went away or its driver failed \(at block \d+ at 0x[0-9A-F]{6}\); is the cable still plugged in\? plug it in again and write again; see docs/troubleshooting\.md)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, WriteLeavesTheDeviceMemoryEqualToTheSlice) {
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--memory-out", path("mem.bin")});
  const FlashRun r = flash({"write", image_, "--port", path("ports/COM3"), "--json"});
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  // A port given as a path is named as given.
  EXPECT_TRUE(r.out.startsWith(QString("{\"port\":\"%1\",").arg(path("ports/COM3")))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("\"blocks_acknowledged\":128,")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("\"start\":\"1000\",\"end\":\"4FFF\",")) << r.out.toStdString();
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("mem.bin")), slice(image_, 0x1000, 128 * 128));
}

// A user who may not use the device is told how to get access. Run as an
// unprivileged user (setpriv), against a pseudo-terminal that only its
// owner, root, may open.
TEST_F(CliTest, APortWithoutPermissionSaysHowToGetAccess) {
  if (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  QFile::setPermissions(tmp_.path(), QFile::permissions(tmp_.path()) | QFileDevice::ExeOther | QFileDevice::ReadOther);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir_);
  env.remove("XDG_RUNTIME_DIR");
  env.remove("LSAN_OPTIONS");  // its suppressions file may lie where that user cannot read
  const QStringList asNobody{"--reuid=65534", "--regid=65534", "--clear-groups", VT_FLASH_EXE};
  QProcess probe;
  probe.setProcessEnvironment(env);
  probe.start("setpriv", asNobody + QStringList{"--version"});
  if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
    GTEST_SKIP() << "the build folder is out of reach of an unprivileged user";

  SimProcess& s = sim({"--com", "3", "--pacing", "off"});
  QProcess p;
  p.setProcessEnvironment(env);
  p.start("setpriv", asNobody + QStringList{"write", image_, "--port", "COM3"});
  ASSERT_TRUE(p.waitForFinished(60000));
  const QString out = QString::fromUtf8(p.readAllStandardOutput());
  EXPECT_EQ(p.exitCode(), 4) << out.toStdString() << p.readAllStandardError().toStdString();
  EXPECT_TRUE(QRegularExpression(R"(^COM3: Uart Update Code Fail: [^:]+; no permission to use /dev/pts/\d+; on Debian, )"
                                 R"(join the dialout group: sudo usermod -aG dialout \$USER, then log in again; see docs/troubleshooting\.md\n$)")
                  .match(out)
                  .hasMatch())
      << out.toStdString();
  EXPECT_EQ(s.terminate(), 0);
}

// Runs a program of the test as the unprivileged user nobody (setpriv),
// without the variables that name root's own folders.
void asNobody(QProcess& p) {
  QProcessEnvironment env = p.processEnvironment();
  env.remove("XDG_RUNTIME_DIR");
  env.remove("LSAN_OPTIONS");
  p.setProcessEnvironment(env);
  p.setArguments(QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", p.program()} + p.arguments());
  p.setProgram("setpriv");
}

// An image this user may not read is said in words, with what to do, by
// write, info, pack and the station alike. Run as an unprivileged user
// (setpriv): root reads every file.
TEST_F(CliTest, AnImageWithoutPermissionIsSaidInWords) {
  if (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  QFile::setPermissions(tmp_.path(), QFile::permissions(tmp_.path()) | QFileDevice::ExeOther | QFileDevice::ReadOther);
  if (flash({"--version"}, asNobody).code != 0) GTEST_SKIP() << "the build folder is out of reach of an unprivileged user";
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt")});
  const QString locked = path("locked.bin");
  ASSERT_TRUE(QFile::copy(image_, locked));
  ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  const QString refused = "the image file cannot be opened (permission denied); this user may not read the file (`ls "
                          "-l` shows its owner and mode): copy it where you may read it, or have its owner allow "
                          "reading (chmod a+r)";
  struct Row {
    QStringList args;
    int code;
    QString out;  // the whole of standard output
    QString err;  // the whole of standard error
  };
  const std::vector<Row> rows = {
      {{"write", locked, "--port", "COM3"}, 3, "COM3: Uart Update Code Fail: image refused: " + refused + "\n", ""},
      {{"station", locked, "--port", "COM3", "--count", "1"}, 3,
       "COM3: Uart Update Code Fail: image refused: " + refused + "\n", ""},
      {{"info", locked}, 3, "Image:          " + locked + "\nDownload Code:  would refuse it: " + refused + "\n", ""},
      {{"pack", locked, "--start", "1000", "--check-word1", "01020304", "--check-word2", "05060708", "-o",
        path("packed.bin")},
       3, "",
       "veltrane-flash: pack: cannot read " + locked +
           ": permission denied; this user may not read the file (`ls -l` shows its owner and mode): copy it where "
           "you may read it, or have its owner allow reading (chmod a+r)\n"},
  };
  for (const Row& row : rows) {
    const FlashRun r = flash(row.args, asNobody);
    const std::string what = row.args.join(' ').toStdString() + "\n" + r.out.toStdString() + r.err.toStdString();
    EXPECT_EQ(r.code, row.code) << what;
    EXPECT_EQ(r.out.toStdString(), row.out.toStdString()) << what;
    EXPECT_EQ(r.err.toStdString(), row.err.toStdString()) << what;
  }
  EXPECT_FALSE(QFileInfo::exists(path("packed.bin")));
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("frames.txt")), QByteArray()) << "no port was opened";
}

TEST_F(CliTest, AnUnwritableTraceFileIsAUsageErrorBeforeAnythingIsSent) {
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt")});
  const FlashRun r = flash({"write", image_, "--port", "COM3", "--trace", path("no/such/folder/trace.txt")});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.contains("trace")) << r.err.toStdString();
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("frames.txt")), QByteArray());
}

TEST_F(CliTest, UsageErrors) {
  const std::vector<QStringList> rows = {
      {"write", "image.bin"},                                  // no port
      {"write", "image.bin", "--port", "COM3", "--scan"},      // two ways to choose
      {"write", "image.bin", "--port", "COM3", "--port", "com3"},
      {"write", "image.bin", "--port", "ttyUSB0"},             // neither COMn nor a path
      {"pins", "--port", "COM3", "0,16"},                      // P0.16 cannot be set
      {"pins", "--port", "COM3", "0x00008000"},                // P0.15 cannot be set
      {"pins", "--port", "COM3", "32"},
      {"device-id", "--port", "COM3", "x"},
      {"frobnicate"},
      {"write", "--no-such-option"},
  };
  for (const QStringList& args : rows) {
    const FlashRun r = flash(args);
    EXPECT_EQ(r.code, 2) << args.join(' ').toStdString();
    EXPECT_FALSE(r.err.isEmpty()) << args.join(' ').toStdString();
  }
  // Each command's help: its own options and examples; the exit codes and
  // Qt's own help lines are not there; `help COMMAND` is the same text.
  for (const char* cmd : {"info", "ports", "scan", "write", "pins", "device-id", "send70", "pack", "station", "records"}) {
    const FlashRun r = flash({cmd, "--help"});
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_TRUE(r.out.startsWith(QString("Usage: veltrane-flash %1 ").arg(cmd))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QRegularExpression(QString("\nExamples:\n  veltrane-flash %1[ \n]").arg(cmd))))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("130  interrupted")) << cmd;
    EXPECT_FALSE(r.out.contains("--help-all")) << cmd;
    EXPECT_EQ(flash({"help", cmd}).out, r.out) << cmd;
  }
  const FlashRun top = flash({"--help"});
  EXPECT_TRUE(top.out.contains("130  interrupted")) << top.out.toStdString();
  EXPECT_EQ(flash({"help"}).out, top.out);
}

// --- info, scan, the port commands ----------------------------------------------

TEST_F(CliTest, InfoOnAGoodAndARefusedImage) {
  vt::image::BufferedFile f(image_.toStdString());
  const std::uint16_t sum = vt::image::rangeChecksum(f, 0x1000, 0x4FFF, {});
  const QString line = "CheckSum 0x1000~0x4FFF: " + QString::number(sum, 16).toUpper();

  FlashRun r = flash({"info", image_});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.contains(line)) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("128 blocks")) << r.out.toStdString();
  // In its own words: what the range is and what Download Code would do.
  EXPECT_TRUE(r.out.contains("Item-3 range:   00000000 .. 00000200  (the device's item-3 value must lie in it)"))
      << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("Download Code:  would send 128 blocks, 16384 bytes, about 1.7 s at 115200 baud"))
      << r.out.toStdString();
  r = flash({"info", image_, "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.contains("\"information\":\"" + line + "\"")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("\"blocks_total\":128,\"refused\":null,\"hint\":null}")) << r.out.toStdString();

  // The file ends before the slice does.
  const QString shortImage = path("short.bin");
  QFile::copy(image_, shortImage);
  QFile(shortImage).resize(36 + 0x4000);
  r = flash({"info", shortImage, "--json"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.out.contains("\"refused\":\"the file (16420 bytes) ends before the slice")) << r.out.toStdString();
  r = flash({"info", path("missing.bin")});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.out.contains("would refuse it: the image file cannot be opened (no such file)\n"))
      << r.out.toStdString();
}

TEST_F(CliTest, ScanFindsTheFirstOrEveryPortThatAnswers) {
  FlashRun r = flash({"scan"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out.trimmed(), "No Device Detected");

  sim({"--silent", "2", "--com", "5", "--com", "9", "--pacing", "off"});
  r = flash({"scan"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.startsWith("Device Detected on COM5 (")) << r.out.toStdString();
  r = flash({"scan", "--all", "--json"});
  EXPECT_EQ(r.code, 0);
  const QStringList lines = r.out.trimmed().split('\n');
  ASSERT_EQ(lines.size(), 2) << r.out.toStdString();
  EXPECT_TRUE(lines[0].startsWith("{\"port\":\"COM5\",\"device\":\"/dev/")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("{\"port\":\"COM9\",\"device\":\"/dev/")) << lines[1].toStdString();

  // write --scan takes the first, --all every one.
  r = flash({"write", image_, "--scan"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.startsWith("COM5: Uart Update Code OK")) << r.out.toStdString();
  r = flash({"write", image_, "--all"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out.count("Uart Update Code OK"), 2) << r.out.toStdString();
}

TEST_F(CliTest, PortCommands) {
  struct Row {
    QStringList faults;
    QStringList args;
    int code;
    const char* out;  // a regular expression for the whole output
  };
  const char* lost = "the port was lost: the device went away or its driver failed";
  const std::vector<Row> rows = {
      {{}, {"pins", "--port", "COM3", "0,5,31"}, 0, "COM3: IO Set OK"},
      // A port lost while the command waits is a link failure, as for write
      // (the reply is lost first, so the loss always comes before an answer).
      {{"--fault", "drop:cmd=7", "--fault", "vanish:cmd=7:us=0"}, {"pins", "--port", "COM3", "1"}, 11,
       "COM3: IO Set Fail: %1"},
      {{"--fault", "drop:cmd=D", "--fault", "vanish:cmd=D:us=0"}, {"device-id", "--port", "COM3", "5"}, 11,
       "COM3: device ID 5 not acknowledged: %1"},
      {{"--fault", "silent:cmd=7"}, {"pins", "--port", "COM3", "0x80000021"}, 12, "COM3: IO Set Fail"},
      {{}, {"device-id", "--port", "COM3", "5"}, 0, "COM3: device ID 5 acknowledged"},
      {{"--fault", "silent:cmd=D"}, {"device-id", "--port", "COM3", "5"}, 12, "COM3: device ID 5 not acknowledged"},
      {{}, {"send70", "--port", "COM3"}, 0, "COM3: '70' sent"},
  };
  for (const Row& row : rows) {
    SimProcess s(QStringList{"--dir", dir_, "--com", "3", "--pacing", "off", "--frames-out", path("f.txt")} +
                 row.faults);
    ASSERT_TRUE(s.waitReady());
    const FlashRun r = flash(row.args);
    EXPECT_EQ(r.code, row.code) << row.args.join(' ').toStdString() << r.err.toStdString();
    const QString want = QString(row.out).contains("%1") ? QString(row.out).arg(lost) : QString(row.out);
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(want)).match(r.out.trimmed()).hasMatch())
        << r.out.toStdString();
    ASSERT_EQ(s.terminate(), 0);
    EXPECT_FALSE(read(path("f.txt")).isEmpty()) << "the command reached the device";
  }
  const FlashRun r = flash({"pins", "--port", "COM4", "1"});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains("COM4: no such port")) << r.err.toStdString();
}

// --- several boards at once ------------------------------------------------------

TEST_F(CliTest, ThreePortsAtOnceWithOneDeviceThatStopsAnswering) {
  SimProcess& good = sim({"--com", "3", "--com", "4", "--pacing", "on", "--memory-out", path("mem%n.bin")});
  sim({"--com", "5", "--pacing", "on", "--fault", "silent:block>=20"});
  const FlashRun r = flash({"write", image_, "--port", "COM3", "--port", "COM5", "--port", "COM4"});
  // The failure's code, although COM3 (given first) succeeded.
  EXPECT_EQ(r.code, 9) << r.out.toStdString() << r.err.toStdString();
  const QStringList lines = r.out.trimmed().split('\n');
  ASSERT_EQ(lines.size(), 4) << r.out.toStdString();
  EXPECT_EQ(lines.last(), "2 of 3 ports OK");
  EXPECT_EQ(r.out.count(QRegularExpression("^COM[34]: Uart Update Code OK \\(128 blocks", QRegularExpression::MultilineOption)), 2)
      << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("COM5: Uart Update Code Fail: block 21 at 0x001A00 not acknowledged in 300 ms (written 2 times)"))
      << r.out.toStdString();
  // Every port has its own progress.
  for (const char* port : {"COM3 [", "COM4 [", "COM5 ["}) EXPECT_TRUE(r.err.contains(port)) << r.err.toStdString();
  ASSERT_EQ(good.terminate(), 0);
  EXPECT_EQ(read(path("mem3.bin")), slice(image_, 0x1000, 128 * 128));
  EXPECT_EQ(read(path("mem4.bin")), slice(image_, 0x1000, 128 * 128));
}

TEST_F(CliTest, TwoPortsSendTheImageCheckedWhenAnotherIsRenamedOverItsPath) {
  // The image is checked once, before any port opens; the moment the check
  // closes the file, a different image (another range, other bytes) is
  // renamed over its path, while the ports are still being opened and probed.
  // No pause is built into the program for this, so a write that went back
  // to the path after the probe is caught only when the rename wins that
  // race; JobImage.AnImageRenamedOverThePathAfterTheCheckIsNotWhatIsSent
  // (test_job) replaces the file at a fixed point every time.
  const QString other = writeImage("other.bin", "1000", "2FFF");  // 64 blocks
  {
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    for (qsizetype i = 36; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    ASSERT_TRUE(f.seek(0) && f.write(bytes) == bytes.size());
  }
  const QByteArray checked = slice(image_, 0x1000, 128 * 128);
  SimProcess& s = sim({"--com", "3", "--com", "4", "--pacing", "on", "--memory-out", path("mem%n.bin")});
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(image_).constData(), IN_CLOSE_NOWRITE), 0);
  QProcess* p = startFlash({"write", image_, "--port", "COM3", "--port", "COM4", "--quiet"});
  pollfd closed{watch, POLLIN, 0};
  const int seen = ::poll(&closed, 1, 30000);
  ::close(watch);
  ASSERT_EQ(seen, 1) << "veltrane-flash never closed the image";
  ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(image_).constData()), 0);

  ASSERT_TRUE(p->waitForFinished(60000));
  const QString out = QString::fromUtf8(p->readAllStandardOutput());
  EXPECT_EQ(p->exitCode(), 0) << out.toStdString();
  EXPECT_EQ(out.count(QRegularExpression("^COM[34]: Uart Update Code OK \\(128 blocks, 16384 bytes",
                                         QRegularExpression::MultilineOption)),
            2)
      << out.toStdString();
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("mem3.bin")), checked);
  EXPECT_EQ(read(path("mem4.bin")), checked);
}

// write --record reads the image once. A store that is slow to open (a
// server that takes the connection and never answers) leaves time to rename
// another image over the path once the opening has begun; what was sent and
// what its record says of the image are still the one image read first.
TEST_F(CliTest, TheRecordOfAWriteDescribesTheImageSentWhenAnotherIsRenamedWhileTheStoreOpens) {
  const QString other = writeImage("other.bin", "1000", "2FFF");  // 64 blocks
  const QByteArray sent = read(image_);
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--memory-out", path("mem.bin")});
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const QStringList args{"write", image_, "--port", "COM3", "--quiet", "--station", "W", "--spool", path("spool.db"),
                         "--record", QString("postgresql://line@127.0.0.1:%1/line").arg(ntohs(address.sin_port))};
  QProcess* p = startFlash(args);
  pollfd incoming{listener, POLLIN, 0};
  const int seen = ::poll(&incoming, 1, 30000);
  const int silent = seen == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);  // later attempts are refused at once
  ASSERT_GE(silent, 0) << "veltrane-flash never connected to the store";
  ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(image_).constData()), 0);
  const FlashRun r = finished(p, args);
  ::close(silent);
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.startsWith("COM3: Uart Update Code OK (128 blocks, 16384 bytes")) << r.out.toStdString();
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("mem.bin")), sent.mid(36 + 0x1000, 128 * 128));

  const FlashRun listed = flash({"records", "--record", path("spool.db"), "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err.toStdString();
  const QJsonObject rec = QJsonDocument::fromJson(listed.out.toUtf8()).object();
  EXPECT_EQ(rec["image"].toString(), image_);
  EXPECT_EQ(rec["blocks_total"].toInt(), 128) << listed.out.toStdString();
  EXPECT_EQ(rec["image_size"].toInteger(), sent.size());
  EXPECT_EQ(rec["image_sha256"].toString(),
            QString::fromLatin1(QCryptographicHash::hash(sent, QCryptographicHash::Sha256).toHex()));
}

// Waits until the run's progress (on stderr) shows every port given sending
// blocks; the progress read so far is in *err.
bool sendingBlocks(QProcess* p, const QStringList& ports, QByteArray* err) {
  QDeadlineTimer deadline(30000);
  auto all = [&] {
    for (const QString& port : ports)
      if (!err->contains((port + " [").toUtf8())) return false;
    return true;
  };
  while (!all() && !deadline.hasExpired() && p->state() != QProcess::NotRunning) {
    p->waitForReadyRead(50);
    *err += p->readAllStandardError();
  }
  return all();
}

class StopSignal : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, StopsEveryPortClosesTheTraceRemovesTheLocksAndEndsWith130) {
  const QString big = writeImage("big.bin", "1000", "10FFF");  // 512 blocks, about 7 s paced
  sim({"--com", "3", "--com", "4", "--pacing", "on"});
  const std::string lock3 = vt::link::qt::deviceLockPath(QFile::symLinkTarget(path("ports/COM3")).toStdString());
  const std::string lock4 = vt::link::qt::deviceLockPath(QFile::symLinkTarget(path("ports/COM4")).toStdString());
  QProcess* p = startFlash({"write", big, "--port", "COM3", "--port", "COM4", "--trace", path("trace.txt")});
  QByteArray err;
  ASSERT_TRUE(sendingBlocks(p, {"COM3", "COM4"}, &err)) << err.toStdString();
  EXPECT_TRUE(QFile::exists(QString::fromStdString(lock3)) && QFile::exists(QString::fromStdString(lock4)));
  vt::test::signalProgram(*p, GetParam());
  ASSERT_TRUE(p->waitForFinished(10000));
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 130);
  const QString out = QString::fromUtf8(p->readAllStandardOutput());
  for (const char* port : {"COM3", "COM4"})
    EXPECT_TRUE(QRegularExpression(QString("^%1: Uart Update Code Fail: interrupted at block \\d+ of 512$").arg(port),
                                   QRegularExpression::MultilineOption)
                    .match(out)
                    .hasMatch())
        << out.toStdString();
  // Every port was closed, and its lock let go.
  const QByteArray trace = read(path("trace.txt"));
  EXPECT_TRUE(trace.contains(" COM3 # close\n") && trace.contains(" COM4 # close\n"));
  EXPECT_TRUE(trace.contains(" COM3 # outcome interrupted\n") && trace.contains(" COM4 # outcome interrupted\n"));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(lock3)) || QFile::exists(QString::fromStdString(lock4)));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// --- the wire trace ----------------------------------------------------------------

TEST_F(CliTest, TheTracesWrittenFramesAreTheFramesTheDeviceReceived) {
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt"), "--fault", "drop:block=5:once"});
  const FlashRun r = flash({"write", image_, "--port", "COM3", "--trace", path("trace.txt"), "--quiet"});
  ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.err.isEmpty()) << "--quiet: " << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(", 1 resend)")) << r.out.toStdString();
  ASSERT_EQ(s.terminate(), 0);

  const QRegularExpression lineRe(R"(^(\d+\.\d{6}) COM3 ([<>#]) (.+)$)");
  QStringList written, events;
  double last = 0;
  bool arrived = false;
  for (const QString& line : QString::fromUtf8(read(path("trace.txt"))).split('\n', Qt::SkipEmptyParts)) {
    const auto m = lineRe.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    EXPECT_GE(m.captured(1).toDouble(), last);
    last = m.captured(1).toDouble();
    if (m.captured(2) == ">") {
      // The simulator logs block frames by their first 7 bytes.
      QString bytes = m.captured(3);
      if (bytes.startsWith("24 35 ")) bytes = bytes.left(7 * 3 - 1);
      written << bytes;
    } else if (m.captured(2) == "#") {
      events << m.captured(3);
    } else {
      arrived = true;
    }
  }
  QStringList received;
  for (const QString& line : QString::fromUtf8(read(path("frames.txt"))).split('\n', Qt::SkipEmptyParts))
    received << line.section(' ', 1);
  EXPECT_EQ(written, received);
  EXPECT_EQ(written.size(), 1 + 1 + 6 + 129 + 2);  // probe, handshake, items, blocks + 1 resend, closing
  EXPECT_TRUE(arrived);
  ASSERT_GE(events.size(), 3);
  EXPECT_TRUE(events.first().startsWith("open /dev/")) << events.first().toStdString();
  EXPECT_TRUE(events.contains("resend"));
  EXPECT_EQ(events.mid(events.size() - 2), (QStringList{"close", "outcome ok"}));
}

// --- every option of the help --------------------------------------------------

// Each option a command's --help lists does what it says, and --help itself
// runs nothing: no frame reaches the device, no trace file is made. An option
// that the help lists without a row here fails the test.
TEST_F(CliTest, EveryOptionOfTheHelpDoesWhatItSays) {
  const QString trace = path("t.txt");
  struct Row {
    QStringList args;  // "IMG" and "TRACE" stand for the image and the trace file
    int code;
    const char* out;   // a regular expression that stdout must match somewhere
    bool device;       // frames reach the device
    bool traceFile;    // the trace file exists afterwards
    bool quiet = false;  // nothing on stderr
    const char* err = nullptr;  // a regular expression that stderr must match somewhere
  };
  // A server that cannot be reached: the records wait in the spool.
  const QString away = "postgresql://line@127.0.0.1:1/line";
  const std::vector<Row> rows = {
      {{"info", "IMG", "--help"}, 0, "^Usage: veltrane-flash info ", false, false},
      {{"info", "IMG", "-h"}, 0, "^Usage: veltrane-flash info ", false, false},
      {{"info", "IMG", "--json"}, 0, "^\\{\"image\":", false, false},
      {{"info", "IMG", "--words"}, 0, "^--check-word1 12345678 --check-word2 9ABCDEF0 --range-low ", false, false},
      {{"ports", "--help"}, 0, "^Usage: veltrane-flash ports ", false, false},
      {{"ports", "-h"}, 0, "^Usage: veltrane-flash ports ", false, false},
      {{"scan", "-h"}, 0, "^Usage: veltrane-flash scan ", false, false},
      {{"write", "IMG", "--port", "COM3", "-h"}, 0, "^Usage: veltrane-flash write ", false, false},
      {{"pins", "--port", "COM3", "-h", "1"}, 0, "^Usage: veltrane-flash pins ", false, false},
      {{"device-id", "--port", "COM3", "-h", "5"}, 0, "^Usage: veltrane-flash device-id ", false, false},
      {{"send70", "--port", "COM3", "-h"}, 0, "^Usage: veltrane-flash send70 ", false, false},
      {{"ports", "--json"}, 0, "^\\{\"port\":\"COM3\",\"device\":\"/dev/", false, false},
      {{"scan", "--trace", "TRACE", "--help"}, 0, "^Usage: veltrane-flash scan ", false, false},
      {{"scan", "--all"}, 0, "^Device Detected on COM3 ", true, false},
      {{"scan", "--json"}, 0, "^\\{\"port\":\"COM3\",\"device\":", true, false},
      {{"scan", "--trace", "TRACE"}, 0, "^Device Detected on COM3 ", true, true},
      {{"write", "IMG", "--port", "COM3", "--trace", "TRACE", "--help"}, 0, "^Usage: veltrane-flash write ", false,
       false},
      {{"write", "IMG", "-p", "COM3", "--quiet"}, 0, "^COM3: Uart Update Code OK ", true, false, true},
      {{"write", "IMG", "--port", "COM3", "-q"}, 0, "^COM3: Uart Update Code OK ", true, false, true},
      {{"write", "IMG", "--scan", "--quiet"}, 0, "^COM3: Uart Update Code OK ", true, false},
      {{"write", "IMG", "--all", "--quiet"}, 0, "^COM3: Uart Update Code OK ", true, false},
      {{"write", "IMG", "--port", "COM3", "--json", "--quiet"}, 0, "^\\{\"port\":\"COM3\",.*\"outcome\":\"ok\"", true,
       false},
      {{"write", "IMG", "--port", "COM3", "--trace", "TRACE", "--quiet"}, 0, "^COM3: Uart Update Code OK ", true, true},
      {{"write", "IMG", "--port", "COM3", "--record", "RECORDS", "--station", "line-7", "--operator", "kim", "--json",
        "--quiet"},
       0, "^\\{\"port\":\"COM3\",.*\"outcome\":\"ok\"", true, false},
      {{"pins", "--port", "COM3", "--trace", "TRACE", "--help", "1"}, 0, "^Usage: veltrane-flash pins ", false, false},
      {{"pins", "-p", "COM3", "--json", "1"}, 0, "^\\{\"port\":\"COM3\",.*\"result\":\"IO Set OK\"", true, false},
      {{"pins", "--port", "COM3", "--trace", "TRACE", "1"}, 0, "^COM3: IO Set OK$", true, true},
      {{"device-id", "--port", "COM3", "--help", "5"}, 0, "^Usage: veltrane-flash device-id ", false, false},
      {{"device-id", "-p", "COM3", "--json", "5"}, 0, "\"acknowledged\":true", true, false},
      {{"device-id", "--port", "COM3", "--trace", "TRACE", "5"}, 0, "^COM3: device ID 5 acknowledged$", true, true},
      {{"send70", "--port", "COM3", "--help"}, 0, "^Usage: veltrane-flash send70 ", false, false},
      {{"send70", "-p", "COM3", "--json"}, 0, "\"sent\":true", true, false},
      {{"send70", "--port", "COM3", "--trace", "TRACE"}, 0, "^COM3: '70' sent$", true, true},
      {{"write", "IMG", "--port", "COM3", "--record", away, "--spool", "SPOOL", "--quiet"}, 0,
       "^COM3: Uart Update Code OK ", true, false, false, "records wait in .*/spool\\.db.*\n.*1 record still waiting"},
      // A board stays in place on COM3: --count 1 ends the station after it.
      {{"station", "IMG", "--port", "COM3", "-h"}, 0, "^Usage: veltrane-flash station ", false, false},
      {{"station", "IMG", "--port", "COM3", "--count", "1", "--help"}, 0, "^Usage: veltrane-flash station ", false,
       false},
      {{"station", "IMG", "-p", "COM3", "--count", "1", "--no-record", "--quiet"}, 0,
       "\\ACOM3: unit 1: Uart Update Code OK \\(.*\\)\\nstation: 1 board, 1 OK, 0 failed\\n\\z", true, false, true},
      {{"station", "IMG", "--all", "--count", "1", "--no-record", "-q"}, 0, "^COM3: unit 1: Uart Update Code OK ", true,
       false, true},
      {{"station", "IMG", "--all", "--port-filter", "name=COM3", "--baud", "115200", "--count", "1", "--no-record", "-q"},
       0, "^COM3: unit 1: Uart Update Code OK ", true, false, true},
      {{"station", "IMG", "-p", "COM3", "-b", "115200", "--count", "1", "--no-record", "-q"}, 0,
       "^COM3: unit 1: Uart Update Code OK ", true, false},
      // The bell rings on a FAIL, and only on a terminal: nothing here.
      {{"station", "IMG", "-p", "COM3", "--count", "1", "--no-record", "--bell", "-q"}, 0,
       "^COM3: unit 1: Uart Update Code OK ", true, false, true},
      {{"station", "IMG", "--port", "COM3", "--count", "1", "--retries", "2", "--record", "RECORDS", "--station",
        "line-7", "--operator", "kim", "--json", "--quiet"},
       0,
       "^\\{\"port\":\"COM3\",.*\"unit\":2,\"attempt\":1,\"attempts_allowed\":3,\"station\":\"line-7\",\"operator\":\"kim\""
       ".*\\}\\n\\{\"summary\":\\{\"boards\":1,\"ok\":1,\"failed\":0,\"records_waiting\":0,\"records_failed\":0\\}\\}\\n\\z",
       true, false, true},
      {{"station", "IMG", "--port", "COM3", "--count", "1", "--record", away, "--spool", "SPOOL", "--trace", "TRACE"},
       0, "^station: 2 records still waiting for the server", true, true, false, "records wait in .*/spool\\.db"},
      // Serial numbers: each board gets its own, kept in an SQLite store.
      {{"station", "IMG", "-p", "COM3", "--count", "1", "--record", "SERIALS", "--serial-at", "1000", "--serial-format",
        "u32be", "--serial-first", "7", "--serial-last", "9", "--serial-pool", "cli", "--serial-lease", "5", "-q"},
       0, "\\ACOM3: unit 1: serial 7: Uart Update Code OK \\(.*\\)\\nstation: 1 board, 1 OK, 0 failed\\n\\z", true, false},
      {{"station", "IMG", "-p", "COM3", "--count", "1", "--record", "SERIALS", "--serial-at", "1000", "--serial-format",
        "ascii:4", "--serial-list", "LIST", "-q"},
       0, "\\ACOM3: unit 2: serial SN-7: Uart Update Code OK ", true, false},
      {{"write", "IMG", "-p", "COM3", "--record", "SERIALS", "--serial-at", "1000", "--serial-format", "u32be",
        "--serial-first", "7", "--serial-last", "9", "--serial-pool", "cli", "--serial-lease", "5", "-q"},
       0, "\\ACOM3: serial 8: Uart Update Code OK ", true, false},
      {{"write", "IMG", "-p", "COM3", "--record", "SERIALS", "--serial-at", "1000", "--serial-format", "ascii:4",
        "--serial-list", "LIST", "--json", "-q"},
       0, "^\\{\"port\":\"COM3\",.*\"outcome\":\"ok\".*\"serial\":\"SN-8\",\"serial_pool\":\"image\"", true, false},
      {{"records", "--help"}, 0, "^Usage: veltrane-flash records ", false, false},
      {{"records", "-h", "--sync"}, 0, "^Usage: veltrane-flash records ", false, false},
      {{"records", "--record", "RECORDS", "--summary"}, 0, "^line-7 +ok +2 +2$", false, false},
      {{"records", "--record", "RECORDS", "--json", "--station", "line-7", "--unit", "2", "--outcome", "ok", "--since",
        "2000-01-01"},
       0, "\\A\\{.*\"unit\":2,\"attempt\":1,\"attempts_allowed\":3,\"station\":\"line-7\".*\\}\\n\\z", false, false},
      {{"records", "--record", "RECORDS", "--csv", "--until", "2000-01-01"}, 0, "\\Aport,device,outcome,[^\\n]*\\n\\z",
       false, false},
      {{"records", "--record", "RECORDS", "--serial", "00-1b-44-00-00-2a"}, 0, "\\Aended_at +station +unit", false,
       false},
      {{"records", "--record", "RECORDS", "--pool", "app", "--csv"}, 0, "\\Aport,device,outcome,[^\\n]*\\n\\z", false,
       false},
      {{"records", "--pool", "app", "--serials", "--help"}, 0, "^Usage: veltrane-flash records ", false, false},
      {{"records", "--record", away, "--sync", "--spool", "SPOOL"}, 13,
       "^0 records sent to postgresql://line@127.0.0.1:1/line, 2 still waiting$", false, false},
      // The peers' -b/--baud with the boot loader's rate, and ports by what they are.
      {{"scan", "-b", "115200"}, 0, "^Device Detected on COM3 ", true, false},
      {{"scan", "--baud", "115200", "--port-filter", "name=COM3"}, 0, "^Device Detected on COM3 ", true, false},
      {{"write", "IMG", "-p", "COM3", "-b", "115200", "-q"}, 0, "^COM3: Uart Update Code OK ", true, false, true},
      {{"write", "IMG", "--all", "--port-filter", "name=COM3", "--baud", "115200", "-q"}, 0,
       "^COM3: Uart Update Code OK ", true, false, true},
      {{"pins", "-p", "COM3", "-b", "115200", "1"}, 0, "^COM3: IO Set OK$", true, false},
      {{"pins", "-p", "COM3", "--baud", "115200", "1"}, 0, "^COM3: IO Set OK$", true, false},
      {{"device-id", "-p", "COM3", "-b", "115200", "5"}, 0, "^COM3: device ID 5 acknowledged$", true, false},
      {{"device-id", "-p", "COM3", "--baud", "115200", "5"}, 0, "^COM3: device ID 5 acknowledged$", true, false},
      {{"send70", "-p", "COM3", "-b", "115200"}, 0, "^COM3: '70' sent$", true, false},
      {{"send70", "-p", "COM3", "--baud", "115200"}, 0, "^COM3: '70' sent$", true, false},
      // A raw binary made into its image with the fields given (RAW: 128 blocks at 1000).
      {{"info", "RAW", "--format", "raw", "--start", "1000", "--end", "4FFF", "--check-word1", "12345678",
        "--check-word2", "9ABCDEF0", "--range-low", "0", "--range-high", "FFFFFFFF", "--pad"},
       0, "^Slice: +0x001000 \\.\\. 0x004FFF, 16384 bytes, 128 blocks", false, false},
      {{"write", "RAW", "-p", "COM3", "--format", "auto", "--start", "1000", "--end", "4FFF", "--check-word1",
        "12345678", "--check-word2", "9ABCDEF0", "--range-low", "0", "--range-high", "FFFFFFFF", "--pad", "-q"},
       0, "^COM3: Uart Update Code OK ", true, false, true},
      {{"station", "RAW", "-p", "COM3", "--count", "1", "--no-record", "--format", "raw", "--start", "1000", "--end",
        "4FFF", "--check-word1", "12345678", "--check-word2", "9ABCDEF0", "--range-low", "0", "--range-high",
        "FFFFFFFF", "--pad", "-q"},
       0, "^COM3: unit 1: Uart Update Code OK ", true, false, true},
      {{"scan", "--port", "COM3"}, 0, "^Device Detected on COM3 ", true, false},
      {{"scan", "-p", "COM3", "--all"}, 0, "^Device Detected on COM3 ", true, false},
      // Qt's --help-all is not an option here: refused, nothing run.
      {{"info", "IMG", "--help-all"}, 2, "^$", false, false},
      {{"ports", "--help-all"}, 2, "^$", false, false},
      {{"scan", "--trace", "TRACE", "--help-all"}, 2, "^$", false, false},
      {{"write", "IMG", "--port", "COM3", "--trace", "TRACE", "--help-all"}, 2, "^$", false, false},
      {{"pins", "--port", "COM3", "--help-all", "1"}, 2, "^$", false, false},
      {{"device-id", "--port", "COM3", "--help-all", "5"}, 2, "^$", false, false},
      {{"send70", "--port", "COM3", "--help-all"}, 2, "^$", false, false},
      {{"station", "IMG", "--port", "COM3", "--help-all"}, 2, "^$", false, false},
      {{"records", "--help-all"}, 2, "^$", false, false},
  };

  {
    QFile list(path("serials.txt"));  // for --serial-list
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("SN-7\nSN-8\n");
    QFile raw(path("app.bin"));  // for --format raw: the slice of the image
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    QFile img(image_);
    ASSERT_TRUE(img.open(QIODevice::ReadOnly));
    raw.write(img.readAll().mid(36 + 0x1000, 128 * 128));
  }
  std::map<QString, std::set<QString>> tested;  // command -> options used in a row
  for (const Row& row : rows) {
    QStringList args;
    for (const QString& a : row.args)
      args << (a == "IMG"       ? image_
               : a == "TRACE"   ? trace
               : a == "RECORDS" ? path("records.jsonl")
               : a == "SPOOL"   ? path("spool.db")
               : a == "SERIALS" ? path("serials.db")
               : a == "LIST"    ? path("serials.txt")
               : a == "RAW"     ? path("app.bin")
                                : a);
    for (const QString& a : row.args)
      if (a.startsWith('-')) tested[row.args.first()].insert(a);
    const std::string name = args.join(' ').toStdString();
    QFile::remove(trace);
    QFile::remove(path("frames.txt"));
    sims_.clear();
    SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt")});
    const FlashRun r = flash(args);
    EXPECT_EQ(r.code, row.code) << name << "\n" << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(QRegularExpression(row.out, QRegularExpression::MultilineOption).match(r.out).hasMatch())
        << name << "\n" << r.out.toStdString();
    if (row.quiet) {
      EXPECT_TRUE(r.err.isEmpty()) << name << "\n" << r.err.toStdString();
    }
    if (row.err) {
      EXPECT_TRUE(QRegularExpression(row.err, QRegularExpression::MultilineOption).match(r.err).hasMatch())
          << name << "\n" << r.err.toStdString();
    }
    if (row.code == 2) {
      EXPECT_TRUE(r.err.contains("unknown option '--help-all'")) << name << r.err.toStdString();
    }
    EXPECT_EQ(QFile::exists(trace), row.traceFile) << name;
    ASSERT_EQ(s.terminate(), 0);
    EXPECT_EQ(!read(path("frames.txt")).isEmpty(), row.device) << name;
  }

  // Every option that a command's help lists has a row.
  const QRegularExpression option(R"((?:^|[ ,])(--?[a-z][a-z0-9-]*))");
  for (const char* cmd : {"info", "ports", "scan", "write", "pins", "device-id", "send70", "station", "records"}) {
    const FlashRun help = flash({cmd, "--help"});
    const QString options = help.out.section("Options:", 1).section("Arguments:", 0, 0).section("Exit codes:", 0, 0);
    ASSERT_FALSE(options.isEmpty()) << cmd;
    for (const QString& line : options.split('\n')) {
      const QString head = line.trimmed().section("  ", 0, 0);  // "-p, --port <P>"
      for (auto it = option.globalMatch(" " + head); it.hasNext();) {
        const QString opt = it.next().captured(1);
        EXPECT_TRUE(tested[cmd].count(opt)) << cmd << " " << opt.toStdString() << " is in the help but not tested";
      }
    }
  }
}

// --- one device, one user ----------------------------------------------------------

// One device under two names (COM3 and the device itself) is one lock: the
// second user is told who holds it and gets 4; the first keeps its port.
// A lock file left by a process that has gone is taken over.
TEST_F(CliTest, OneDeviceUnderTwoNamesIsOneLock) {
  const QString big = writeImage("big.bin", "1000", "40FFF");  // 2048 blocks, about 28 s paced
  sim({"--com", "3", "--pacing", "on"});
  const QString device = QFile::symLinkTarget(path("ports/COM3"));
  const std::string lock = vt::link::qt::deviceLockPath(device.toStdString());
  ASSERT_FALSE(lock.empty());

  // A lock file of a process that is gone: taken over.
  {
    QFile stale(QString::fromStdString(lock));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("999999999 veltrane-flash\n");
  }
  QProcess* first = startFlash({"write", big, "--port", "COM3"});
  QByteArray err;
  ASSERT_TRUE(sendingBlocks(first, {"COM3"}, &err)) << err.toStdString();
  EXPECT_EQ(read(QString::fromStdString(lock)), QByteArray::number(first->processId()) + " veltrane-flash\n");

  const QString holder = QString("is in use by process %1 \\(veltrane-flash\\)").arg(first->processId());
  const FlashRun byPath = flash({"write", image_, "--port", device});
  EXPECT_EQ(byPath.code, 4) << byPath.out.toStdString() << byPath.err.toStdString();
  EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(device) + ": Uart Update Code Fail: the port " +
                                 holder + "; wait until that program is done with it \\(or end it\\), then try again; see "
                                 "docs/troubleshooting\\.md$")
                  .match(byPath.out.trimmed())
                  .hasMatch())
      << byPath.out.toStdString();
  const FlashRun byName = flash({"pins", "--port", "COM3", "1"});
  EXPECT_EQ(byName.code, 4);
  EXPECT_TRUE(QRegularExpression("^veltrane-flash: COM3 " + holder +
                                 "; wait until that program is done with it \\(or end it\\), then try again; see "
                                 "docs/troubleshooting\\.md$")
                  .match(byName.err.trimmed())
                  .hasMatch())
      << byName.err.toStdString();

  vt::test::signalProgram(*first, SIGINT);
  const FlashRun r = finished(first, {"write"});
  EXPECT_EQ(r.code, 130);
  // Still on its port when it was stopped: not lost.
  EXPECT_TRUE(r.out.startsWith("COM3: Uart Update Code Fail: interrupted at block ")) << r.out.toStdString();
  EXPECT_FALSE(QFile::exists(QString::fromStdString(lock)));
}

// Relative names of the one device (./, ../, no prefix, a relative link)
// reach the same lock; the JSON names the path given and the device itself.
TEST_F(CliTest, RelativeNamesOfADeviceAreOneLock) {
  const QString big = writeImage("big.bin", "1000", "40FFF");  // 2048 blocks, about 28 s paced
  sim({"--com", "3", "--pacing", "on"});
  const QString device = QFileInfo(path("ports/COM3")).canonicalFilePath();
  ASSERT_FALSE(device.isEmpty());
  ASSERT_TRUE(QFile::link("ports/COM3", path("relative-link")));  // a relative link
  QProcess* first = startFlash({"write", big, "--port", "COM3"});
  QByteArray err;
  ASSERT_TRUE(sendingBlocks(first, {"COM3"}, &err)) << err.toStdString();
  const QString holder = QString("in use by process %1").arg(first->processId());
  for (const QString& given : {QString("./ports/COM3"), "../" + QDir(tmp_.path()).dirName() + "/ports/COM3",
                               QString("ports/COM3"), QString("./relative-link"), QString("relative-link/")}) {
    if (given.endsWith('/')) continue;  // a trailing slash is no device
    const FlashRun r = flash({"write", image_, "--port", given, "--json"}, [&](QProcess& p) {
      p.setWorkingDirectory(tmp_.path());
    });
    EXPECT_EQ(r.code, 4) << given.toStdString() << ": " << r.out.toStdString() << r.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(r.out.trimmed().toUtf8()).object();
    EXPECT_EQ(o["port"].toString(), given);
    EXPECT_EQ(o["device"].toString(), device) << r.out.toStdString();
    EXPECT_TRUE(o["detail"].toString().contains(holder)) << r.out.toStdString();
  }
  vt::test::signalProgram(*first, SIGINT);
  EXPECT_EQ(finished(first, {"write"}).code, 130);

  // Free again: a relative name opens the device, and the trace says which.
  // The interrupted write's last block may still be on the simulated wire,
  // and its acknowledge then comes where the pin reply is awaited ("IO Set
  // Fail", 12): the pin setting is tried again a few times until the line
  // is quiet.
  FlashRun ok;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) QThread::msleep(300);
    ok = flash({"pins", "--port", "./relative-link", "--json", "--trace", path("t.txt"), "1"},
               [&](QProcess& p) { p.setWorkingDirectory(tmp_.path()); });
    if (ok.code != 12) break;
  }
  EXPECT_EQ(ok.code, 0) << ok.out.toStdString() << ok.err.toStdString();
  EXPECT_EQ(QJsonDocument::fromJson(ok.out.trimmed().toUtf8()).object()["device"].toString(), device);
  EXPECT_TRUE(read(path("t.txt")).contains(("./relative-link # open " + device).toUtf8())) << read(path("t.txt")).toStdString();
  EXPECT_FALSE(read(path("t.txt")).contains("/dev/./"));
}

// No file a run writes beside its image (--trace, --record, --spool) may
// be the image, by any name: write and station refuse it alike, before
// anything is opened, and the image stays as it was.
TEST_F(CliTest, NothingARunWritesMayBeItsImage) {
  // Images whose names a record or spool target takes.
  const QString jsonl = writeImage("image.jsonl", "1000", "107F");
  const QString db = writeImage("image.db", "1000", "107F");
  ASSERT_TRUE(QFile::link(jsonl, path("link.jsonl")));
  const QByteArray before = read(jsonl), beforeDb = read(db);
  struct Row {
    QString image;
    QStringList args;
    const char* why;
  };
  const std::vector<Row> rows = {
      {image_, {"--trace", image_}, "this is the image"},
      {jsonl, {"--record", jsonl}, "this is the image"},
      {jsonl, {"--record", path("link.jsonl")}, "this is the image"},
      {db, {"--record", db}, "this is the image"},
      {db, {"--record", "postgresql://nobody@127.0.0.1:1/none", "--spool", db}, "this is the image"},
  };
  for (const char* command : {"write", "station"}) {
    for (const Row& row : rows) {
      QStringList args{command, row.image, "--port", "COM3"};
      if (QString(command) == "station") args << "--count" << "1";
      args += row.args;
      SCOPED_TRACE(args.join(' ').toStdString());
      // The station's default store in a folder of the test's own.
      const FlashRun r = flash(args, [&](QProcess& p) {
        QProcessEnvironment env = p.processEnvironment();
        env.insert("XDG_DATA_HOME", path("data"));
        p.setProcessEnvironment(env);
      }, 20000);
      EXPECT_EQ(r.code, 2) << r.out.toStdString() << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(row.why)) << r.err.toStdString();
    }
  }
  EXPECT_EQ(read(jsonl), before);
  EXPECT_EQ(read(db), beforeDb);
  EXPECT_EQ(read(image_).size(), 36 + 0x4FFF + 1);
}

// The lock binds root and an unprivileged user alike, whichever holds it.
TEST_F(CliTest, TheLockHoldsBetweenRootAndAnUnprivilegedUser) {
  if (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  QFile::setPermissions(tmp_.path(), QFile::permissions(tmp_.path()) | QFileDevice::ExeOther | QFileDevice::ReadOther);
  if (flash({"--version"}, asNobody).code != 0) GTEST_SKIP() << "the build folder is out of reach of an unprivileged user";
  const QString big = writeImage("big.bin", "1000", "40FFF");
  QFile::setPermissions(big, QFile::permissions(big) | QFileDevice::ReadOther);
  QFile::setPermissions(image_, QFile::permissions(image_) | QFileDevice::ReadOther);
  for (const bool rootHolds : {true, false}) {
    SCOPED_TRACE(rootHolds ? "root holds the port" : "the unprivileged user holds the port");
    // A fresh device each round: the one the last round interrupted in the
    // middle of its blocks may still be taking them in.
    sims_.clear();
    sim({"--com", "3", "--pacing", "on"});
    // The device may be used by everyone; only the lock keeps the second out.
    ASSERT_EQ(::chmod(QFile::symLinkTarget(path("ports/COM3")).toLocal8Bit().constData(), 0666), 0);
    QProcess* first = startFlash({"write", big, "--port", "COM3"}, rootHolds ? std::function<void(QProcess&)>() : asNobody);
    QByteArray err;
    ASSERT_TRUE(sendingBlocks(first, {"COM3"}, &err)) << err.toStdString() << first->readAllStandardOutput().toStdString();
    const FlashRun second = flash({"write", image_, "--port", "COM3"}, rootHolds ? asNobody : std::function<void(QProcess&)>());
    EXPECT_EQ(second.code, 4) << second.out.toStdString() << second.err.toStdString();
    EXPECT_TRUE(QRegularExpression(R"(^COM3: Uart Update Code Fail: the port is in use by process \d+ \(veltrane-flash\); wait until that program is done with it \(or end it\), then try again; see docs/troubleshooting\.md$)")
                    .match(second.out.trimmed())
                    .hasMatch())
        << second.out.toStdString();
    vt::test::signalProgram(*first, SIGINT);
    const FlashRun r = finished(first, {"write"});
    EXPECT_EQ(r.code, 130) << r.out.toStdString() << r.err.toStdString();
  }
}

// --- the trace file ------------------------------------------------------------------

// A trace path that is not a regular file, a new file or /dev/null, or that
// is the image under any name, is refused before anything is opened: the
// image and the other port stay as they were.
TEST_F(CliTest, ATraceFileThatMayNotBeWrittenIsRefusedBeforeAnythingIsOpened) {
  SimProcess& s = sim({"--com", "3", "--com", "4", "--pacing", "off", "--frames-out", path("frames.txt")});
  const QByteArray imageBytes = read(image_);
  ASSERT_EQ(::link(image_.toLocal8Bit().constData(), path("hard.bin").toLocal8Bit().constData()), 0);
  ASSERT_TRUE(QFile::link(image_, path("soft.bin")));
  ASSERT_EQ(::mkfifo(path("fifo").toLocal8Bit().constData(), 0600), 0);
  QDir(tmp_.path()).mkdir("folder");
  struct Row {
    QString trace;
    const char* why;
  };
  const std::vector<Row> rows = {
      {image_, "this is the image"},
      {path("hard.bin"), "this is the image"},
      {path("soft.bin"), "this is the image"},
      {path("ports/COM4"), "not a regular file"},  // another port's device
      {"/dev/tty", "not a regular file"},
      {"/dev/full", "not a regular file"},
      {path("fifo"), "not a regular file"},
      {path("folder"), "not a regular file"},
  };
  for (const Row& row : rows) {
    const FlashRun r = flash({"write", image_, "--port", "COM3", "--trace", row.trace});
    EXPECT_EQ(r.code, 2) << row.trace.toStdString() << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("cannot write the trace file " + row.trace + ": " + row.why)) << r.err.toStdString();
  }
  EXPECT_EQ(read(image_), imageBytes);
  // /dev/null is a trace that goes nowhere.
  EXPECT_EQ(flash({"write", image_, "--port", "COM3", "--trace", "/dev/null", "--quiet"}).code, 0);
  ASSERT_EQ(s.terminate(), 0);
  // Only the last run reached a device, COM3: COM4's part is empty.
  const QByteArray frames = read(path("frames.txt"));
  EXPECT_TRUE(frames.startsWith("# COM3\n") && frames.endsWith("# COM4\n")) << frames.toStdString();
  EXPECT_EQ(frames.count("\n"), 2 + 1 + 1 + 6 + 128 + 2) << frames.toStdString();
}

// A trace file that another run writes is refused; that run goes on.
TEST_F(CliTest, ATraceFileInUseByAnotherRunIsRefused) {
  const QString big = writeImage("big.bin", "1000", "40FFF");
  sim({"--com", "3", "--com", "4", "--pacing", "on"});
  QProcess* first = startFlash({"write", big, "--port", "COM3", "--trace", path("trace.txt")});
  QByteArray err;
  ASSERT_TRUE(sendingBlocks(first, {"COM3"}, &err)) << err.toStdString();
  const FlashRun second = flash({"write", image_, "--port", "COM4", "--trace", path("trace.txt")});
  EXPECT_EQ(second.code, 2);
  EXPECT_TRUE(second.err.contains(path("trace.txt") + ": in use by another process as its trace"))
      << second.err.toStdString();
  vt::test::signalProgram(*first, SIGINT);
  EXPECT_EQ(finished(first, {"write"}).code, 130);
  const QByteArray trace = read(path("trace.txt"));
  EXPECT_FALSE(trace.contains(" COM4 ")) << "the second run wrote into the first one's trace";
  EXPECT_TRUE(trace.endsWith(" COM3 # outcome interrupted\n"));
}

// A trace or a result line that cannot be written completely is said once
// on stderr; a run that succeeded ends with 13, any other code stays.
TEST_F(CliTest, WhatCannotBeWrittenCompletelyIsReportedAndEndsWith13) {
  // A file size limit makes the trace fill up after a few lines.
  auto smallFiles = [](rlim_t bytes) {
    return [bytes](QProcess& p) {
      p.setChildProcessModifier([bytes] {
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      });
    };
  };
  auto fullStdout = [](QProcess& p) { p.setStandardOutputFile("/dev/full"); };
  struct Row {
    const char* name;
    QStringList faults;
    QStringList args;
    std::function<void(QProcess&)> setUp;
    int code;
    const char* out;  // a regular expression for the whole output ("" for none)
    const char* err;  // what stderr says, once
  };
  const QString trace = path("trace.txt");
  const QString store = path("records.jsonl");  // a store without records: records --csv prints its header
  {
    QFile f(store);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const std::vector<Row> rows = {
      {"TraceOfAGoodWrite", {}, {"write", image_, "--port", "COM3", "--trace", trace, "--quiet"}, smallFiles(4096), 13,
       R"(COM3: Uart Update Code OK \(128 blocks, .+\), trace incomplete: File too large)",
       "the trace could not be written completely: File too large"},
      {"TraceOfAGoodWriteInJson", {}, {"write", image_, "--port", "COM3", "--trace", trace, "--json"}, smallFiles(4096), 13,
       R"(\{"port":"COM3",.*"outcome":"ok",.*,"trace_incomplete":"File too large"\})",
       "the trace could not be written completely: File too large"},
      {"TraceOfAFailedWrite", {"--fault", "silent:item=7"}, {"write", image_, "--port", "COM3", "--trace", trace, "--quiet"},
       smallFiles(4096), 10,
       R"(COM3: Uart Update Code Fail: closing item 7 not answered in 30 ms, trace incomplete: File too large; every block was acknowledged but the device did not confirm the end: write again)",
       "the trace could not be written completely: File too large"},
      {"TraceOfPins", {}, {"pins", "--port", "COM3", "--trace", trace, "1"}, smallFiles(100), 13,
       R"(COM3: IO Set OK, trace incomplete: File too large)", "the trace could not be written completely: File too large"},
      {"StdoutOfAGoodWrite", {}, {"write", image_, "--port", "COM3", "--quiet"}, fullStdout, 13, "",
       "the result could not be written to standard output: No space left on device"},
      {"StdoutOfAFailedWrite", {"--fault", "silent:cmd=1"}, {"write", image_, "--port", "COM3", "--quiet"}, fullStdout,
       5, "", "the result could not be written to standard output: No space left on device"},
      {"StdoutOfRecords", {}, {"records", "--record", store, "--csv"}, fullStdout, 13, "",
       "the result could not be written to standard output: No space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sims_.clear();
    sim(QStringList{"--com", "3", "--pacing", "off"} + row.faults);
    const FlashRun r = flash(row.args, row.setUp);
    EXPECT_EQ(r.code, row.code) << r.out.toStdString() << r.err.toStdString();
    if (*row.out) {
      EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(row.out)).match(r.out.trimmed()).hasMatch())
          << r.out.toStdString();
    }
    if (*row.err) {
      EXPECT_EQ(r.err.count(row.err), 1) << r.err.toStdString();
    }
  }
}

// The exit_code of a JSON result line is the code the program ends with,
// 13 included (a trace that could not be written completely).
TEST_F(CliTest, TheJsonExitCodeIsTheProgramsExitCode) {
  auto smallFiles = [](rlim_t bytes) {
    return [bytes](QProcess& p) {
      p.setChildProcessModifier([bytes] {
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      });
    };
  };
  const QString trace = path("trace.txt");
  struct Row {
    QStringList faults;
    QStringList args;
    rlim_t fileLimit;  // 0: none
    int code;
  };
  const std::vector<Row> rows = {
      {{}, {"write", image_, "--port", "COM3", "--json", "--trace", trace}, 4096, 13},
      {{}, {"pins", "--port", "COM3", "--json", "--trace", trace, "1"}, 100, 13},
      {{}, {"device-id", "--port", "COM3", "--json", "--trace", trace, "5"}, 100, 13},
      {{"--fault", "silent:item=7"}, {"write", image_, "--port", "COM3", "--json", "--trace", trace}, 4096, 10},
      {{}, {"write", image_, "--port", "COM3", "--json"}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.join(' ').toStdString());
    sims_.clear();
    sim(QStringList{"--com", "3", "--pacing", "off"} + row.faults);
    const FlashRun r = flash(row.args, row.fileLimit ? smallFiles(row.fileLimit) : std::function<void(QProcess&)>{});
    EXPECT_EQ(r.code, row.code) << r.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(r.out.trimmed().toUtf8()).object();
    ASSERT_TRUE(o.contains("exit_code")) << r.out.toStdString();
    EXPECT_EQ(o["exit_code"].toInt(), r.code) << r.out.toStdString();
  }
}

// `help help`, a -b given twice, a filter too long to echo, one block.
TEST_F(CliTest, SmallThingsSaidRight) {
  const FlashRun top = flash({"--help"});
  const FlashRun helpHelp = flash({"help", "help"});
  EXPECT_EQ(helpHelp.code, 0) << helpHelp.err.toStdString();
  EXPECT_EQ(helpHelp.out, top.out);

  for (const QStringList& rates : {QStringList{"-b", "9600", "-b", "115200"}, QStringList{"--baud", "115200", "-b", "57600"}}) {
    const FlashRun r = flash(QStringList{"write", image_, "--port", "COM3"} + rates);
    EXPECT_EQ(r.code, 2) << rates.join(' ').toStdString() << ": " << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("different rates")) << r.err.toStdString();
  }

  sim({"--com", "3", "--pacing", "off"});
  const QString longName = "name=" + QString(5000, 'a');
  const QString longKey = QString(5000, 'k') + "=1";
  for (const QString& filter : {longName, longKey}) {
    const FlashRun r = flash({"write", image_, "--scan", "--port-filter", filter});
    EXPECT_NE(r.code, 0);
    EXPECT_LT(r.err.size(), 400) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("... (5005 bytes)") || r.err.contains("... (5002 bytes)")) << r.err.toStdString();
  }

  const QString one = writeImage("one.bin", "1000", "107F");
  const FlashRun info = flash({"info", one});
  EXPECT_TRUE(info.out.contains("128 bytes, 1 block of 128 bytes")) << info.out.toStdString();
  EXPECT_TRUE(info.out.contains("would send 1 block, 128 bytes")) << info.out.toStdString();
  const FlashRun w = flash({"write", one, "--port", "COM3"});
  EXPECT_EQ(w.code, 0) << w.err.toStdString();
  EXPECT_TRUE(w.out.contains("Uart Update Code OK (1 block, 128 bytes in ")) << w.out.toStdString();
}

// --- file names ---------------------------------------------------------------------

// A store that opens but cannot be written stops the station before any
// port is opened (exit 2), as one that cannot be opened does; stations that
// start together on a store that does not exist yet all start.
TEST_F(CliTest, AStoreThatCannotBeWrittenStopsTheStationAtTheStart) {
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt")});
  FlashRun r = flash({"write", image_, "--port", "COM9", "--record", path("ro.db"), "--station", "s"});
  ASSERT_EQ(r.code, 4) << r.err.toStdString();  // the store made, with its tables; COM9 is no port
  vt::test::ReadOnlyFile readOnly(path("ro.db").toStdString());
  if (!readOnly.ok()) GTEST_SKIP() << readOnly.why();
  r = flash({"station", image_, "--port", "COM3", "--count", "1", "--record", path("ro.db")});
  EXPECT_EQ(r.code, 2) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QRegularExpression("cannot write .*ro\\.db; give --record a writable file, or "
                                                "--no-record: attempt to write a readonly database")))
      << r.err.toStdString();
  EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("frames.txt")), QByteArray()) << "no port was opened";
}

TEST_F(CliTest, StationsStartingTogetherOnANewStoreAllStart) {
  constexpr int kStations = 8;
  for (int round = 0; round < 4; ++round) {
    const QString db = path(QString("new%1/records.db").arg(round));
    std::vector<QProcess*> procs;
    std::vector<QStringList> args;
    for (int i = 0; i < kStations; ++i) {
      args.push_back({"write", image_, "--port", "COM9", "--record", db, "--station", QString("s%1").arg(i)});
      procs.push_back(startFlash(args.back()));
    }
    for (int i = 0; i < kStations; ++i) {
      const FlashRun r = finished(procs[i], args[i]);
      EXPECT_EQ(r.code, 4) << "round " << round << ": " << r.err.toStdString();  // COM9 is no port
      EXPECT_FALSE(r.err.contains("cannot keep records")) << r.err.toStdString();
    }
    const FlashRun list = flash({"records", "--record", db, "--csv"});
    EXPECT_EQ(list.out.count('\n'), kStations + 1) << list.out.toStdString() << list.err.toStdString();
  }
}

// A password in a URL (as --record URL or --record=URL) is overwritten in
// the program's own argument list once it has been read, so that other
// users of the machine do not see it in /proc/PID/cmdline (ps): by
// veltrane-flash station and by the station window. `program` sets the
// program (none: veltrane-flash), `args` what comes before --record,
// `running` a line on stderr that says the program has read its arguments.
void CliTest::expectPasswordGoneFromTheCommandLine(const std::function<void(QProcess&)>& program,
                                                   const QStringList& args, const QByteArray& running) {
  for (const QStringList& record : {QStringList{"--record", "postgresql://station:s3cret-pw@127.0.0.1:1/line"},
                                    QStringList{"--record=postgresql://station:s3cret-pw@127.0.0.1:1/line"}}) {
    QProcess* p = startFlash(args + record, program);
    QByteArray err;
    QDeadlineTimer deadline(30000);
    while (!err.contains(running) && !deadline.hasExpired() && p->state() != QProcess::NotRunning) {
      p->waitForReadyRead(50);
      err += p->readAllStandardError();
    }
    ASSERT_TRUE(err.contains(running)) << err.toStdString();
    QFile cmdline(QString("/proc/%1/cmdline").arg(p->processId()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray seen = cmdline.readAll().replace('\0', ' ');
    EXPECT_FALSE(seen.contains("s3cret-pw")) << seen.toStdString();
    EXPECT_TRUE(seen.contains("postgresql://station:xxxxxxxxx@127.0.0.1:1/line")) << seen.toStdString();
    EXPECT_FALSE(err.contains("s3cret-pw"));
    p->terminate();
    EXPECT_TRUE(p->waitForFinished(30000));
  }
}

TEST_F(CliTest, APasswordInTheUrlIsGoneFromTheCommandLine) {
  expectPasswordGoneFromTheCommandLine({}, {"station", image_, "--port", "COM9", "--spool", path("s.db")},
                                       "COM9: no port, waiting for it");
}

// A password in the URL's query is refused, by every command that takes
// --record, with where it goes instead; it is never shown.
TEST_F(CliTest, APasswordInTheUrlsQueryIsRefusedAndNeverShown) {
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt")});
  const QString url = "postgresql://station@127.0.0.1:1/line?sslmode=disable&password=s3cret-pw";
  const QString says =
      "--record postgresql://station@127.0.0.1:1/line?sslmode=disable: a password does not belong in the URL's query; "
      "put the password in PGPASSWORD or the password file (~/.pgpass)\n";
  for (const QStringList& args : {QStringList{"write", image_, "--port", "COM3", "--record", url},
                                  QStringList{"station", image_, "--port", "COM3", "--record=" + url, "--spool", path("s.db")},
                                  QStringList{"records", "--record", url}, QStringList{"records", "--sync", "--record", url}}) {
    const FlashRun r = flash(args);
    const std::string what = args.join(' ').toStdString() + "\n" + r.out.toStdString() + r.err.toStdString();
    EXPECT_EQ(r.code, 2) << what;
    EXPECT_TRUE(r.err.endsWith(says)) << what;
    EXPECT_FALSE(r.out.contains("s3cret") || r.err.contains("s3cret")) << what;
  }
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("frames.txt")), QByteArray()) << "no port was opened";
}

#ifdef VT_STATION_EXE
TEST_F(CliTest, APasswordInTheUrlIsGoneFromTheStationWindowsCommandLine) {
  expectPasswordGoneFromTheCommandLine([](QProcess& q) { q.setProgram(VT_STATION_EXE); },
                                       {image_, "--port", "COM9", "--spool", path("s.db")}, "server not reachable");
}
#endif

// A station or operator name is text in every record: one that is not
// UTF-8 is refused before anything is opened (exit 2), never kept as '?'.
TEST_F(CliTest, NamesThatAreNotUtf8AreRefused) {
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt")});
  const QString image = QFileInfo(image_).fileName();
  struct Row {
    QString command;
    const char* says;
  } rows[] = {
      {"station " + image + " --port COM3 --count 1 --station \"$(printf 'st\\377')\" --record r.db",
       "--station st\uFFFD: a station name must be valid UTF-8"},
      {"station " + image + " --port COM3 --count 1 --operator \"$(printf 'ann\\300')\" --record r.db",
       "--operator ann\uFFFD: an operator name must be valid UTF-8"},
      {"write " + image + " --port COM3 --station \"$(printf 'w\\377')\" --record w.jsonl",
       "--station w\uFFFD: a station name must be valid UTF-8"},
      {"records --sync --station \"$(printf 'st\\377')\" --record postgresql://line@127.0.0.1:1/line",
       "--station st\uFFFD: a station name must be valid UTF-8"},
  };
  for (const Row& row : rows) {
    const FlashRun r = flashShell(row.command);
    EXPECT_EQ(r.code, 2) << row.command.toStdString() << "\n" << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(row.says))) << r.err.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(path("r.db")));
  EXPECT_FALSE(QFileInfo::exists(path("w.jsonl")));
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("frames.txt")), QByteArray()) << "no port was opened";
}

#ifdef VT_STATION_EXE
// The same refusal, in the same words, where a name comes in by another way:
// the station window's command line, and the configuration file (which both
// programs read, its line named).
TEST_F(CliTest, NamesThatAreNotUtf8AreRefusedOnEveryWayIn) {
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--frames-out", path("frames.txt")});
  const QString image = QFileInfo(image_).fileName();
  const QString conf = path("veltrane-flash.conf");
  struct Row {
    const char* program;
    QString arguments;
    QByteArray file;  // the configuration file; none when empty
    QString says;
  } rows[] = {
      {VT_STATION_EXE, image + " --port COM3 --count 1 --station \"$(printf 'bad\\377name')\" --record r.db", {},
       "veltrane-station: --station bad\uFFFDname: a station name must be valid UTF-8; see `veltrane-station --help`"},
      {VT_STATION_EXE, image + " --port COM3 --count 1 --operator \"$(printf 'op\\303')\" --record r.db", {},
       "veltrane-station: --operator op\uFFFD: an operator name must be valid UTF-8"},
      {VT_FLASH_EXE, "station " + image + " --port COM3 --count 1 --record r.db", "[common]\nstation = bad\xff\xfename\n",
       conf + " line 2: --station bad\uFFFD\uFFFDname: a station name must be valid UTF-8"},
      {VT_FLASH_EXE, "write " + image + " --port COM3 --record w.jsonl", "[write]\noperator = op\xc3\n",
       conf + " line 2: --operator op\uFFFD: an operator name must be valid UTF-8"},
      {VT_STATION_EXE, image + " --port COM3 --count 1 --record r.db", "[station]\nstation = bad\xffname\n",
       "veltrane-station: " + conf + " line 2: --station bad\uFFFDname: a station name must be valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.toStdString());
    QFile::remove(conf);
    if (!row.file.isEmpty()) {
      QFile f(conf);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(row.file);
    }
    const FlashRun r = flash({}, [&](QProcess& p) {
      QProcessEnvironment env = p.processEnvironment();
      env.insert("VELTRANE_CONFIG", row.file.isEmpty() ? QString() : conf);
      p.setProcessEnvironment(env);
      p.setWorkingDirectory(tmp_.path());
      p.setProgram("bash");
      p.setArguments({"-c", QString("exec \"%1\" %2").arg(row.program, row.arguments)});
    });
    EXPECT_EQ(r.code, 2) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(row.says)) << r.err.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(path("r.db")));
  EXPECT_FALSE(QFileInfo::exists(path("w.jsonl")));
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(read(path("frames.txt")), QByteArray()) << "no port was opened";
}
#endif

// Image and trace names are bytes from the command line to the file; in
// messages and JSON a byte that is not UTF-8 shows as U+FFFD. A port path
// must be UTF-8.
TEST_F(CliTest, FileNamesThatAreNotUtf8) {
  const std::string imageName = tmp_.path().toStdString() + "/x\xff.bin";
  ASSERT_EQ(::rename(image_.toLocal8Bit().constData(), imageName.c_str()), 0);
  SimProcess& s = sim({"--com", "3", "--pacing", "off", "--memory-out", path("mem.bin")});

  FlashRun r = flashShell("info \"$(printf 'x\\377.bin')\" --json");
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.startsWith(QString::fromUtf8("{\"image\":\"x\uFFFD.bin\",\"check_word1\":"))) << r.out.toStdString();

  r = flashShell("write \"$(printf 'x\\377.bin')\" --port COM3 --trace \"$(printf 't\\376.txt')\" --json");
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QString::fromUtf8("\"image\":\"x\uFFFD.bin\""))) << r.out.toStdString();
  struct stat st {};
  EXPECT_EQ(::stat((tmp_.path().toStdString() + "/t\xfe.txt").c_str(), &st), 0) << "the trace under its own name";
  EXPECT_GT(st.st_size, 0);

  for (const char* command : {"write", "station"}) {
    r = flashShell(QString("%1 \"$(printf 'x\\377.bin')\" --port \"$(printf '/dev/tty\\377')\"").arg(command));
    EXPECT_EQ(r.code, 2) << command;
    EXPECT_TRUE(r.err.contains(QString::fromUtf8("/dev/tty\uFFFD: a port path must be valid UTF-8")))
        << command << ": " << r.err.toStdString();
  }

  // The stores too: --record and --spool keep their bytes.
  r = flashShell("station \"$(printf 'x\\377.bin')\" --port COM3 --count 1 --record \"$(printf 'r\\377.db')\"");
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_EQ(::stat((tmp_.path().toStdString() + "/r\xff.db").c_str(), &st), 0) << "the store under its own name";
  r = flashShell("records --record \"$(printf 'r\\377.db')\" --json");
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QString::fromUtf8("\"image\":\"x\uFFFD.bin\""))) << r.out.toStdString();
  r = flashShell("write \"$(printf 'x\\377.bin')\" --port COM3 --record \"$(printf 'w\\377.jsonl')\"");
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(::stat((tmp_.path().toStdString() + "/w\xff.jsonl").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  r = flashShell("write \"$(printf 'x\\377.bin')\" --port COM3 --record postgresql://line@127.0.0.1:1/line --spool "
                 "\"$(printf 's\\376.db')\"");
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(::stat((tmp_.path().toStdString() + "/s\xfe.db").c_str(), &st), 0) << "the spool under its own name";
  EXPECT_TRUE(r.err.contains(QString::fromUtf8("records wait in s\uFFFD.db"))) << r.err.toStdString();

  ASSERT_EQ(s.terminate(), 0);
  QFile image(QString::fromStdString(imageName));  // read back by its bytes
  const int fd = ::open(imageName.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(image.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
  EXPECT_EQ(read(path("mem.bin")), image.readAll().mid(36 + 0x1000, 128 * 128));
  image.close();
  // QTemporaryDir cannot remove what its names cannot say: these go by their bytes.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path().toStdString()))
    if (!vt::util::isValidUtf8(e.path().filename().native())) std::filesystem::remove(e.path());
}

// A relative VELTRANE_COM_DIR is the folder under the working directory.
TEST_F(CliTest, ARelativePortFolder) {
  sim({"--com", "3", "--pacing", "off"});
  auto relative = [&](QProcess& p) {
    QProcessEnvironment env = p.processEnvironment();
    env.insert("VELTRANE_COM_DIR", "ports");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(tmp_.path());
  };
  FlashRun r = flash({"ports", "--json"}, relative);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.startsWith(QString("{\"port\":\"COM3\",\"device\":\"%1\",").arg(QFile::symLinkTarget(path("ports/COM3")))))
      << r.out.toStdString();
  r = flash({"write", image_, "--port", "COM3", "--quiet"}, relative);
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
}

}  // namespace

#endif
