/*
 * Turns the text given to --record into an open store and holds the path, file and URL helpers for
 * that work. openStore tries "none", then a PostgreSQL URL, then the file endings; a URL first
 * becomes a PgUrl in parsePgUrl, while a file name is passed on as given. userPasswordSpan and
 * queryItems decide where a password lies, and redactTarget, passwordSpans and queryHasPassword
 * all build on them, so they agree on it. On Unix the file helpers mostly hand the bytes of a name
 * to the system, elsewhere they go through QString. Apart from one compiled pattern nothing is
 * kept between calls.
 */
#include "records/RecordStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimeZone>
#include <QUrl>
#include <QUrlQuery>

#include "records/PgUrl.h"
#include "records/Stores.h"
#include "util/Utf8.h"

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#endif

namespace vt::records {
namespace {

// The tail must have something before it: a target that is just ".db" does not count as a file
// name.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The query parameters a target may carry. parsePgUrl's message for an unknown one spells the list
// out by hand, so change both together.
const char* const kPgParams[] = {"sslmode", "sslrootcert", "sslcert", "sslkey"};
// libpq's values of sslmode.
const char* const kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
// Where a password goes instead of a record target: libpq reads both.
constexpr char kPasswordAdvice[] = "put the password in PGPASSWORD or the password file (~/.pgpass)";

// "user:password@": the password may hold '/', '?' and '@' as they stand,
// so the '@' that ends it is the last one before the query, or when there
// is none before the first '?' (that '?' is then the password's) the last
// one of all: taking a little too much only hides more.
std::optional<std::pair<std::size_t, std::size_t>> userPasswordSpan(const std::string& target) {
  const std::size_t scheme = target.find("://") + 3;
  const std::size_t query = target.find('?', scheme);
  std::size_t at = query == std::string::npos ? std::string::npos : target.rfind('@', query);
  if (at == std::string::npos || at < scheme) at = target.rfind('@');
  if (at == std::string::npos || at < scheme) return std::nullopt;
  // The first ':' ends the user name. When it comes after the '@' it belongs to the host's port,
  // as in ann@h:5432, and there is no password.
  const std::size_t colon = target.find(':', scheme);
  if (colon == std::string::npos || colon > at) return std::nullopt;
  return std::pair{colon + 1, at};
}

// A query parameter's name that says it holds a password ("password",
// "sslpassword", "PassWord", also percent-encoded).
bool passwordName(const std::string& rawName) {
  // A substring test on the decoded name, so it is wider than parsePgUrl's check for exactly
  // "password"; a name like "pass%77ord" is caught too.
  return QString::fromUtf8(QByteArray::fromPercentEncoding(QByteArray::fromStdString(rawName)))
      .contains(QLatin1String("password"), Qt::CaseInsensitive);
}

// One parameter of a target's query: [begin, end) in the target, its value
// from `value` to `end`, and whether its name says it is a password.
struct QueryItem {
  std::size_t begin = 0;
  // Equal to `end` when there is no '=' or nothing follows it, so value < end means there is text
  // to hide.
  std::size_t value = 0;
  std::size_t end = 0;
  bool password = false;
};

// The parameters of a postgresql:// target's query (the '?' after the
// user's password, if any); `question` is where the query starts (npos: no
// query). A value runs to the next '&' or the end of the target, a
// fragment included: taking too much only hides more.
std::vector<QueryItem> queryItems(const std::string& target, std::size_t& question) {
  std::vector<QueryItem> items;
  const auto user = userPasswordSpan(target);
  // Searching from the '@' on skips a '?' inside the user's password.
  question = target.find('?', user ? user->second : target.find("://") + 3);
  if (question == std::string::npos) return items;
  std::size_t at = question + 1;
  // The bound is <= so that a bare '?' or a trailing '&' still yields an empty item at the very
  // end; redactTarget can then rebuild the query as it was typed. The next step sets `at` past the
  // size and ends the loop.
  while (at <= target.size()) {
    std::size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::size_t eq = target.find('=', at);
    // An '=' beyond this item's end belongs to a later parameter: in "a&b=1" the item "a" has no
    // value.
    const bool hasValue = eq != std::string::npos && eq < end;
    QueryItem item;
    item.begin = at;
    item.end = end;
    item.value = hasValue ? eq + 1 : end;
    item.password = passwordName(target.substr(at, (hasValue ? eq : end) - at));
    items.push_back(item);
    at = end + 1;
  }
  return items;
}

}  // namespace

std::string dataFolder() {
#ifdef Q_OS_WIN
  // %LOCALAPPDATA%\veltrane: the user's own folder for data that stays on
  // this machine (records, the spool of a PostgreSQL station).
  QString base = qEnvironmentVariable("LOCALAPPDATA");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/AppData/Local");
  return QDir::toNativeSeparators(base + QStringLiteral("/veltrane")).toStdString();
#else
  const QByteArray xdg = qgetenv("XDG_DATA_HOME");
  QString base = QString::fromLocal8Bit(xdg);
  // A relative XDG_DATA_HOME is treated like an unset one; otherwise the records would land in a
  // different folder for each working directory.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
  return (base + QStringLiteral("/veltrane")).toStdString();
#endif
}

std::string dataFile(const std::string& name) {
#ifdef Q_OS_WIN
  return dataFolder() + "\\" + name;
#else
  return dataFolder() + "/" + name;
#endif
}

// The ".db" ending matters: openStore picks SQLite by it.
std::string defaultTarget() { return dataFile("records.db"); }

std::string movedDefaultNotice(const std::string& target) {
#ifdef Q_OS_WIN
  if (target != defaultTarget()) return {};
  const std::string old = dataFile("records.jsonl");
  // Has to be asked before the store is opened, since opening creates the target and the notice
  // would then stay empty.
  if (!isFile(old) || exists(target)) return {};
  return "Records now go to " + shownName(target) + " (SQLite); the earlier ones stay in " + shownName(old) +
         " (veltrane-flash records --record " + shownName(old) + " lists them)";
#else
  (void)target;
  return {};
#endif
}

// The path is made absolute first, so a bare "records.db" gives the working directory as its
// folder instead of an empty name. `what` only fills the error text.
void makeFolderOf(const std::string& path, const std::string& what) {
#ifdef Q_OS_UNIX
  // By the bytes of the name.
  const std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(path)).parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  // create_directories returns false whenever it created nothing, also when another process made
  // the folder in the meantime, so the folder is looked for once more before this counts as a
  // failure.
  if (!std::filesystem::create_directories(dir, ec) && !std::filesystem::is_directory(dir))
    throw StoreError("cannot create the folder " + shownName(dir.native()) + " for " + what +
                     ": check the path and its permissions, or name another with --record");
#else
  const QFileInfo info(QString::fromStdString(path));
  const QString dir = info.absolutePath();
  if (QFileInfo(dir).isDir()) return;
  if (!QDir().mkpath(dir))
    throw StoreError("cannot create the folder " + dir.toStdString() + " for " + what +
                     ": check the path and its permissions, or name another with --record");
#endif
}

