// openOutputFile on Windows: the checks of the other systems, asked of the
// name before anything is opened. NUL is the system's null device; a port
// (COM4, \\.\COM4), a console or a folder is refused, and so is one of the
// files named under any spelling (the file's identity decides).
#include "util/OutputFile.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/Files.h"

namespace vt::util {

const char* nullDeviceName() { return "NUL"; }

OpenedOutput openOutputFile(const std::string& path, const std::vector<std::string>& notThese) {
  OpenedOutput r;
  std::string up = path;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up != "NUL") {
    std::string what;
    if (isWindowsDeviceName(path) || pathKind(path, &what) == PathKind::NotRegular) {
      r.refusal = OpenedOutput::Refusal::NotRegular;
      return r;
    }
    for (const std::string& other : notThese) {
      if (sameFile(path, other)) {
        r.refusal = OpenedOutput::Refusal::OneOfThose;
        return r;
      }
    }
  }
  r.file = _wfopen(widePath(path).c_str(), L"w");
  if (!r.file) {
    r.refusal = OpenedOutput::Refusal::System;
    r.systemError = std::strerror(errno);
  }
  return r;
}

}  // namespace vt::util
