/*
 * Turns a Record into one line of JSON and back, driven by a single table that pairs each key with
 * a getter and a setter. Writing walks the table in order, reading looks each table key up in the
 * parsed object, and the key lists are cut from the same table, so a new entry reaches them all.
 * The serial number's keys form the table's tail and are written together or not at all. Record
 * ids and UTC timestamps are also made here, as strings.
 */
#include "records/Record.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimeZone>
#include <QUuid>
#include <type_traits>

namespace vt::records {
namespace {

// One table of every key: how to write it into a JSON object and how to
// read it back. The order is recordKeys()'s.
struct Field {
  const char* key;
  QJsonValue (*get)(const Record&);
  bool (*set)(Record&, const QJsonValue&);  // false: wrong type
};

QJsonValue str(const std::string& s) { return QString::fromStdString(s); }
// An empty optional becomes null, so its key still appears in the line. Integers go through qint64
// because an unsigned type would match several QJsonValue constructors equally well.
template <typename T>
QJsonValue opt(const std::optional<T>& v) {
  if (!v) return QJsonValue(QJsonValue::Null);
  if constexpr (std::is_same_v<T, std::string>)
    return QString::fromStdString(*v);
  else if constexpr (std::is_integral_v<T>)
    return QJsonValue(static_cast<qint64>(*v));
  else
    return QJsonValue(static_cast<double>(*v));
}

// Null is accepted and read as "", so it is written back as "" and not as null.
bool readStr(const QJsonValue& v, std::string& out) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isString()) return false;
  out = v.toString().toStdString();
  return true;
}
// Keeps null and "" apart: null empties the optional, "" leaves it holding an empty string.
bool readOptStr(const QJsonValue& v, std::optional<std::string>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  if (!v.isString()) return false;
  out = v.toString().toStdString();
  return true;
}
// Null is refused here, as it is not a number; readOptNum handles it before calling.
template <typename T>
bool readNum(const QJsonValue& v, T& out) {
  if (!v.isDouble()) return false;
  if constexpr (std::is_integral_v<T>)
    out = static_cast<T>(v.toInteger());
  else
    out = static_cast<T>(v.toDouble());
  return true;
}
template <typename T>
bool readOptNum(const QJsonValue& v, std::optional<T>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  T x{};
  if (!readNum(v, x)) return false;
  out = x;
  return true;
}

// #name makes the member's name the JSON key, so renaming a member changes the format. The lambdas
// must capture nothing, or they would not convert to Field's function pointers.
#define VT_STR(name) {#name, [](const Record& r) { return str(r.name); }, [](Record& r, const QJsonValue& v) { return readStr(v, r.name); }}
#define VT_OSTR(name) {#name, [](const Record& r) { return opt(r.name); }, [](Record& r, const QJsonValue& v) { return readOptStr(v, r.name); }}
#define VT_NUM(name) {#name, [](const Record& r) { return QJsonValue(static_cast<qint64>(r.name)); }, [](Record& r, const QJsonValue& v) { return readNum(v, r.name); }}
#define VT_ONUM(name) {#name, [](const Record& r) { return opt(r.name); }, [](Record& r, const QJsonValue& v) { return readOptNum(v, r.name); }}

// The last four entries must stay the serial keys, since kFirstSerialField counts back from the
// end: with 35 entries it is 31, the index of "serial".
const Field kFields[] = {
    VT_STR(port),
    VT_OSTR(device),
    VT_STR(outcome),
    VT_STR(caption),
    VT_NUM(exit_code),
    VT_STR(detail),
    VT_OSTR(hint),
    VT_STR(image),
    VT_OSTR(start),
    VT_OSTR(end),
    VT_OSTR(checksum),
    VT_ONUM(start_address),
    VT_ONUM(end_address),
    VT_ONUM(blocks_total),
    VT_NUM(blocks_acknowledged),
    VT_NUM(resends),
    VT_ONUM(seconds),
    VT_ONUM(bytes_per_second),
    VT_NUM(unit),
    VT_NUM(attempt),
    VT_NUM(attempts_allowed),
    VT_STR(station),
    {"operator", [](const Record& r) { return str(r.operator_); },
     [](Record& r, const QJsonValue& v) { return readStr(v, r.operator_); }},
    VT_STR(slot),
    VT_OSTR(stable_name),
    VT_STR(started_at),
    VT_STR(ended_at),
    VT_STR(image_sha256),
    VT_NUM(image_size),
    VT_STR(record_id),
    VT_STR(program_version),
    VT_OSTR(serial),
    VT_OSTR(serial_pool),
    VT_OSTR(unit_checksum),
    VT_OSTR(unit_sha256),
};

// The first of the serial number's keys in kFields.
constexpr std::size_t kFirstSerialField = std::size(kFields) - 4;

#undef VT_STR
#undef VT_OSTR
#undef VT_NUM
#undef VT_ONUM

// QJsonObject sorts its keys; the line keeps the table's order, so it is
// written here one key at a time.
std::string write(const Record& r, bool withRecordFields) {
  std::string out = "{";
  bool first = true;
  // Either of these two brings in the whole tail, with unset members as null; a unit_checksum
  // alone does not.
  const bool withSerial = r.serial.has_value() || r.serial_pool.has_value();
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const Field& f = kFields[i];
    const std::string key = f.key;
    if (!withRecordFields && (key == "record_id" || key == "program_version")) continue;
    if (i >= kFirstSerialField && !withSerial) break;
    const QJsonValue v = f.get(r);
    // A one-element array is the simplest way to have Qt write one value.
    QByteArray value = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    // Strips the array's brackets: [12] is 4 bytes, so mid(1, 2) leaves 12.
    value = value.mid(1, value.size() - 2);
    if (!first) out += ",";
    first = false;
    out += "\"" + key + "\":" + value.toStdString();
  }
  return out + "}";
}

}  // namespace

const std::vector<std::string>& recordKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (std::size_t i = 0; i < kFirstSerialField; ++i) k.emplace_back(kFields[i].key);
    return k;
  }();
  return keys;
}

const std::vector<std::string>& serialKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (std::size_t i = kFirstSerialField; i < std::size(kFields); ++i) k.emplace_back(kFields[i].key);
    return k;
  }();
  return keys;
}

std::string toJson(const Record& r) { return write(r, true); }
std::string toStationJson(const Record& r) { return write(r, false); }

// A key that is absent leaves the member at its default, and unknown keys are ignored. One value
// of the wrong type rejects the whole line, as does text that is not a JSON object.
std::optional<Record> fromJson(const std::string& line) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  Record r;
  for (const auto& f : kFields) {
    const auto it = o.constFind(QLatin1String(f.key));
    if (it == o.constEnd()) continue;
    if (!f.set(r, *it)) return std::nullopt;
  }
  return r;
}

std::string newRecordId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// The Z in the pattern is a plain letter, so toUTC() must come first to make it true: 14:30 at
// +02:00 gives 12:30:00.000Z.
std::string isoUtc(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toStdString();
}

std::string isoUtcNow() { return isoUtc(QDateTime::currentDateTimeUtc()); }

}  // namespace vt::records
