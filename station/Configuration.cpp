#include "station/Configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <set>

#include "job/AttemptRecord.h"
#include "job/PortFilter.h"
#include "job/Ports.h"
#include "records/PgUrl.h"
#include "records/RecordStore.h"
#include "serial/Serial.h"
#include "serial/Setup.h"
#include "station/Options.h"

namespace vt::station {

namespace {

constexpr const char* kKeys[] = {"port", "port-filter", "record", "spool", "station", "operator", "retries"};
constexpr const char* kSections[] = {"common", "write", "station"};
// A configuration file is a few lines; anything far beyond is not one.
constexpr qint64 kMaxFileBytes = 1 << 20;

// File names as bytes: UTF-8 on Windows (the wide API takes them from
// there), the system's own bytes elsewhere.
std::string pathBytes(const QString& path) {
#ifdef _WIN32
  return path.toStdString();
#else
  return QFile::encodeName(path).toStdString();
#endif
}
QString pathText(const std::string& path) {
#ifdef _WIN32
  return QString::fromStdString(path);
#else
  return QFile::decodeName(QByteArray::fromStdString(path));
#endif
}

// The serial-number options of the station's table (serial-at, ...): keys
// of their own names, their values checked as the options check them.
bool serialKey(std::string_view key) {
  const Option* o = option(key);
  return key.rfind("serial-", 0) == 0 && o && *o->valueName && !o->hidden;
}

std::vector<std::string> allKeys() {
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  for (const Option& o : options())
    if (serialKey(o.name)) keys.emplace_back(o.name);
  return keys;
}

bool known(std::string_view key) {
  for (const char* k : kKeys)
    if (key == k) return true;
  return serialKey(key);
}

// Whether `command` takes the key (write has no retries).
bool takes(std::string_view command, std::string_view key) { return !(command == "write" && key == "retries"); }

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> words(const std::string& value) {
  std::vector<std::string> out;
  std::string w;
  for (char c : value + ' ') {
    if (c == ' ' || c == '\t') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  return out;
}

bool endsWith(const std::string& s, const char* tail) {
  const std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

std::string homeExpanded(const std::string& value) {
  if (value == "~" || value.rfind("~/", 0) == 0) return pathBytes(QDir::homePath()) + value.substr(1);
  return value;
}

// A value of --serial-first or --serial-last where the format is not known
// (the command line may give any): a value of some format, decimal or
// 0x-hexadecimal up to the widest (bytes:16), or the byte pairs of a
// bytes:N.
std::string serialValueSyntax(const std::string& key, const std::string& value) {
  const std::size_t separators = static_cast<std::size_t>(std::count_if(
      value.begin(), value.end(), [](char c) { return c == ':' || c == '-'; }));
  std::string why;
  using Kind = serial::Format::Kind;
  if (separators == 0 ? serial::parseValue({Kind::Bytes, 16}, value, why).has_value()
                      : separators < 16 &&
                            serial::parseValue({Kind::Bytes, static_cast<int>(separators) + 1}, value, why).has_value())
    return {};
  if (why.find(" does not fit ") != std::string::npos)
    return "--" + key + " " + value + " does not fit any format (the widest, bytes:16, holds 16 bytes)";
  return "--" + key + " " + value +
         " is not a number (decimal or 0x-hexadecimal, or for bytes:N its N byte pairs joined by ':' or '-')";
}

// Why the value of a serial-number key is no good, as the option says it
// ("" when it is). What depends on the format or on other keys is checked
// where those are known (serialProblem).
std::string serialValueProblem(const std::string& key, const std::string& value) {
  std::string why;
  if (key == "serial-at") {
    if (!serial::parseAt(value, why)) return why;
  } else if (key == "serial-format") {
    if (!serial::parseFormat(value, why)) return why;  // "--serial-format u16: not a format (...)"
  } else if (key == "serial-first" || key == "serial-last") {
    return serialValueSyntax(key, value);
  } else if (key == "serial-lease") {
    if (!serial::parseLease(value, why)) return why;
  }
  return {};
}

// Why the value is no good for the key ("" when it is).
std::string valueProblem(const std::string& key, const std::string& value) {
  if (value.empty() && key != "operator") return key + " has no value";
  if (serialKey(key)) return serialValueProblem(key, value);
  if (key == "station" || key == "operator") return nameProblem(key, value);
  std::string why;
  if (key == "port") {
    if (!job::parsePortSpecs(words(value), why)) return why;
  } else if (key == "port-filter") {
    for (const std::string& w : words(value))
      if (!job::parsePortFilter(w, why)) return why;  // "--port-filter usb=1: 'usb' is not one of ..."
  } else if (key == "record") {
    if (records::isPgTarget(value)) {
      // In the user part (user:password@) or in the query (?password=...).
      const auto url = records::parsePgUrl(value, &why);
      if ((url && !url->password.empty()) || records::queryHasPassword(value))
        return "record: a password does not belong in this file; put the password in PGPASSWORD or the password "
               "file (~/.pgpass)";
      if (!url) return "record: " + why;
    } else if (value != "none" && !endsWith(value, ".db") && !endsWith(value, ".jsonl")) {
      return "record: " + value +
             " is not a record store (give FILE.db, FILE.jsonl, postgresql://[user@]host[:port]/dbname or none)";
    }
  } else if (key == "retries") {
    bool ok = false;
    const int n = QString::fromStdString(value).toInt(&ok);
    if (!ok || n < 0) return "retries takes a number, 0 or more";
  }
  return {};
}

// The options a command line gives, by their long names, each with its
// last value ("" for one that takes none); nothing after "--" is an option.
std::map<std::string, std::string> givenValues(const QStringList& args) {
  std::map<std::string, std::string> given;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--")) break;
    if (!a.startsWith(QLatin1Char('-')) || a.size() < 2) continue;
    QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype eq = name.indexOf(QLatin1Char('='));
    QString value = eq < 0 ? QString() : name.mid(eq + 1);
    name = name.left(eq < 0 ? name.size() : eq);
    std::string n = name.toStdString();
    const Option* o = option(n);
    if (!o)
      for (const Option& each : options())
        if (n == each.shortName) o = &each;
    if (o) n = o->name;
    if (o && *o->valueName && eq < 0 && ++i < args.size()) value = args[i];
    given[n] = value.toStdString();
  }
  return given;
}

// The options a command line gives, by their long names.
std::set<std::string> givenOptions(const QStringList& args) {
  std::set<std::string> given;
  for (const auto& [name, value] : givenValues(args)) given.insert(name);
  return given;
}

// A value of the file the command would refuse, with its line.
struct Problem {
  int line = 0;
  std::string what;
};

// The serial-number values of the file in effect for `command` that the
// command would refuse where that depends on more than the value itself:
// --serial-first and --serial-last in the format in effect and in order,
// and a --serial-list that cannot be read. `args` is the command line;
// without one (config: what is in effect when the command line gives
// nothing) the format is the file's, and where the file sets none only the
// values' form is checked, since the command line may give any format. A
// key the command line gives replaces the file's, which is then not
// checked here; the command checks the command line's own values.
std::optional<Problem> serialProblem(std::string_view command, const ConfigFile& f, const QStringList* args) {
  const std::map<std::string, std::string> given = args ? givenValues(*args) : std::map<std::string, std::string>{};
  const auto fromFile = [&](const char* key) -> const ConfigEntry* {
    return given.count(key) ? nullptr : f.find(command, key);
  };
  std::vector<Problem> found;
  const auto problem = [&](const ConfigEntry& e, std::string what) { found.push_back({e.line, std::move(what)}); };

  if (const ConfigEntry* list = fromFile("serial-list"))
    if (std::string why = serial::listFileProblem(list->value); !why.empty()) problem(*list, why);

  // The format the command writes the numbers in.
  std::optional<serial::Format> format;
  std::string formatWhy;
  if (const auto g = given.find("serial-format"); g != given.end())
    format = serial::parseFormat(g->second, formatWhy);  // a bad one: the command says so
  else if (const ConfigEntry* e = f.find(command, "serial-format"))
    format = serial::parseFormat(e->value, formatWhy);
  else if (args)
    format = serial::Format{};  // the default
  const ConfigEntry* first = fromFile("serial-first");
  const ConfigEntry* last = fromFile("serial-last");
  if (format && (first || last)) {
    // The range's ends as the command reads them, from the file or the
    // command line; nullopt for one that is not given or not a value.
    const auto end = [&](const char* key, const ConfigEntry* e) -> std::optional<serial::Value> {
      std::string why;
      if (e) {
        const auto v = serial::parseValue(*format, e->value, why);
        if (!v) problem(*e, "--" + std::string(key) + " " + why);
        return v;
      }
      const auto g = given.find(key);
      if (g == given.end()) return std::nullopt;
      return serial::parseValue(*format, g->second, why);
    };
    const auto from = end("serial-first", first);
    const auto to = end("serial-last", last);
    std::string why;
    if (from && to && !serial::Pool::range(*format, 0, *from, *to, why)) problem(last ? *last : *first, why);
  } else if (!format && first && last) {
    // The order of two numbers does not depend on the format (said in
    // decimal, as the integer formats say them).
    std::string why;
    const auto from = serial::parseValue({serial::Format::Kind::Bytes, 16}, first->value, why);
    const auto to = serial::parseValue({serial::Format::Kind::Bytes, 16}, last->value, why);
    if (from && to && *to < *from)
      problem(*last, "--serial-last " + serial::decimal(*to) + " lies below --serial-first " + serial::decimal(*from));
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end(),
                           [](const Problem& a, const Problem& b) { return a.line < b.line; });
}

std::string describe(const ConfigFile& f, const ConfigEntry& e) {
  return f.path + " line " + std::to_string(e.line) + " [" + e.section + "]";
}

}  // namespace

const ConfigEntry* ConfigFile::find(std::string_view command, std::string_view key) const {
  if (!takes(command, key)) return nullptr;
  const ConfigEntry* common = nullptr;
  for (const ConfigEntry& e : entries) {
    if (e.key != key) continue;
    if (e.section == command) return &e;
    if (e.section == "common") common = &e;
  }
  return common;
}

std::string configPath() {
  if (qEnvironmentVariableIsSet("VELTRANE_CONFIG")) return pathBytes(qEnvironmentVariable("VELTRANE_CONFIG"));
#ifdef _WIN32
  QString base = qEnvironmentVariable("APPDATA");
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/AppData/Roaming");
  return pathBytes(QDir::toNativeSeparators(base + QStringLiteral("/veltrane/veltrane-flash.conf")));
#else
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return pathBytes(base + QStringLiteral("/veltrane/veltrane-flash.conf"));
#endif
}

std::vector<std::string> configKeys(std::string_view command) {
  std::vector<std::string> keys;
  for (const std::string& k : allKeys())
    if (command.empty() || takes(command, k)) keys.push_back(k);
  return keys;
}

std::optional<ConfigFile> parseConfig(const std::string& path, const std::string& text, std::string& why) {
  ConfigFile f;
  f.path = path;
  f.found = true;
  std::string section;
  int n = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = trimmed(std::string_view(text).substr(at, end - at));
    at = end + 1;
    ++n;
    const auto fail = [&](const std::string& what) {
      why = path + " line " + std::to_string(n) + ": " + what;
      return std::nullopt;
    };
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail("a section is [NAME]: [common], [write] or [station]");
      section = trimmed(std::string_view(line).substr(1, line.size() - 2));
      bool ok = false;
      for (const char* s : kSections) ok = ok || section == s;
      if (!ok) return fail("unknown section [" + section + "]; the sections are [common], [write] and [station]");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("not a setting: write it as key = value");
    ConfigEntry e;
    e.key = trimmed(std::string_view(line).substr(0, eq));
    e.value = trimmed(std::string_view(line).substr(eq + 1));
    e.section = section;
    e.line = n;
    if (!known(e.key)) {
      std::string list;
      for (const std::string& k : allKeys()) list += (list.empty() ? "" : ", ") + k;
      return fail("unknown key '" + e.key + "'; the keys are " + list);
    }
    if (section.empty()) return fail(e.key + " stands before any section: put it under [common], [write] or [station]");
    if (!takes(section, e.key)) return fail(e.key + " is not a setting of write: put it under [station] or [common]");
    for (const ConfigEntry& other : f.entries)
      if (other.section == section && other.key == e.key)
        return fail(e.key + " is set twice in [" + section + "] (also on line " + std::to_string(other.line) + ")");
    if (const std::string problem = valueProblem(e.key, e.value); !problem.empty()) return fail(problem);
    if (e.key == "record" || e.key == "spool" || e.key == "serial-list") e.value = homeExpanded(e.value);
    f.entries.push_back(std::move(e));
  }
  return f;
}

// The file at configPath(), read and parsed.
static std::optional<ConfigFile> readConfigFile(std::string& why) {
  const std::string path = configPath();
  if (path.empty()) return ConfigFile{};
  const bool named = qEnvironmentVariableIsSet("VELTRANE_CONFIG");
  const QString name = pathText(path);
  const QFileInfo info(name);
  if (!info.exists()) {
    if (!named) return ConfigFile{path, false, {}};
    why = path + " (VELTRANE_CONFIG): no such file; unset VELTRANE_CONFIG for the built-in defaults";
    return std::nullopt;
  }
  if (info.isDir()) {
    why = path + ": a folder, not a configuration file";
    return std::nullopt;
  }
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
    why = path + ": cannot be read: " + file.errorString().toStdString();
    return std::nullopt;
  }
  const QByteArray text = file.read(kMaxFileBytes + 1);
  if (text.size() > kMaxFileBytes || text.contains('\0')) {
    why = path + ": not a configuration file (a text of key = value lines)";
    return std::nullopt;
  }
  return parseConfig(path, text.toStdString(), why);
}

