// The window's open command (File > Oepn): the dialog, the state it records,
// the information line, and its steps that are skipped when they fail.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/OpenCommand.h"
#include "image/BufferedFile.h"
#include "image/Image.h"
#include "image/ImageHeader.h"
#include "link/SerialLink.h"
#include "util/Bytes.h"

using namespace vt::app;
using namespace vt::image;
using vt::Bytes;

namespace {

// An image: 36 header bytes with the address fields set, then `bodyLength`
// body bytes of `fill`.
Bytes makeImage(std::uint32_t start, std::uint32_t end, std::size_t bodyLength,
                std::uint8_t fill = 0) {
  // The byte for address a sits at index kHeaderSize + a, because the body starts at address 0 and
  // not at `start`. So bodyLength must exceed the end address if the range is to lie wholly in the
  // file.
  Bytes img(kHeaderSize + bodyLength, fill);
  const auto head = encodeHeader(ImageHeader::make({}, {}, 0, 0, start, end));
  std::copy(head.begin(), head.end(), img.begin());
  return img;
}

// Gives each test a directory of its own, which QTemporaryDir removes with the fixture, so file
// names may repeat between tests.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // Only builds the name and creates nothing, which is how a test gets the path of a file that
  // does not exist.
  std::string path(const std::string& name) const {
    return dir_.path().toStdString() + "/" + name;
  }

  // The stream closes when the function returns, so the file is complete on disk before a caller
  // hands its path to the dialog.
  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::string p = path(name);
    std::ofstream out(BufferedFile::pathFromUtf8(p), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << p;
    return p;
  }

 private:
  QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------
// BufferedFile

class FakeDialog : public FileDialog {
 public:
  struct Answer {
    Outcome outcome;
    std::string fileName;  // written to FileName before returning (unless Cancelled)
  };
  // One answer per showing, used in order. `shown` is never reset, so a test that opens again
  // appends its answer instead of replacing the list.
  std::vector<Answer> answers;
  bool throwInShowOpen = false;
  int shown = 0;
  // The settings as they stood when the dialog was shown last.
  bool seenCancelError = false;
  std::string seenInitDir, seenTitle, seenFilter;

  Outcome ShowOpen() override {
    ++shown;
    // The settings are copied before the throw below, so they can be checked even for a dialog
    // that fails.
    seenCancelError = CancelError;
    seenInitDir = InitDir;
    seenTitle = DialogTitle;
    seenFilter = Filter;
    if (throwInShowOpen) throw std::runtime_error("dialog failed");
    // `shown` was already raised, so the first showing reads index 0. With too few answers, at()
    // throws, and the command would take that for a failing dialog.
    const Answer a = answers.at(shown - 1);
    if (a.outcome != Outcome::Cancelled) FileName = a.fileName;
    return a.outcome;
  }
};

class RecordingView : public OpenView {
 public:
  // Counters and a list, not flags, so that a test can also tell when a step ran twice or a
  // cancelled dialog touched the window.
  int portControls = 0;
  int downloadCode = 0;
  std::vector<std::string> lines;

  void showPortControls() override { ++portControls; }
  void showDownloadCode() override { ++downloadCode; }
  void showImageInfo(const std::string& line) override { lines.push_back(line); }
};

class OpenCommandTest : public TempFiles {
 protected:
  FakeDialog dialog;
  RecordingView view;
  OpenState state;
  int blocks = 0;
  std::function<void()> onBlock;
  // Declared after the dialog, the view and the counters because it is built from them. The block
  // is counted before onBlock runs, so the hook sees the current block's number, starting at 1,
  // and a hook that throws is still counted. The last function picks the exceptions that must
  // leave the command; others are swallowed.
  OpenCommand command{dialog, view, "/opt/veltrane", [this] {
                        ++blocks;
                        if (onBlock) onBlock();
                      },
                      [](const std::exception& e) { return dynamic_cast<const vt::link::ProgramEnding*>(&e) != nullptr; }};

