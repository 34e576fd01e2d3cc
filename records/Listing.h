#pragma once
// What `veltrane-flash records` prints: records as a table (for a
// terminal), CSV or JSON lines, and the summary per station and outcome.

#include <string>
#include <vector>

#include "records/Record.h"
#include "records/RecordStore.h"

namespace vt::records {

enum class ListFormat { Table, Csv, JsonLines };

// The table has a header line and the columns that fit a terminal (ended_at,
// station, unit, attempt, slot, outcome, seconds, image_sha256's first 12
// digits, detail); CSV has a header line and every key of recordKeys(); JSON
// lines are toJson(). Every line ends with "\n".
std::string formatRecords(const std::vector<Record>& records, ListFormat format);

// Table: station, outcome, records, units, and a total line; CSV: header
// "station,outcome,records,units"; JSON lines: one object per row.
std::string formatSummary(const std::vector<SummaryRow>& rows, ListFormat format);

// For the other listings of stored texts (a pool's numbers), so that they
// cannot be forged either: a text as a table shows it (its control
// characters escaped), a CSV cell (escaped as well, with the formula guard,
// quoted where needed), and the table's columns (a line per row).
std::string shownText(const std::string& text);
std::string csvCell(const std::string& text);
std::string tableText(const std::vector<std::vector<std::string>>& rows);

}  // namespace vt::records
