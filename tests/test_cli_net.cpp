// socket://HOST:PORT through veltrane-flash: a serial device server of the
// tests' own (TcpRelay.h) in front of a veltrane-sim device on a
// pseudo-terminal. A write through it leaves the device's memory equal to the
// slice; the server closing the connection mid-write is the lost-port rule; a
// refused connection, one that never comes up and a server port held by
// another program of this machine are a port that cannot be opened.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "SimProcess.h"
#include "TcpRelay.h"
#include "link/net/TcpPort.h"

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

using vt::testing::TcpRelay;

namespace {

class NetCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    image_ = tmp_.filePath("image.bin");
    ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image_, "--start", "1000", "--end", "4FFF"}), 0);
  }
  SimProcess& sim(const QStringList& more = {}) {
    sim_ = std::make_unique<SimProcess>(QStringList{"--dir", tmp_.filePath("ports"), "--com", "3", "--pacing", "off",
                                                    "--memory-out", tmp_.filePath("mem.bin")} +
                                        more);
    EXPECT_TRUE(sim_->waitReady());
    return *sim_;
  }
  std::string com3() const { return tmp_.filePath("ports/COM3").toStdString(); }

  FlashRun flash(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", tmp_.filePath("ports"));
    env.insert("XDG_DATA_HOME", tmp_.filePath("data"));
    p.setProcessEnvironment(env);
    p.start(VT_FLASH_EXE, args);
    return finishFlash(p, args, 120000);
  }
  QByteArray slice() {
    QFile f(image_);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll().mid(36 + 0x1000, 128 * 128);
  }
  QByteArray memory() {
    QFile f(tmp_.filePath("mem.bin"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }

  QTemporaryDir tmp_;
  QString image_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(NetCli, AWriteThroughADeviceServerLeavesTheMemoryEqualToTheSlice) {
  SimProcess& s = sim();
  TcpRelay relay(com3());
  const QString port = QString::fromStdString(relay.name());
  const FlashRun r = flash({"write", image_, "--port", port, "--json"});
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.startsWith(QString("{\"port\":\"%1\",").arg(port))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("\"blocks_acknowledged\":128,")) << r.out.toStdString();
  EXPECT_EQ(relay.connections(), 1);
  ASSERT_EQ(s.terminate(), 0);
  EXPECT_EQ(memory(), slice());
}

TEST_F(NetCli, ThePortCommandsReachADeviceServer) {
  sim();
  TcpRelay relay(com3());
  const QString port = QString::fromStdString(relay.name());
  // A server port that refuses, given before the relay's: the scan goes on to
  // the next port given and names the one that answered as it was given.
  const QString refused = QString("socket://127.0.0.1:%1").arg(TcpRelay::refusingPort());
  struct Row {
    QStringList args;
    QString out;  // a regular expression for the whole of standard output
  };
  for (const Row& row : {Row{{"pins", "--port", port, "0,5"}, "socket://127\\.0\\.0\\.1:\\d+: IO Set OK"},
                         Row{{"device-id", "--port", port, "5"}, "socket://127\\.0\\.0\\.1:\\d+: device ID 5 acknowledged"},
                         Row{{"scan", "--port", refused, "--port", port},
                             "Device Detected on " + QRegularExpression::escape(port) + " \\(.+\\)"}}) {
    const FlashRun r = flash(row.args);
    EXPECT_EQ(r.code, 0) << row.args.join(' ').toStdString() << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(row.out)).match(r.out.trimmed()).hasMatch())
        << r.out.toStdString();
  }
}

TEST_F(NetCli, TheServerClosingTheConnectionMidWriteIsALostPort) {
  sim();
  // The connection drops in block 30 or so: handshake, items, then blocks.
  TcpRelay relay(com3(), 30 * 138 + 70);
  const FlashRun r = flash({"write", image_, "--port", QString::fromStdString(relay.name())});
  EXPECT_EQ(r.code, 11) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("link_failed") || r.out.contains("the port was lost")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("the port was lost")) << r.out.toStdString();
}

