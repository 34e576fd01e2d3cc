#pragma once
// The hold of one running station on its name in one local store (an SQLite
// file, a JSON lines file, a spool): a lock file beside the store,
// STORE.station-NAME.lock, locked (flock) for as long as the station runs
// and released by the system when the process ends however it ends. It
// holds the process number, and, for the JSON lines store, the highest unit
// number taken, written and synced before the number is handed out.
//
// On Windows the lock is a byte-range lock (LockFileEx) on one byte far
// beyond the text, so that a refused run can still read the holder's
// process number (a locked range cannot be read there); the system drops it
// when the process ends, however it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/RecordStore.h"

namespace vt::records {

// A second station with a name that is held: what() is the one line for
// the operator ("station S is already running here (process N); give
// --station another name").
class StationBusy : public StoreError {
 public:
  using StoreError::StoreError;
};

class StationLock {
 public:
  // Takes the station's lock beside the store at `storePath`. Throws
  // StationBusy when another process (or another store object) holds it,
  // StoreError when the lock file cannot be made.
  static std::unique_ptr<StationLock> take(const std::string& storePath, const std::string& station);
  ~StationLock();
  StationLock(const StationLock&) = delete;
  StationLock& operator=(const StationLock&) = delete;

  // The highest unit number recorded in the lock file by an earlier run (or
  // this one); 0 when none.
  std::int64_t unitTaken() const { return unit_; }
  // Records `unit` as taken, on disk before it returns. False with `why`.
  bool takeUnit(std::int64_t unit, std::string& why);

  // The lock file's name for a store and station (for messages and tests).
  static std::string fileName(const std::string& storePath, const std::string& station);

 private:
#ifdef _WIN32
  StationLock(void* handle, std::string path, std::int64_t unit)
      : handle_(handle), path_(std::move(path)), unit_(unit) {}
#else
  StationLock(int fd, std::string path, std::int64_t unit) : fd_(fd), path_(std::move(path)), unit_(unit) {}
#endif
  bool write(std::string& why);

#ifdef _WIN32
  void* handle_ = nullptr;  // the lock file's HANDLE
#else
  int fd_ = -1;
#endif
  std::string path_;
  std::int64_t unit_ = 0;
};

}  // namespace vt::records
