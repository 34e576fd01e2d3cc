#pragma once
// What a station writes on standard output, the same for veltrane-flash
// station and the station window: a line per attempt (or its JSON object),
// then the summary (its lines, or the last JSON object).

#include <string>
#include <vector>

#include "station/Observer.h"

namespace vt::cli {

// The attempt's result line, or with `json` its record as a JSON object.
std::string stationResultText(const station::ResultEvent& e, bool json);
// Before the final flush: "station: 13 boards, 12 OK, 1 failed" and the
// failed units' lines (nothing with `json`).
std::vector<std::string> stationEndingLines(const station::Summary& s, bool json);
// The last lines: what still waits or could not be written, or with
// `json` the summary object.
std::vector<std::string> stationSummaryLines(const station::Summary& s, bool json);

}  // namespace vt::cli
