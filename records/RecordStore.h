#pragma once
// Where records go: an abstract store and openStore(), which picks one by
// the target text of `--record`:
//
//   FILE.db                   an SQLite database (the default; SqliteStore)
//   FILE.jsonl                JSON lines, appended (JsonLinesStore)
//   postgresql://[user@]host[:port]/dbname[?sslmode=...]
//                             a PostgreSQL server shared by a line of stations;
//                             every record is first committed to a local SQLite
//                             spool, then sent by a sender thread (PgStore)
//   none                      no store
//
// PostgreSQL: commits go to the spool only (never wait for the network);
// query() and summary() ask the server (every station of the line); opening
// waits up to 4 s for the first contact, so the server's unit numbers for
// the station are known; with OpenOptions::readOnly there is no spool and no
// sender (for `records`).
//
// Every member function of a store may be called from any thread; a store
// serialises its own work. Nothing here prints: messages come back as text
// (errors, notices) for the front end to show. Every text that names a
// PostgreSQL URL names it without its password (redactTarget).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/Record.h"
#include "records/SerialPool.h"

namespace vt::records {

// Opening, querying or syncing failed; what() is one line that says what
// failed and what to do ("cannot create /x/records.db: Permission denied;
// give --record a writable file or --no-record").
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The filters of `veltrane-flash records`; each one that is set must match.
struct Filter {
  std::optional<std::string> since = std::nullopt;  // ended_at >= since (UTC ISO text, see parseTime)
  std::optional<std::string> until = std::nullopt;  // ended_at <  until
  std::optional<std::string> station = std::nullopt;
  std::optional<std::string> outcome = std::nullopt;
  std::optional<std::int64_t> unit = std::nullopt;
  std::optional<std::string> serial = std::nullopt;  // the unit's serial number as records show it
  std::optional<std::string> pool = std::nullopt;    // serial_pool
};

// One line of the summary: records of one station with one outcome, and how
// many distinct units they belong to.
struct SummaryRow {
  std::string station;
  std::string outcome;
  std::int64_t records = 0;
  std::int64_t units = 0;
  bool operator==(const SummaryRow&) const = default;
};

// What a remote store reports about its sending.
struct SendState {
  std::int64_t waiting = 0;   // committed locally, not yet on the server
  std::int64_t sent = 0;      // sent (and marked) since the store was opened
  bool reachable = false;     // the last contact with the server succeeded
  // Set aside in the spool, never to be sent as they are: the server has
  // another record with their station, unit and attempt (two stations ran
  // under one name). Counted over the whole spool.
  std::int64_t setAside = 0;
  // A statement has had no reply for a while, or the watchdog closed a
  // connection that went silent, and nothing has answered since.
  bool notAnswering = false;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // The target as the user gave it, without a password.
  virtual std::string describe() const = 0;

  // A new unit number for the station: one more than the highest unit of the
  // station in the store (and, for PostgreSQL, on the server as last seen)
  // and than every number this store object handed out before, so slots that
  // start boards at the same time get different numbers. Throws StoreError.
  virtual std::int64_t nextUnit(const std::string& station) = 0;

  // Commits one record durably (on disk before it returns). Returns an empty
  // text on success, else one line that says what failed; never throws.
  virtual std::string commit(const Record& record) noexcept = 0;

  // Records that match, ordered by ended_at, then station, unit, attempt.
  // Throws StoreError.
  virtual std::vector<Record> query(const Filter& filter) = 0;
  // Per station and outcome, ordered by station, then outcome. Throws StoreError.
  virtual std::vector<SummaryRow> summary(const Filter& filter) = 0;

  // --- remote stores (PostgreSQL); a local store has nothing to send.
  virtual SendState sendState() const { return {}; }
  // The local spool, as messages name it; empty for a local store.
  virtual std::string spoolName() const { return {}; }
  // One-line notices since the last call, in order: the server went away or
  // came back, refused (with its reason), a unit conflict; the store's file
  // deleted or replaced during the run (every store).
  virtual std::vector<std::string> takeNotices() { return {}; }
  // When the store's file (a PostgreSQL store: its spool) was deleted or
  // replaced during the run, one line for the summary (the run then ends
  // with 13); empty otherwise. The store noticed it before a commit and
  // went on in a new store at the path.
  virtual std::string replaced() const { return {}; }
  // Sends what waits, trying for at most `budget`; returns the count sent
  // since the store was opened. What still waits is sendState().waiting,
  // and why is in takeNotices().
  virtual std::int64_t sync(std::chrono::milliseconds budget) {
    (void)budget;
    return 0;
  }
  // A flag that, once true (a second Ctrl-C), cuts the final flush short:
  // what still waits stays in the spool. Set before finish(); may be null.
  void cutFlushShortWhen(const std::atomic<bool>* flag) { cutShort_ = flag; }
  // Ends the sending: one last flush of at most `budget`, then stops the
  // sender. Returns the state after it (waiting: what is left for the next run).
  virtual SendState finish(std::chrono::milliseconds budget) {
    (void)budget;
    return sendState();
  }

