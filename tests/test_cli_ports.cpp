// --port-filter through veltrane-flash (scan, write, station), against
// veltrane-sim devices on pseudo-terminals: the names pick the ports (a
// pseudo-terminal has no USB identity, so vid, pid and serial match none).
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "SimProcess.h"

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

// Runs the flash program as a child process against one simulator, which a fresh fixture starts
// for the test and stops after it. Both sides meet in a ports folder under the temporary
// directory, which the child learns of through its environment. A table of command lines then goes
// through the same fixture one by one, and each row checks the exit code, standard output and
// standard error. COM3 would answer as well as COM4, so a filter that let too much through shows
// up as an extra line.
class PortFilterCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    image_ = tmp_.filePath("image.bin");
    ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image_}), 0);
    // Devices on COM3 and COM4, COM5 opens but never answers.
    sim_ = std::make_unique<SimProcess>(
        QStringList{"--dir", tmp_.filePath("ports"), "--com", "3", "--com", "4", "--silent", "5", "--pacing", "off"});
    ASSERT_TRUE(sim_->waitReady());
  }
  void TearDown() override { EXPECT_EQ(sim_->terminate(), 0); }

  // The variables are set on a copy of the environment given to the child, so the test process
  // keeps its own. The 120000 passed on takes the place of the helper's default.
  FlashRun flash(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", tmp_.filePath("ports"));
    env.insert("XDG_DATA_HOME", tmp_.filePath("data"));  // a station's records, were it to keep any
    p.setProcessEnvironment(env);
    p.start(VT_FLASH_EXE, args);
    return finishFlash(p, args, 120000);
  }

  QTemporaryDir tmp_;
  QString image_;
  // Declared after tmp_ and so destroyed before it: the simulator object is gone before the folder
  // it works in is deleted.
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(PortFilterCli, FiltersPickThePortsOfScanAndWrite) {
  struct Row {
    QStringList args;
    int code;
    const char* out;  // a regular expression for the whole of standard output
    const char* err;  // one for a part of standard error ("" : anything)
  };
  const std::vector<Row> rows = {
      {{"scan", "--all", "--port-filter", "name=COM4"}, 0, R"(Device Detected on COM4 \(/dev/pts/\d+\)\n)", ""},
      {{"scan", "--all", "--port-filter", "name=/dev/pts/*", "--port-filter", "name=COM[45]"},
       0, R"(Device Detected on COM4 \(/dev/pts/\d+\)\n)", ""},
      {{"scan", "--port-filter", "name=COM[!3]"}, 0, R"(Device Detected on COM4 \(/dev/pts/\d+\)\n)", ""},
      {{"scan", "--port-filter", "name=COM5"}, 4, "No Device Detected\n", ""},
      {{"scan", "--port-filter", "vid=0403"}, 4, "",
       "no port of COM1 to COM15 matches --port-filter vid=0403; `veltrane-flash ports` lists what each port is"},
      {{"write", "IMAGE", "--all", "-q", "--port-filter", "name=COM4"}, 0,
       R"(COM4: Uart Update Code OK \([^\n]*\)\n)", ""},
      {{"write", "IMAGE", "--scan", "-q", "--port-filter", "name=COM[45]"}, 0,
       R"(COM4: Uart Update Code OK \([^\n]*\)\n)", ""},
      {{"write", "IMAGE", "--scan", "-q", "--port-filter", "name=COM5"}, 4,
       R"(COM1-COM15: Uart Update Code Fail: no device answered the probe on COM5; is the board powered and in boot-loader mode\? `veltrane-flash ports` lists the ports; see docs/troubleshooting\.md\n)", ""},
      {{"write", "IMAGE", "--all", "-q", "--port-filter", "name=COM5"}, 4,
       R"(COM1-COM15: Uart Update Code Fail: no device answered the probe on COM5; is the board powered and in boot-loader mode\? `veltrane-flash ports` lists the ports; see docs/troubleshooting\.md\n)", ""},
      {{"write", "IMAGE", "--port", "COM3", "--port-filter", "name=COM3"}, 2, "",
       "--port-filter picks among the ports of --scan or --all, not --port"},
      {{"scan", "--port-filter", "usb=1"}, 2, "", "'usb' is not one of vid, pid, serial, name"},
      // The station's --all: COM3 answers too, but only COM4 is a slot.
      {{"station", "IMAGE", "--all", "--port-filter", "name=COM4", "--count", "1", "--no-record"}, 0,
       R"(COM4: unit 1: Uart Update Code OK \([^\n]*\)\nstation: 1 board, 1 OK, 0 failed\n)",
       "every port of COM1 to COM15 that matches --port-filter name=COM4 is a slot"},
      {{"station", "IMAGE", "--port", "COM3", "--port-filter", "name=COM3", "--no-record"}, 2, "",
       "--port-filter picks among the ports of --all, not --port"},
  };
  for (const Row& row : rows) {
    QStringList args = row.args;
    args.replaceInStrings(QRegularExpression("^IMAGE$"), image_);
    const FlashRun r = flash(args);
    EXPECT_EQ(r.code, row.code) << row.args.join(' ').toStdString() << "\n" << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QString("^(%1)$").arg(row.out)).match(r.out).hasMatch())
        << row.args.join(' ').toStdString() << "\n" << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(row.err)) << row.args.join(' ').toStdString() << "\n" << r.err.toStdString();
  }
}

