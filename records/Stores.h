#pragma once
// The stores behind openStore(); not for front ends (use openStore()).

#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/PgUrl.h"
#include "records/RecordStore.h"

namespace vt::records {

std::unique_ptr<RecordStore> openJsonLinesStore(const std::string& path, const OpenOptions& options);
#ifdef VT_RECORDS_SQL
std::unique_ptr<RecordStore> openSqliteStore(const std::string& path, const OpenOptions& options);
std::unique_ptr<RecordStore> openPgStore(const PgUrl& url, const OpenOptions& options);
#endif

// Creates the folder of `path` when missing; throws StoreError saying what to do.
void makeFolderOf(const std::string& path, const std::string& what);
// $XDG_DATA_HOME/veltrane (or ~/.local/share/veltrane); on Windows
// %LOCALAPPDATA%\veltrane.
std::string dataFolder();
// NAME in dataFolder(), with the system's separator.
std::string dataFile(const std::string& name);

// File names are the bytes given (they need not be UTF-8): these open and
// test them by their bytes, and show them with U+FFFD for a byte that is
// not part of UTF-8.
std::string shownName(const std::string& path);
// False with the reason in `why`.
bool openFile(QFile& file, const std::string& path, QIODevice::OpenMode mode, std::string& why);
bool isFile(const std::string& path);    // a regular file (after links)

// Which file a path names, or an open descriptor is: device and inode. A
// store compares them before each commit, so that a file deleted or
// replaced under it is noticed. Empty where the system has no such thing
// to ask (Windows) or the path names nothing.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> fileIdentity(const std::string& path);
std::optional<FileIdentity> fileIdentity(int fd);
// Where a file that is open in this process is now (after it was moved
// away under its old name): empty when it was deleted, or where the system
// cannot tell (only Linux can).
std::optional<std::string> nameNow(const FileIdentity& file);
// The notice and the summary's line when the file of a store at `shown`
// was deleted or replaced during the run; `movedTo` is the file's name now
// when it was moved away and still holds the records committed before.
std::string replacedNotice(const std::string& shown, std::int64_t carried, const std::string& movedTo = {});
std::string replacedLine(const std::string& shown, const std::string& movedTo = {});
bool exists(const std::string& path);
// What QSQLITE is given as the database name (see sqliteOptions).
QString sqliteName(const std::string& path);
// The connect options that go with sqliteName (QSQLITE_OPEN_URI on Unix,
// where the name is a file: URI with every other byte percent-encoded).
QString sqliteOptions();

}  // namespace vt::records