TEST_F(NetCli, APortThatCannotBeOpenedIsExitFour) {
  sim();
  const int refusing = TcpRelay::refusingPort();
  // A server whose backlog is full lets a connection wait without an answer.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  const int fullPort = ntohs(a.sin_port);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    waiting.push_back(c);
  }
  // A server port that another program of this machine holds.
  TcpRelay relay(com3());
  vt::link::net::ServerLock held;
  std::string holder;
  const std::string heldName = "127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(held.take(heldName, holder), vt::link::DeviceLock::Take::Taken);

  struct Row {
    std::string port;
    std::string says;
  };
  const std::string r1 = "127.0.0.1:" + std::to_string(refusing);
  const std::string f1 = "127.0.0.1:" + std::to_string(fullPort);
  for (const Row& row : {Row{"socket://" + r1, "the device server at " + r1 + " refused the connection"},
                         Row{"socket://" + f1, "no device server answered at " + f1 + " within 3 s"},
                         Row{"socket://" + heldName, "is in use by process "}}) {
    const FlashRun r = flash({"write", image_, "--port", QString::fromStdString(row.port)});
    EXPECT_EQ(r.code, 4) << row.port << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE((r.out + r.err).contains(QString::fromStdString(row.says))) << row.port << "\n"
                                                                            << r.out.toStdString() << r.err.toStdString();
  }
  EXPECT_EQ(relay.connections(), 0);
  for (int c : waiting) ::close(c);
  ::close(full);
}

// Two slots on two server ports: each connection is held and probed over;
// the first drops after a few probes, the slot says so, takes a new
// connection after 2 s and writes its board.
TEST_F(NetCli, AStationWithTwoServerSlots) {
  SimProcess s(SimProcess::fixture(tmp_.filePath("ports"), {"--absent", "3", "--absent", "4", "--pacing", "off"}));
  ASSERT_TRUE(s.waitReady());
  TcpRelay slot1(tmp_.filePath("ports/COM3").toStdString(), 3 * 6, true);  // three probes, then the line drops
  TcpRelay slot2(tmp_.filePath("ports/COM4").toStdString());
  const QString p1 = QString::fromStdString(slot1.name()), p2 = QString::fromStdString(slot2.name());
  QProcess st;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", tmp_.filePath("ports"));
  env.insert("XDG_DATA_HOME", tmp_.filePath("data"));
  st.setProcessEnvironment(env);
  st.start(VT_FLASH_EXE, {"station", image_, "--port", p1, "--port", p2, "--count", "2", "--no-record"});
  QString out, err;
  auto waitFor = [&](const QString& pattern, bool inErr) {
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(60000);
    while (!re.match(inErr ? err : out).hasMatch()) {
      if (deadline.hasExpired() || st.state() == QProcess::NotRunning) return false;
      st.waitForReadyRead(50);
      out += QString::fromUtf8(st.readAllStandardOutput());
      err += QString::fromUtf8(st.readAllStandardError());
    }
    return true;
  };
  ASSERT_TRUE(waitFor("the connection to the device server was lost; trying again every 2 s", true))
      << err.toStdString() << out.toStdString();
  ASSERT_TRUE(s.command("insert 4"));
  ASSERT_TRUE(waitFor(QRegularExpression::escape(p2) + ": unit \\d+: Uart Update Code OK", false)) << out.toStdString();
  // The dropped slot is connected again and writes its board too.
  QDeadlineTimer again(10000);
  while (slot1.connections() < 2 && !again.hasExpired()) QThread::msleep(20);
  EXPECT_GE(slot1.connections(), 2);
  ASSERT_TRUE(s.command("insert 3"));
  ASSERT_TRUE(waitFor(QRegularExpression::escape(p1) + ": unit \\d+: Uart Update Code OK", false)) << out.toStdString()
                                                                                               << err.toStdString();
  EXPECT_TRUE(st.waitForFinished(30000));
  out += QString::fromUtf8(st.readAllStandardOutput());
  EXPECT_EQ(st.exitCode(), 0) << out.toStdString() << err.toStdString();
  EXPECT_EQ(slot2.connections(), 1);  // one connection, probed over, for the whole run
}

TEST_F(NetCli, ANameThatIsNoServerPortIsAUsageError) {
  for (const char* name : {"socket://", "socket://host", "socket://host:0", "socket://host:70000", "socket://::1:4001",
                           "socket://[::1]4001", "socket://ho st:4001"}) {
    const FlashRun r = flash({"write", image_, "--port", name});
    EXPECT_EQ(r.code, 2) << name << r.out.toStdString() << r.err.toStdString();
  }
}

}  // namespace

#endif
