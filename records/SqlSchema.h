#pragma once
// What the SQLite and PostgreSQL stores share: the columns of the records
// table (one per key of recordKeys(), same order), the conversion of a
// record to bound values and back, and the WHERE clause of a Filter.

#include <QSqlDriver>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVector>
#include <string>
#include <vector>

#include "records/Record.h"
#include "records/RecordStore.h"

namespace vt::records::sql {

enum class Dialect { Sqlite, Postgres };

// CREATE TABLE records (...) for the dialect, with the primary key record_id
// and the unique key (station, unit, attempt).
QString createRecordsTable(Dialect d);
// "port", "device", ... quoted, comma-separated.
QString columnList();
// INSERT INTO records (...) VALUES (?, ...); Postgres: ON CONFLICT (record_id) DO NOTHING.
QString insertStatement(Dialect d);

// Binds the record's values in column order.
void bindRecord(QSqlQuery& q, const Record& r);
// INSERT INTO records (...) VALUES (...), (...) ON CONFLICT (record_id) DO
// NOTHING, with the values written as literals by the driver (its own
// quoting): one statement for a batch, and no prepared statement that would
// have to be freed on a connection that broke.
QString insertRows(const QSqlDriver* driver, const std::vector<Record>& records);
// The record in the current row of a query that selected columnList().
Record readRecord(const QSqlQuery& q);

// " WHERE ..." (or empty) and its values in order.
QString where(const Filter& f, Dialect d, QVector<QVariant>* values);
// SELECT <columnList> ... ORDER BY ...; for a table of an older schema
// version NULL in place of the columns it does not have (1: the hint, 2:
// the serial number's).
QString selectRecords(const Filter& f, Dialect d, QVector<QVariant>* values, int schemaVersion = 3);
// What takes a records table of schema version 1 to version 2.
inline constexpr const char* kAddHintColumn = "ALTER TABLE records ADD COLUMN hint text";
// What takes it from version 2 to 3: the serial number's columns (SQLite:
// one statement per column, "ALTER TABLE records ADD COLUMN <name> text";
// a column the table has already is left out by the caller).
const std::vector<const char*>& addSerialColumns(Dialect d);
// The tables of serial numbers (schema version 3; see docs/records.md): the
// pools, the numbers taken, and the leases (PostgreSQL, and a station's
// spool). CREATE ... IF NOT EXISTS.
const std::vector<const char*>& serialTables(Dialect d);
// A text of byte pairs ("00-1b-44-00-00-2a") as records write them
// ("00:1B:44:00:00:2A"); any other text as it is.
std::string bytePairsAsWritten(const std::string& text);
// SELECT station, outcome, count(*), count(DISTINCT unit) ... GROUP BY ...
QString selectSummary(const Filter& f, Dialect d, QVector<QVariant>* values);

}  // namespace vt::records::sql