std::string shownName(const std::string& path) { return util::displayText(path); }

// `why` is set only on failure. On Unix the file is opened here and handed to QFile as a
// descriptor, which avoids converting the name; the QFile is therefore not given a name.
bool openFile(QFile& file, const std::string& path, QIODevice::OpenMode mode, std::string& why) {
#ifdef Q_OS_UNIX
  // Keeps the descriptor from leaking into programs this process starts. O_TRUNC is not among the
  // flags, so on Unix opening for writing keeps what the file already holds.
  int flags = O_CLOEXEC;
  if (mode & QIODevice::WriteOnly)
    flags |= ((mode & QIODevice::ReadOnly) ? O_RDWR : O_WRONLY) | O_CREAT | ((mode & QIODevice::Append) ? O_APPEND : 0);
  else
    flags |= O_RDONLY;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // On success the QFile owns the descriptor and closes it; on failure it is still ours and is
  // closed below.
  if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
    why = file.errorString().toStdString();
    ::close(fd);
    return false;
  }
  return true;
#else
  file.setFileName(QString::fromStdString(path));
  if (file.open(mode)) return true;
  why = file.errorString().toStdString();
  return false;
#endif
}

// Follows symbolic links. A folder, a device or a name that cannot be looked up gives false.
bool isFile(const std::string& path) {
#ifdef Q_OS_UNIX
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#else
  return QFileInfo(QString::fromStdString(path)).isFile();
#endif
}

