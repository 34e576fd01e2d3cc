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

}  // namespace vt::records