  // An image with the range 0x1000..0x4FFF with sum 0x0A3C,
  // other bytes outside the range.
  std::string exampleImage(const std::string& name) {
    // The 0xEE filling lies on both sides of the range, so a sum that starts a byte early or ends
    // a byte late no longer gives 0x0A3C.
    Bytes img = makeImage(0x1000, 0x4FFF, 0x6000, 0xEE);
    // Clears addresses 0x1000 to 0x4FFF; the end iterator is one past the last address, hence
    // 0x5000.
    std::fill(img.begin() + 36 + 0x1000, img.begin() + 36 + 0x5000, std::uint8_t{0});
    for (int i = 0; i < 10; ++i) img[36 + 0x1000 + i] = 0xFF;  // 2550
    // The last address of the range carries part of the sum: 2550 + 70 = 2620 = 0x0A3C. Leaving
    // the end address out would give 0x9F6.
    img[36 + 0x4FFF] = 70;                                     // + 70 = 0x0A3C
    img[0] = 0xC1;
    img[8] = 0x01;
    return write(name, img);
  }
};

TEST_F(OpenCommandTest, AGoodFileShowsItsRangeAndChecksum) {
  const std::string p = exampleImage("good.bin");
  dialog.answers = {{FileDialog::Outcome::Chosen, p}};

  const OpenResult r = command.mOpen_Click(state);

  EXPECT_EQ(dialog.shown, 1);
  EXPECT_TRUE(dialog.seenCancelError);
  EXPECT_EQ(dialog.seenInitDir, "/opt/veltrane");
  EXPECT_EQ(dialog.seenTitle, "Open");
  EXPECT_EQ(dialog.seenFilter, "bin Files(*.bin)|*.bin|All Files(*.*)|*.*");

  EXPECT_EQ(state.ImagePath, p);
  EXPECT_TRUE(state.ImageLoaded);
  EXPECT_EQ(view.portControls, 1);
  EXPECT_EQ(view.downloadCode, 1);
  ASSERT_EQ(view.lines.size(), 1u);
  EXPECT_EQ(view.lines[0], "CheckSum 0x1000~0x4FFF: A3C");

  EXPECT_TRUE(r.chosen);
  EXPECT_TRUE(r.fileOpened);
  EXPECT_EQ(r.line, view.lines[0]);
  EXPECT_EQ(r.checksum, 0x0A3C);
  EXPECT_EQ(r.header.StartAddress, 0x1000u);
  EXPECT_EQ(r.header.EndAddress, 0x4FFFu);
  EXPECT_EQ(r.header.CheckWord1[0], 0xC1);
  // Byte 8 of the file was set to 0x01 and is the highest byte of RangeLow: the field is stored
  // high byte first.
  EXPECT_EQ(r.header.RangeLow, 0x01000000u);
  // The event step runs once per 128 bytes summed: 0x4000 / 128 = 128 calls.
  EXPECT_EQ(blocks, 0x4000 / 128);
}

// Only the first and last bytes of the range are non-zero, so the sum 0x12 + 0x34 = 0x46 proves
// that both ends are included. The sum is printed in hex, like the addresses.
TEST_F(OpenCommandTest, AZeroStartAddressGivesAnEmptyStartText) {
  Bytes img = makeImage(0, 0x3FFF, 0x4000, 0);
  img[36] = 0x12;
  img[36 + 0x3FFF] = 0x34;
  dialog.answers = {{FileDialog::Outcome::Chosen, write("zero.bin", img)}};
  command.mOpen_Click(state);
  ASSERT_EQ(view.lines.size(), 1u);
  EXPECT_EQ(view.lines[0], "CheckSum 0x~0x3FFF: 46");
}

TEST_F(OpenCommandTest, CancelAfterAChoiceChangesNothing) {
  const std::string p = exampleImage("first.bin");
  dialog.answers = {{FileDialog::Outcome::Chosen, p},
                    {FileDialog::Outcome::Cancelled, ""}};
  command.mOpen_Click(state);
  // The counter goes on across opens, so the cancelled one is judged by the difference.
  const int blocksBefore = blocks;

  const OpenResult r = command.mOpen_Click(state);

  EXPECT_EQ(dialog.shown, 2);
  EXPECT_FALSE(r.chosen);
  EXPECT_EQ(state.ImagePath, p);
  EXPECT_TRUE(state.ImageLoaded);
  EXPECT_EQ(view.portControls, 1);
  EXPECT_EQ(view.downloadCode, 1);
  EXPECT_EQ(view.lines, std::vector<std::string>{"CheckSum 0x1000~0x4FFF: A3C"});
  EXPECT_EQ(blocks, blocksBefore);
  EXPECT_EQ(dialog.FileName, p);  // the dialog keeps the last name
}

TEST_F(OpenCommandTest, ALaterChoiceReplacesPathAndLine) {
  const std::string first = exampleImage("first.bin");
  // 128 bytes of value 1 sum to 128, shown as 80 in hex.
  const std::string second = write("second.bin", makeImage(0, 0x7F, 128, 1));
  dialog.answers = {{FileDialog::Outcome::Chosen, first}, {FileDialog::Outcome::Chosen, second}};
  command.mOpen_Click(state);
  command.mOpen_Click(state);
  EXPECT_EQ(state.ImagePath, second);
  EXPECT_EQ(view.lines, (std::vector<std::string>{"CheckSum 0x1000~0x4FFF: A3C",
                                                  "CheckSum 0x~0x7F: 80"}));
}

// ImageLoaded records that a choice was made, not that the file could be read. The header stays
// all zero, so both addresses print as empty text while the sum still prints as 0.
TEST_F(OpenCommandTest, AFileThatCannotBeOpenedStillCountsAsAChoice) {
  const std::string p = path("no such file.bin");
  dialog.answers = {{FileDialog::Outcome::Chosen, p}};

  const OpenResult r = command.mOpen_Click(state);

  EXPECT_TRUE(r.chosen);
  EXPECT_FALSE(r.fileOpened);
  EXPECT_EQ(state.ImagePath, p);
  EXPECT_TRUE(state.ImageLoaded);
  EXPECT_EQ(view.portControls, 1);
  EXPECT_EQ(view.downloadCode, 1);
  EXPECT_EQ(view.lines, std::vector<std::string>{"CheckSum 0x~0x: 0"});
  EXPECT_EQ(r.header, ImageHeader{});
  EXPECT_EQ(blocks, 1);
}

TEST_F(OpenCommandTest, DialogErrorsCountAsAChoice) {
  // An error outcome takes whatever FileName holds.
  const std::string p = exampleImage("err.bin");
  dialog.answers = {{FileDialog::Outcome::Error, p}};
  EXPECT_TRUE(command.mOpen_Click(state).chosen);
  EXPECT_EQ(state.ImagePath, p);
  EXPECT_EQ(view.lines.back(), "CheckSum 0x1000~0x4FFF: A3C");

  // A dialog that fails outright leaves FileName as it was.
  dialog.throwInShowOpen = true;
  // The throw comes before an answer is looked up, so none is queued. The name left from the first
  // open is used again and yields a second line.
  EXPECT_TRUE(command.mOpen_Click(state).chosen);
  EXPECT_EQ(state.ImagePath, p);
  EXPECT_EQ(view.lines.size(), 2u);
}

TEST_F(OpenCommandTest, AFileShorterThanTheAddressFieldsReadsMissingBytesAsZero) {
  // The end address has zero low bytes on purpose: after the cut at 26 bytes, the missing ones
  // read as zero and the value is still 0x010000. Start lies above end here, so nothing is summed,
  // yet the event step runs once.
  Bytes img = makeImage(0x123456, 0x010000, 0);
  img.resize(26);  // the end address keeps its high byte only
  dialog.answers = {{FileDialog::Outcome::Chosen, write("short.bin", img)}};
  const OpenResult r = command.mOpen_Click(state);
  EXPECT_TRUE(r.fileOpened);
  EXPECT_EQ(r.header.StartAddress, 0x123456u);
  EXPECT_EQ(r.header.EndAddress, 0x010000u);
  EXPECT_EQ(view.lines, std::vector<std::string>{"CheckSum 0x123456~0x010000: 0"});
  EXPECT_EQ(blocks, 1);

  // An empty file.
  dialog.answers.push_back({FileDialog::Outcome::Chosen, write("empty.bin", {})});
  command.mOpen_Click(state);
  EXPECT_EQ(view.lines.back(), "CheckSum 0x~0x: 0");
}

TEST_F(OpenCommandTest, InitDirIsSetFromTheProgramFolderOnlyWhenEmpty) {
  const std::string p = exampleImage("x.bin");
  const struct {
    const char* before;
    const char* shown;
  } cases[] = {
      {"", "/opt/veltrane"},
      {"/home/op/images", "/home/op/images"},
  };
  for (const auto& c : cases) {
    dialog.InitDir = c.before;
    dialog.answers.push_back({FileDialog::Outcome::Cancelled, ""});
    command.mOpen_Click(state);
    EXPECT_EQ(dialog.seenInitDir, c.shown) << c.before;
    // The folder is written into the dialog itself and stays there, so a later open finds it set
    // and leaves it alone.
    EXPECT_EQ(dialog.InitDir, c.shown) << c.before;
  }
  EXPECT_TRUE(state.ImagePath.empty());
  EXPECT_FALSE(state.ImageLoaded);
}

// The hook throws at each of the 128 blocks, and neither the sum nor the number of calls suffers.
TEST_F(OpenCommandTest, AFailingEventStepIsSkipped) {
  dialog.answers = {{FileDialog::Outcome::Chosen, exampleImage("e.bin")}};
  onBlock = [] { throw std::runtime_error("event step failed"); };
  const OpenResult r = command.mOpen_Click(state);
  EXPECT_EQ(r.checksum, 0x0A3C);
  EXPECT_EQ(view.lines, std::vector<std::string>{"CheckSum 0x1000~0x4FFF: A3C"});
  EXPECT_EQ(blocks, 0x4000 / 128);
}

// ImageLoaded is set before the summing starts and the line is shown after it, so an ending at
// block 3 leaves the first done and the second not. The running mark must be cleared during the
// unwinding too, or later opens would be refused.
TEST_F(OpenCommandTest, ProgramEndingUnwindsAtOnce) {
  dialog.answers = {{FileDialog::Outcome::Chosen, exampleImage("end.bin")}};
  onBlock = [this] {
    if (blocks == 3) throw vt::link::ProgramEnding();
  };
  EXPECT_THROW(command.mOpen_Click(state), vt::link::ProgramEnding);
  EXPECT_EQ(blocks, 3);
  EXPECT_TRUE(state.ImageLoaded);
  EXPECT_TRUE(view.lines.empty());
  EXPECT_FALSE(command.running());
}

TEST_F(OpenCommandTest, AnOpenEnteredFromTheEventStepIsRefused) {
  const std::string p = exampleImage("outer.bin");
  dialog.answers = {{FileDialog::Outcome::Chosen, p}};
  OpenResult inner;
  // Preset to true so that the false checked below can only come from the refused call.
  inner.chosen = true;
  onBlock = [&] {
    // Only the first block tries the nested open. It returns before showing the dialog, so one
    // answer is enough, and the outer open finishes its sum undisturbed.
    if (blocks == 1) inner = command.mOpen_Click(state);
  };
  const OpenResult outer = command.mOpen_Click(state);
  EXPECT_FALSE(inner.chosen);
  EXPECT_TRUE(outer.chosen);
  EXPECT_EQ(dialog.shown, 1);
  EXPECT_EQ(view.lines, std::vector<std::string>{"CheckSum 0x1000~0x4FFF: A3C"});
  EXPECT_FALSE(command.running());
}

}  // namespace
