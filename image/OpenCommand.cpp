#include "image/OpenCommand.h"

#include <array>
#include <utility>

#include "image/ImageFile.h"
#include "link/SerialLink.h"

namespace vt::image {

namespace {

// Runs one step of the command: a failure skips the step. Only the signal
// that the program is ending passes.
template <typename F>
void step(F&& f) {
  try {
    f();
  } catch (const vt::link::ProgramEnding&) {
    throw;
  } catch (...) {
  }
}

}  // namespace

OpenCommand::OpenCommand(FileDialog& dialog, OpenView& view, std::string programFolder,
                         std::function<void()> beforeEachBlock)
    : dialog_(dialog),
      view_(view),
      programFolder_(std::move(programFolder)),
      beforeEachBlock_(std::move(beforeEachBlock)) {}

OpenResult OpenCommand::mOpen_Click(OpenState& state) {
  OpenResult result;
  if (running_) return result;  // a nested open while the first one sums its range
  running_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{running_};

  // The dialog: cancel reported as such, the program's folder the first time.
  step([&] { dialog_.setCancelError(true); });
  step([&] {
    if (dialog_.InitDir.empty()) dialog_.setInitDir(programFolder_);
  });
  step([&] { dialog_.setDialogTitle(kDialogTitle); });
  step([&] { dialog_.setFilter(kFilter); });

  // Only a cancel ends the command; any other outcome, an error
  // of the dialog included, counts as a choice.
  FileDialog::Outcome outcome = FileDialog::Outcome::Error;
  step([&] { outcome = dialog_.ShowOpen(); });
  if (outcome == FileDialog::Outcome::Cancelled) return result;
  result.chosen = true;

  // Path, button and flag are recorded before the file is opened, so they hold for a file that
  // cannot be read too.
  step([&] { state.ImagePath = dialog_.FileName; });
  step([&] { view_.showFrame4(); });
  step([&] { view_.showDownloadCode(); });
  state.ImageLoaded = true;

  {
    // A file that cannot be opened reads as all zero below.
    ImageFile file;
    step([&] { result.fileOpened = file.open(state.ImagePath); });

    // The first 128 bytes, zero where unreadable; the header from them.
    std::array<std::uint8_t, kBlockSize> buffer{};
    step([&] { file.readAt(0, buffer); });
    result.header = parseHeader(buffer);

    // The checksum; a failure of the event step before a block skips
    // only that step.
    const auto beforeBlock = [this] {
      if (beforeEachBlock_) step(beforeEachBlock_);
    };
    step([&] {
      result.checksum = rangeChecksum(file, result.header.StartAddress, result.header.EndAddress,
                                      beforeBlock);
    });
    // The file closes here.
  }

  // The information line.
  result.line = informationLine(result.header, result.checksum);
  step([&] { view_.showImageInfo(result.line); });
  return result;
}

}  // namespace vt::image
