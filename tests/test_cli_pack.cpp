// veltrane-flash pack: images made from raw binaries and Intel HEX files,
// read back through `info`, written to a veltrane-sim device that checks the
// words, and every refusal.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimProcess.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#if defined(VT_SIM_EXE) && defined(VT_FLASH_EXE)

namespace {

// One Intel HEX record with its byte count and checksum.
QByteArray rec(unsigned type, unsigned offset, const QByteArray& data) {
  QByteArray b;
  b.append(char(data.size())).append(char(offset >> 8)).append(char(offset)).append(char(type)).append(data);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  b.append(char(0x100 - (sum & 0xFF)));
  return ":" + b.toHex().toUpper() + "\n";
}
const QByteArray kEof = ":00000001FF\n";

QByteArray randomBytes(int n) {
  QByteArray b(n, 0);
  for (auto& c : b) c = char(QRandomGenerator::global()->bounded(256));
  return b;
}

const QStringList kWords{"--check-word1", "A1B2C3D4", "--check-word2", "0F1E2D3C"};

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
  QString path(const QString& name) const { return tmp_.filePath(name); }

  QString file(const QString& name, const QByteArray& bytes) {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  }
  static QByteArray read(const QString& name) {
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
  }

  FlashRun flash(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_COM_DIR", path("ports"));
    p.setProcessEnvironment(env);
    p.start(VT_FLASH_EXE, args);
    return finishFlash(p, args);
  }
  static QJsonObject json(const FlashRun& r) { return QJsonDocument::fromJson(r.out.toUtf8()).object(); }

  // Packs, then checks what `info` reads in the result against what pack
  // said, and the whole file against the expected body.
  void packAndCheck(const QStringList& args, std::uint32_t start, std::uint32_t end, const QByteArray& body) {
    const QString image = path("image.bin");
    const FlashRun packed = flash(QStringList{"pack"} + args + kWords + QStringList{"-o", image, "--json"});
    ASSERT_EQ(packed.code, 0) << packed.err.toStdString();
    const FlashRun info = flash({"info", image, "--json"});
    ASSERT_EQ(info.code, 0) << info.out.toStdString();
    const QJsonObject p = json(packed), i = json(info);
    EXPECT_EQ(i["start_address"].toInt(), int(start));
    EXPECT_EQ(i["end_address"].toInt(), int(end));
    EXPECT_EQ(p["start_address"].toInt(), int(start));
    EXPECT_EQ(p["end_address"].toInt(), int(end));
    EXPECT_EQ(i["checksum"].toString(), p["checksum"].toString());
    EXPECT_EQ(i["information"].toString(), p["information"].toString());
    EXPECT_EQ(i["check_word1"].toString(), "A1B2C3D4");
    EXPECT_EQ(i["check_word2"].toString(), "0F1E2D3C");
    EXPECT_TRUE(i["refused"].isNull());

    const QByteArray bytes = read(image);
    ASSERT_EQ(bytes.size(), 36 + int(end) + 1);
    EXPECT_EQ(bytes.mid(36), body) << "the body from address 0";
    // The sum `info` shows is the sum of the slice.
    unsigned sum = 0;
    for (char c : body.mid(start)) sum += static_cast<unsigned char>(c);
    EXPECT_EQ(i["checksum"].toString(), QString::number(sum & 0xFFFF, 16).toUpper());
  }

  QTemporaryDir tmp_;
};

TEST_F(PackTest, RawBinaryRoundTripsThroughInfo) {
  const QByteArray fw = randomBytes(1000);
  // Placed at the start, 0xFF below it and in the 24 bytes of padding.
  QByteArray body = QByteArray(0x1000, '\xFF') + fw + QByteArray(24, '\xFF');
  packAndCheck({file("fw.bin", fw), "--start", "1000", "--pad"}, 0x1000, 0x13FF, body);

  // Whole blocks need no --pad; --end beyond the input fills with 0xFF.
  const QByteArray blocks = randomBytes(256);
  body = QByteArray(0x200, '\xFF') + blocks + QByteArray(768, '\xFF');
  packAndCheck({file("blocks.bin", blocks), "--start", "0x200", "--end", "5FF"}, 0x200, 0x5FF, body);
}