// Device and inode stay the same when a file is renamed and differ when another file takes its
// place. This overload asks what the path names now, the one below what a descriptor has open;
// comparing the two shows whether the path still leads to the open file. Outside Unix both give
// nullopt, which means unknown, not missing.
std::optional<FileIdentity> fileIdentity(const std::string& path) {
#ifdef Q_OS_UNIX
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#else
  (void)path;
  return std::nullopt;
#endif
}

std::optional<FileIdentity> fileIdentity(int fd) {
#ifdef Q_OS_UNIX
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#else
  (void)fd;
  return std::nullopt;
#endif
}

// Works only while this process has the file open, since it searches its own descriptors. Nullopt
// covers a deleted file, a failed lookup and systems other than Linux.
std::optional<std::string> nameNow(const FileIdentity& file) {
#ifdef Q_OS_LINUX
  // The process's open descriptors: one of them is the file, and its link
  // names where the file is now.
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return std::nullopt;
  std::optional<std::string> name;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    struct stat st {};
    // stat follows the link to the open file itself, so this matches even when the path it was
    // opened by now names something else.
    if (::stat(link.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != file.device ||
        static_cast<std::uint64_t>(st.st_ino) != file.inode)
      continue;
    if (st.st_nlink == 0) break;  // deleted
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero and cuts a long name silently; a completely filled buffer
    // may be such a cut name and is dropped.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) break;
    // Only a name that names the file now (not one of several links that
    // was removed since).
    const std::string candidate(target, static_cast<std::size_t>(n));
    if (fileIdentity(candidate) == file) name = candidate;
    // The first matching descriptor settles it, whether or not its name held; leaving by break
    // still reaches closedir.
    break;
  }
  ::closedir(fds);
  return name;
#else
  (void)file;
  return std::nullopt;
#endif
}

namespace {

// An empty movedTo means that no present name is known for the old file. Both callers add their
// own ending to this clause, so a change of wording here must fit each of them.
std::string whereTheEarlierAre(const std::string& movedTo) {
  return movedTo.empty() ? "the records committed before are not in the store at that path"
                         : "the records committed before are in the moved file, now " + shownName(movedTo);
}

}  // namespace

std::string replacedNotice(const std::string& shown, std::int64_t carried, const std::string& movedTo) {
  std::string text = shown + " was deleted or replaced during the run: " + whereTheEarlierAre(movedTo) +
                     (movedTo.empty() ? " now" : "") + "; the next ones go into a new store there";
  if (carried > 0)
    text += " (the " + std::to_string(carried) + (carried == 1 ? " record" : " records") +
            " that waited for the server are carried over)";
  return text;
}

std::string replacedLine(const std::string& shown, const std::string& movedTo) {
  return shown + " was deleted or replaced during the run: " + whereTheEarlierAre(movedTo) +
         (movedTo.empty() ? " (the later ones are)" : " (the later ones are at the path)");
}

// Unlike isFile this is true for a folder as well. A dangling link counts as missing, and on Unix
// so does a path that may not be searched.
bool exists(const std::string& path) {
#ifdef Q_OS_UNIX
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
#else
  return QFileInfo::exists(QString::fromStdString(path));
#endif
}

QString sqliteName(const std::string& path) {
#ifdef Q_OS_UNIX
  // A file: URI keeps every byte of the name; '?' and '#' would start its
  // query and fragment, '%' an escape.
  // An absolute name gets an empty authority ("file:///x"), so that one
  // that starts with "//" is not taken for a host.
  QString uri = QString::fromLatin1(path.starts_with('/') ? "file://" : "file:");
  for (const char c : path) {
    // isalnum is undefined for negative values, which a plain char gives for bytes from 0x80 up
    // where char is signed.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::strchr("/-._~", c))
      uri += QLatin1Char(c);
    else
      uri += QLatin1Char('%') + QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
  }
  return uri;
#else
  return QString::fromStdString(path);
#endif
}