// `why` for a problem of the file, "FILE line N: ...".
static std::string located(const ConfigFile& f, const Problem& p) {
  return f.path + " line " + std::to_string(p.line) + ": " + p.what;
}

std::optional<ConfigFile> readConfig(std::string& why) {
  auto f = readConfigFile(why);
  if (!f) return std::nullopt;
  std::optional<Problem> first;
  for (const char* command : {"write", "station"})
    if (const auto p = serialProblem(command, *f, nullptr); p && (!first || p->line < first->line)) first = p;
  if (first) {
    why = located(*f, *first);
    return std::nullopt;
  }
  return f;
}

QStringList withConfig(std::string_view command, const QStringList& args, const ConfigFile& f) {
  const std::set<std::string> given = givenOptions(args);
  const auto has = [&](const char* name) { return given.count(name) > 0; };
  QStringList front;
  const auto add = [&](const char* option, const std::string& value) {
    front << QStringLiteral("--%1").arg(QLatin1String(option)) << QString::fromStdString(value);
  };
  const bool portChosen = has("port") || has("scan") || has("all");
  if (const ConfigEntry* e = f.find(command, "port");
      e && !portChosen && qEnvironmentVariable("VELTRANE_PORT").trimmed().isEmpty())
    for (const std::string& w : words(e->value)) add("port", w);
  // The filters pick among the ports of --scan and --all only.
  if (const ConfigEntry* e = f.find(command, "port-filter");
      e && !has("port-filter") && !has("port") && (has("scan") || has("all")))
    for (const std::string& w : words(e->value)) add("port-filter", w);

  std::string record = command == "station" ? records::defaultTarget() : std::string("none");
  if (has("no-record")) {
    record = "none";
  } else if (has("record")) {
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
      if (args[i] == QLatin1String("--record")) record = args[i + 1].toStdString();
      else if (args[i].startsWith(QLatin1String("--record="))) record = args[i].mid(9).toStdString();
  } else if (const ConfigEntry* e = f.find(command, "record")) {
    record = e->value;
    if (record != "none")
      add("record", record);
    else if (command == "station")
      front << QStringLiteral("--no-record");
  }
  if (const ConfigEntry* e = f.find(command, "spool"); e && !has("spool") && records::isPgTarget(record))
    add("spool", e->value);
  // write names the station and the operator only in its records.
  const bool recording = record != "none";
  for (const char* key : {"station", "operator"})
    if (const ConfigEntry* e = f.find(command, key); e && !has(key) && (command == "station" || recording))
      add(key, e->value);
  if (const ConfigEntry* e = f.find(command, "retries"); e && !has("retries")) add("retries", e->value);
  for (const std::string& key : allKeys())
    if (const ConfigEntry* e = f.find(command, key); e && serialKey(key) && !has(key.c_str())) add(key.c_str(), e->value);
  return front + args;
}