TEST_F(PackTest, IntelHexRoundTripsThroughInfo) {
  const QByteArray a = randomBytes(16), b = randomBytes(32), c = randomBytes(16);
  // Two records at 0x1000 with a gap between them, one through a segment
  // base (0x0110 * 16 + 0x0010 = 0x1110), start addresses that are ignored.
  const QByteArray hex = rec(0x00, 0x1000, a) + rec(0x00, 0x1040, b) + rec(0x02, 0, QByteArray::fromHex("0110")) +
                         rec(0x00, 0x0010, c) + rec(0x03, 0, QByteArray(4, 0)) +
                         rec(0x04, 0, QByteArray::fromHex("0000")) + rec(0x05, 0, QByteArray(4, 0)) + kEof;
  QByteArray body(0x117F + 1, '\xFF');
  body.replace(0x1000, 16, a).replace(0x1040, 32, b).replace(0x1110, 16, c);
  // The end defaults to the last byte of the input (0x111F), padded to whole blocks.
  packAndCheck({file("fw.hex", hex), "--start", "1000", "--pad"}, 0x1000, 0x117F, body);
}

// The image pack makes is accepted by a device whose check words and item-3
// value it was given, end to end; other check words are refused by it.
TEST_F(PackTest, ADeviceWithTheImagesCheckWordsAcceptsIt) {
  const QByteArray fw = randomBytes(128 * 40);
  const QString image = path("image.bin");
  ASSERT_EQ(flash(QStringList{"pack", file("fw.bin", fw), "--start", "2000", "--range-low", "100", "--range-high",
                              "300", "-o", image} +
                  kWords)
                .code,
            0);
  SimProcess s({"--dir", path("ports"), "--com", "3", "--pacing", "off", "--check-word1", "A1B2C3D4",
                "--check-word2", "0F1E2D3C", "--item3", "00000200", "--memory-out", path("mem.bin")});
  ASSERT_TRUE(s.waitReady());
  const FlashRun ok = flash({"write", image, "--port", "COM3"});
  EXPECT_EQ(ok.code, 0) << ok.out.toStdString() << ok.err.toStdString();
  EXPECT_TRUE(ok.out.contains("Uart Update Code OK")) << ok.out.toStdString();

  const QString other = path("other.bin");
  ASSERT_EQ(flash({"pack", path("fw.bin"), "--start", "2000", "--check-word1", "A1B2C3D4", "--check-word2",
                   "0F1E2D3D", "-o", other})
                .code,
            0);
  EXPECT_EQ(flash({"write", other, "--port", "COM3"}).code, 6);
  ASSERT_EQ(s.terminate(), 0);
  // The last announced slice was the refused image's, never written; the
  // memory holds what the accepted one wrote.
  EXPECT_EQ(read(path("mem.bin")), fw);
}

// info --words prints the header's words in the form pack takes: packing
// with them gives the same words; a file that is not an image gives none.
TEST_F(PackTest, InfoWordsAreWhatPackTakes) {
  const QString first = path("first.bin"), second = path("second.bin");
  ASSERT_EQ(flash(QStringList{"pack", file("fw.bin", randomBytes(256)), "--start", "1000", "--range-low", "100",
                              "--range-high", "0x300", "-o", first} +
                  kWords)
                .code,
            0);
  const FlashRun words = flash({"info", "--words", first});
  EXPECT_EQ(words.code, 0) << words.err.toStdString();
  EXPECT_EQ(words.out.toStdString(),
            "--check-word1 A1B2C3D4 --check-word2 0F1E2D3C --range-low 00000100 --range-high 00000300\n");
  ASSERT_EQ(flash(QStringList{"pack", path("fw.bin"), "--start", "2000", "-o", second} +
                  words.out.trimmed().split(' '))
                .code,
            0);
  EXPECT_EQ(flash({"info", "--words", second}).out, words.out);

  const FlashRun raw = flash({"info", "--words", path("fw.bin")});
  EXPECT_EQ(raw.code, 3);
  EXPECT_TRUE(raw.out.isEmpty()) << raw.out.toStdString();
  EXPECT_TRUE(raw.err.contains("not an image of this boot loader")) << raw.err.toStdString();
  EXPECT_EQ(flash({"info", "--words", "--json", first}).code, 2);
}

