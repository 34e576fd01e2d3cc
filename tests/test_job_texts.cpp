// Every way a job ends, in words: the detail of each outcome and the hint
// beside it (what to try next), and the reasons an image is refused.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "image/Image.h"
#include "image/ImageHeader.h"
#include "job/Hints.h"
#include "job/Ports.h"
#include "job/Result.h"

using namespace vt;
using update::Outcome;

namespace {

// One end of an update and all that is said of it. The texts are compared whole, so any change of
// wording in the details or hints has to be made here too.
struct Row {
  const char* name;
  update::Result u;
  const char* outcome;  // job outcome name
  int exitCode;
  const char* detail;
  const char* hint;
};

// An empty rejected means that no reply came, and the detail then says "not answered"; with bytes
// in it the same step reads "refused: the reply ...". The item number matters for the item steps
// alone.
update::Result make(Outcome o, update::Step step = update::Step::None, int item = 0, Bytes rejected = {}) {
  update::Result r;
  r.outcome = o;
  r.step = step;
  r.item = item;
  r.rejected = std::move(rejected);
  return r;
}

// The address is given, not computed, so the caller keeps it in step with the number. Blocks count
// from 1 with 128 bytes each from 0x1000: block 38 lies at 0x1000 + 37 * 0x80 = 0x2280.
update::Result block(Outcome o, int n, std::uint32_t at, int writes) {
  update::Result r = make(o, update::Step::Block);
  r.block = n;
  r.blockAddress = at;
  r.writes = writes;
  r.blocksTotal = 128;
  return r;
}

TEST(JobTexts, EveryOutcomeHasItsDetailAndHint) {
  using S = update::Step;
  update::Result stalled = block(Outcome::TransferFailed, 5, 0x1200, 2);
  // The gap of 450 ms is longer than the 300 ms allowed for the acknowledgement. That turns the
  // same failure from a matter of cable and adapter into one of a busy computer, in the detail as
  // well as in the hint.
  stalled.longestPollGapMs = 450;
  update::Result lost = block(Outcome::LinkFailed, 22, 0x1A80, 1);
  // Carries the port's name in front, as errors of the link do, so that the row checks that
  // withoutPortName takes it off.
  lost.linkError = "COM6: the port was lost: the device went away or its driver failed";
  update::Result bad = make(Outcome::ImageRefused, S::Image);
  bad.imageProblem = "not an image of this boot loader (its header's end address 0x000100 lies below its start address 0x001000)";
  // Zero writes: the block was never sent, and the detail says "not sent" where a block that went
  // out counts its writes.
  update::Result changed = block(Outcome::ImageRefused, 3, 0x1100, 0);
  changed.imageProblem = "the image file changed while it was read";
  const Bytes reply{0x24, 0x31, 0x34};

  // The hint depends on more than the outcome. Under ConfigFailed, refused items 1 and 2 point to
  // the check words, item 3 to the image's range, and an unanswered item to a reset of the board.
  // Ok and Interrupted have no hint, since there is nothing to put right.
  const std::vector<Row> rows = {
      {"Ok", make(Outcome::Ok), "ok", 0, "", ""},
      {"BadImage", bad, "image_refused", 3,
       "image refused: not an image of this boot loader (its header's end address 0x000100 lies below its start "
       "address 0x001000)",
       "`veltrane-flash pack` makes an image from a raw binary or an Intel HEX file"},
      {"ImageChanged", changed, "image_refused", 3, "block 3 at 0x001100 not sent: the image file changed while it was read",
       "write again once the file is complete"},
      {"NoHandshake", make(Outcome::NoHandshake, S::Handshake), "no_handshake", 5, "handshake not answered in 30 ms",
       "the device answered the probe but not the handshake: reset the board into boot-loader mode and write again"},
      {"Item1Refused", make(Outcome::ConfigFailed, S::Item, 1, reply), "config_failed", 6,
       "item 1 refused: the reply 24 31 34 was not accepted",
       "the image's check words do not match this device: is it the image for this board?"},
      {"Item2Refused", make(Outcome::ConfigFailed, S::Item, 2, reply), "config_failed", 6,
       "item 2 refused: the reply 24 31 34 was not accepted",
       "the image's check words do not match this device: is it the image for this board?"},
      {"Item3Refused", make(Outcome::ConfigFailed, S::Item, 3, reply), "config_failed", 6,
       "item 3 refused: the reply 24 31 34 was not accepted",
       "the device's item-3 value lies outside the image's range: is it the image for this board?"},
      {"Item4Unanswered", make(Outcome::ConfigFailed, S::Item, 4), "config_failed", 6, "item 4 not answered in 1500 ms",
       "the device stopped answering: reset the board into boot-loader mode and write again"},
      {"StartRefused", make(Outcome::StartAddressFailed, S::Item, 9, reply), "start_address_failed", 7,
       "item 9 refused: the reply 24 31 34 was not accepted",
       "the device refused the image's start address: is it the image for this board?"},
      {"EndRefused", make(Outcome::EndAddressFailed, S::Item, 10, reply), "end_address_failed", 8,
       "item 10 refused: the reply 24 31 34 was not accepted",
       "the device refused the image's end address: is it the image for this board?"},
      {"Block", block(Outcome::TransferFailed, 38, 0x2280, 2), "transfer_failed", 9,
       "block 38 at 0x002280 not acknowledged in 300 ms (written 2 times)",
       "check the cable and the adapter, then write again (the whole image is sent again); see "
       "docs/troubleshooting.md"},
      {"BlockStalled", stalled, "transfer_failed", 9,
       "block 5 at 0x001200 not acknowledged in 300 ms by the program's own clock (written 2 times): the program "
       "could not read the line for 450 ms",
       "the computer was too busy to read the line: write again with less running beside it"},
      {"Closing", make(Outcome::ClosingFailed, S::ClosingItem, 7), "closing_failed", 10,
       "closing item 7 not answered in 30 ms",
       "every block was acknowledged but the device did not confirm the end: write again"},
      {"Lost", lost, "link_failed", 11,
       "the port was lost: the device went away or its driver failed (at block 22 at 0x001A80)",
       "is the cable still plugged in? plug it in again and write again; see docs/troubleshooting.md"},
      {"Interrupted", block(Outcome::Interrupted, 7, 0x1300, 1), "interrupted", 130, "interrupted at block 7 of 128", ""},
  };
  for (const Row& r : rows) {
    // Needs no cast: the update's outcome is the job's outcome, so a value added to the one needs
    // its name and exit code in the other.
    const job::Outcome o = r.u.outcome;
    EXPECT_STREQ(job::outcomeName(o), r.outcome) << r.name;
    EXPECT_EQ(job::exitCode(o), r.exitCode) << r.name;
    // The port's name stands once, at the start of the line.
    EXPECT_EQ(job::withoutPortName(r.u.detail(), "COM6"), r.detail) << r.name;
    EXPECT_EQ(job::updateHint(r.u), r.hint) << r.name;
  }
  // Detail and hint are joined by a semicolon. With an empty hint the detail stands alone, without
  // a separator, as the last of these three checks shows.
  EXPECT_EQ(job::detailWithHint("no device answered the probe", job::noAnswerHint()),
            "no device answered the probe; is the board powered and in boot-loader mode? `veltrane-flash ports` lists "
            "the ports; see docs/troubleshooting.md");
  EXPECT_EQ(job::detailWithHint(job::kNoPorts, job::noPortsHint()),
            "no serial ports found; is the adapter plugged in? `veltrane-flash ports` lists the ports; see "
            "docs/troubleshooting.md");
  EXPECT_EQ(job::detailWithHint("interrupted", ""), "interrupted");
  // A port that did not open because another program holds it.
  std::string why;
  const auto com6 = *job::parsePortSpec("COM6", why);
  // openHint goes by the words of the reason. Both ways of saying that a port is held, with and
  // without the holder's process, must lead to the same advice.
  for (const char* held : {"COM6 is in use by another program", "the port is in use by process 7932 (veltrane-flash)"})
    EXPECT_EQ(job::openHint(com6, held),
              "wait until that program is done with it (or end it), then try again; see docs/troubleshooting.md")
        << held;
}

// Why an image is refused: for a file that cannot be opened the system's
// reason in the window (problemText), plain words on the command line and
// the station (problemInWords); "not an image" before any arithmetic about
// blocks.
TEST(JobTexts, ImageRefusals) {
  QTemporaryDir dir;
  // Writes a header for the slice and fills up with 0xFF to the size asked for. The size includes
  // the 36 header bytes, which is why some cases below add 36. The file is flushed and closed when
  // f goes out of scope, before an image is opened on the path.
  auto file = [&](const char* name, std::uint32_t start, std::uint32_t end, std::size_t size) {
    const auto h = image::encodeHeader(image::ImageHeader::make({1, 2, 3, 4}, {5, 6, 7, 8}, 0, 0xFFFFFFFF, start, end));
    QByteArray bytes(reinterpret_cast<const char*>(h.data()), static_cast<qsizetype>(h.size()));
    bytes.resize(static_cast<qsizetype>(size), '\xFF');
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return dir.filePath(name).toStdString();
  };
  QFile text(dir.filePath("passwd"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  // Text read as a header: the characters "/bi" and "n/b" of "/bin/bash" are taken as the start
  // and end address, 0x2F6269 and 0x6E2F62. They are in order, so it is the 80 bytes of the file
  // that show it is no image.
  text.write("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
  text.close();
  struct Case {
    std::string path;
    const char* problem;
    const char* hint;
    // Left null where both wordings agree; the test then expects problem and hint again. wordsHint
    // counts only when words is set.
    const char* words = nullptr;  // problemInWords when it differs
    const char* wordsHint = "";
  };
  // Each file breaks one rule. 0x1000..0x1FFE is 4095 bytes, 31 blocks and 127 bytes, in a file
  // that is long enough. The cut file has 36 + 0x1800 = 6180 bytes, but a slice up to 0x1FFF needs
  // 36 + 0x2000 = 8228, because the file holds the bytes from address 0 and not from the start of
  // the slice.
  std::vector<Case> cases{
           {dir.filePath("missing.bin").toStdString(), "the image file cannot be opened (No such file or directory)", "",
            "the image file cannot be opened (no such file)"},
           {dir.path().toStdString(), "the image file cannot be opened (it is a folder)", ""},
           {dir.filePath("passwd").toStdString(),
            "not an image of this boot loader (its header announces the slice 0x2F6269..0x6E2F62, which lies beyond the "
            "end of the file's 80 bytes)",
            "`veltrane-flash pack` makes an image from a raw binary or an Intel HEX file"},
           {file("reversed.bin", 0x1000, 0x0100, 0x2000),
            "not an image of this boot loader (its header's end address 0x000100 lies below its start address 0x001000)",
            "`veltrane-flash pack` makes an image from a raw binary or an Intel HEX file"},
           {file("odd.bin", 0x1000, 0x1FFE, 36 + 0x2000),
            "the slice 0x001000..0x001FFE is not a whole number of 128-byte blocks (4095 bytes)",
            "`veltrane-flash pack --pad` makes an image of whole blocks"},
           {file("cut.bin", 0x1000, 0x1FFF, 36 + 0x1800),
            "the file (6180 bytes) ends before the slice 0x001000..0x001FFF (needs 8228 bytes)",
            "the file is cut short: copy it again"},
  };
#ifndef _WIN32
  // A name whose path goes through a file, one too long, a loop of links.
  ASSERT_TRUE(QFile::link(dir.filePath("loop-b"), dir.filePath("loop-a")));
  // Closes the loop: loop-a already points to loop-b, which did not exist until now. A symbolic
  // link may be made before its target.
  ASSERT_TRUE(QFile::link(dir.filePath("loop-a"), dir.filePath("loop-b")));
  cases.push_back({dir.filePath("passwd/image.bin").toStdString(), "the image file cannot be opened (Not a directory)", "",
                   "the image file cannot be opened (no such file: a part of its path is a file)"});
  // 304 characters with the extension, above the 255 that common file systems allow for one name.
  cases.push_back({dir.filePath(QString(300, 'x') + ".bin").toStdString(),
                   "the image file cannot be opened (File name too long)", "",
                   "the image file cannot be opened (the name is too long)"});
  cases.push_back({dir.filePath("loop-a").toStdString(),
                   "the image file cannot be opened (Too many levels of symbolic links)", "",
                   "the image file cannot be opened (its symbolic links go round in a loop)"});
#endif
  for (const Case& c : cases) {
    image::Image img;
    // The outcome of the open is read from the problem texts. imageHint sees a text and nothing
    // else, so it is asked with both wordings and has to recognise each.
    img.open(c.path);
    EXPECT_EQ(img.problemText(), c.problem) << c.path;
    EXPECT_EQ(job::imageHint(img.problemText()), c.hint) << c.path;
    EXPECT_EQ(img.problemInWords(), c.words ? c.words : c.problem) << c.path;
    EXPECT_EQ(job::imageHint(img.problemInWords()), c.words ? c.wordsHint : c.hint) << c.path;
  }
}

// A port that does not open: the ports there are, or that there is none.
TEST(JobTexts, OpenHintsNameThePortsThereAre) {
#ifdef _WIN32
  GTEST_SKIP() << "the ports of a VELTRANE_COM_DIR folder; on Windows the registry's (the test prefix maps COM1 to COM255)";
#endif
  QTemporaryDir dir;
  // Kept in order to put the variable back at the end, as later tests in the same process read it
  // too.
  const QByteArray old = qgetenv("VELTRANE_COM_DIR");
  qputenv("VELTRANE_COM_DIR", dir.path().toLocal8Bit());
  std::string why;
  const auto com9 = *job::parsePortSpec("COM9", why);
  // The folder is still empty, so the hint asks about the adapter; once there are entries, the
  // same reason gives a list of them instead.
  EXPECT_EQ(job::openHint(com9, "COM9: no such port"),
            "there is no serial port now: is the adapter plugged in? see docs/troubleshooting.md");
  // Entries count by their name COMn: neither of the two targets is a serial port, yet both are
  // listed.
  ASSERT_TRUE(QFile::link("/dev/null", dir.filePath("COM3")));
  ASSERT_TRUE(QFile::link("/dev/zero", dir.filePath("COM4")));
  EXPECT_EQ(job::openHint(com9, "COM9: no such port"),
            "the ports there are: COM3, COM4 (`veltrane-flash ports` says what each is); see docs/troubleshooting.md");
  // A reason that is not recognised gets no hint, even though there are ports to name.
  EXPECT_EQ(job::openHint(com9, "COM9: something else"), "");
  // A null array means that the variable was not set before, so it is removed again and not set to
  // an empty text.
  if (old.isNull())
    qunsetenv("VELTRANE_COM_DIR");
  else
    qputenv("VELTRANE_COM_DIR", old);
}

// The port names of either system: the Windows forms are COMn there, and
// the reason of a refusal names the forms of the system it runs on.
TEST(PortNames, EachSystemsFormsAreItsPorts) {
  struct Row {
    const char* text;
    bool windows;
    int com;             // 0: a path, -1: refused
    const char* reason;  // part of the refusal
  };
  // The system is an argument, so both sets of rules are checked on any machine. "COM3:" and
  // "\\.\COM3" are ports on Windows and refused elsewhere, where a name needs a slash to count as
  // a path: "./ports/COM3" is one, "ttyUSB0" is not.
  const std::vector<Row> rows = {
      {"COM3", false, 3, ""},          {"com12", false, 12, ""},
      {"/dev/ttyUSB0", false, 0, ""},  {"./ports/COM3", false, 0, ""},
      {"COM3:", false, -1, "a port is COM1 to COM255 or a device path"},
      {"\\\\.\\COM3", false, -1, "a port is COMn or a device path (/dev/ttyUSB0)"},
      {"ttyUSB0", false, -1, "a port is COMn or a device path (/dev/ttyUSB0)"},
      {"COM3", true, 3, ""},           {"COM3:", true, 3, ""},
      {"\\\\.\\COM3", true, 3, ""},     {"\\\\.\\COM12", true, 12, ""},
      {"\\\\.\\com200", true, 200, ""}, {"COM0", true, -1, "a port is COM1 to COM255 (COMn, COMn: or \\\\.\\COMn)"},
      {"COM3x", true, -1, "(COMn, COMn: or \\\\.\\COMn)"},
      {"LPT1", true, -1, "a port is COMn, COMn: or \\\\.\\COMn (COM3, COM3:, \\\\.\\COM3)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + (row.windows ? " (Windows)" : ""));
    std::string why;
    const auto spec = job::parsePortSpecFor(row.text, why, row.windows);
    if (row.com < 0) {
      EXPECT_FALSE(spec);
      EXPECT_NE(why.find(row.reason), std::string::npos) << why;
      // A refused row ends here, because the checks below dereference the spec.
      continue;
    }
    ASSERT_TRUE(spec) << why;
    // As typed (COMn in capitals).
    EXPECT_EQ(QString::fromStdString(spec->given).toUpper(), QString(row.text).toUpper());
    // A path has number 0 even when its last part reads COM3; the number is what tells the two
    // kinds of port apart.
    EXPECT_EQ(spec->com, row.com);
  }
}

}  // namespace