// A machine without any serial port (an empty port folder): the scans say so
// as `ports` does, with its hint, instead of fifteen ports that did not answer.
TEST(NoSerialPorts, ScansSayThereIsNone) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("image.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image}), 0);
  ASSERT_TRUE(QDir().mkpath(tmp.filePath("ports")));
  const QString hint = "is the adapter plugged in? `veltrane-flash ports` lists the ports; see docs/troubleshooting.md";
  const QString line = "COM1-COM15: Uart Update Code Fail: no serial ports found; " + hint + "\n";
  struct Row {
    QStringList args;
    int code;
    QString out;  // the whole of standard output
    QString err;  // a part of standard error ("": anything)
  };
  const std::vector<Row> rows = {
      {{"scan"}, 4, "No Device Detected\n", "scan: no serial ports found; " + hint},
      {{"scan", "--all"}, 4, "No Device Detected\n", "scan: no serial ports found; " + hint},
      {{"write", image, "--scan", "-q"}, 4, line, ""},
      {{"write", image, "--all", "-q"}, 4, line, ""},
      {{"write", image, "--scan", "-q", "--port-filter", "name=COM3"}, 4, "", "no serial ports found; " + hint},
      {{"ports"}, 0, "", "no serial ports found; is the adapter plugged in? see docs/troubleshooting.md"},
  };
  for (const Row& row : rows) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", tmp.filePath("ports"));
    p.setProcessEnvironment(env);
    p.start(VT_FLASH_EXE, row.args);
    const FlashRun r = finishFlash(p, row.args);
    const std::string what = row.args.join(' ').toStdString() + "\n" + r.out.toStdString() + r.err.toStdString();
    EXPECT_EQ(r.code, row.code) << what;
    EXPECT_EQ(r.out, row.out) << what;
    EXPECT_TRUE(r.err.contains(row.err)) << what;
    EXPECT_FALSE(r.err.contains("no device answered")) << what;
  }
  // The station with --all says so too, and waits for an adapter to appear.
  QProcess st;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", tmp.filePath("ports"));
  st.setProcessEnvironment(env);
  st.start(VT_FLASH_EXE, {"station", image, "--all", "--no-record"});
  ASSERT_TRUE(st.waitForStarted(30000));
  QByteArray err;
  for (QDeadlineTimer until(60000); !err.contains("\n") && !until.hasExpired() && st.state() == QProcess::Running;) {
    st.waitForReadyRead(200);
    err += st.readAllStandardError();
  }
  EXPECT_EQ(QString::fromUtf8(err), "veltrane-flash: station: no serial ports found; " + hint +
                                        " (every port of COM1 to COM15 that appears becomes a slot)\n");
  st.terminate();
  const FlashRun r = finishFlash(st, {"station"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
}

// Ports above COM15: the command line's scan, write --scan, write --all and
// station --all take them after COM1 to COM15 (the window's Auto Scan never
// does); ports lists them.
TEST(PortsAboveCom15, TheCommandLineTakesThemAfterCom1ToCom15) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("image.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image}), 0);
  struct Row {
    QStringList args;
    int code;
    const char* out;  // a regular expression for the whole of standard output
    const char* err;  // a part of standard error ("" : anything)
  };
  struct Setup {
    QStringList sim;
    std::vector<Row> rows;
  };
  const std::vector<Setup> setups = {
      // Nothing answers in COM1 to COM15 (COM3 opens and stays silent).
      {{"--silent", "3", "--com", "17", "--com", "23"},
       {{{"ports"}, 0, R"(COM3  /dev/pts/\d+[^\n]*\nCOM17  /dev/pts/\d+[^\n]*\nCOM23  /dev/pts/\d+[^\n]*\n)", ""},
        {{"scan"}, 0, R"(Device Detected on COM17 \(/dev/pts/\d+\)\n)", ""},
        {{"scan", "--all"}, 0, R"(Device Detected on COM17 \(/dev/pts/\d+\)\nDevice Detected on COM23 \(/dev/pts/\d+\)\n)", ""},
        {{"write", "IMAGE", "--scan", "-q"}, 0, R"(COM17: Uart Update Code OK \([^\n]*\)\n)", ""},
        {{"write", "IMAGE", "--all", "-q"}, 0,
         R"((COM(17|23): Uart Update Code OK \([^\n]*\)\n){2}2 of 2 ports OK\n)", ""},
        {{"scan", "--port-filter", "name=COM2*"}, 0, R"(Device Detected on COM23 \(/dev/pts/\d+\)\n)", ""},
        {{"station", "IMAGE", "--all", "--count", "2", "--no-record"}, 0,
         R"((COM(17|23): unit [12]: Uart Update Code OK \([^\n]*\)\n){2}station: 2 boards, 2 OK, 0 failed\n)",
         "every port of COM1 to COM15 and COM17, COM23 is a slot"}}},
      // COM1 to COM15 come first.
      {{"--com", "4", "--com", "17"},
       {{{"scan"}, 0, R"(Device Detected on COM4 \(/dev/pts/\d+\)\n)", ""},
        {{"write", "IMAGE", "--scan", "-q"}, 0, R"(COM4: Uart Update Code OK \([^\n]*\)\n)", ""}}},
      // Only silent ports: the failure names the ports above too.
      {{"--silent", "18"},
       {{{"scan", "--port-filter", "name=COM18"}, 4, "No Device Detected\n", ""},
        {{"write", "IMAGE", "--scan", "-q"}, 4,
         R"(COM1-COM15: Uart Update Code Fail: no device answered the probe on COM1 to COM15 and COM18; [^\n]*\n)", ""}}},
  };
  for (const Setup& setup : setups) {
    SimProcess sim(QStringList{"--dir", tmp.filePath("ports"), "--pacing", "off"} + setup.sim);
    ASSERT_TRUE(sim.waitReady());
    for (const Row& row : setup.rows) {
      QStringList args = row.args;
      args.replaceInStrings(QRegularExpression("^IMAGE$"), image);
      QProcess p;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("VELTRANE_COM_DIR", tmp.filePath("ports"));
      env.insert("XDG_DATA_HOME", tmp.filePath("data"));
      p.setProcessEnvironment(env);
      p.start(VT_FLASH_EXE, args);
      const FlashRun r = finishFlash(p, args, 120000);
      const std::string what = setup.sim.join(' ').toStdString() + ": " + row.args.join(' ').toStdString();
      EXPECT_EQ(r.code, row.code) << what << "\n" << r.out.toStdString() << r.err.toStdString();
      EXPECT_TRUE(QRegularExpression(QString("^(%1)$").arg(row.out)).match(r.out).hasMatch())
          << what << "\n" << r.out.toStdString();
      EXPECT_TRUE(r.err.contains(row.err)) << what << "\n" << r.err.toStdString();
    }
    EXPECT_EQ(sim.terminate(), 0);
  }
}

}  // namespace

#endif
