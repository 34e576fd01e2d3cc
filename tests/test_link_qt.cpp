// The Qt backend against a real pseudo-terminal pair: a frame written by the
// link arrives at the other end, and a reply is counted and read.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <cstdlib>

#include "link/SerialLink.h"
#include "link/qt/DeviceLock.h"
#include "link/qt/PortNames.h"
#include "link/qt/QtBackend.h"
#include "link/PortNames.h"

using namespace vt;
using namespace vt::link;

namespace {

// A pseudo-terminal published as DIR/COMn, with VELTRANE_COM_DIR set to DIR.
class PtyPort {
 public:
  explicit PtyPort(int n) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    const char* slave = ptsname(master_);
    // Raw line discipline, so binary bytes pass unchanged.
    slaveFd_ = ::open(slave, O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slaveFd_, &t);
    cfmakeraw(&t);
    tcsetattr(slaveFd_, TCSANOW, &t);
    link_ = dir_.filePath(QStringLiteral("COM%1").arg(n));
    EXPECT_EQ(::symlink(slave, link_.toLocal8Bit().constData()), 0);
    qputenv("VELTRANE_COM_DIR", dir_.path().toLocal8Bit());
  }
  ~PtyPort() {
    qunsetenv("VELTRANE_COM_DIR");
    ::close(slaveFd_);
    ::close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slaveFd_; }
  QString path() const { return link_; }

 private:
  QTemporaryDir dir_;
  QString link_;
  int master_ = -1;
  int slaveFd_ = -1;
};

const Bytes kProbe{0x24, 0x39, 0x30, 0x36, 0x39, 0x0D};
const Bytes kReply{0x24, 0x30, 0x30, 0x36, 0x30, 0x0D};

// Opens COMn with the program's line settings.
void openCom(Port& c, int n) { c.open(comName(n), kProtocolLine); }

}  // namespace

TEST(QtLink, FrameArrivesAndReplyIsCountedAndRead) {
  PtyPort pty(4);
  qt::QtBackend backend;
  SerialLink link(backend);
  link.openPort(4);
  ASSERT_TRUE(link.portOpen());

  // The far end answers once the whole frame has arrived (it comes in pieces).
  Bytes received;
  QSocketNotifier notifier(pty.master(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    std::uint8_t buf[256];
    const ssize_t n = ::read(pty.master(), buf, sizeof buf);
    if (n > 0) received.insert(received.end(), buf, buf + n);
    if (received.size() == kProbe.size()) {
      ASSERT_EQ(::write(pty.master(), kReply.data(), kReply.size()), 6);
    }
  });

  const Reply reply = link.timerBoundedWait(kProbe, 6, 2000, [](ByteView b) { return b.size() == 6 && b[1] == 0x30; });
  EXPECT_TRUE(reply);
  EXPECT_EQ(received, kProbe);
  EXPECT_EQ(reply.bytes, kReply);
  EXPECT_EQ(link.bytesWaiting(), 0);
}

TEST(QtLink, PortHeldByAnotherProgramAndMissingPortFailToOpen) {
  PtyPort pty(6);
  QSerialPort other(pty.path());
  ASSERT_TRUE(other.open(QIODevice::ReadWrite));
  qt::QtBackend backend;
  auto& c = backend.serialPort();
  EXPECT_THROW(openCom(c, 6), LinkError);
  EXPECT_FALSE(c.isOpen());
  EXPECT_THROW(openCom(c, 7), LinkError);  // no entry COM7 in the folder
  EXPECT_THROW(c.bytesWaiting(), LinkError);
  EXPECT_THROW(c.write(kProbe), LinkError);
}

// One device is one lock, whatever name it is opened by: a second control
// (another window, veltrane-flash) is told who holds it and the first keeps
// its port. The lock file holds the holder and goes with the close; one left
// by a process that is gone is taken over.
TEST(QtLink, ADeviceIsLockedUnderEveryName) {
  PtyPort pty(5);
  const std::string device = QFile::symLinkTarget(pty.path()).toStdString();
  const std::string lockFile = qt::deviceLockPath(device);
  ASSERT_FALSE(lockFile.empty());
  {
    QFile stale(QString::fromStdString(lockFile));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("999999999 veltrane\n");
  }
  qt::QtBackend first, second;
  openCom(first.serialPort(), 5);
  ASSERT_TRUE(first.serialPort().isOpen());
  QFile lock(QString::fromStdString(lockFile));
  ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
  const std::string holder = "process " + std::to_string(::getpid()) + " (" +
                             QCoreApplication::applicationName().toStdString() + ")";
  EXPECT_EQ(lock.readAll().toStdString(), std::to_string(::getpid()) + " " +
                                              QCoreApplication::applicationName().toStdString() + "\n");

  for (const bool byPath : {true, false}) {
    auto& c = second.serialPort();
    try {
      c.open(byPath ? device : std::string("COM5"), kProtocolLine);
      ADD_FAILURE() << "the second open succeeded";
    } catch (const LinkError& e) {
      EXPECT_EQ(std::string(e.what()), (byPath ? device : std::string("COM5")) + " is in use by " + holder);
    }
    EXPECT_FALSE(c.isOpen());
  }
  EXPECT_TRUE(first.serialPort().isOpen());
  first.serialPort().write(kProbe);  // still its port
  first.serialPort().close();
  EXPECT_FALSE(QFile::exists(QString::fromStdString(lockFile)));
  // Free again: the other one gets it now.
  second.serialPort().open(device, kProtocolLine);
  EXPECT_TRUE(second.serialPort().isOpen());
}

