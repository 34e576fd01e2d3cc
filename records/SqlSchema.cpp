/*
 * Builds the SQL text for the records table and the serial number tables in both dialects, and
 * converts records to column values and back. kColumns drives the table definition, the column
 * list, the inserts and the reading of rows, all by position, so its order is what ties a value to
 * its column. Values pass through the record's JSON form in both directions: valuesOf feeds
 * bindRecord and insertRows, and readRecord reverses it. The select functions add the clause from
 * where, which appends its values in the order of the placeholders.
 */
#include "records/SqlSchema.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDriver>
#include <QSqlField>
#include <QSqlRecord>
#include <QRegularExpression>
#include <QStringList>

namespace vt::records::sql {
namespace {

// Picks the SQL type in typeName and the conversion in valuesOf and readRecord. Time and Uuid have
// no case of their own in valuesOf, so they are sent as text.
enum class Type { Text, Int, Real, Time, Uuid };

// The name serves both as the SQL column and as the key in the record's JSON, so the two must stay
// the same. notNull only affects the CREATE TABLE text; valuesOf does not check it.
struct Column {
  const char* name;
  Type type;
  bool notNull;
};

// The records table. Names and order are recordKeys()'s, then serialKeys()'s
// (checked in the tests); the text of an unknown optional value is NULL.
const Column kColumns[] = {
    {"port", Type::Text, true},
    {"device", Type::Text, false},
    {"outcome", Type::Text, true},
    {"caption", Type::Text, true},
    {"exit_code", Type::Int, true},
    {"detail", Type::Text, true},
    {"hint", Type::Text, false},  // schema version 2
    {"image", Type::Text, true},
    {"start", Type::Text, false},
    {"end", Type::Text, false},
    {"checksum", Type::Text, false},
    {"start_address", Type::Int, false},
    {"end_address", Type::Int, false},
    {"blocks_total", Type::Int, false},
    {"blocks_acknowledged", Type::Int, true},
    {"resends", Type::Int, true},
    {"seconds", Type::Real, false},
    {"bytes_per_second", Type::Real, false},
    {"unit", Type::Int, true},
    {"attempt", Type::Int, true},
    {"attempts_allowed", Type::Int, true},
    {"station", Type::Text, true},
    {"operator", Type::Text, true},
    {"slot", Type::Text, true},
    {"stable_name", Type::Text, false},
    {"started_at", Type::Time, true},
    {"ended_at", Type::Time, true},
    {"image_sha256", Type::Text, true},
    {"image_size", Type::Int, true},
    {"record_id", Type::Uuid, true},
    {"program_version", Type::Text, true},
    // schema version 3: a unit's serial number and the slice as sent
    {"serial", Type::Text, false},
    {"serial_pool", Type::Text, false},
    {"unit_checksum", Type::Text, false},
    {"unit_sha256", Type::Text, false},
};

// The quotes are needed because names such as "end" are SQL keywords. selectRecords also searches
// for this exact quoted form.
QString quoted(const char* name) { return QLatin1Char('"') + QLatin1String(name) + QLatin1Char('"'); }

// SQLite has no timestamp or UUID type of its own, so both are text there. PostgreSQL needs bigint
// because its integer has only 32 bits, while SQLite's integer holds 64.
QString typeName(Type t, Dialect d) {
  const bool pg = d == Dialect::Postgres;
  switch (t) {
    case Type::Text: return QStringLiteral("text");
    case Type::Int: return pg ? QStringLiteral("bigint") : QStringLiteral("integer");
    case Type::Real: return pg ? QStringLiteral("double precision") : QStringLiteral("real");
    case Type::Time: return pg ? QStringLiteral("timestamptz") : QStringLiteral("text");
    case Type::Uuid: return pg ? QStringLiteral("uuid") : QStringLiteral("text");
  }
  // Reached only by a value outside the enumerators, as the switch covers each of them.
  return {};
}

// COLLATE "C" makes PostgreSQL compare station names byte by byte, as SQLite does by default, so
// both stores list records in the same order whatever the server's locale. In SQLite ended_at is
// sorted as text, which is order by time only while the times share one format.
QString orderBy(Dialect d) {
  return d == Dialect::Postgres ? QStringLiteral(" ORDER BY ended_at, station COLLATE \"C\", unit, attempt")
                                : QStringLiteral(" ORDER BY ended_at, station, unit, attempt");
}

}  // namespace

std::string bytePairsAsWritten(const std::string& text) {
  // At least two pairs are required, so "1b" and "1b44" do not match and come back unchanged.
  // "00-1b" matches and becomes "00:1B".
  static const QRegularExpression pairs(QStringLiteral("^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2})+$"));
  QString t = QString::fromStdString(text);
  if (!pairs.match(t).hasMatch()) return text;
  t.replace(QLatin1Char('-'), QLatin1Char(':'));
  return t.toUpper().toStdString();
}

// The PostgreSQL statement can be run again because of IF NOT EXISTS. SQLite's ADD COLUMN has no
// such clause and takes one column at a time, hence four statements that fail on a column already
// present. The vectors are static, so the returned reference stays valid.
const std::vector<const char*>& addSerialColumns(Dialect d) {
  static const std::vector<const char*> sqlite{
      "ALTER TABLE records ADD COLUMN serial text",
      "ALTER TABLE records ADD COLUMN serial_pool text",
      "ALTER TABLE records ADD COLUMN unit_checksum text",
      "ALTER TABLE records ADD COLUMN unit_sha256 text",
  };
  static const std::vector<const char*> pg{
      "ALTER TABLE records ADD COLUMN IF NOT EXISTS serial text, ADD COLUMN IF NOT EXISTS serial_pool text, "
      "ADD COLUMN IF NOT EXISTS unit_checksum text, ADD COLUMN IF NOT EXISTS unit_sha256 text",
  };
  return d == Dialect::Postgres ? pg : sqlite;
}

// Run the statements in order: serial_pools comes first because the other two tables refer to it.
// The index on records needs the serial column, so an older records table must get the columns of
// addSerialColumns first. The primary key (pool, position) is what stops one position from being
// taken twice, even if a caller computes it wrongly. Only the SQLite table has the sent flag; the
// PostgreSQL one has received_at in its place.
const std::vector<const char*>& serialTables(Dialect d) {
  static const std::vector<const char*> sqlite{
      "CREATE TABLE IF NOT EXISTS serial_pools (name text PRIMARY KEY, format text NOT NULL, "
      "address integer NOT NULL, first text, last text, list text, size integer NOT NULL, "
      "created_at text NOT NULL)",
      "CREATE TABLE IF NOT EXISTS serial_taken (pool text NOT NULL REFERENCES serial_pools (name), "
      "position integer NOT NULL, serial text NOT NULL, station text NOT NULL, unit integer NOT NULL, "
      "taken_at text NOT NULL, sent integer NOT NULL DEFAULT 1, PRIMARY KEY (pool, position))",
      "CREATE TABLE IF NOT EXISTS serial_leases (pool text NOT NULL REFERENCES serial_pools (name), "
      "station text NOT NULL, first integer NOT NULL, last integer NOT NULL, first_serial text NOT NULL, "
      "last_serial text NOT NULL, taken_at text NOT NULL, PRIMARY KEY (pool, first), CHECK (first <= last))",
      "CREATE INDEX IF NOT EXISTS records_serial ON records (serial)",
  };
  static const std::vector<const char*> pg{
      "CREATE TABLE IF NOT EXISTS serial_pools (name text PRIMARY KEY, format text NOT NULL, "
      "address bigint NOT NULL, first text, last text, list text, size bigint NOT NULL, "
      "created_at timestamptz NOT NULL DEFAULT now())",
      "CREATE TABLE IF NOT EXISTS serial_leases (pool text NOT NULL REFERENCES serial_pools (name), "
      "station text NOT NULL, first bigint NOT NULL, last bigint NOT NULL, first_serial text NOT NULL, "
      "last_serial text NOT NULL, taken_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (pool, first), "
      "CHECK (first <= last))",
      "CREATE TABLE IF NOT EXISTS serial_taken (pool text NOT NULL REFERENCES serial_pools (name), "
      "position bigint NOT NULL, serial text NOT NULL, station text NOT NULL, unit bigint NOT NULL, "
      "taken_at timestamptz NOT NULL, received_at timestamptz NOT NULL DEFAULT now(), "
      "PRIMARY KEY (pool, position))",
      "CREATE INDEX IF NOT EXISTS records_serial ON records (serial)",
  };
  return d == Dialect::Postgres ? pg : sqlite;
}

// IF NOT EXISTS leaves an existing table as it is, so a column added to kColumns reaches older
// tables only through an ALTER TABLE statement.
QString createRecordsTable(Dialect d) {
  QStringList cols;
  for (const auto& c : kColumns) {
    QString col = quoted(c.name) + QLatin1Char(' ') + typeName(c.type, d);
    if (c.notNull) col += QStringLiteral(" NOT NULL");
    if (QLatin1String(c.name) == QLatin1String("record_id")) col += QStringLiteral(" PRIMARY KEY");
    cols << col;
  }
  // When the server got the record (a record that waited shows here).
  if (d == Dialect::Postgres) cols << QStringLiteral("\"received_at\" timestamptz NOT NULL DEFAULT now()");
  // A second key beside record_id: two records with different ids still collide when station, unit
  // and attempt are the same.
  cols << QStringLiteral("CONSTRAINT records_station_unit_attempt UNIQUE (station, unit, attempt)");
  return QStringLiteral("CREATE TABLE IF NOT EXISTS records (\n  ") + cols.join(QStringLiteral(",\n  ")) +
         QStringLiteral("\n)");
}

// received_at is not in kColumns, so it is neither inserted nor selected through this list, and
// the server's default fills it.
QString columnList() {
  QStringList cols;
  for (const auto& c : kColumns) cols << quoted(c.name);
  return cols.join(QStringLiteral(", "));
}

// One placeholder per entry of kColumns, matching the number and order of values that bindRecord
// adds.
QString insertStatement(Dialect d) {
  QStringList marks;
  for (std::size_t i = 0; i < std::size(kColumns); ++i) marks << QStringLiteral("?");
  QString s = QStringLiteral("INSERT INTO records (") + columnList() + QStringLiteral(") VALUES (") +
              marks.join(QStringLiteral(", ")) + QStringLiteral(")");
  // Sending the same record again is then no error. The clause covers record_id only: a clash on
  // station, unit and attempt still fails. SQLite gets no such clause, so there a repeated
  // record_id is an error.
  if (d == Dialect::Postgres) s += QStringLiteral(" ON CONFLICT (record_id) DO NOTHING");
  return s;
}

namespace {

// The record's values in column order, typed (a null keeps its column's type).
QVector<QVariant> valuesOf(const Record& r) {
  // The JSON object is the one description of a record's values.
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(toJson(r))).object();
  QVector<QVariant> out;
  for (const auto& c : kColumns) {
    const QJsonValue v = o.value(QLatin1String(c.name));
    // A key absent from the JSON counts as null too, so a missing value for a NOT NULL column is
    // rejected by the database and not replaced by a zero or an empty text.
    const bool null = v.isNull() || v.isUndefined();
    switch (c.type) {
      case Type::Int:
        out.push_back(null ? QVariant(QMetaType::fromType<qint64>()) : QVariant(static_cast<qint64>(v.toInteger())));
        break;
      case Type::Real:
        out.push_back(null ? QVariant(QMetaType::fromType<double>()) : QVariant(v.toDouble()));
        break;
      default:
        out.push_back(null ? QVariant(QMetaType::fromType<QString>()) : QVariant(v.toString()));
        break;
    }
  }
  return out;
}

}  // namespace

