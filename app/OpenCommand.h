#pragma once
// The File menu's open command ("Oepn"): the operator chooses an image file,
// the window records its path, shows the Download Code button and writes the
// image's address range and checksum into its information line.
//
// The command sees the window only through the two small interfaces below;
// the window implements them with its widgets, tests with fakes.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "image/ImageHeader.h"

namespace vt::app {

// The open-file dialog, in the vocabulary of the classic common dialog.
class FileDialog {
 public:
  enum class Outcome {
    Chosen,     // the operator chose a file; FileName holds its full path
    Cancelled,  // the operator cancelled (the cancel error when CancelError is set)
    Error,      // the dialog failed in another way
  };

  virtual ~FileDialog() = default;

  // Shows the dialog and returns when the operator has chosen or cancelled.
  virtual Outcome ShowOpen() = 0;

  void setCancelError(bool on) { CancelError = on; }
  void setInitDir(const std::string& dir) { InitDir = dir; }
  void setDialogTitle(const std::string& title) { DialogTitle = title; }
  void setFilter(const std::string& filter) { Filter = filter; }
  void setFileName(const std::string& name) { FileName = name; }

  bool CancelError = false;
  std::string InitDir;      // initial folder (UTF-8)
  std::string DialogTitle;
  // Pairs of description and pattern, all separated by '|'.
  std::string Filter;
  std::string FileName;     // full path of the last chosen file (UTF-8); kept between uses
};

// What the open command shows in the window.
class OpenView {
 public:
  virtual ~OpenView() = default;
  // The port controls (choice of port and Auto Scan), shown once an image is chosen.
  virtual void showPortControls() = 0;
  virtual void showDownloadCode() = 0;
  // Shows the image's information line `line`.
  virtual void showImageInfo(const std::string& line) = 0;
};

// The window state the command reads and writes.
struct OpenState {
  std::string ImagePath;     // UTF-8
  bool ImageLoaded = false;  // once true, stays true
};

struct OpenResult {
  bool chosen = false;      // false: cancelled (or refused, see mOpen_Click); nothing changed
  bool fileOpened = false;  // the chosen file could be opened
  image::ImageHeader header;       // all zero when the file could not be read
  std::uint16_t checksum = 0;
  std::string line;         // the information line shown
};

class OpenCommand {
 public:
  static constexpr const char* kDialogTitle = "Open";
  // The dialog's filter comes from the image formats' table
  // (image::windowDialogFilter): the extensions of the formats the window
  // takes, then every file; each file chosen is read as the image file.

  // Tells an exception that must pass (the program is ending) from a
  // failure of one step.
  using Passes = std::function<bool(const std::exception&)>;

  // programFolder: the folder of the program's executable, the dialog's
  // first folder. beforeEachBlock runs before each 128-byte block of the
  // checksum (the window lets its pending events run there); may be empty.
  // passes (may be empty: nothing passes) picks the exceptions out of
  // beforeEachBlock that end the command at once.
  OpenCommand(FileDialog& dialog, OpenView& view, std::string programFolder,
              std::function<void()> beforeEachBlock, Passes passes = {});

  // The Click handler of mOpen. A step that fails is skipped and the command
  // goes on with the next one; nothing is reported and no exception leaves,
  // except one that `passes` picks (the window: the program is ending), so
  // that ending the program unwinds at once (the file is closed on the way).
  // Entered again from within beforeEachBlock, it refuses and returns at
  // once with chosen = false.
  OpenResult mOpen_Click(OpenState& state);

  bool running() const { return running_; }

 private:
  FileDialog& dialog_;
  OpenView& view_;
  std::string programFolder_;
  std::function<void()> beforeEachBlock_;
  Passes passes_;
  bool running_ = false;
};

}  // namespace vt::app
