#include "serial/PoolReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "serial/Serial.h"

namespace vt::serial {

std::string PoolReport::countsLine() const {
  return std::to_string(used) + " used, " + std::to_string(taken) + " taken without a record, " +
         std::to_string(leased) + " leased and not used, " + std::to_string(gaps) + (gaps == 1 ? " gap, " : " gaps, ") +
         (leftText.empty() ? std::to_string(left) : leftText) + " left";
}

PoolReport poolReport(const records::PoolListing& listing, const std::vector<records::Record>& records) {
  PoolReport report;
  const auto pool = Pool::fromDefinition(listing.pool);
  auto textOf = [&](std::int64_t p) { return pool ? pool->at(p).text : "#" + std::to_string(p); };
  // The counts from the pool itself where it can be read: a store keeps a
  // size of at most 2^63 - 1.
  const std::string size = pool ? pool->countText() : std::to_string(listing.pool.size);
  report.title = "pool " + listing.pool.name + ": " + (pool ? pool->describe() : listing.pool.format) + " (" + size +
                 (size == "1" ? " number)" : " numbers)");

  // The outcome of each unit with its number: ok when any attempt passed,
  // else its last attempt's.
  using Key = std::tuple<std::string, std::int64_t, std::string>;
  std::map<Key, const records::Record*> last;
  std::set<Key> passed;
  for (const records::Record& r : records) {
    if (!r.serial) continue;
    const Key key{r.station, r.unit, *r.serial};
    if (r.outcome == "ok") passed.insert(key);
    auto& l = last[key];
    if (!l || r.attempt > l->attempt) l = &r;
  }

  // Every position given out: taken (with its row) or leased.
  std::map<std::int64_t, const records::PoolListing::Taken*> taken;
  for (const auto& t : listing.taken) taken[t.position] = &t;
  std::int64_t highest = -1;
  if (!taken.empty()) highest = taken.rbegin()->first;
  for (const auto& l : listing.leases) highest = std::max(highest, l.last);

  // Who leased a position (the leases do not overlap).
  std::vector<records::PoolListing::Lease> leases = listing.leases;
  std::sort(leases.begin(), leases.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto leaseOf = [&](std::int64_t p) -> const records::PoolListing::Lease* {
    auto it = std::upper_bound(leases.begin(), leases.end(), p, [](std::int64_t v, const auto& l) { return v < l.first; });
    if (it == leases.begin()) return nullptr;
    --it;
    return p <= it->last ? &*it : nullptr;
  };

  std::int64_t p = 0;
  while (p <= highest) {
    if (const auto it = taken.find(p); it != taken.end()) {
      const auto& t = *it->second;
      PoolRow row{t.serial, t.serial, 1, "taken", t.station, t.unit, ""};
      const Key key{t.station, t.unit, t.serial};
      if (const auto r = last.find(key); r != last.end()) {
        row.status = "used";
        row.outcome = passed.count(key) ? "ok" : r->second->outcome;
        ++report.used;
      } else {
        ++report.taken;
      }
      report.rows.push_back(row);
      ++p;
      continue;
    }
    // A run of untaken positions with the same lease (or none).
    const auto* lease = leaseOf(p);
    std::int64_t end = p;
    while (end + 1 <= highest && !taken.count(end + 1) && leaseOf(end + 1) == lease) ++end;
    PoolRow row{textOf(p), textOf(end), end - p + 1, lease ? "leased" : "gap", lease ? lease->station : "", 0, ""};
    (lease ? report.leased : report.gaps) += row.count;
    report.rows.push_back(row);
    p = end + 1;
  }
  report.left = listing.pool.size - (highest + 1);
  if (pool) report.leftText = pool->countText(highest + 1);
  return report;
}

std::string formatPoolReport(const PoolReport& report, records::ListFormat format) {
  auto serialText = [](const PoolRow& r) { return r.count == 1 ? r.first : r.first + ".." + r.last; };
  std::string out;
  switch (format) {
    case records::ListFormat::JsonLines:
      for (const PoolRow& r : report.rows) {
        QJsonObject o;
        o.insert("first", QString::fromStdString(r.first));
        o.insert("last", QString::fromStdString(r.last));
        o.insert("count", static_cast<qint64>(r.count));
        o.insert("status", QString::fromStdString(r.status));
        o.insert("station", r.station.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(r.station)));
        o.insert("unit", r.unit ? QJsonValue(static_cast<qint64>(r.unit)) : QJsonValue(QJsonValue::Null));
        o.insert("outcome", r.outcome.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(r.outcome)));
        out += QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n";
      }
      return out;
    case records::ListFormat::Csv:
      // Stored texts (a station's name, a number from a list file) are
      // escaped and guarded as in the records' own listing.
      out = "first,last,count,status,station,unit,outcome\n";
      for (const PoolRow& r : report.rows)
        out += records::csvCell(r.first) + "," + records::csvCell(r.last) + "," + std::to_string(r.count) + "," +
               records::csvCell(r.status) + "," + records::csvCell(r.station) + "," +
               (r.unit ? std::to_string(r.unit) : "") + "," + records::csvCell(r.outcome) + "\n";
      return out;
    case records::ListFormat::Table: {
      std::vector<std::vector<std::string>> rows{{"serial", "status", "station", "unit", "outcome"}};
      for (const PoolRow& r : report.rows)
        rows.push_back({records::shownText(serialText(r)) + (r.count > 1 ? " (" + std::to_string(r.count) + ")" : ""),
                        records::shownText(r.status), records::shownText(r.station),
                        r.unit ? std::to_string(r.unit) : "", records::shownText(r.outcome)});
      return records::shownText(report.title) + "\n" + records::tableText(rows) + report.countsLine() + "\n";
    }
  }
  return out;
}

}  // namespace vt::serial
