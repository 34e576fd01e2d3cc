#pragma once
// Serial numbers on a line's PostgreSQL server: numbers are leased from the
// server in blocks, each lease in one transaction under the pool's lock, so
// two stations never hold overlapping leases. A lease is kept in the
// station's spool only after the server's COMMIT: a lease lost between the
// two is a gap, never a double. Units take their numbers from the leases in
// the spool (no network on a board's way); the numbers taken wait there and
// go to the server as records do. The next lease is asked for when a
// quarter of the leased numbers is left, so a short outage does not stop
// the station.
//
// A thread of its own owns the connection (QtSql connections belong to the
// thread that opened them).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/PgUrl.h"
#include "records/RecordStore.h"

namespace vt::records {

class SqliteStore;
}  // namespace vt::records

class QSqlDatabase;

namespace vt::records {

class PgSerials {
 public:
  using SerialText = std::function<std::string(std::int64_t)>;

  // Starts the thread and waits up to `firstContact` for the server's word
  // on the pool and for the first lease.
  PgSerials(const PgUrl& url, std::string shownUrl, SqliteStore& spool, std::string station, PoolDefinition pool,
            int lease, SerialText serialOf, std::chrono::milliseconds firstContact);
  ~PgSerials();
  PgSerials(const PgSerials&) = delete;
  PgSerials& operator=(const PgSerials&) = delete;

  // The server has the pool with another definition ("" when not, or not
  // known yet): the line of poolDifference.
  std::string refusal() const;
  // The next leased number for the unit, committed in the spool.
  SerialTake take(std::int64_t unit);
  std::int64_t atHand();
  bool exhausted() const { return exhausted_.load(); }
  bool reachable() const { return reachable_.load(); }
  // The notices since the last call (the server away or back for the
  // numbers, a refusal).
  std::vector<std::string> takeNotices();

  // Figures for the line's benchmark.
  struct Figures {
    int leases = 0;
    std::vector<double> leaseSeconds;  // each lease's transaction, from BEGIN to COMMIT
  };
  Figures figures() const;

  // Stops: the numbers taken that still wait go to the server for at most
  // `budget`; the rest wait in the spool for the next run. Non-blocking
  // request, then join().
  void requestStop(std::chrono::milliseconds budget);
  void join();

 private:
  void loop();
  void serve(QSqlDatabase& db);
  bool connect(QSqlDatabase& db);
  void checkPool(QSqlDatabase& db);
  bool lease(QSqlDatabase& db);  // false: the pool has no numbers left to lease
  void sendTaken(QSqlDatabase& db);
  // Waits `delay`, or less when told to stop (and with untilWork when a
  // number was taken); false when the thread should end.
  bool pause(std::chrono::milliseconds delay, bool untilWork = true);
  // The delay before the next try while the server is away: shorter while
  // a unit waits for a number.
  std::chrono::milliseconds retryDelay(std::chrono::milliseconds backoff) const;
  void notice(const std::string& text);
  void away(const std::string& why);
  void contact();

  PgUrl url_;
  std::string shown_;
  SqliteStore& spool_;
  std::string station_;
  PoolDefinition pool_;
  int lease_;
  SerialText serialOf_;

  std::atomic<bool> reachable_{false};
  std::atomic<bool> exhausted_{false};  // the server has no numbers left to lease
  std::atomic<bool> hungry_{false};     // a unit waits: no leased number at hand
  std::atomic<int> socket_{-1};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string refusal_;
  std::deque<std::string> notices_;
  bool awayTold_ = false;
  bool contacted_ = false;
  bool work_ = false;
  bool stopping_ = false;
  bool done_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  Figures figures_;
  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace vt::records
