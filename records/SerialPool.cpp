/*
 * Tells how two definitions of a serial number pool differ, and answers for stores that keep no
 * serial numbers. poolDifference gathers the mismatches into one line and has firstDifference
 * narrow two unequal lists to a single entry, so a long list is not printed whole. The RecordStore
 * methods at the end go through noSerials, which throws, so a store that keeps serial numbers
 * needs its own versions.
 */
#include "records/SerialPool.h"

#include <sstream>
#include <vector>

#include "records/RecordStore.h"
#include "util/Hex.h"

namespace vt::records {
namespace {

std::string rangeText(const PoolDefinition& d) {
  if (d.isList()) return "a list of " + std::to_string(d.size) + (d.size == 1 ? " value" : " values");
  return d.first + ".." + d.last;
}

// The first line where two lists differ, from 1.
std::string firstDifference(const std::string& a, const std::string& b) {
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  // Both lists are read in step. "5\n6\n" against "5\n7\n" gives "value 2 is 6 in the store, 7
  // here"; the list that ends first shows as "missing".
  for (int line = 1;; ++line) {
    const bool ga = static_cast<bool>(std::getline(sa, la)), gb = static_cast<bool>(std::getline(sb, lb));
    if (!ga && !gb) return {};
    if (!ga || !gb || la != lb)
      return "value " + std::to_string(line) + " is " + (ga ? la : std::string("missing")) + " in the store, " +
             (gb ? lb : std::string("missing")) + " here";
  }
}

}  // namespace

std::string poolDifference(const PoolDefinition& stored, const PoolDefinition& given) {
  // Every difference, in one line: "its format is u32le, not u64le; its address is ...".
  std::vector<std::string> what;
  if (stored.format != given.format) what.push_back("its format is " + stored.format + ", not " + given.format);
  if (stored.address != given.address)
    what.push_back("its address is " + util::hexAddress(static_cast<std::uint64_t>(stored.address)) + ", not " +
                   util::hexAddress(static_cast<std::uint64_t>(given.address)));
  // The kind is compared before the contents: a range against a list is reported by rangeText, and
  // only two lists reach the line by line comparison below.
  if (stored.isList() != given.isList() || (!stored.isList() && (stored.first != given.first || stored.last != given.last)))
    what.push_back("its numbers are " + rangeText(stored) + ", not " + rangeText(given));
  else if (stored.isList() && stored.list != given.list)
    what.push_back("its list differs (" + firstDifference(stored.list, given.list) + ")");
  if (what.empty()) return {};
  std::string line = "serial pool \"" + given.name + "\" was started with other numbers: ";
  for (const std::string& w : what) line += w + "; ";
  return line + "start it as it was, or name a new pool with --serial-pool";
}

// --- the stores that keep no serial numbers ------------------------------------

namespace {
// Being noreturn lets the methods below that return a value end without a return statement.
[[noreturn]] void noSerials(const RecordStore& s) {
  throw StoreError("serial numbers need an SQLite store (--record FILE.db) or a PostgreSQL one; " + s.describe() +
                   " keeps none");
}
}  // namespace

void RecordStore::openPool(const PoolDefinition&, int, SerialText) { noSerials(*this); }
SerialTake RecordStore::takeSerial(const std::string&, const std::string&, std::int64_t) { noSerials(*this); }
std::int64_t RecordStore::serialsAtHand(const std::string&) { noSerials(*this); }
std::optional<PoolListing> RecordStore::listPool(const std::string&) { noSerials(*this); }

}  // namespace vt::records