// The lock folder is every user's: a name prepared there that leads to
// another file of this user (a hard link, a symbolic link) is not taken as
// the lock file, and that file keeps its bytes and its mode.
TEST(QtLink, ALockFileNameThatLeadsToAnotherFileLeavesThatFileAlone) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string device = tmp.filePath("device").toStdString();  // a plain file has a lock of its own
  ASSERT_TRUE(QFile(QString::fromStdString(device)).open(QIODevice::WriteOnly));
  const std::string lockFile = qt::deviceLockPath(device);
  ASSERT_FALSE(lockFile.empty());
  // A hard link must be in the same file system: the victim sits in the lock folder too.
  const std::string victim = qt::lockFolder() + "/veltrane-test-victim-" + std::to_string(::getpid());
  const std::string precious = "precious\n";
  struct Row {
    const char* name;
    int (*make)(const char*, const char*);
  } rows[] = {{"hard link", ::link}, {"symbolic link", ::symlink}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << victim;
    ASSERT_EQ(::write(fd, precious.data(), precious.size()), static_cast<ssize_t>(precious.size()));
    ::close(fd);
    ASSERT_EQ(row.make(victim.c_str(), lockFile.c_str()), 0) << lockFile;
    {
      qt::DeviceLock lock;
      std::string holder;
      EXPECT_EQ(lock.take(device, holder), qt::DeviceLock::Take::NoLock);
      EXPECT_FALSE(lock.held());
    }
    QFile f(QString::fromStdString(victim));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), precious);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::unlink(lockFile.c_str());
    ::unlink(victim.c_str());
  }
}

TEST(QtLink, LostPeerClosesThePort) {
  auto pty = std::make_unique<PtyPort>(3);
  qt::QtBackend backend;
  SerialLink link(backend);
  link.openPort(3);
  pty.reset();  // the far end goes away
  // The next waits see the port closed instead of spinning on errors. The
  // loss is noticed as events run; a busy machine may take its time.
  bool failed = false;
  try {
    for (QDeadlineTimer noticed(10000); link.portOpen() && !noticed.hasExpired();) link.delay(5);
    link.timerBoundedWait(kProbe, 6, 50, [](ByteView) { return true; });
  } catch (const LinkError&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(link.portOpen());
}

// A port that does not open or goes away is said in words; the system's
// text stays only where there is no plainer word for it.
TEST(QtLink, OpenAndLossAreSaidInWords) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile plain(dir.filePath("plain"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  struct Row {
    QString path;
    std::string text;
  };
  for (const Row& r : {Row{"/dev/null", "/dev/null is not a serial port"},
                       Row{plain.fileName(), plain.fileName().toStdString() + " is not a serial port"},
                       Row{dir.filePath("none"), dir.filePath("none").toStdString() + ": no such port"}}) {
    qt::QtBackend backend;
    auto& c = backend.serialPort();
    try {
      c.open(r.path.toStdString(), kProtocolLine);
      ADD_FAILURE() << r.path.toStdString() << " opened";
    } catch (const LinkError& e) {
      EXPECT_EQ(std::string(e.what()), r.text);
    }
    EXPECT_FALSE(c.isOpen());
  }
  // The words for Qt's errors, with the system's text as Qt gives it.
  using E = QSerialPort::SerialPortError;
  struct Case {
    E error;
    const char* system;
    const char* text;
  };
  for (const Case& k : {Case{E::DeviceNotFoundError, "No such file or directory", "COM3: no such port"},
                        Case{E::PermissionError, "Device or resource busy", "COM3 is in use by another program"},
                        Case{E::PermissionError, "Permission error while locking the device",
                             "COM3 is in use by another program"},
                        Case{E::PermissionError, "Permission denied", "COM3: permission denied"},
                        Case{E::UnsupportedOperationError, "Inappropriate ioctl for device", "COM3 is not a serial port"},
                        Case{E::ResourceError, "Input/output error",
                             "COM3: the device does not respond (no hardware behind the port, or its driver failed)"},
                        Case{E::UnknownError, "Something new", "COM3: Something new"}})
    EXPECT_EQ(qt::openErrorText("COM3", k.error, k.system), k.text) << k.system;
  EXPECT_EQ(qt::lostText("COM3"), "COM3: the port was lost: the device went away or its driver failed");
}

// A pseudo-terminal offers no low-latency mode: the open goes on without it
// and the port works, through a close and a second open too.
TEST(QtLink, PortWithoutLowLatencyModeOpensAndWorks) {
  PtyPort pty(8);
#ifdef __linux__
  serial_struct ss{};
  ASSERT_NE(::ioctl(pty.slave(), TIOCGSERIAL, &ss), 0) << "the pseudo-terminal offers the serial ioctls";
#endif
  qt::QtBackend backend;
  SerialLink link(backend);
  auto* c = &backend.serialPort();
  QSocketNotifier notifier(pty.master(), QSocketNotifier::Read);
  Bytes received;
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    std::uint8_t buf[256];
    const ssize_t n = ::read(pty.master(), buf, sizeof buf);
    if (n > 0) received.insert(received.end(), buf, buf + n);
    if (received.size() == kProbe.size()) {
      received.clear();
      ASSERT_EQ(::write(pty.master(), kReply.data(), kReply.size()), 6);
    }
  });
  for (int round = 0; round < 2; ++round) {
    link.openPort(8);
    ASSERT_TRUE(c->isOpen()) << round;
    EXPECT_FALSE(c->lowLatencySet());
    const Reply reply = link.timerBoundedWait(kProbe, 6, 2000, [](ByteView b) { return b.size() == 6 && b[1] == 0x30; });
    EXPECT_TRUE(reply) << round;
    EXPECT_EQ(reply.bytes, kReply) << round;
    link.closePort();
    EXPECT_FALSE(c->isOpen());
  }
}

