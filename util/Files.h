#pragma once
// What a file name names, asked without opening it: whether it is a regular
// file, and whether two names reach the same file. Names are the system's
// bytes (UTF-8 on Windows). No Qt.

#include <cstdint>
#include <optional>
#include <string>

namespace vt::util {

// One file, however it is named: device and inode (on Windows the volume's
// serial number and the file index).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The file a name reaches (symbolic links followed); nullopt when nothing
// is there or it cannot be asked.
std::optional<FileId> fileIdOf(const std::string& path);
// True when both names reach one existing file.
bool sameFile(const std::string& a, const std::string& b);

enum class PathKind {
  Missing,     // nothing there (a file may be created)
  Regular,     // a regular file (through any symbolic links)
  NotRegular,  // a device, a FIFO, a folder, a socket, a console or port name on Windows
  Unknown,     // it could not be asked: `why` says why
};
PathKind pathKind(const std::string& path, std::string* why = nullptr);

// Windows: the name is a device the system keeps in every folder (CON, NUL,
// AUX, PRN, COMn, LPTn, CONIN$, CONOUT$, with any extension or a colon) or
// is in the device namespace (\\.\..., \\?\GLOBALROOT). Elsewhere false.
bool isWindowsDeviceName(const std::string& path);
// The rule itself, on every system (for tests).
bool isWindowsDeviceNameText(const std::string& path);

// Why a file could not be opened (errno's `error`), in words: "no such
// file", "permission denied", "it is a folder", ...; the system's own text
// only for a reason without a plain one. `forWriting`: the file was to be
// written, so that ENOENT means its folder is missing ("no such folder").
std::string openFailureText(int error, bool forWriting = false);

#ifdef _WIN32
// The UTF-8 name as the system's wide characters.
std::wstring widePath(const std::string& utf8);
// The system's words for a Windows error code (GetLastError()), without its
// trailing period; access and sharing refusals as "Permission denied".
std::string lastErrorText(unsigned long code);
#endif

}  // namespace vt::util
