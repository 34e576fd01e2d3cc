// The habits of the common flashing tools, as veltrane-flash takes them:
// -b/--baud, --verify, options before the command, VELTRANE_PORT, unknown
// options named with the help to read, a configuration file of the defaults
// a user always types; against a veltrane-sim device.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "SimProcess.h"
#include "station/Configuration.h"

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

TEST(CliHabits, TakenRefusedAndExplained) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("image.bin");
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
  const char* ok = R"(COM3: Uart Update Code OK \([^\n]*\)\n)";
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
    args.replaceInStrings(QRegularExpression("^IMAGE$"), image);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", tmp.filePath("ports"));
    env.remove("VELTRANE_PORT");
    if (*row.port) env.insert("VELTRANE_PORT", row.port);
    p.setProcessEnvironment(env);
    p.start(VT_FLASH_EXE, args);
    ASSERT_TRUE(p.waitForFinished(60000)) << row.args.join(' ').toStdString();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const std::string what = row.args.join(' ').toStdString() + "\n" + out.toStdString() + err.toStdString();
    EXPECT_EQ(p.exitCode(), row.code) << what;
    EXPECT_TRUE(QRegularExpression(QString("^(%1)$").arg(row.out)).match(out).hasMatch()) << what;
    EXPECT_TRUE(err.contains(row.err)) << what;
  }
  EXPECT_EQ(sim.terminate(), 0);
}

// Runs veltrane-flash with the configuration file CONF and the port folder
// of `dir`; VELTRANE_PORT as given ("" : not set).
FlashRun flashWith(const QTemporaryDir& dir, const QStringList& args, const QString& veltranePort = {}) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELTRANE_COM_DIR", dir.filePath("ports"));
  env.insert("VELTRANE_CONFIG", dir.filePath("veltrane-flash.conf"));
  env.insert("XDG_DATA_HOME", dir.filePath("data"));
  env.remove("VELTRANE_PORT");
  if (!veltranePort.isEmpty()) env.insert("VELTRANE_PORT", veltranePort);
  p.setProcessEnvironment(env);
  p.start(VT_FLASH_EXE, args);
  return finishFlash(p, args);
}

void writeFile(const QString& path, const QByteArray& text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

// The records of a JSON lines store, one object each.
std::vector<QJsonObject> recordsIn(const QString& path) {
  std::vector<QJsonObject> out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.isEmpty()) out.push_back(QJsonDocument::fromJson(line).object());
  return out;
}

// The file's values where the command line leaves them open: a section's
// key over [common]'s, VELTRANE_PORT over the file's port, a port choice
// on the command line over both, without a "given twice".
TEST(CliHabits, ConfigurationFileGivesTheDefaults) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("image.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image}), 0);
  SimProcess sim({"--dir", tmp.filePath("ports"), "--com", "3", "--com", "4", "--pacing", "off"});
  ASSERT_TRUE(sim.waitReady());
  const QString conf = tmp.filePath("veltrane-flash.conf");
  const QString records = tmp.filePath("records.jsonl");
  writeFile(conf, QStringLiteral("# the defaults of this bench\n"
                                 "[common]\n"
                                 "port = COM4\n"
                                 "record = %1\n"
                                 "station = bench-2\n"
                                 "\n"
                                 "[write]\n"
                                 "port = COM3\n"
                                 "operator = ana\n"
                                 "[station]\n"
                                 "retries = 2\n")
                      .arg(records)
                      .toUtf8());
  struct Row {
    QStringList args;
    QString veltranePort;
    QString out;  // a regular expression for the whole of standard output
    const char* station;
    const char* operator_;
    const char* slot;
  };
  const QString ok = R"(COM%1: Uart Update Code OK \([^\n]*\)\n)";
  const std::vector<Row> rows = {
      {{"write", image, "-q"}, {}, ok.arg(3), "bench-2", "ana", "COM3"},           // [write] over [common]
      {{"write", image, "-q", "--port", "COM4"}, {}, ok.arg(4), "bench-2", "ana", "COM4"},  // replaces the file's
      {{"-p", "COM4", "write", image, "-q"}, {}, ok.arg(4), "bench-2", "ana", "COM4"},
      {{"write", image, "-q"}, "COM4", ok.arg(4), "bench-2", "ana", "COM4"},       // VELTRANE_PORT over the file
      {{"write", image, "-q", "--scan"}, {}, ok.arg(3), "bench-2", "ana", "COM3"},
      {{"write", image, "-q", "--operator", "ben", "--station", "bench-9"}, {}, ok.arg(3), "bench-9", "ben", "COM3"},
      // [station]: the port of [common], the retries of its own.
      {{"station", image, "-q", "--count", "1"}, {},
       R"(COM4: unit \d+: Uart Update Code OK \([^\n]*\) \(attempt 1 of 3\)\nstation: 1 board, 1 OK, 0 failed\n)",
       "bench-2", "", "COM4"},
  };
  std::size_t seen = 0;
  for (const Row& row : rows) {
    const FlashRun r = flashWith(tmp, row.args, row.veltranePort);
    const std::string what = row.args.join(' ').toStdString() + "\n" + r.out.toStdString() + r.err.toStdString();
    EXPECT_EQ(r.code, 0) << what;
    EXPECT_TRUE(QRegularExpression(QString("^(%1)$").arg(row.out)).match(r.out).hasMatch()) << what;
    const auto recs = recordsIn(records);
    ASSERT_EQ(recs.size(), seen + 1) << what;
    const QJsonObject& rec = recs.back();
    EXPECT_EQ(rec["station"].toString(), row.station) << what;
    EXPECT_EQ(rec["operator"].toString(), row.operator_) << what;
    EXPECT_EQ(rec["slot"].toString(), row.slot) << what;
    EXPECT_EQ(rec["attempts_allowed"].toInt(), row.args.first() == "station" ? 3 : 1) << what;
    seen = recs.size();
  }
  // --all of write: every port that answers, the file's port aside.
  const FlashRun all = flashWith(tmp, {"write", image, "-q", "--all"});
  EXPECT_EQ(all.code, 0) << all.err.toStdString();
  EXPECT_EQ(all.out.count("Uart Update Code OK"), 2) << all.out.toStdString();

  // What config says is in effect, and from where.
  const FlashRun shown = flashWith(tmp, {"config"}, "COM9");
  EXPECT_EQ(shown.code, 0) << shown.err.toStdString();
  for (const QString& line : QStringList{"^Configuration file: " + QRegularExpression::escape(conf) + "$",
                              "^write$", "^station$",
                              R"(^  port +COM9 +VELTRANE_PORT$)",
                              "^  record +" + QRegularExpression::escape(records) + " +" +
                                  QRegularExpression::escape(conf) + R"( line 4 \[common\]$)",
                              R"(^  operator +ana +.* line 9 \[write\]$)",
                              R"(^  retries +2 +.* line 11 \[station\]$)",
                              R"(^  operator +\(none\) +built-in default$)"})
    EXPECT_TRUE(QRegularExpression(line, QRegularExpression::MultilineOption).match(shown.out).hasMatch())
        << line.toStdString() << "\n" << shown.out.toStdString();
  EXPECT_EQ(sim.terminate(), 0);
}

