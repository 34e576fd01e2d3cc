// The Win32 serial control's words for what the system answers (Windows
// only; under Wine the transfers themselves run in wine/test_windows.sh).
#include <gtest/gtest.h>

#ifdef _WIN32
#include "link/win/WinSerialPort.h"
#include "link/win/WinPorts.h"

using namespace vt::link;

TEST(WinLink, OpenErrorsInTheLinksWords) {
  struct Row {
    DWORD code;
    const char* text;
  };
  // Two codes share one wording: a missing file and a missing path both mean that the port does
  // not exist.
  for (const Row& r : {Row{ERROR_FILE_NOT_FOUND, "COM3: no such port"}, Row{ERROR_PATH_NOT_FOUND, "COM3: no such port"},
                       Row{ERROR_SHARING_VIOLATION, "COM3 is in use by another program"},
                       Row{ERROR_ACCESS_DENIED, "COM3 is in use by another program (access denied)"}})
    EXPECT_EQ(win::openErrorText("COM3", r.code), r.text) << r.code;
  // Anything else: the system's own text with its number.
  const std::string other = win::openErrorText("COM3", ERROR_GEN_FAILURE);
  // Searching backwards from position 0 can match only at the start, so 0 means the text begins
  // with the port name.
  EXPECT_EQ(other.rfind("COM3: ", 0), 0u) << other;
  EXPECT_NE(other.find("(error 31)"), std::string::npos) << other;
  // Windows ends its messages with a full stop and line break, which must not end up inside the
  // one-line text.
  EXPECT_EQ(other.find(".\r"), std::string::npos) << other;
}

TEST(WinLink, ClosedPortRefusesEveryDataStep) {
  win::WinSerialPort c;
  EXPECT_FALSE(c.isOpen());
  // With no open before them, these calls must throw; an empty result would look like a silent
  // line.
  EXPECT_THROW(c.read(SIZE_MAX), LinkError);
  EXPECT_THROW(c.write(vt::Bytes{1, 2}), LinkError);
  EXPECT_THROW(c.bytesWaiting(), LinkError);
  EXPECT_THROW(c.discardInput(), LinkError);
}

TEST(WinLink, AnAbsentPortIsNoSuchPort) {
  win::WinSerialPort c;
  // Caught by hand because the wording is checked as well as the type.
  try {
    c.open("COM250", kProtocolLine);  // the test prefix maps no device there
    FAIL() << "COM250 opened";
  } catch (const LinkError& e) {
    EXPECT_STREQ(e.what(), "COM250: no such port");
  }
  EXPECT_FALSE(c.isOpen());
}

TEST(WinLink, LatencyHintOnlyAboveTwoMilliseconds) {
  const win::LatencyTimer slow{"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\X\\0000\\Device Parameters", 16};
  const QString hint = win::latencyHint(4, slow);
  EXPECT_TRUE(hint.startsWith("COM4: the USB adapter's latency timer is 16 ms")) << hint.toStdString();
  // The key holds a space, so the command needs the quotes around it.
  EXPECT_TRUE(hint.contains("reg add \"HKLM\\" + slow.key + "\" /v LatencyTimer /t REG_DWORD /d 1 /f"))
      << hint.toStdString();
  // The limit itself gives no hint: 2 is quiet like 1, while 16 gave text.
  EXPECT_TRUE(win::latencyHint(4, {slow.key, 2}).isEmpty());
  EXPECT_TRUE(win::latencyHint(4, {slow.key, 1}).isEmpty());
}
#endif
