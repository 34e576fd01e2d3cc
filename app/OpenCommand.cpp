#include "app/OpenCommand.h"

#include <array>
#include <utility>

#include "image/Formats.h"
#include "image/Image.h"

namespace vt::app {

namespace {

// Runs one step of the command: a failure skips the step. Only what
// `passes` picks leaves.
template <typename F>
void step(F&& f, const OpenCommand::Passes& passes) {
  try {
    f();
  } catch (const std::exception& e) {
    if (passes && passes(e)) throw;
  } catch (...) {
  }
}

}  // namespace

OpenCommand::OpenCommand(FileDialog& dialog, OpenView& view, std::string programFolder,
                         std::function<void()> beforeEachBlock, Passes passes)
    : dialog_(dialog),
      view_(view),
      programFolder_(std::move(programFolder)),
      beforeEachBlock_(std::move(beforeEachBlock)),
      passes_(std::move(passes)) {}

OpenResult OpenCommand::mOpen_Click(OpenState& state) {
  OpenResult result;
  if (running_) return result;  // a nested open while the first one sums its range
  running_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{running_};

  // The dialog: cancel reported as such, the program's folder the first time.
  step([&] { dialog_.setCancelError(true); }, passes_);
  step([&] {
    if (dialog_.InitDir.empty()) dialog_.setInitDir(programFolder_);
  }, passes_);
  step([&] { dialog_.setDialogTitle(kDialogTitle); }, passes_);
  step([&] { dialog_.setFilter(image::windowDialogFilter()); }, passes_);

  // Only a cancel ends the command; any other outcome, an error
  // of the dialog included, counts as a choice.
  FileDialog::Outcome outcome = FileDialog::Outcome::Error;
  step([&] { outcome = dialog_.ShowOpen(); }, passes_);
  if (outcome == FileDialog::Outcome::Cancelled) return result;
  result.chosen = true;

  // Path, button and flag are recorded before the file is opened, so they hold for a file that
  // cannot be read too.
  step([&] { state.ImagePath = dialog_.FileName; }, passes_);
  step([&] { view_.showPortControls(); }, passes_);
  step([&] { view_.showDownloadCode(); }, passes_);
  state.ImageLoaded = true;

  {
    // A file that cannot be opened reads as all zero: header and checksum.
    image::Image image;
    step([&] { result.fileOpened = image.open(state.ImagePath); }, passes_);
    result.header = image.header();

    // The checksum; a failure of the event step before a block skips
    // only that step.
    const auto beforeBlock = [this] {
      if (beforeEachBlock_) step(beforeEachBlock_, passes_);
    };
    step([&] { result.checksum = image.rangeChecksum(beforeBlock); }, passes_);
    // The file closes here.
  }

  // The information line.
  result.line = image::informationLine(result.header, result.checksum);
  step([&] { view_.showImageInfo(result.line); }, passes_);
  return result;
}

}  // namespace vt::app