// --like takes the words and the item-3 range of an existing image; the
// options given win over it, and the addresses are the new image's own.
TEST_F(PackTest, LikeTakesTheWordsOfAnExistingImage) {
  const QString old = path("old.bin");
  ASSERT_EQ(flash(QStringList{"pack", file("old-fw.bin", randomBytes(256)), "--start", "1000", "--range-low", "100",
                              "--range-high", "300", "-o", old} +
                  kWords)
                .code,
            0);
  const QString wordsOfOld =
      "--check-word1 A1B2C3D4 --check-word2 0F1E2D3C --range-low 00000100 --range-high 00000300\n";
  struct Row {
    const char* name;
    QStringList args;  // besides FIRMWARE --like OLD -o NEW
    QString words;     // info --words of the new image
  };
  const QByteArray hex = rec(0x00, 0x3000, randomBytes(128)) + kEof;
  for (const Row& r : {
           Row{"raw", {file("fw.bin", randomBytes(384)), "--start", "2000"}, wordsOfOld},
           Row{"hex, addresses from the file", {file("fw.hex", hex), "--start", "3000"}, wordsOfOld},
           Row{"a word given",
               {path("fw.bin"), "--start", "2000", "--check-word2", "11223344"},
               "--check-word1 A1B2C3D4 --check-word2 11223344 --range-low 00000100 --range-high 00000300\n"},
           Row{"the range given",
               {path("fw.bin"), "--start", "2000", "--range-low", "0", "--range-high", "FFFFFFFF"},
               "--check-word1 A1B2C3D4 --check-word2 0F1E2D3C --range-low 00000000 --range-high FFFFFFFF\n"},
       }) {
    const QString made = path("new.bin");
    QFile::remove(made);
    const FlashRun packed = flash(QStringList{"pack"} + r.args + QStringList{"--like", old, "-o", made, "--json"});
    ASSERT_EQ(packed.code, 0) << r.name << ": " << packed.err.toStdString();
    EXPECT_EQ(flash({"info", "--words", made}).out, r.words) << r.name;
    const QJsonObject p = json(packed);
    EXPECT_EQ(p["start_address"].toInteger(), r.args[2].toLongLong(nullptr, 16)) << r.name;
  }
  EXPECT_EQ(json(flash({"info", path("new.bin"), "--json"}))["end_address"].toInteger(), 0x217F);

  // Without words and without --like; an IMAGE that is not one.
  const FlashRun none = flash({"pack", path("fw.bin"), "--start", "2000", "-o", path("none.bin")});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.err.contains("--check-word1 is required (or --like IMAGE)")) << none.err.toStdString();
  const FlashRun notAnImage =
      flash({"pack", path("fw.bin"), "--start", "2000", "--like", path("old-fw.bin"), "-o", path("none.bin")});
  EXPECT_EQ(notAnImage.code, 3);
  EXPECT_TRUE(notAnImage.err.contains("pack: --like " + path("old-fw.bin") + ": not an image of this boot loader"))
      << notAnImage.err.toStdString();
  EXPECT_FALSE(QFile::exists(path("none.bin")));
}

struct PackRefusal {
  const char* name;
  QByteArray input;  // written as fw.bin or fw.hex (by hex)
  bool hex;
  QStringList args;  // besides the input, the check words and -o
  int code;
  const char* error;  // a regular expression within standard error
};

class PackRefuses : public PackTest, public ::testing::WithParamInterface<PackRefusal> {};

TEST_P(PackRefuses, WithTheReasonAndNoImage) {
  const PackRefusal& row = GetParam();
  const QString input = row.input.isNull() ? path("missing.bin") : file(row.hex ? "fw.hex" : "fw.bin", row.input);
  const QString out = path("image.bin");
  QStringList args{"pack", input};
  args += row.args;
  if (!row.args.contains("--check-word1")) args += kWords;
  if (!row.args.contains("-o")) args += QStringList{"-o", out};
  const FlashRun r = flash(args);
  EXPECT_EQ(r.code, row.code) << r.err.toStdString();
  EXPECT_TRUE(QRegularExpression(row.error).match(r.err).hasMatch()) << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(out));
}

const QByteArray kBlock(128, '\x11');

