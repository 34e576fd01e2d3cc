#include "cli/Recording.h"

#include "cli/Output.h"

namespace vt::cli {

bool openRecordStore(const std::string& target, const std::string& station, const std::string& spool,
                     std::unique_ptr<records::RecordStore>& store) {
  records::OpenOptions o;
  o.station = station;
  o.spool = spool;
  try {
    store = records::openStore(target, o);
  } catch (const records::StoreError& e) {
    err(std::string("cannot keep records: ") + e.what());
    return false;
  }
  if (store) tellNotices(*store);
  return true;
}

void tellNotices(records::RecordStore& store) {
  for (const std::string& n : store.takeNotices()) err(n);
}

}  // namespace vt::cli
