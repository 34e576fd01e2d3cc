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

#include <algorithm>
#include <memory>

#include "SimProcess.h"
#include "station/Configuration.h"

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

// The serial-number keys of the file reach write and the station: the
// number in the device's memory at the file's address and format, the
// record's serial and pool. A format on the command line replaces the
// file's, and the file's numbers are then read in that one: a value the
// file's own format cannot hold is no error there. Where the file sets no
// format, config leaves the values to the command line's, and write checks
// them against the default one, naming the file's line.
TEST(CliHabits, ConfigurationFileSerialKeysReachTheWrite) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString image = tmp.filePath("image.bin");
  ASSERT_EQ(QProcess::execute(VT_SIM_EXE, {"--write-image", image, "--start", "1000", "--end", "1FFF"}), 0);
  {
    // The place of the number erased (the image's body starts at address 0
    // after its 36-byte header).
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(36 + 0x1F00));
    f.write(QByteArray(8, '\xFF'));
  }
  const QString conf = tmp.filePath("veltrane-flash.conf");
  const QString db = tmp.filePath("line.db");
  const QByteArray record = QStringLiteral("[common]\nrecord = %1\nserial-at = 1F00\n").arg(db).toUtf8();
  const QByteArray bench = record +
                           "serial-format = u32le\n"  // line 4
                           "serial-pool = bench\n"
                           "[write]\n"
                           "serial-format = ascii:4\n"  // line 7
                           "serial-first = 0x10\n"
                           "serial-last = 9999\n"
                           "[station]\n"
                           "serial-first = 70000\n"  // line 11
                           "serial-pool = line\n";
  struct Run {
    QByteArray file;
    QStringList args;
    QString out;        // a regular expression for the whole of standard output
    QByteArray memory;  // the bytes at 0x1F00 after the write
    const char* pool;
  };
  const QString ok = R"(COM3: %1Uart Update Code OK \([^\n]*\)\n)";
  const std::vector<Run> runs = {
      {bench, {"write", image, "--port", "COM3", "-q"}, ok.arg("serial 0016: "), "0016", "bench"},
      {bench, {"station", image, "--port", "COM3", "-q", "--count", "1"},
       ok.arg(R"(unit \d+: serial 70000: )") + R"(station: 1 board, 1 OK, 0 failed\n)", QByteArray::fromHex("70110100"),
       "line"},
      {record + "[write]\nserial-format = ascii:4\nserial-first = 70000\n",
       {"write", image, "--port", "COM3", "-q", "--serial-format", "u32be", "--serial-pool", "wide"},
       ok.arg("serial 70000: "), QByteArray::fromHex("00011170"), "wide"},
      {record + "[write]\nserial-first = 0x1FFFFFFFF\n",
       {"write", image, "--port", "COM3", "-q", "--serial-format=u64be", "--serial-pool", "big"},
       ok.arg("serial 8589934591: "), QByteArray::fromHex("00000001FFFFFFFF"), "big"},
  };
  int n = 0;
  for (const Run& run : runs) {
    writeFile(conf, run.file);
    const QString memory = tmp.filePath(QString("memory%1.bin").arg(++n));
    SimProcess sim({"--dir", tmp.filePath("ports"), "--com", "3", "--pacing", "off", "--memory-out", memory});
    ASSERT_TRUE(sim.waitReady());
    const FlashRun r = flashWith(tmp, run.args);
    const std::string what = run.file.toStdString() + run.args.join(' ').toStdString() + "\n" + r.out.toStdString() +
                             r.err.toStdString();
    EXPECT_EQ(r.code, 0) << what;
    EXPECT_TRUE(QRegularExpression(QString("^(%1)$").arg(run.out)).match(r.out).hasMatch()) << what;
    EXPECT_TRUE(r.err.isEmpty()) << what;
    ASSERT_EQ(sim.terminate(), 0);
    QFile mem(memory);
    ASSERT_TRUE(mem.open(QIODevice::ReadOnly)) << what;
    EXPECT_EQ(mem.readAll().mid(0x1F00 - 0x1000, run.memory.size()).toHex(), run.memory.toHex()) << what;
    const FlashRun recs = flashWith(tmp, {"records", "--record", db, "--json", "--pool", run.pool});
    ASSERT_EQ(recs.code, 0) << recs.err.toStdString();
    const QJsonObject last =
        QJsonDocument::fromJson(recs.out.trimmed().split('\n').last().toUtf8()).object();
    EXPECT_EQ(last["serial_pool"].toString(), run.pool) << what << recs.out.toStdString();
    EXPECT_EQ(last["outcome"].toString(), "ok") << what << recs.out.toStdString();
  }

  // config: each serial key the file sets, with its line and section, for
  // the command it is in effect for.
  writeFile(conf, bench);
  const FlashRun shown = flashWith(tmp, {"config"});
  ASSERT_EQ(shown.code, 0) << shown.err.toStdString();
  const qsizetype station = shown.out.indexOf("\nstation\n");
  ASSERT_GT(station, 0) << shown.out.toStdString();
  const QString c = QRegularExpression::escape(conf);
  const auto has = [](const QString& text, const QString& line) {
    return QRegularExpression("^  " + line + "$", QRegularExpression::MultilineOption).match(text).hasMatch();
  };
  for (const auto& [part, lines] :
       std::vector<std::pair<QString, QStringList>>{
           {shown.out.left(station),
            {"serial-at +1F00 +" + c + R"( line 3 \[common\])", "serial-format +ascii:4 +" + c + R"( line 7 \[write\])",
             "serial-first +0x10 +" + c + R"( line 8 \[write\])", "serial-last +9999 +" + c + R"( line 9 \[write\])",
             "serial-pool +bench +" + c + R"( line 5 \[common\])"}},
           {shown.out.mid(station),
            {"serial-at +1F00 +" + c + R"( line 3 \[common\])", "serial-format +u32le +" + c + R"( line 4 \[common\])",
             "serial-first +70000 +" + c + R"( line 11 \[station\])", "serial-pool +line +" + c + R"( line 12 \[station\])"}}})
    for (const QString& line : lines) EXPECT_TRUE(has(part, line)) << line.toStdString() << "\n" << shown.out.toStdString();
  EXPECT_FALSE(shown.out.mid(station).contains("serial-last")) << shown.out.toStdString();

  // No format in the file: config takes a value of any format; write reads
  // it in the default one (u32le) and names the file's line.
  writeFile(conf, record + "[write]\nserial-first = 0x1FFFFFFFF\n");
  const FlashRun anyFormat = flashWith(tmp, {"config"});
  EXPECT_EQ(anyFormat.code, 0) << anyFormat.err.toStdString();
  EXPECT_TRUE(has(anyFormat.out, "serial-first +0x1FFFFFFFF +" + c + R"( line 5 \[write\])")) << anyFormat.out.toStdString();
  const FlashRun refused = flashWith(tmp, {"write", image, "--port", "COM3"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err.toStdString(), "veltrane-flash: " + conf.toStdString() +
                                           " line 5: --serial-first 0x1FFFFFFFF does not fit u32le (at most 4294967295)\n");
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
      {"[station]\nrecord = postgresql://station@db.line.local/line?sslmode=require&password=secret\n",
       "2: record: a password does not belong in this file; put the password in PGPASSWORD or the password file "
       "(~/.pgpass)"},
      {"[write]\nport = COM3\nport = COM4\n", "3: port is set twice in [write] (also on line 2)"},
      {"[write]\nport\n", "2: not a setting: write it as key = value"},
      {"[write]\nstation =\n", "2: station has no value"},
      // The serial-number keys, in the words of their options.
      {"[write]\nserial-at = 1G000\n",
       "2: --serial-at takes a hexadecimal device address up to FFFFFF (0x optional)"},
      {"[common]\nserial-format = u16le\n",
       "2: --serial-format u16le: not a format (u32le, u32be, u64le, u64be, bytes:N (N 1..16), ascii:W or hexascii:W "
       "(W 1..20))"},
      {"[station]\nserial-format = bytes:17\n", "2: --serial-format bytes:17: bytes:N takes N from 1 to 16"},
      {"[common]\nserial-lease = 0\n", "2: --serial-lease takes a number of serial numbers, 1 to 100000"},
      {"[write]\nserial-lease = 100001\n", "2: --serial-lease takes a number of serial numbers, 1 to 100000"},
      {"[write]\nserial-first = 12x\n",
       "2: --serial-first 12x is not a number (decimal or 0x-hexadecimal, or for bytes:N its N byte pairs joined by "
       "':' or '-')"},
      {"[write]\nserial-last = 0x100000000000000000000000000000000\n",
       "2: --serial-last 0x100000000000000000000000000000000 does not fit any format (the widest, bytes:16, holds 16 "
       "bytes)"},
      // Against the format the file gives the command: [common]'s, a section's own.
      {"[common]\nserial-format = bytes:6\n[write]\nserial-first = 00:1B:44:00:00\n",
       "4: --serial-first 00:1B:44:00:00 has 5 byte pairs; bytes:6 takes 6"},
      {"[write]\nserial-format = ascii:4\nserial-first = 70000\n",
       "3: --serial-first 70000 does not fit ascii:4 (at most 9999: 4 digits)"},
      {"[common]\nserial-first = 0x100\n[write]\nserial-format = hexascii:2\n",
       "2: --serial-first 0x100 does not fit hexascii:2 (at most 255 = 0xFF: 2 hexadecimal digits)"},
      {"[write]\nserial-format = ascii:4\nserial-first = 1\nserial-last = 70000\n",
       "4: --serial-last 70000 does not fit ascii:4 (at most 9999: 4 digits)"},
      {"[write]\nserial-format = u32be\nserial-first = 100\nserial-last = 0x10\n",
       "4: --serial-last 16 lies below --serial-first 100"},
      {"[common]\nserial-last = 0x10\n[write]\nserial-first = 100\n", "2: --serial-last 16 lies below --serial-first 100"},
      {"[common]\nserial-list = no-such-serials.txt\n",
       "2: --serial-list no-such-serials.txt: cannot read it (no such file)"},
      {"[write]\nserial-list = .\n", "2: --serial-list .: cannot read it (a folder, not a file)"},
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

// `config --help` names every key the file takes, the serial-number keys
// of the station's table among them.
TEST(CliHabits, ConfigHelpNamesEveryKey) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const FlashRun r = flashWith(tmp, {"config", "--help"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  // The description, its lines joined again.
  const QString text = r.out.section("Options:", 0, 0).simplified();
  const std::vector<std::string> keys = vt::station::configKeys();
  for (const char* serial : {"serial-at", "serial-format", "serial-first", "serial-last", "serial-list"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), serial), keys.end()) << serial;
  for (const std::string& key : keys) {
    const QRegularExpression named(QString("[ ,]%1[,. ]").arg(QRegularExpression::escape(QString::fromStdString(key))));
    EXPECT_TRUE(named.match(text).hasMatch()) << key << " is not named in: " << text.toStdString();
  }
}

}  // namespace

#endif
