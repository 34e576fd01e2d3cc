#include "util/Files.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace vt::util {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool startsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalNoCase(s.substr(0, prefix.size()), prefix);
}

#ifdef _WIN32

// Opened for nothing but its attributes: no data is read, and a port or a
// console is never opened (the callers ask isWindowsDeviceName first).
HANDLE openForInfo(const std::string& path) {
  return CreateFileW(widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

#endif

}  // namespace

#ifdef _WIN32
std::string lastErrorText(unsigned long e) {
  switch (e) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return std::strerror(EACCES);
    default: {
      char buf[256];
      const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf,
                                     sizeof buf, nullptr);
      std::string s(buf, n);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' ')) s.pop_back();
      return s.empty() ? "error " + std::to_string(e) : s;
    }
  }
}

std::wstring widePath(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}
#endif

bool isWindowsDeviceNameText(const std::string& path) {
  std::string_view p(path);
  // The device namespace; \\?\C:\... and \\?\UNC\... are ordinary paths.
  if (startsNoCase(p, "\\\\.\\") || startsNoCase(p, "//./")) return true;
  if (startsNoCase(p, "\\\\?\\") || startsNoCase(p, "//?/")) {
    const std::string_view rest = p.substr(4);
    const bool drive = rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':';
    return !drive && !startsNoCase(rest, "UNC\\");
  }
  // The last component, up to its first dot or colon, trailing blanks off.
  const std::size_t slash = p.find_last_of("\\/");
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (base.size() >= 2 && base[1] == ':' && slash == std::string_view::npos) base = base.substr(2);  // C:NUL
  const std::size_t cut = base.find_first_of(".:");
  const bool suffix = cut != std::string_view::npos;
  base = base.substr(0, cut);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
    if (equalNoCase(base, d)) return true;
  // COM1 to COM9 and LPT1 to LPT9 are devices in every folder, with any
  // extension; COM10 and up name a port only as the whole name (COM12,
  // COM12:), while COM12.bin is an ordinary file.
  for (const char* d : {"COM", "LPT"}) {
    if (!startsNoCase(base, d) || base.size() == 3) continue;
    bool digits = true;
    for (char c : base.substr(3)) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits || base[3] == '0') continue;  // COM0, COM01: no port's name
    if (base.size() == 4) return true;
    const std::string_view whole = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (!suffix || whole.back() == ':') return true;
  }
  return false;
}

bool isWindowsDeviceName(const std::string& path) {
#ifdef _WIN32
  return isWindowsDeviceNameText(path);
#else
  (void)path;
  return false;
#endif
}

std::optional<FileId> fileIdOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
#ifdef _WIN32
  if (isWindowsDeviceName(path)) return std::nullopt;
  const HANDLE h = openForInfo(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}};
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

bool sameFile(const std::string& a, const std::string& b) {
  const auto x = fileIdOf(a);
  return x && x == fileIdOf(b);
}

std::string openFailureText(int error, bool forWriting) {
  switch (error) {
    case ENOENT:
      return forWriting ? "no such folder" : "no such file";
    case ENOTDIR:
      return forWriting ? "no such folder: a part of the path is a file" : "no such file: a part of its path is a file";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EISDIR:
      return "it is a folder";
    case ENAMETOOLONG:
      return "the name is too long";
    case ELOOP:
      return "its symbolic links go round in a loop";
    case EROFS:
      return "the file system is read-only";
    case EIO:
      return forWriting ? "the disk could not be written" : "the disk could not be read";
    default:
      return std::strerror(error);
  }
}

PathKind pathKind(const std::string& path, std::string* why) {
  const auto say = [&](PathKind k, std::string text) {
    if (why) *why = std::move(text);
    return k;
  };
  if (path.empty()) return say(PathKind::Unknown, "an empty name");
#ifdef _WIN32
  if (isWindowsDeviceName(path)) return say(PathKind::NotRegular, "a device name");
  const DWORD attrs = GetFileAttributesW(widePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return say(PathKind::Missing, "");
    return say(PathKind::Unknown, lastErrorText(e));
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return say(PathKind::NotRegular, "a folder");
  const HANDLE h = openForInfo(path);
  if (h != INVALID_HANDLE_VALUE) {
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    if (type != FILE_TYPE_DISK) return say(PathKind::NotRegular, "a device");
  }
  return say(PathKind::Regular, "");
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return say(PathKind::Missing, "");
    return say(PathKind::Unknown, std::strerror(errno));
  }
  if (S_ISREG(st.st_mode)) return say(PathKind::Regular, "");
  if (S_ISDIR(st.st_mode)) return say(PathKind::NotRegular, "a folder");
  if (S_ISFIFO(st.st_mode)) return say(PathKind::NotRegular, "a FIFO");
  if (S_ISSOCK(st.st_mode)) return say(PathKind::NotRegular, "a socket");
  return say(PathKind::NotRegular, "a device");
#endif
}

}  // namespace vt::util
