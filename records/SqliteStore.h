#pragma once
// The SQLite store (QtSql's QSQLITE driver): one file, write-ahead log,
// every commit synced. The same file serves as the spool of the PostgreSQL
// store: a record waiting for the server has a row in `pending`, and
// `server_units` keeps the highest unit last seen on the server per station.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/DbThread.h"
#include "records/RecordStore.h"
#include "records/StationLock.h"
#include "records/Stores.h"

#include <QString>

class QSqlDatabase;

namespace vt::records {

class SqliteStore : public RecordStore {
 public:
  // The version of the tables this program writes (schema_version).
  // 2: the column hint. 3: the serial number's columns and tables.
  static constexpr int kSchemaVersion = 3;

  // Throws StoreError (what to do included) when the file cannot be opened
  // or created, is not an SQLite database, or has a newer schema.
  SqliteStore(std::string path, bool readOnly);
  ~SqliteStore() override;

  std::string describe() const override { return shown_; }
  std::int64_t nextUnit(const std::string& station) override;
  std::string commit(const Record& record) noexcept override { return commitRecord(record, false); }
  std::vector<Record> query(const Filter& filter) override;
  std::vector<SummaryRow> summary(const Filter& filter) override;
  std::vector<std::string> takeNotices() override;
  std::string replaced() const override;
  // Looks once more whether the path still names the file (see followPath).
  SendState finish(std::chrono::milliseconds budget) override;

  // Holds the station's name while the store is open (StationLock beside
  // the file). Throws StationBusy, or StoreError.
  void holdStation(const std::string& station);

  // --- serial numbers: a local store takes the pool's highest number taken,
  // plus one, in one transaction (SqliteSerials.cpp)
  void openPool(const PoolDefinition& pool, int lease, SerialText serialOf) override;
  SerialTake takeSerial(const std::string& pool, const std::string& station, std::int64_t unit) override;
  std::int64_t serialsAtHand(const std::string& pool) override;
  std::optional<PoolListing> listPool(const std::string& pool) override;

  // --- the spool
  // Commits the record and marks it as waiting for the server, in one transaction.
  std::string commitPending(const Record& record) noexcept { return commitRecord(record, true); }
  // The oldest waiting records, at most `limit`.
  std::vector<Record> pending(int limit);
  std::int64_t pendingCount();
  // The records are on the server now.
  void markSent(const std::vector<std::string>& recordIds);
  // The record goes from the waiting ones to those set aside, with why, in
  // one transaction. Throws StoreError.
  void setAside(const std::string& recordId, const std::string& reason);
  std::int64_t setAsideCount();
  // The highest unit the server has for the station (kept for nextUnit).
  void noteServerUnit(const std::string& station, std::int64_t unit);
  // Serial numbers of a PostgreSQL store: the leases the server gave this
  // station and the numbers taken from them, which wait here for the
  // server as records do.
  std::optional<PoolDefinition> poolDefinition(const std::string& pool);
  // Keeps the pool as the server accepted it: made when the spool has not
  // got it; "" then, or when the spool has it so. A definition of its own
  // with nothing leased or taken under it (left by a start the server
  // refused, from an older version) gives way to the accepted one; one with
  // leases or numbers taken stays, and the line of poolDifference is the
  // answer.
  std::string keepPool(const PoolDefinition& pool);
  // The next unused leased number (after the highest taken); Waiting when
  // the leases are used up.
  SerialTake takeLeased(const std::string& pool, const std::string& station, std::int64_t unit,
                        const std::function<std::string(std::int64_t)>& serialOf);
  std::int64_t leasedLeft(const std::string& pool);
  void addLease(const std::string& pool, const PoolListing::Lease& lease, const std::string& firstSerial,
                const std::string& lastSerial);
  std::vector<PoolListing::Taken> unsentTaken(const std::string& pool, int limit);
  void markTakenSent(const std::string& pool, const std::vector<std::int64_t>& positions);

 private:
  std::string commitRecord(const Record& record, bool pending) noexcept;
  QSqlDatabase db() const;
  void open(bool readOnly);
  // Before a commit: when the path no longer names the file open here (it
  // was deleted or replaced), a new store is made at the path, with what
  // waited for the server carried over, and it is said once.
  void followPath();
  // On thread_: the write-ahead log written into the file open here and
  // emptied, before a close when the path no longer names that file. False
  // when that was not done in full.
  bool keepInFile() noexcept;

  std::string path_;   // the bytes given
  std::string shown_;  // for messages
  QString connection_;  // the connection's name
  std::map<std::string, std::int64_t> handedOut_;  // used on thread_ only
  std::map<std::string, SerialText> serialOf_;      // of the pools opened; on thread_ only
  std::optional<FileIdentity> identity_;           // thread_ only: the file open here
  std::unique_ptr<StationLock> lock_;
  mutable std::mutex mutex_;                       // for the two below
  std::string replaced_;
  std::vector<std::string> notices_;
  DbThread thread_;
  int version_ = kSchemaVersion;  // a read-only store may be older
};

}  // namespace vt::records
