#pragma once
// The PostgreSQL target of --record:
//   postgresql://[user[:password]@]host[:port]/dbname[?param=value&...]
// with the parameters sslmode, sslrootcert, sslcert, sslkey. A password in
// the URL is accepted but never shown: text() leaves it out.

#include <map>
#include <optional>
#include <string>

namespace vt::records {

struct PgUrl {
  std::string user;      // empty: libpq's default (PGUSER, then the login name)
  std::string password;  // empty: libpq's (PGPASSWORD, then ~/.pgpass)
  std::string host;
  int port = 5432;
  bool portGiven = false;
  std::string dbname;
  std::map<std::string, std::string> params;

  // The URL without the password.
  std::string text() const;
};

bool isPgTarget(const std::string& target);
// Parses a postgresql:// target; on failure returns nullopt and sets `error`
// (one line, without the password).
std::optional<PgUrl> parsePgUrl(const std::string& target, std::string* error);

}  // namespace vt::records
