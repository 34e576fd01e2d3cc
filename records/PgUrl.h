#pragma once
// The PostgreSQL target of --record:
//   postgresql://[user[:password]@]host[:port]/dbname[?param=value&...]
// with the parameters sslmode, sslrootcert, sslcert, sslkey. A password in
// the URL's user part is accepted but never shown: text() leaves it out. A
// password in the query (?password=...) is refused, and its value, as that
// of every parameter whose name holds "password", is never shown.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// Where the passwords of a postgresql:// target stand, each [first, last):
// that of the user part, then the values of the query's parameters whose
// names hold "password" (in any case); none for another target
// (redactTarget leaves them out; the command line overwrites them).
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(const std::string& target);
// Whether the query of a postgresql:// target gives a value to a parameter
// whose name holds "password".
bool queryHasPassword(const std::string& target);
// Parses a postgresql:// target; on failure returns nullopt and sets `error`
// (one line, without the password). A parameter that is not one of the four,
// a password in the query (with the advice of where it goes instead), or a
// value that holds ';' (which Qt's driver would split the options on), is
// refused.
std::optional<PgUrl> parsePgUrl(const std::string& target, std::string* error);

}  // namespace vt::records
