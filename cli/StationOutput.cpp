/*
 * Turns a station's results and closing summary into text lines or JSON; one run needs the same
 * `json` in all three calls, or the two forms mix.
 */
#include "cli/StationOutput.h"

#include "cli/Json.h"

namespace vt::cli {

std::string stationResultText(const station::ResultEvent& e, bool json) {
  return json ? records::toStationJson(e.record) : e.line;
}

std::vector<std::string> stationEndingLines(const station::Summary& s, bool json) {
  // For JSON, the board counts come later, in the object stationSummaryLines builds.
  return json ? std::vector<std::string>{} : s.headLines();
}

std::vector<std::string> stationSummaryLines(const station::Summary& s, bool json) {
  if (!json) return s.tailLines();
  // Standard output stays JSON lines: the summary is the last object.
  JsonObject o;
  o.add("boards", s.boards).add("ok", s.ok).add("failed", s.failed).add("records_waiting", s.recordsWaiting);
  o.add("records_failed", s.recordFailures);
  // The counts sit nested under one `summary` key.
  return {"{\"summary\":" + o.str() + "}"};
}

}  // namespace vt::cli
