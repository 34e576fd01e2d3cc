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
// SELECT <columnList> ... ORDER BY ...; without hintColumn, a table of
// schema version 1 (before the hint): NULL in its place.
QString selectRecords(const Filter& f, Dialect d, QVector<QVariant>* values, bool hintColumn = true);
// What takes a records table of schema version 1 to version 2.
inline constexpr const char* kAddHintColumn = "ALTER TABLE records ADD COLUMN hint text";
// SELECT station, outcome, count(*), count(DISTINCT unit) ... GROUP BY ...
QString selectSummary(const Filter& f, Dialect d, QVector<QVariant>* values);

}  // namespace vt::records::sql
