/*
 * Opens the record store and passes its errors and notices to standard error, so that callers only
 * have to check a bool.
 */
#include "cli/Recording.h"

#include "cli/Commands.h"
#include "cli/Output.h"
#include "records/StationLock.h"

namespace vt::cli {

bool openRecordStore(const std::string& target, const std::string& station, const std::string& spool,
                     std::unique_ptr<records::RecordStore>& store, bool holdStation) {
  records::OpenOptions o;
  o.station = station;
  o.spool = spool;
  o.holdStation = holdStation;
  try {
    // The result may be null, which is a success without recording; the calls after the try block
    // are guarded for that reason. Both failures return before the store is used.
    store = records::openStore(target, o);
  } catch (const records::StationBusy& e) {
    err(e.what());
    return false;
  } catch (const records::StoreError& e) {
    err(std::string("cannot keep records: ") + e.what());
    return false;
  }
  // A second Ctrl-C also cuts the final flush of waiting records short.
  if (store) store->cutFlushShortWhen(&stopRequested());
  if (store) tellNotices(*store);
  return true;
}

void tellNotices(records::RecordStore& store) {
  for (const std::string& n : store.takeNotices()) err(n);
}

}  // namespace vt::cli