std::optional<QStringList> withConfig(std::string_view command, const QStringList& args, std::string& why) {
  const auto f = readConfigFile(why);
  if (!f) return std::nullopt;
  if (const auto p = serialProblem(command, *f, &args)) {
    why = located(*f, *p);
    return std::nullopt;
  }
  return withConfig(command, args, *f);
}

std::vector<SettingInEffect> settingsInEffect(std::string_view command, const ConfigFile& f) {
  std::vector<SettingInEffect> out;
  const std::string builtIn = "built-in default";
  const auto fromFile = [&](const char* key, std::string value) -> std::optional<SettingInEffect> {
    if (const ConfigEntry* e = f.find(command, key)) return SettingInEffect{key, value.empty() ? e->value : value, describe(f, *e)};
    return std::nullopt;
  };
  const QString env = qEnvironmentVariable("VELTRANE_PORT").trimmed();
  if (!env.isEmpty())
    out.push_back({"port", env.toStdString(), "VELTRANE_PORT"});
  else if (auto s = fromFile("port", {}))
    out.push_back(*s);
  else
    out.push_back({"port", command == "write" ? "(none: give --port P, --scan or --all)" : "(none: give --port P or --all)",
                   builtIn});
  if (auto s = fromFile("port-filter", {}))
    out.push_back({s->key, s->value + " (with --scan or --all)", s->source});
  else
    out.push_back({"port-filter", "(none)", builtIn});
  std::string record;
  if (auto s = fromFile("record", {})) {
    record = s->value;
    out.push_back(*s);
  } else {
    record = command == "station" ? records::defaultTarget() : std::string("none");
    out.push_back({"record", command == "station" ? record : std::string("none (no records without --record)"), builtIn});
  }
  const bool pg = records::isPgTarget(record);
  if (auto s = fromFile("spool", {}))
    out.push_back({s->key, s->value + (pg ? "" : " (only with a postgresql:// record)"), s->source});
  else
    out.push_back({"spool", pg ? "(the default: spool-<station>.db beside the default records)" : "(only with a postgresql:// record)",
                   builtIn});
  const bool recording = command == "station" || record != "none";
  const std::string unused = recording ? "" : " (only with a record)";
  if (auto s = fromFile("station", {}))
    out.push_back({s->key, s->value + unused, s->source});
  else
    out.push_back({"station", job::hostName() + " (the host name)" + unused, builtIn});
  if (auto s = fromFile("operator", {}))
    out.push_back({s->key, (s->value.empty() ? std::string("(none)") : s->value) + unused, s->source});
  else
    out.push_back({"operator", "(none)", builtIn});
  if (takes(command, "retries")) {
    if (auto s = fromFile("retries", {}))
      out.push_back(*s);
    else
      out.push_back({"retries", "0", builtIn});
  }
  // The serial-number keys only where the file sets them.
  for (const std::string& key : allKeys())
    if (serialKey(key))
      if (auto s = fromFile(key.c_str(), {})) out.push_back(*s);
  return out;
}

}  // namespace vt::station
