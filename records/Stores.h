#pragma once
// The stores behind openStore(); not for front ends (use openStore()).

#include <QFile>
#include <QString>

#include <memory>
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
bool exists(const std::string& path);
// What QSQLITE is given as the database name (see sqliteOptions).
QString sqliteName(const std::string& path);
// The connect options that go with sqliteName (QSQLITE_OPEN_URI on Unix,
// where the name is a file: URI with every other byte percent-encoded).
QString sqliteOptions();

}  // namespace vt::records
