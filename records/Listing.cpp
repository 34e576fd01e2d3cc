#include "records/Listing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <string_view>

namespace vt::records {
namespace {

// A stored text as a listing shows it: every control character (C0, DEL
// and the C1 controls U+0080..U+009F, which terminals also obey) written
// as \xHH or \u00HH, so that a text cannot move the cursor, erase a line or
// start a new row on the reader's terminal or in a spreadsheet; and the
// bidirectional embeddings, overrides and isolates (U+202A..U+202E,
// U+2066..U+2069) as \u202E, so that a text cannot show itself or the
// cells after it in another order. Everything else stays as it is (a
// backslash too: Windows paths read as they are).
std::string shown(const std::string& s) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // U+202A..U+202E: E2 80 AA..AE; U+2066..U+2069: E2 81 A6..A9.
    const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (b == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                      (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9))) {
      const unsigned code = 0x2000 | ((next(1) & 0x3F) << 6) | (next(2) & 0x3F);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xF];
      i += 2;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto c = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += s[i];
    }
  }
  return out;
}

// A CSV cell: escaped as shown(); a text that a spreadsheet would take for
// a formula (one that begins with '=', '+', '-', '@', a tab or CR) gets a
// leading "'", as spreadsheets expect; quoted when it holds ',' or '"'.
std::string csvField(const std::string& raw) {
  std::string s = shown(raw);
  if (!raw.empty() && std::string_view("=+-@\t\r").find(raw.front()) != std::string_view::npos) s.insert(0, 1, '\'');
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Left-aligned columns, two spaces apart; the last column is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Widths are added as longer rows appear, so rows may differ in their number of cells.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], row[i].size());
    }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // With width 7, a cell of size 2 gets 7 - 2 + 2 = 7 spaces. The subtraction cannot wrap,
      // since width[i] is the largest size in its column.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string shownText(const std::string& text) { return shown(text); }
std::string csvCell(const std::string& text) { return csvField(text); }
std::string tableText(const std::vector<std::vector<std::string>>& rows) { return table(rows); }

std::string formatRecords(const std::vector<Record>& records, ListFormat format) {
  std::string out;
  switch (format) {
    case ListFormat::JsonLines:
      for (const Record& r : records) out += toJson(r) + "\n";
      return out;
    case ListFormat::Csv: {
      // The serial number's columns when a record has one (as JSON has its keys).
      std::vector<std::string> keys = recordKeys();
      if (std::any_of(records.begin(), records.end(), [](const Record& r) { return r.serial.has_value(); }))
        keys.insert(keys.end(), serialKeys().begin(), serialKeys().end());
      for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
      out += "\n";
      for (const Record& r : records) {
        // The values come from the JSON object, so CSV and JSON never differ.
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(toJson(r))).object();
        for (std::size_t i = 0; i < keys.size(); ++i) {
          const QJsonValue v = o.value(QString::fromStdString(keys[i]));
          std::string text;
          if (v.isString())
            text = csvField(v.toString().toStdString());
          else if (!v.isNull() && !v.isUndefined()) {
            const QByteArray json = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
            text = json.mid(1, json.size() - 2).toStdString();
          }
          out += (i ? "," : "") + text;
        }
        out += "\n";
      }
      return out;
    }
    case ListFormat::Table: {
      std::vector<std::vector<std::string>> rows{
          {"ended_at", "station", "unit", "attempt", "slot", "outcome", "seconds", "image", "detail"}};
      for (const Record& r : records)
        rows.push_back({shown(r.ended_at), shown(r.station), std::to_string(r.unit),
                        std::to_string(r.attempt) + "/" + std::to_string(r.attempts_allowed), shown(r.slot),
                        shown(r.outcome), r.seconds ? number(*r.seconds, 2) : "", shown(r.image_sha256.substr(0, 12)),
                        shown(r.detail)});
      // Units with serial numbers: the number after the unit.
      if (std::any_of(records.begin(), records.end(), [](const Record& r) { return r.serial.has_value(); })) {
        rows[0].insert(rows[0].begin() + 3, "serial");
        for (std::size_t i = 0; i < records.size(); ++i)
          rows[i + 1].insert(rows[i + 1].begin() + 3, shown(records[i].serial.value_or("")));
      }
      return table(rows);
    }
  }
  return out;
}

std::string formatSummary(const std::vector<SummaryRow>& rows, ListFormat format) {
  std::string out;
  switch (format) {
    case ListFormat::JsonLines:
      for (const auto& s : rows) {
        out += "{\"station\":" + QJsonDocument(QJsonArray{QString::fromStdString(s.station)})
                                     .toJson(QJsonDocument::Compact)
                                     .mid(1)
                                     .chopped(1)
                                     .toStdString() +
               ",\"outcome\":\"" + s.outcome + "\",\"records\":" + std::to_string(s.records) +
               ",\"units\":" + std::to_string(s.units) + "}\n";
      }
      return out;
    case ListFormat::Csv:
      out = "station,outcome,records,units\n";
      for (const auto& s : rows)
        out += csvField(s.station) + "," + csvField(s.outcome) + "," + std::to_string(s.records) + "," +
               std::to_string(s.units) + "\n";
      return out;
    case ListFormat::Table: {
      std::vector<std::vector<std::string>> t{{"station", "outcome", "records", "units"}};
      std::int64_t records = 0;
      for (const auto& s : rows) {
        t.push_back({shown(s.station), shown(s.outcome), std::to_string(s.records), std::to_string(s.units)});
        records += s.records;
      }
      t.push_back({"total", "", std::to_string(records), ""});
      return table(t);
    }
  }
  return out;
}

}  // namespace vt::records