TEST(PortNames, SystemPortsAreNumberedUsbThenAcmThenTheRest) {
  const QStringList ordered =
      qt::orderSystemPorts({"ttyS1", "ttyACM0", "ttyUSB10", "ttyS0", "ttyUSB2", "ttyAMA0", "ttyUSB0"});
  EXPECT_EQ(ordered, QStringList({"ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0", "ttyAMA0", "ttyS0", "ttyS1"}));
}

TEST(PortNames, ConsolesAreLeftOutOfTheNumbering) {
  struct Case {
    QStringList names, consoles, ordered;
  };
  const Case cases[] = {
      {{"ttyS1", "ttyS0", "ttyUSB0"}, {"tty0", "ttyS0"}, {"ttyUSB0", "ttyS1"}},
      {{"ttyS0", "ttyS1"}, {"ttyS0"}, {"ttyS1"}},
      {{"ttyS0"}, {"ttyS0"}, {}},
      {{"ttyUSB0", "ttyAMA0"}, {"ttyAMA0", "hvc0"}, {"ttyUSB0"}},
      {{"ttyS1", "ttyS0"}, {}, {"ttyS0", "ttyS1"}},
      {{"ttyS10", "ttyS1"}, {"ttyS"}, {"ttyS1", "ttyS10"}},  // whole names only
  };
  for (const auto& c : cases)
    EXPECT_EQ(qt::orderSystemPorts(c.names, c.consoles), c.ordered) << c.consoles.join(' ').toStdString();
}

TEST(PortNames, ConsoleListIsReadAsTheKernelWritesIt) {
  QTemporaryDir dir;
  const std::pair<const char*, QStringList> cases[] = {
      {"tty0 ttyS0\n", {"tty0", "ttyS0"}},
      {"ttyS0\n", {"ttyS0"}},
      {"ttyAMA0  hvc0", {"ttyAMA0", "hvc0"}},
      {"\n", {}},
      {"", {}},
  };
  for (const auto& [text, names] : cases) {
    const QString path = dir.filePath("active");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    EXPECT_EQ(qt::readConsoleList(path), names) << text;
  }
  EXPECT_EQ(qt::readConsoleList(dir.filePath("missing")), QStringList());
}

