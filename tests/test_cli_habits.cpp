// The habits of the common flashing tools, as veltrane-flash takes them:
// -b/--baud, --verify, options before the command, VELTRANE_PORT, unknown
// options named with the help to read; against a veltrane-sim device.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "SimProcess.h"

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

// One simulated device on COM3 serves all rows in turn, and each row is a fresh veltrane-flash
// process checked for exit code, standard output and standard error.
TEST(CliHabits, TakenRefusedAndExplained) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("image.bin");
  // The simulator makes the image itself, and it has to exist before the first row names it.
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image}), 0);
  SimProcess sim({"--dir", tmp.filePath("ports"), "--com", "3", "--pacing", "off"});
  ASSERT_TRUE(sim.waitReady());

  struct Row {
    QStringList args;
    const char* port;  // VELTRANE_PORT ("" : not set)
    int code;
    const char* out;  // a regular expression for the whole of standard output
    const char* err;  // part of standard error
  };
  // The part in parentheses may differ from run to run, so it is matched loosely, but [^\n]* holds
  // it to a single line.
  const char* ok = R"(COM3: Uart Update Code OK \([^\n]*\)\n)";
  // "IMAGE" marks where the path of the image goes, which is known only at run time. COM9 is not
  // simulated, so a row that sets it and still expects COM3 shows that the variable was passed
  // over.
  const std::vector<Row> rows = {
      {{"write", "IMAGE", "-b", "115200", "--port", "COM3", "-q"}, "", 0, ok, ""},
      {{"write", "IMAGE", "--baud=115200", "-p", "COM3", "-q"}, "", 0, ok, ""},
      {{"-p", "COM3", "-q", "write", "IMAGE"}, "", 0, ok, ""},
      {{"--port=COM3", "--json", "write", "IMAGE"}, "", 0, R"(\{"port":"COM3",[^\n]*"outcome":"ok"[^\n]*\}\n)", ""},
      {{"write", "IMAGE", "-q"}, "COM3", 0, ok, ""},
      // --port wins over VELTRANE_PORT, and --scan ignores it.
      {{"write", "IMAGE", "-q", "--port", "COM3"}, "COM9", 0, ok, ""},
      {{"write", "IMAGE", "-q", "--scan"}, "COM9", 0, ok, ""},
      {{"write", "IMAGE", "-q"}, "", 2, "", "give --port P (once or more), --scan or --all (or set VELTRANE_PORT)"},
      {{"write", "IMAGE", "-b", "9600", "--port", "COM3"}, "", 2, "",
       "veltrane-flash: write: the boot loader runs at 115200 baud only; see `veltrane-flash write --help`"},
      {{"write", "IMAGE", "--port", "COM3", "--verify"}, "", 2, "",
       "write: the boot loader has no read command: OK means every block was acknowledged at its address and both "
       "closing items were answered"},
      {{"write", "IMAGE", "-x"}, "", 2, "", "veltrane-flash: write: unknown option '-x'; see `veltrane-flash write --help`"},
      {{"info", "IMAGE", "--frobnicate=1"}, "", 2, "", "info: unknown option '--frobnicate'; see `veltrane-flash info --help`"},
      {{"write", "IMAGE", "--port"}, "", 2, "", "write: missing value after '--port'; see `veltrane-flash write --help`"},
      {{"-x", "write", "IMAGE"}, "", 2, "", "veltrane-flash: unknown option '-x'; see `veltrane-flash --help`"},
      {{"-p", "COM3"}, "", 2, "", "give a command after the options"},
      {{"-p", "COM3", "--help", "write"}, "", 0, R"(Usage: veltrane-flash write [\s\S]*)", ""},
      {{"pins", "0"}, "COM3", 0, "COM3: IO Set OK\n", ""},
      {{"frobnicate"}, "", 2, "", "unknown command 'frobnicate'; see `veltrane-flash --help`"},
  };
  for (const Row& row : rows) {
    QStringList args = row.args;
    // The anchors limit the replacement to arguments that are exactly IMAGE. It works on a copy,
    // so failure messages show the short form from the table.
    args.replaceInStrings(QRegularExpression("^IMAGE$"), image);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", tmp.filePath("ports"));
    // A VELTRANE_PORT inherited from the caller's shell would supply a port to the rows that
    // expect none, such as the one that must end with code 2 and "give --port P".
    env.remove("VELTRANE_PORT");
    if (*row.port) env.insert("VELTRANE_PORT", row.port);
    p.setProcessEnvironment(env);
    p.start(VT_FLASH_EXE, args);
    ASSERT_TRUE(p.waitForFinished(60000)) << row.args.join(' ').toStdString();
    // Reading empties the process's buffers, so both streams are kept here for the checks and for
    // the message.
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const std::string what = row.args.join(' ').toStdString() + "\n" + out.toStdString() + err.toStdString();
    EXPECT_EQ(p.exitCode(), row.code) << what;
    // The group keeps the anchors around the whole pattern even if it holds alternatives. An empty
    // pattern becomes ^()$, so a refused command that prints any text to standard output fails its
    // row.
    EXPECT_TRUE(QRegularExpression(QString("^(%1)$").arg(row.out)).match(out).hasMatch()) << what;
    // Every string contains the empty one, so rows with "" here leave standard error unchecked.
    EXPECT_TRUE(err.contains(row.err)) << what;
  }
  // Stopped only after the last row, since the rows share the device; its own exit code must be 0
  // too.
  EXPECT_EQ(sim.terminate(), 0);
}

}  // namespace

#endif
