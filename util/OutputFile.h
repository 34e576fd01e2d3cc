#pragma once
// Opening a file that one program writes afresh and alone (the wire trace):
// only a regular file, a new file or the system's null device is taken, never
// one of the files named (the image being written), and where the system has
// advisory locks never a file another process holds. Each system's code is
// in a file of its own (OutputFilePosix.cpp, OutputFileWin.cpp), the one that
// util/CMakeLists.txt builds. Names are the system's bytes (UTF-8 on
// Windows). No Qt.

#include <cstdio>
#include <string>
#include <vector>

namespace vt::util {

struct OpenedOutput {
  enum class Refusal {
    None,        // `file` is open for writing and empty
    NotRegular,  // a terminal, a serial device, a FIFO, a folder, a console or port name
    OneOfThose,  // the same file as one of `notThese`
    InUse,       // another process holds it (an exclusive lock)
    System,      // the system refused: `systemError` says why
  };
  std::FILE* file = nullptr;  // the caller's to close; null unless Refusal::None
  Refusal refusal = Refusal::None;
  std::string systemError;
};

// The null device's name: "/dev/null", on Windows "NUL".
const char* nullDeviceName();

// Asked of the name before anything is opened (a serial device raises its
// modem lines when opened); the file is emptied only once it is taken.
OpenedOutput openOutputFile(const std::string& path, const std::vector<std::string>& notThese);

}  // namespace vt::util
