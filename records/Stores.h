#pragma once
// The stores behind openStore(); not for front ends (use openStore()).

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
// $XDG_DATA_HOME/veltrane (or ~/.local/share/veltrane).
std::string dataFolder();

}  // namespace vt::records
