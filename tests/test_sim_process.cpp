// The veltrane-sim program: devices on pseudo-terminals, reached through the
// published COM links with a QSerialPort, ended by SIGTERM.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>

#include <filesystem>

#include "SimProcess.h"
#include "protocol/Frame.h"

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
  SimProcess sim({"--dir", dir, "--com", "5", "--fault", "vanish:cmd=9"});
  ASSERT_TRUE(sim.waitReady());
  QSerialPort port;
  ASSERT_TRUE(openPort(port, dir + "/COM5")) << port.errorString().toStdString();
  EXPECT_EQ(transact(port, kProbe, 6).toHex(' '), kProbeReply.toHex(' '));
  QDeadlineTimer deadline(5000);
  while (linkExists(dir + "/COM5") && !deadline.hasExpired()) port.waitForReadyRead(20);
  EXPECT_FALSE(linkExists(dir + "/COM5"));
  port.close();
  EXPECT_EQ(sim.terminate(), 0);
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
