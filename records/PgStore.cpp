#include "records/Stores.h"

namespace vt::records {

std::unique_ptr<RecordStore> openPgStore(const PgUrl& url, const OpenOptions&) {
  throw StoreError("--record " + url.text() + ": PostgreSQL is not built yet");
}

}  // namespace vt::records
