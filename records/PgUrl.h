#pragma once
// The PostgreSQL target of --record:
//   postgresql://[user[:password]@]host[:port]/dbname[?param=value&...]
// with the parameters sslmode, sslrootcert, sslcert, sslkey. A password in
// the URL is accepted but never shown: text() leaves it out.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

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
  // The parameters as libpq connection options, "k='v'" joined by ';' (the
  // separator Qt's driver turns into spaces), each value quoted with '\' and
  // '\'' escaped by a backslash; "" without parameters.
  std::string connectOptions() const;
};

bool isPgTarget(const std::string& target);
// Where the password of a postgresql:// target stands: [first, last), or
// nothing when it has none (redactTarget leaves it out; the command line
// overwrites it).
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(const std::string& target);
// Parses a postgresql:// target; on failure returns nullopt and sets `error`
// (one line, without the password). A parameter that is not one of the four,
// or a value that holds ';' (which Qt's driver would split the options on),
// is refused.
std::optional<PgUrl> parsePgUrl(const std::string& target, std::string* error);

}  // namespace vt::records
