#pragma once
// What the PostgreSQL store's parts share (PgStore.cpp, PgSerials.cpp): the
// connection's settings, a statement that throws, the schema, and the words
// for a server that is away or refuses.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVector>
#include <string>

#include "records/PgUrl.h"

namespace vt::records {

// A failed statement with its error.
struct PgFailure {
  QSqlError error;
};

namespace pg {

// Host, port, database, user and libpq's options of the store's connections.
void configure(QSqlDatabase& db, const PgUrl& url);
// Runs one statement; throws PgFailure.
QSqlQuery run(const QSqlDatabase& db, const QString& sql, const QVector<QVariant>& values = {});
// Creates or migrates the tables (one station at a time); throws PgFailure,
// or StoreError for a newer schema.
void ensureSchema(QSqlDatabase& db);
// The server's reason in one line.
std::string reasonOf(const QSqlError& e);
// A refusal needs a person (password, database, permission); anything else passes.
bool isRefusal(const QSqlError& e);
// "server not reachable (...)" or "the server failed: ...".
std::string awayText(const QSqlError& e);
// libpq's socket of an open connection, or -1.
int socketOf(const QSqlDatabase& db);

}  // namespace pg
}  // namespace vt::records