QString sqliteOptions() {
#ifdef Q_OS_UNIX
  return QStringLiteral("QSQLITE_OPEN_URI");
#else
  return {};
#endif
}

bool isPgTarget(const std::string& target) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // also guarantees the "://" that the password helpers count on.
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::string PgUrl::text() const {
  std::string out = "postgresql://";
  if (!user.empty()) out += user + "@";
  // A ':' in the host means an IPv6 address, which needs brackets to keep it apart from the port.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (portGiven) out += ":" + std::to_string(port);
  out += "/" + dbname;
  char sep = '?';
  for (const auto& [k, v] : params) {
    out += sep + k + "=" + v;
    sep = '&';
  }
  return out;
}

// Gives key='value' pairs joined by ';'. A quote or backslash in a value gets a backslash, so /a'b
// is written '/a\'b'. parsePgUrl refuses ';' in values, which leaves it free as the separator.
std::string PgUrl::connectOptions() const {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += ';';
    out += k + "='";
    for (const char c : v) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

// Returns nullopt on the first problem and, when `error` is not null, writes one line there with
// the target redacted. A password before the '@' is accepted and kept in PgUrl; one in the query
// is refused.
std::optional<PgUrl> parsePgUrl(const std::string& target, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<PgUrl> {
    if (error)
      *error = "--record " + redactTarget(target) + ": " + why +
               " (the form is postgresql://[user@]host[:port]/dbname[?sslmode=...])";
    return std::nullopt;
  };
  const QUrl url(QString::fromStdString(target), QUrl::StrictMode);
  if (!url.isValid()) return fail("not a valid URL");
  PgUrl pg;
  pg.user = url.userName(QUrl::FullyDecoded).toStdString();
  pg.password = url.password(QUrl::FullyDecoded).toStdString();
  pg.host = url.host(QUrl::FullyDecoded).toStdString();
  if (pg.host.empty()) return fail("no host");
  if (url.port() != -1) {
    pg.port = url.port();
    pg.portGiven = true;
  }
  QString path = url.path(QUrl::FullyDecoded);
  if (path.startsWith('/')) path.remove(0, 1);
  // The path is already decoded, so an encoded slash (%2F) is refused here as well.
  if (path.isEmpty() || path.contains('/')) return fail("no database name");
  pg.dbname = path.toStdString();
  if (!url.fragment().isEmpty()) return fail("a URL fragment (#...) is not allowed");
  const QUrlQuery query(url);
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded)) {
    const std::string key = k.toStdString();
    // Checked before the list of known names so that the user is told where a password goes. Other
    // names such as sslpassword end as unknown parameters, and that message shows the name without
    // the value.
    if (k.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0) {
      if (error)
        *error = "--record " + redactTarget(target) + ": a password does not belong in the URL's query; " +
                 kPasswordAdvice;
      return std::nullopt;
    }
    bool known = false;
    for (const char* p : kPgParams) known = known || key == p;
    if (!known) return fail("unknown parameter \"" + key + "\" (known: sslmode, sslrootcert, sslcert, sslkey)");
    if (v.contains(QLatin1Char(';'))) return fail("the value of " + key + " may not hold ';'");
    if (key == "sslmode") {
      bool mode = false;
      std::string modes;
      for (const char* m : kSslModes) {
        // No early exit: the loop also collects the full list of modes for the message.
        mode = mode || v == QLatin1String(m);
        modes += (modes.empty() ? "" : ", ") + std::string(m);
      }
      if (!mode) return fail("sslmode \"" + v.toStdString() + "\" is not one of " + modes);
    }
    // A parameter given twice keeps its last value.
    pg.params[key] = v.toStdString();
  }
  return pg;
}