INSTANTIATE_TEST_SUITE_P(
    Rows, PackRefuses,
    ::testing::Values(
        PackRefusal{"MissingInput", {}, false, {"--start", "0"}, 3, "cannot read .*missing.bin: no such file$"},
        PackRefusal{"EmptyInput", "", false, {"--start", "0"}, 3, "holds no data: give --end"},
        PackRefusal{"NotWholeBlocks", QByteArray(100, 1), false, {"--start", "1000"}, 3,
                    R"(the slice 0x001000\.\.0x001063 is 100 bytes, not a whole number of 128-byte blocks: give --pad)"},
        PackRefusal{"RawBeyondEnd", QByteArray(256, 1), false, {"--start", "1000", "--end", "107F"}, 3,
                    R"(256 bytes at 0x001000\.\.0x0010FF lies beyond --end 0x00107F)"},
        PackRefusal{"RawBeyondTheAddressSpace", QByteArray(300, 1), false, {"--start", "FFFF00"}, 3,
                    "holds 300 bytes; from 0xFFFF00 the address space holds 256"},
        PackRefusal{"PadBeyondTheAddressSpace", QByteArray(255, 1), false, {"--start", "FFFF01", "--pad"}, 3,
                    "would pass 0xFFFFFF"},
        PackRefusal{"HexBadChecksum", rec(0, 0x1000, kBlock) + ":0410800001020304FF\n" + kEof, true, {"--start", "1000"},
                    3, R"(fw\.hex line 2: bad checksum FF)"},
        PackRefusal{"HexBelowStart", rec(0, 0x1000, kBlock) + rec(0, 0x0F00, "abcd") + kEof, true, {"--start", "1000"},
                    3, R"(fw\.hex line 2: the record at 0x000F00\.\.0x000F03 lies below --start 0x001000)"},
        PackRefusal{"HexBeyondEnd", rec(0, 0x1000, kBlock) + rec(0, 0x1080, "abcd") + kEof, true,
                    {"--start", "1000", "--end", "107F"}, 3, R"(fw\.hex line 2: the record at 0x001080\.\.0x001083 lies beyond --end)"},
        PackRefusal{"HexBeyondTheAddressSpace", rec(4, 0, QByteArray::fromHex("0100")) + rec(0, 0, "abcd") + kEof, true,
                    {"--start", "1000"}, 3, R"(line 2: the record at 0x1000000\.\.0x1000003 lies beyond the last address)"},
        PackRefusal{"HexOverlap", rec(0, 0x1000, kBlock) + rec(0, 0x1010, "abcd") + kEof, true, {"--start", "1000"}, 3,
                    R"(fw\.hex line 2: the record at 0x001010\.\.0x001013 overlaps the one on line 1)"},
        PackRefusal{"HexUnknownType", rec(0, 0x1000, kBlock) + rec(6, 0, "a") + kEof, true, {"--start", "1000"}, 3,
                    R"(fw\.hex line 2: record type 06 is not read)"},
        PackRefusal{"HexFormatOnABinary", kBlock, false, {"--start", "1000", "--format", "hex"}, 3,
                    R"(fw\.bin line 1: not an Intel HEX record)"},
        PackRefusal{"NoStart", kBlock, false, {}, 2, "--start is required"},
        PackRefusal{"ShortCheckWord", kBlock, false, {"--start", "0", "--check-word1", "1234567", "--check-word2", "0"},
                    2, "a check word is eight hex digits"},
        PackRefusal{"EndBelowStart", kBlock, false, {"--start", "1000", "--end", "FFF"}, 2, "--end 0x000FFF is below --start"},
        PackRefusal{"AddressTooLarge", kBlock, false, {"--start", "1000000"}, 2, "--start takes a hexadecimal address up to FFFFFF"},
        PackRefusal{"EmptyRange", kBlock, false, {"--start", "0", "--range-low", "10", "--range-high", "F"}, 2,
                    "--range-low is above --range-high"},
        PackRefusal{"UnwritableOutput", kBlock, false, {"--start", "0", "-o", "/no/such/folder/image.bin"}, 2,
                    "cannot write /no/such/folder/image.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32

// What lies at a path, by lstat: the kind and the inode (0: nothing).
struct Node {
  mode_t kind = 0;
  ino_t inode = 0;
  bool operator==(const Node&) const = default;
};
Node nodeAt(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ino};
}

// The things pack -o must not replace, made in the test's folder: a
// character device like /dev/null (as root), a FIFO, a folder, a socket and
// a symbolic link to the device. An empty name: not made here.
QString makeNode(const QString& dir, const std::string& kind) {
  const QString path = dir + "/" + QString::fromStdString(kind);
  const QByteArray p = QFile::encodeName(path);
  if (kind == "chardev") return ::mknod(p.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? path : QString();
  if (kind == "fifo") return ::mkfifo(p.constData(), 0666) == 0 ? path : QString();
  if (kind == "folder") return ::mkdir(p.constData(), 0777) == 0 ? path : QString();
  if (kind == "socket") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || p.size() >= int(sizeof a.sun_path)) return {};
    std::memcpy(a.sun_path, p.constData(), p.size());
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok ? path : QString();
  }
  if (kind == "link-to-chardev") {
    const QString target = makeNode(dir, "chardev");
    return !target.isEmpty() && QFile::link(target, path) ? path : QString();
  }
  return {};
}

class PackOutputNotAFile : public PackTest, public ::testing::WithParamInterface<std::string> {};

// Refused before the input is read, and what was there is still there.
TEST_P(PackOutputNotAFile, IsRefusedAndLeftAsItWas) {
  const QString target = makeNode(path(""), GetParam());
  if (target.isEmpty()) GTEST_SKIP() << "cannot make a " << GetParam() << " here (mknod needs root)";
  const Node before = nodeAt(target);
  const auto entries = [&] {
    return QDir(path("")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  };
  const QStringList there = entries();
  // A missing input: had it been read first, the refusal would name it; a
  // good one: had the output been written, the node would be gone.
  for (const QString& in : {path("missing.bin"), file("fw.bin", randomBytes(128))}) {
    const FlashRun r = flash(QStringList{"pack", in, "--start", "0", "-o", target} + kWords);
    EXPECT_EQ(r.code, 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("not a regular file")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("missing.bin")) << r.err.toStdString();
    EXPECT_EQ(nodeAt(target), before);
    QStringList now = entries();
    now.removeAll("fw.bin");
    EXPECT_EQ(now, there) << "nothing left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PackOutputNotAFile,
                         ::testing::Values("chardev", "fifo", "folder", "socket", "link-to-chardev"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// The input named as the output by another path: refused, the input whole.
TEST_F(PackTest, TheInputAsTheOutputByAnyPathIsRefused) {
  const QByteArray fw = randomBytes(256);
  const QString in = file("fw.bin", fw);
  ASSERT_TRUE(QFile::link("fw.bin", path("relative-link.bin")));
  ASSERT_EQ(::link(QFile::encodeName(in).constData(), QFile::encodeName(path("hard.bin")).constData()), 0);
  for (const QString& out : {in, QString("./fw.bin"), QString("../") + QDir(path("")).dirName() + "/fw.bin",
                             path("relative-link.bin"), path("hard.bin")}) {
    QProcess p;
    p.setWorkingDirectory(path(""));
    const QStringList args = QStringList{"pack", "fw.bin", "--start", "0", "-o", out} + kWords;
    p.start(VT_FLASH_EXE, args);
    const FlashRun r = finishFlash(p, args);
    EXPECT_EQ(r.code, 2) << out.toStdString() << ": " << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("this is the input")) << out.toStdString() << ": " << r.err.toStdString();
    EXPECT_EQ(read(in), fw) << out.toStdString();
    EXPECT_EQ(nodeAt(path("relative-link.bin")).kind, mode_t(S_IFLNK));
  }
}

// Only a regular file is read, and never more than the format can hold:
// the endless devices are refused at once as a refused input is.
TEST_F(PackTest, AnInputThatIsNotARegularFileIsRefusedUnread) {
  const QString fifo = makeNode(path(""), "fifo");
  ASSERT_FALSE(fifo.isEmpty());
  for (const QString& in : {QString("/dev/zero"), QString("/dev/urandom"), fifo, path("")}) {
    for (const char* fmt : {"raw", "hex"}) {
      const QStringList args = QStringList{"pack", in, "--format", fmt, "--start", "0", "-o", path("image.bin")} + kWords;
      QProcess p;
      p.start(VT_FLASH_EXE, args);
      const FlashRun r = finishFlash(p, args, 20000);
      EXPECT_EQ(r.code, 3) << in.toStdString() << ": " << r.err.toStdString();
      EXPECT_TRUE(r.err.contains("not a regular file")) << in.toStdString() << ": " << r.err.toStdString();
      EXPECT_FALSE(QFile::exists(path("image.bin")));
    }
  }
}

// A full disk under the output: the system's words, and nothing left
// behind. The test mounts a small tmpfs in a mount namespace of its own
// (root, or a user namespace); elsewhere it is skipped.
TEST_F(PackTest, AFullDiskSaysNoSpaceLeftOnDevice) {
  if (QProcess::execute("unshare", {"-m", "sh", "-c", "mount -t tmpfs -o size=16k tmpfs /mnt"}) != 0)
    GTEST_SKIP() << "no mount namespace with a tmpfs here";
  file("fw.bin", randomBytes(128 * 512));
  QDir().mkpath(path("small"));
  QProcess p;
  const QString script = "mount -t tmpfs -o size=16k tmpfs \"$1\" && \"$2\" pack \"$3\" --start 0 --check-word1 "
                         "A1B2C3D4 --check-word2 0F1E2D3C -o \"$1/image.bin\"; rc=$?; printf 'left:[%s]\\n' \"$(ls -A \"$1\")\" >&2; exit $rc";
  const QStringList args{"-m", "sh", "-c", script, "sh", path("small"), VT_FLASH_EXE, path("fw.bin")};
  p.start("unshare", args);
  const FlashRun r = finishFlash(p, args);
  EXPECT_EQ(r.code, 2) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("cannot write " + path("small") + "/image.bin: No space left on device"))
      << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("left:[]")) << "no image and no temporary file: " << r.err.toStdString();
}

#endif  // !_WIN32

}  // namespace

#endif