// Values are added by position, so the query must have been prepared with insertStatement.
void bindRecord(QSqlQuery& q, const Record& r) {
  for (const QVariant& v : valuesOf(r)) q.addBindValue(v);
}

// The list must hold at least one record, since VALUES with no row is not valid SQL. A record_id
// that is already stored, or that occurs twice in the batch, is skipped without failing the other
// rows.
QString insertRows(const QSqlDriver* driver, const std::vector<Record>& records) {
  QString s = QStringLiteral("INSERT INTO records (") + columnList() + QStringLiteral(") VALUES ");
  bool firstRow = true;
  for (const Record& r : records) {
    s += firstRow ? QStringLiteral("(") : QStringLiteral(", (");
    firstRow = false;
    int i = 0;
    for (const QVariant& v : valuesOf(r)) {
      // The field carries the value's type because formatValue goes by it: text is quoted and
      // escaped, numbers are written bare, and a null becomes NULL.
      QSqlField f(QString(), v.metaType());
      f.setValue(v);
      if (i > 0) s += QStringLiteral(", ");
      s += driver->formatValue(f);
      // Timestamps and UUIDs go as text; the server converts them.
      ++i;
    }
    s += QLatin1Char(')');
  }
  return s + QStringLiteral(" ON CONFLICT (record_id) DO NOTHING");
}