// Half-open offsets into the target, in ascending order and without overlap: first the user's
// password, then those of the query. With "ann:@h" the first span is empty, while empty query
// values are left out.
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(const std::string& target) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (!isPgTarget(target)) return spans;
  if (const auto user = userPasswordSpan(target)) spans.push_back(*user);
  std::size_t question = 0;
  for (const QueryItem& item : queryItems(target, question))
    if (item.password && item.value < item.end) spans.emplace_back(item.value, item.end);
  return spans;
}

// Looks at the query only; a password before the '@' does not count, nor does "password=" with
// nothing after it.
bool queryHasPassword(const std::string& target) {
  if (!isPgTarget(target)) return false;
  std::size_t question = 0;
  for (const QueryItem& item : queryItems(target, question))
    if (item.password && item.value < item.end) return true;
  return false;
}

std::string redactTarget(const std::string& target) {
  // Cut by hand, so that even a URL QUrl would reject never shows a
  // password: "user:password@" down to "user@", and a password parameter of
  // the query left out whole.
  if (!isPgTarget(target)) return target;
  std::size_t question = 0;
  const std::vector<QueryItem> items = queryItems(target, question);
  std::string shown = target.substr(0, question);
  if (const auto user = userPasswordSpan(target)) shown = shown.substr(0, user->first - 1) + shown.substr(user->second);
  std::string kept;
  for (const QueryItem& item : items)
    if (!item.password) kept += (kept.empty() ? "?" : "&") + target.substr(item.begin, item.end - item.begin);
  return shown + kept;
}

std::unique_ptr<RecordStore> openStore(const std::string& target, const OpenOptions& options) {
  // Null means that no store was asked for; failures come as StoreError.
  if (target == "none") return nullptr;
  // Must come before the file endings: a server database may itself be called "x.db".
  if (isPgTarget(target)) {
    std::string error;
    const auto url = parsePgUrl(target, &error);
    if (!url) throw StoreError(error);
#ifdef VT_RECORDS_SQL
    return openPgStore(*url, options);
#else
    throw StoreError("--record " + url->text() + ": this build has no database driver; use --record FILE.jsonl");
#endif
  }
  if (endsWith(target, ".jsonl")) return openJsonLinesStore(target, options);
  if (endsWith(target, ".db")) {
#ifdef VT_RECORDS_SQL
    return openSqliteStore(target, options);
#else
    throw StoreError("--record " + target + ": this build has no SQLite driver; use --record FILE.jsonl");
#endif
  }
  throw StoreError("--record " + shownName(redactTarget(target)) +
                   ": not a record store (give FILE.db, FILE.jsonl, postgresql://[user@]host[:port]/dbname or none)");
}

// Fields left out count as zero, so a plain date means midnight. The pattern checks only the
// shape; ranges are checked by QDate and QTime, which turn down 2024-02-30 or 25:00.
std::optional<std::string> parseTime(const std::string& text) {
  static const QRegularExpression re(QStringLiteral(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)"));
  const auto m = re.match(QString::fromStdString(text));
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  int ms = 0;
  // Digits after the point are a fraction, so they are padded on the right: ".5" is 500 ms, not 5.
  if (m.hasCaptured(7)) ms = m.captured(7).leftJustified(3, '0').toInt();
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  QDateTime dt;
  const QString zone = m.captured(8);
  if (zone.isEmpty()) {
    dt = QDateTime(date, time);  // local time
  } else if (zone == QLatin1String("Z")) {
    dt = QDateTime(date, time, QTimeZone::utc());
  } else {
    QString digits = zone.mid(1);
    digits.remove(':');
    // With "-05:30" the digits are "0530", giving (5 * 60 + 30) * 60 * -1 = -19800 seconds. The
    // sign applies to hours and minutes together.
    const int offset = (digits.left(2).toInt() * 60 + digits.mid(2).toInt()) * 60 * (zone[0] == '-' ? -1 : 1);
    dt = QDateTime(date, time, QTimeZone(offset));
  }
  // Catches an offset too large for QTimeZone, such as +99:00, which the pattern lets through.
  if (!dt.isValid()) return std::nullopt;
  return isoUtc(dt);
}

}  // namespace vt::records