// The numbering of this machine's own ports, with a console list of the
// test's own: the port named there gets no COM number.
TEST(PortNames, SystemNumberingSkipsTheConsole) {
  const QByteArray comDir = qgetenv("VELTRANE_COM_DIR");
  qunsetenv("VELTRANE_COM_DIR");
  QTemporaryDir dir;
  const QString list = dir.filePath("active");
  auto writeList = [&](const QByteArray& text) {
    QFile f(list);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  struct Restore {
    QByteArray comDir;
    ~Restore() {
      qt::setConsoleListFile({});
      if (!comDir.isEmpty()) qputenv("VELTRANE_COM_DIR", comDir);
    }
  } restore{comDir};

  writeList("");
  qt::setConsoleListFile(list);
  const QString first = qt::resolveComPort(1);
  if (first.isEmpty()) GTEST_SKIP() << "this machine has no serial ports";
  const QString second = qt::resolveComPort(2);

  writeList(("tty0 " + first + "\n").toLocal8Bit());
  EXPECT_EQ(qt::resolveComPort(1), second);
  for (int n = 1; n <= 15; ++n) EXPECT_NE(qt::resolveComPort(n), first) << n;

  // The default list is the kernel's.
  qt::setConsoleListFile({});
  EXPECT_EQ(qt::consoleListFile(), QStringLiteral("/sys/class/tty/console/active"));
}

TEST(QtLink, DiscardRightAfterOpeningTakesBytesThatWereWaitingBefore) {
  PtyPort pty(5);
  const std::uint8_t stray = 0x00;
  ASSERT_EQ(::write(pty.master(), &stray, 1), 1);
  qt::QtBackend backend;
  SerialLink link(backend);
  link.openPort(5);
  link.discardInput();  // as the probe does, with no event run since the open
  link.delay(20);
  EXPECT_EQ(link.bytesWaiting(), 0);
}

// A reply that trickles in a byte at a time (as at the line's pace) is read
// whole, and none of the bytes around it goes unseen: bytes that come after
// an accepted reply are counted by the next step, a short reply that never
// completes is counted at the end of its wait, and the terminal has its own
// settings again after every exchange's step.
TEST(QtLink, ATricklingReplyIsReadWholeAndNoByteGoesUnseen) {
  PtyPort pty(9);
  termios beforeOpen{}, unheld{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &beforeOpen), 0);
  qt::QtBackend backend;
  SerialLink link(backend);
  link.openPort(9);
  ASSERT_TRUE(link.portOpen());
  ASSERT_EQ(::tcgetattr(pty.slave(), &unheld), 0);

  // The far end answers each whole frame with `answer`, one byte every
  // millisecond, then `after` at once.
  Bytes received, answer, after;
  std::size_t sent = 0;
  QTimer trickle;
  trickle.setTimerType(Qt::PreciseTimer);
  QObject::connect(&trickle, &QTimer::timeout, [&] {
    if (sent < answer.size()) {
      ASSERT_EQ(::write(pty.master(), &answer[sent++], 1), 1);
      return;
    }
    trickle.stop();
    if (!after.empty()) {
      ASSERT_EQ(::write(pty.master(), after.data(), after.size()), static_cast<ssize_t>(after.size()));
    }
  });
  QSocketNotifier notifier(pty.master(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    std::uint8_t buf[256];
    const ssize_t n = ::read(pty.master(), buf, sizeof buf);
    if (n > 0) received.insert(received.end(), buf, buf + n);
    if (received.size() == kProbe.size()) {
      received.clear();
      sent = 0;
      trickle.start(1);
    }
  });
  const Bytes ten{0x24, 0x36, 0x34, 0x00, 0x10, 0x00, 0x30, 0x30, 0x30, 0x0D};
  const auto isTen = [&](ByteView b) { return Bytes(b.begin(), b.end()) == ten; };
  const auto vmin = [&] {
    termios t{};
    ::tcgetattr(pty.slave(), &t);
    return static_cast<int>(t.c_cc[VMIN]);
  };

  struct Row {
    const char* what;
    Bytes answer, after;
    bool inTime;
    int waitingAtEnd;  // for a failed wait
    int waitingAfter;  // bytesWaiting() once the far end has written everything
  };
  const Row rows[] = {
      {"whole reply", ten, {}, true, 0, 0},
      {"reply and 3 bytes more", ten, {0x01, 0x02, 0x03}, true, 0, 3},
      {"4 bytes of the reply", Bytes(ten.begin(), ten.begin() + 4), {}, false, 4, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    link.discardInput();
    answer = r.answer;
    after = r.after;
    const Reply reply = link.timerBoundedWait(kProbe, 10, r.inTime ? 2000 : 1000, isTen);
    EXPECT_EQ(reply.inTime, r.inTime);
    if (r.inTime) {
      EXPECT_EQ(reply.bytes, ten);
    } else {
      EXPECT_EQ(reply.seen.waitingAtEnd, r.waitingAtEnd);
    }
    for (QDeadlineTimer done(5000); trickle.isActive() && !done.hasExpired();) link.delay(2);
    link.delay(20);
    EXPECT_EQ(link.bytesWaiting(), r.waitingAfter);
    EXPECT_EQ(vmin(), unheld.c_cc[VMIN]);
  }
  // A hold left by an accepted reply goes with the port, which gives the
  // terminal back its settings from before the open.
  link.discardInput();
  answer = ten;
  after.clear();
  EXPECT_TRUE(link.timerBoundedWait(kProbe, 10, 2000, isTen));
  link.closePort();
  EXPECT_EQ(vmin(), beforeOpen.c_cc[VMIN]);
}