// Columns are read by position, so the query must have selected columnList() in its order and must
// stand on a valid row.
Record readRecord(const QSqlQuery& q) {
  QJsonObject o;
  int i = 0;
  for (const auto& c : kColumns) {
    const QVariant v = q.value(i++);
    const QString key = QLatin1String(c.name);
    if (v.isNull()) {
      o.insert(key, QJsonValue(QJsonValue::Null));
      continue;
    }
    switch (c.type) {
      case Type::Int: o.insert(key, static_cast<qint64>(v.toLongLong())); break;
      case Type::Real: o.insert(key, v.toDouble()); break;
      case Type::Time:
        // A driver that returns a QDateTime has it rewritten by isoUtc. SQLite returns the stored
        // text, which is passed on unchanged.
        if (v.metaType() == QMetaType::fromType<QDateTime>())
          o.insert(key, QString::fromStdString(isoUtc(v.toDateTime())));
        else
          o.insert(key, v.toString());
        break;
      default: o.insert(key, v.toString()); break;
    }
  }
  // When fromJson gives no record, the caller gets a default-constructed one and no error.
  auto r = fromJson(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
  return r ? *r : Record{};
}

// Each term appends its values as it is added, so placeholders and values stay in step; a new term
// must do both together. Values already in the vector are kept, and it must not be null once a
// filter field is set.
QString where(const Filter& f, Dialect d, QVector<QVariant>* values) {
  QStringList terms;
  // The cast makes PostgreSQL compare points in time. SQLite compares text, so there since and
  // until must be written in the form that ended_at is stored in.
  const QString time = d == Dialect::Postgres ? QStringLiteral("?::timestamptz") : QStringLiteral("?");
  if (f.since) {
    terms << QStringLiteral("ended_at >= ") + time;
    values->push_back(QString::fromStdString(*f.since));
  }
  // The end is exclusive while since is inclusive, so adjoining periods share no record.
  if (f.until) {
    terms << QStringLiteral("ended_at < ") + time;
    values->push_back(QString::fromStdString(*f.until));
  }
  if (f.station) {
    terms << QStringLiteral("station = ?");
    values->push_back(QString::fromStdString(*f.station));
  }
  if (f.outcome) {
    terms << QStringLiteral("outcome = ?");
    values->push_back(QString::fromStdString(*f.outcome));
  }
  if (f.unit) {
    terms << QStringLiteral("unit = ?");
    values->push_back(static_cast<qint64>(*f.unit));
  }
  if (f.serial) {
    // As given, or the byte pairs of bytes:N as records write them.
    terms << QStringLiteral("serial IN (?, ?)");
    // This term has two placeholders and so needs two values. For "00-1b" they are "00-1b" and
    // "00:1B"; for a text that is not byte pairs both are equal, which does no harm.
    values->push_back(QString::fromStdString(*f.serial));
    values->push_back(QString::fromStdString(bytePairsAsWritten(*f.serial)));
  }
  if (f.pool) {
    terms << QStringLiteral("serial_pool = ?");
    values->push_back(QString::fromStdString(*f.pool));
  }
  return terms.isEmpty() ? QString() : QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
}

// NULL AS keeps each absent column's place and name, so readRecord can read rows of an old table
// by the same positions. Version 1 goes through both replacements, version 2 only through the
// second.
QString selectRecords(const Filter& f, Dialect d, QVector<QVariant>* values, int schemaVersion) {
  QString columns = columnList();
  if (schemaVersion < 2) columns.replace(QStringLiteral("\"hint\""), QStringLiteral("NULL AS \"hint\""));
  if (schemaVersion < 3)
    for (const char* c : {"serial", "serial_pool", "unit_checksum", "unit_sha256"})
      columns.replace(quoted(c), QStringLiteral("NULL AS ") + quoted(c));
  return QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM records") + where(f, d, values) + orderBy(d);
}

// Two attempts of unit 7 with the same outcome count as 2 records and 1 unit. A unit with several
// outcomes is counted in each of their rows, so the unit counts of a station can add up to more
// than its units.
QString selectSummary(const Filter& f, Dialect d, QVector<QVariant>* values) {
  const QString c = d == Dialect::Postgres ? QStringLiteral(" COLLATE \"C\"") : QString();
  return QStringLiteral("SELECT station, outcome, count(*), count(DISTINCT unit) FROM records") + where(f, d, values) +
         QStringLiteral(" GROUP BY station, outcome ORDER BY station") + c + QStringLiteral(", outcome") + c;
}

}  // namespace vt::records::sql
