// --format on info, write and station: a raw binary or an Intel HEX file
// made into its image once and written in one step, against veltrane-sim on
// pseudo-terminals; and scan --port, which probes just the ports given.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "SimProcess.h"

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

// 16 blocks of data that differ from block to block and from erased flash.
QByteArray firmware() {
  QByteArray d(16 * 128, '\0');
  for (int i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 37 + i / 128) & 0xFF);
  return d;
}

// The data as Intel HEX records of 16 bytes from `address` on, with an
// extended linear address record first and the end record last.
QByteArray intelHex(const QByteArray& data, quint32 address) {
  auto line = [](quint16 at, quint8 type, const QByteArray& bytes) {
    QByteArray rec;
    rec.append(static_cast<char>(bytes.size()));
    rec.append(static_cast<char>(at >> 8));
    rec.append(static_cast<char>(at & 0xFF));
    rec.append(static_cast<char>(type));
    rec.append(bytes);
    quint8 sum = 0;
    for (char c : rec) sum = static_cast<quint8>(sum + static_cast<quint8>(c));
    rec.append(static_cast<char>(static_cast<quint8>(-sum)));
    return ":" + rec.toHex().toUpper() + "\n";
  };
  QByteArray text = line(0, 4, QByteArray::fromHex(QByteArray::number(address >> 16, 16).rightJustified(4, '0')));
  for (int i = 0; i < data.size(); i += 16) text += line(static_cast<quint16>((address + i) & 0xFFFF), 0, data.mid(i, 16));
  return text + line(0, 1, {});
}

class FormatCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
  QString path(const QString& name) const { return tmp_.filePath(name); }
  QString put(const QString& name, const QByteArray& bytes) {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path(name);
  }
  SimProcess& sim(const QStringList& more) {
    sims_.push_back(std::make_unique<SimProcess>(QStringList{"--dir", path("ports"), "--pacing", "off"} + more));
    EXPECT_TRUE(sims_.back()->waitReady());
    return *sims_.back();
  }
  FlashRun flash(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", path("ports"));
    env.insert("XDG_DATA_HOME", path("data"));
    env.remove("VELTRANE_PORT");
    p.setProcessEnvironment(env);
    p.start(VT_FLASH_EXE, args);
    return finishFlash(p, args, 120000);
  }
  QByteArray read(const QString& name) {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }

  QTemporaryDir tmp_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

const QStringList kFields = {"--start", "1000", "--end", "17FF", "--check-word1", "12345678", "--check-word2",
                             "9ABCDEF0"};

// The same data, as a raw binary and as Intel HEX, under each format that
// reads it: the device's memory is the data.
TEST_F(FormatCli, ARawBinaryAndAnIntelHexFileAreWrittenInOneStep) {
  const QByteArray data = firmware();
  struct Row {
    const char* file;
    QByteArray content;
    const char* format;
    const char* command;  // write or station
  };
  const Row rows[] = {
      {"app.bin", data, "raw", "write"},
      {"app.hex", intelHex(data, 0x1000), "hex", "write"},
      {"app.hex", intelHex(data, 0x1000), "auto", "write"},
      {"app.bin", data, "auto", "station"},
      {"app.ihx", intelHex(data, 0x1000), "hex", "station"},
  };
  for (const Row& row : rows) {
    const std::string name = std::string(row.command) + " " + row.file + " --format " + row.format;
    const QString file = put(row.file, row.content);
    QFile::remove(path("mem.bin"));
    sims_.clear();
    SimProcess& s = sim({"--com", "3", "--memory-out", path("mem.bin")});
    QStringList args{row.command, file, "--format", row.format, "--port", "COM3", "-q"};
    args += kFields;
    if (QString(row.command) == "station") args += QStringList{"--count", "1", "--no-record"};
    const FlashRun r = flash(args);
    EXPECT_EQ(r.code, 0) << name << "\n" << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Uart Update Code OK (16 blocks")) << name << "\n" << r.out.toStdString();
    ASSERT_EQ(s.terminate(), 0);
    EXPECT_EQ(read("mem.bin"), data) << name;
  }
}

TEST_F(FormatCli, InfoReadsAnIntelHexFileAsTheImageItMakes) {
  const QString hex = put("app.hex", intelHex(firmware(), 0x1000));
  const FlashRun r = flash(QStringList{"info", hex, "--format", "hex", "--json"} + kFields);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  for (const char* part : {"\"check_word1\":\"12345678\"", "\"start_address\":4096", "\"end_address\":6143",
                           "\"blocks_total\":16", "\"refused\":null"})
    EXPECT_TRUE(r.out.contains(part)) << part << "\n" << r.out.toStdString();
  // A HEX record outside the slice is refused with its line (exit 3).
  const FlashRun out = flash({"info", hex, "--format", "hex", "--start", "1000", "--end", "107F", "--check-word1",
                              "12345678", "--check-word2", "9ABCDEF0"});
  EXPECT_EQ(out.code, 3) << out.out.toStdString();
  EXPECT_TRUE(out.out.contains("lies beyond --end 0x00107F")) << out.out.toStdString();
}

// A field of a made image without a format that takes it, or without the
// fields a made image needs: usage errors (2), nothing read or sent.
TEST_F(FormatCli, FieldOptionsNeedAFormatThatTakesThem) {
  const QString bin = put("app.bin", firmware());
  struct Row {
    QStringList args;
    const char* err;
  };
  const Row rows[] = {
      {{"info", bin, "--start", "1000"}, "--start goes with --format raw, hex or auto"},
      {{"info", bin, "--format", "image", "--pad"}, "--pad goes with --format raw, hex or auto"},
      {{"write", bin, "--port", "COM3", "--check-word1", "12345678"}, "--check-word1 goes with --format raw"},
      {{"station", bin, "--port", "COM3", "--range-high", "FF"}, "--range-high goes with --format raw"},
      {{"write", bin, "--port", "COM3", "--format", "raw", "--start", "1000"}, "--check-word1 is required"},
      {{"info", bin, "--format", "elf"}, "--format is image, raw, hex or auto"},
  };
  for (const Row& row : rows) {
    const FlashRun r = flash(row.args);
    EXPECT_EQ(r.code, 2) << row.args.join(' ').toStdString() << "\n" << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(row.err)) << row.args.join(' ').toStdString() << "\n" << r.err.toStdString();
  }
}

// scan --port: just the ports given, in that order; an absent one first does
// not hide the present one after it, and one absent alone is none found.
TEST_F(FormatCli, ScanProbesJustThePortsGiven) {
  sim({"--com", "3"});
  sim({"--com", "5"});
  struct Row {
    QStringList ports;
    int code;
    const char* out;  // the whole of standard output
  };
  const Row rows[] = {
      {{"COM7", "COM5"}, 0, "Device Detected on COM5 \\(.*\\)"},
      {{"COM5", "COM3"}, 0, "Device Detected on COM5 \\(.*\\)"},
      {{"COM7"}, 4, "No Device Detected"},
  };
  for (const Row& row : rows) {
    QStringList args{"scan"};
    for (const QString& p : row.ports) args += QStringList{"--port", p};
    const FlashRun r = flash(args);
    EXPECT_EQ(r.code, row.code) << args.join(' ').toStdString() << "\n" << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(row.out)).match(r.out.trimmed()).hasMatch())
        << args.join(' ').toStdString() << "\n" << r.out.toStdString();
  }
}

}  // namespace

#endif