// A file that is wrong stops the command with one line naming the file and
// the line, exit 2, before any port is opened.
TEST(CliHabits, ConfigurationFileErrorsNameTheLine) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("image.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image}), 0);
  const QString frames = tmp.filePath("frames.txt");
  SimProcess sim({"--dir", tmp.filePath("ports"), "--com", "3", "--pacing", "off", "--frames-out", frames});
  ASSERT_TRUE(sim.waitReady());
  const QString conf = tmp.filePath("veltrane-flash.conf");
  struct Row {
    const char* text;
    std::string error;  // after "veltrane-flash: CONF line "
  };
  // The keys: these, and the serial-number options of the station's table.
  std::string keys;
  for (const std::string& k : vt::station::configKeys()) keys += (keys.empty() ? "" : ", ") + k;
  ASSERT_EQ(keys.rfind("port, port-filter, record, spool, station, operator, retries", 0), 0u) << keys;
  const std::vector<Row> rows = {
      {"[common]\nport = COM3\nfrobnicate = 1\n", "3: unknown key 'frobnicate'; the keys are " + keys},
      {"[general]\nport = COM3\n", "1: unknown section [general]; the sections are [common], [write] and [station]"},
      {"port = COM3\n", "1: port stands before any section: put it under [common], [write] or [station]"},
      {"[write]\nretries = 1\n", "2: retries is not a setting of write: put it under [station] or [common]"},
      {"[station]\nretries = many\n", "2: retries takes a number, 0 or more"},
      {"[common]\nport = COM3 ttyUSB0\n", "2: ttyUSB0: a port is COMn or a device path (/dev/ttyUSB0)"},
      {"[common]\nport-filter = usb=1\n", "2: --port-filter usb=1: 'usb' is not one of vid, pid, serial, name"},
      {"[common]\nrecord = records.txt\n",
       "2: record: records.txt is not a record store (give FILE.db, FILE.jsonl, postgresql://[user@]host[:port]/dbname "
       "or none)"},
      {"[common]\n\nrecord = postgresql://station:secret@db.line.local/line\n",
       "3: record: a password does not belong in this file; put the password in PGPASSWORD or the password file "
       "(~/.pgpass)"},
      {"[write]\nport = COM3\nport = COM4\n", "3: port is set twice in [write] (also on line 2)"},
      {"[write]\nport\n", "2: not a setting: write it as key = value"},
      {"[write]\nstation =\n", "2: station has no value"},
  };
  for (const Row& row : rows) {
    writeFile(conf, row.text);
    for (const QStringList& args : {QStringList{"write", image, "--port", "COM3"}, QStringList{"config"}}) {
      const FlashRun r = flashWith(tmp, args);
      const std::string what = std::string(row.text) + args.join(' ').toStdString() + "\n" + r.err.toStdString();
      EXPECT_EQ(r.code, 2) << what;
      EXPECT_EQ(r.err.toStdString(), "veltrane-flash: " + conf.toStdString() + " line " + row.error + "\n") << what;
      EXPECT_TRUE(r.out.isEmpty()) << what;
    }
  }
  // A file VELTRANE_CONFIG names must be there; the default one need not.
  QFile::remove(conf);
  const FlashRun missing = flashWith(tmp, {"write", image, "--port", "COM3"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(missing.err.contains(conf + " (VELTRANE_CONFIG): no such file")) << missing.err.toStdString();
  ASSERT_EQ(sim.terminate(), 0);
  QFile f(frames);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().isEmpty()) << "a port was written to";
}

}  // namespace

#endif