  // --- serial numbers (SQLite and PostgreSQL; the others throw StoreError
  // saying which stores keep them)
  // The text of the number at a position of the pool (kept with it).
  using SerialText = std::function<std::string(std::int64_t)>;
  // Makes the pool known to the store, or checks that the store has it as
  // defined here; throws StoreError with poolDifference's line when not.
  // PostgreSQL: `lease` numbers are leased from the server at a time; waits
  // up to the first contact's time for the server's word on the pool and
  // for the first lease.
  virtual void openPool(const PoolDefinition& pool, int lease, SerialText serialOf);
  // The next number of a pool opened before, for the station's unit,
  // committed as taken before it returns; UsedUp when the pool has none
  // left; Waiting (PostgreSQL) when no leased number is at hand and the
  // server is away. Throws StoreError.
  virtual SerialTake takeSerial(const std::string& pool, const std::string& station, std::int64_t unit);
  // Numbers at hand without asking anyone (SQLite: those left in the pool;
  // PostgreSQL: the unused leased ones), for `write` to refuse before it
  // opens a port.
  virtual std::int64_t serialsAtHand(const std::string& pool);
  // The pool has no number left to give (PostgreSQL: none leased at hand,
  // and the server has none left to lease).
  virtual bool serialsUsedUp(const std::string& pool) { return serialsAtHand(pool) <= 0; }
  // Whether the one who hands out the numbers can be reached (PostgreSQL:
  // the server; always true for a local store).
  virtual bool serialSourceReachable() const { return true; }
  // The pool and what was taken and leased from it; nullopt when the store
  // has no such pool. Throws StoreError.
  virtual std::optional<PoolListing> listPool(const std::string& pool);
  // PostgreSQL: how long each lease of this store took, from its BEGIN to
  // its COMMIT, in seconds (for the line's benchmark); empty for the others.
  virtual std::vector<double> serialLeaseSeconds() const { return {}; }

 protected:
  bool cutShort() const { return cutShort_ && cutShort_->load(); }

 private:
  const std::atomic<bool>* cutShort_ = nullptr;
};

// How long a run's end waits for the records that still wait for the server.
constexpr std::chrono::seconds kFinalFlush{10};

struct OpenOptions {
  // The station name (PostgreSQL: names the default spool file).
  std::string station;
  // PostgreSQL: the local spool; empty: $XDG_DATA_HOME/veltrane/spool-<station>.db
  // (on Windows %LOCALAPPDATA%\veltrane\spool-<station>.db).
  std::string spool;
  // For `records`: open an existing store only (a missing file is an error,
  // nothing is created).
  bool readOnly = false;
  // A station's run (station, write): the store holds `station`'s name for
  // as long as it is open (a lock file beside a local store or the spool; on
  // PostgreSQL also a session advisory lock while the server is reachable),
  // so that a second run under that name on the same store refuses to start
  // (StationBusy), and unit numbers are taken in the store, committed
  // before nextUnit() returns.
  bool holdStation = false;
  // PostgreSQL, tests only: called on the sender thread after the server
  // committed a batch and before the batch is marked sent in the spool.
  // Returning false acts as if the connection broke right there: the batch
  // stays unmarked and is sent again.
  std::function<bool()> afterServerCommit;
};

// The default target: $XDG_DATA_HOME/veltrane/records.db (~/.local/share when
// XDG_DATA_HOME is unset); on Windows %LOCALAPPDATA%\veltrane\records.db.
std::string defaultTarget();

// Windows: where the default records went before they were SQLite
// (%LOCALAPPDATA%\veltrane\records.jsonl). For the default target while
// that file exists and the new store does not yet (so once, the first time
// the new store is made): one line saying where the records go now and where
// the earlier ones are. Empty otherwise, and on other systems.
std::string movedDefaultNotice(const std::string& target);

// Opens the store the target names (see the top of this file); nullptr for
// "none". Creates the file and its folder when missing (unless readOnly).
// Throws StoreError for any other target and when the store cannot be opened.
std::unique_ptr<RecordStore> openStore(const std::string& target, const OpenOptions& options = {});

// The target with a password in a postgresql:// URL left out; other texts
// unchanged. Every message that names a target uses it.
std::string redactTarget(const std::string& target);

// --since / --until: "2024-05-01", "2024-05-01T08:15", "2024-05-01 08:15:02",
// with optional ".mmm" and "Z" or "+hh:mm"; without a zone it is local time.
// Returns the UTC ISO text of Record's times, or nullopt when not a time.
std::optional<std::string> parseTime(const std::string& text);

}  // namespace vt::records
