#include "station/Options.h"

#include <set>

#include "image/Formats.h"
#include "records/PgUrl.h"
#include "records/RecordStore.h"
#include "util/Utf8.h"

namespace vt::station {

namespace {

// Constant-initialised: other translation units build their options from
// it while they are initialised themselves.
constexpr Option kOptions[] = {
    {"port", "p", "P", "The port: COMn, a device path (/dev/ttyUSB0) or socket://HOST:PORT (a serial device server)."},
    {"all", "", "", "Every port is a slot: COM1 to COM15 and the present ports above COM15, also one that appears later."},
    {"port-filter", "", "F",
     "Only ports that are F: vid=HEX, pid=HEX (the USB IDs), serial=TEXT, name=GLOB (COMn, the device or its by-id "
     "name), as `veltrane-flash ports` shows them; repeatable, all must match."},
    {"baud", "b", "RATE", "The line's rate: the boot loader runs at 115200 only."},
    {"verify", "", "", "Refused: the boot loader has no read command.", true},
    {"format", "", "F", "{formats}"},  // the formats' table writes this row
    {"start", "", "ADDR", "With --format {fields}: the slice's first address (required)."},
    {"end", "", "ADDR", "With --format {fields}: the slice's last address (default: the input's last byte)."},
    {"check-word1", "", "HEX8",
     "With --format {fields}: the four bytes the device answers to item 1, in order (required)."},
    {"check-word2", "", "HEX8", "With --format {fields}: the four bytes of item 2 (required)."},
    {"range-low", "", "HEX8", "With --format {fields}: lowest item-3 value the image accepts (default 00000000)."},
    {"range-high", "", "HEX8",
     "With --format {fields}: highest item-3 value the image accepts (default FFFFFFFF)."},
    {"pad", "", "", "With --format {fields}: fill the last block with 0xFF."},
    {"count", "", "N", "End after N boards."},
    {"retries", "", "N", "Write a failed board again up to N more times while it stays in place (default 0)."},
    {"record", "", "TARGET",
     "Keep a record of every attempt in TARGET: FILE.db (SQLite), FILE.jsonl (JSON lines) or "
     "postgresql://[user@]host[:port]/dbname."},
    {"spool", "", "FILE.db",
     "With --record postgresql://...: the local SQLite file where records wait for the server (default: "
#ifdef _WIN32
     "%LOCALAPPDATA%\\veltrane\\spool-<station>.db)."},
#else
     "$XDG_DATA_HOME/veltrane/spool-<station>.db)."},
#endif
    {"no-record", "", "", "Keep no records."},
    {"station", "", "NAME", "The station's name in the records (default: the host name)."},
    {"operator", "", "NAME", "The operator's name in the records."},
    {"json", "", "", "One JSON object per line on standard output."},
    {"quiet", "q", "", "Only the result lines."},
    {"bell", "", "", "Ring the bell on every FAIL."},
    {"trace", "", "FILE", "Write every byte written and arrived, and the events, to FILE."},
    {"serial-at", "", "ADDR",
     "Give each unit its own serial number, written at device address ADDR (hexadecimal, 0x optional) inside "
     "the image's slice; the numbers come from --serial-first or --serial-list and are kept in the store."},
    {"serial-format", "", "FORMAT",
     "How the number is written: u32le (default), u32be, u64le, u64be, bytes:N (N bytes, most significant "
     "first, 1..16; a MAC address is bytes:6), ascii:W (W decimal digits) or hexascii:W (W hexadecimal digits), "
     "W 1..20."},
    {"serial-first", "", "V",
     "The first number of the range: decimal, 0x-hexadecimal, or for bytes:N its byte pairs (00:1B:44:00:00:00)."},
    {"serial-last", "", "V", "The last number of the range (default: the format's largest)."},
    {"serial-list", "", "FILE",
     "The numbers from FILE instead of a range, one a line, in order; blank lines and lines that start with # "
     "are left out; for ascii:W and hexascii:W also any text of exactly W characters."},
    {"serial-pool", "", "NAME", "The pool the numbers come from (default: the image file's base name)."},
    {"serial-lease", "", "N",
     "With --record postgresql://...: the serial numbers leased from the server at a time (default 20)."},
};

bool number(const QString& text, int& value) {
  bool ok = false;
  value = text.toInt(&ok);
  return ok && value >= 0;
}

}  // namespace

std::span<const Option> options() { return kOptions; }

bool readSerialArgs(const QCommandLineParser& p, serial::Args& args, const std::string& recordTarget,
                    std::string& why, const Bytes& given) {
  const Bytes bytes = given ? given : Bytes([](const QString& s) { return s.toStdString(); });
  const auto get = [&](const char* name, std::optional<std::string>& to, bool fileName = false) {
    const QString n = QString::fromLatin1(name);
    if (p.isSet(n)) to = fileName ? bytes(p.value(n)) : p.value(n).toStdString();
  };
  get("serial-at", args.at);
  get("serial-format", args.format);
  get("serial-first", args.first);
  get("serial-last", args.last);
  get("serial-list", args.list, true);
  get("serial-pool", args.pool);
  get("serial-lease", args.lease);
  if (!args.any()) return true;
  // A number is committed as taken in the store before it is written: a
  // store without transactions cannot keep that promise.
  const bool jsonLines = recordTarget.size() > 6 && recordTarget.compare(recordTarget.size() - 6, 6, ".jsonl") == 0;
  if (recordTarget.empty() || recordTarget == "none" || jsonLines) {
    why = "serial numbers are kept in the records: give --record FILE.db or --record postgresql://..." +
          std::string(recordTarget == "none" ? " (not --no-record)" : jsonLines ? " (a JSON lines store keeps none)" : "");
    return false;
  }
  return true;
}

const Option* option(std::string_view name) {
  for (const Option& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

QCommandLineOption commandLineOption(const Option& o) {
  QStringList names;
  if (*o.shortName) names << QString::fromLatin1(o.shortName);
  names << QString::fromLatin1(o.name);
  // The image formats' names come from their table.
  QString help = QString::fromUtf8(o.help);
  help.replace(QLatin1String("{formats}"), QString::fromStdString(image::formatOptionHelp()));
  help.replace(QLatin1String("{fields}"), QString::fromStdString(image::formatNameList(false)));
  QCommandLineOption q(names, help, QString::fromLatin1(o.valueName));
  if (o.hidden) q.setFlags(QCommandLineOption::HiddenFromHelp);
  return q;
}

QCommandLineOption commandLineOption(std::string_view name) { return commandLineOption(*option(name)); }

std::string nameProblem(std::string_view option, std::string_view bytes) {
  if (util::isValidUtf8(bytes)) return {};
  return "--" + std::string(option) + " " + util::displayText(bytes) + ": " +
         (option == "operator" ? "an operator name" : "a station name") + " must be valid UTF-8";
}

std::string namesProblem(const QCommandLineParser& p, const Bytes& bytes) {
  // Only what was given: a parser of a command without these options would
  // warn about an unknown name.
  const QStringList found = p.optionNames();
  for (const char* name : {"station", "operator"}) {
    const QString option = QString::fromLatin1(name);
    if (!found.contains(option)) continue;
    if (std::string why = nameProblem(name, bytes(p.value(option))); !why.empty()) return why;
  }
  return {};
}

std::optional<Settings> readSettings(const QCommandLineParser& p, const QStringList& positional,
                                     const QStringList& ports, std::string& why, const Bytes& given) {
  const Bytes bytes = given ? given : Bytes([](const QString& s) { return s.toStdString(); });
  const auto isSet = [&](const char* name) { return p.isSet(QString::fromLatin1(name)); };
  const auto value = [&](const char* name) { return p.value(QString::fromLatin1(name)); };
  why = namesProblem(p, bytes);
  if (!why.empty()) return std::nullopt;
  if (positional.size() != 1) {
    why = "give one IMAGE";
    return std::nullopt;
  }
  Settings s;
  s.image = bytes(positional.first());
  if (!readImageSource(p, s.image, s.source, why)) return std::nullopt;
  if (ports.isEmpty() && !isSet("all")) {
    why = "give --port P (once or more) or --all";
    return std::nullopt;
  }
  std::vector<std::string> portTexts;
  for (const QString& text : ports) portTexts.push_back(bytes(text));
  auto specs = job::parsePortSpecs(portTexts, why);
  if (!specs) return std::nullopt;
  s.ports = std::move(*specs);
  s.all = ports.isEmpty();  // --port narrows --all to the ports given
  for (const QString& text : p.values(QStringLiteral("port-filter"))) {
    auto f = job::parsePortFilter(text.toStdString(), why);
    if (!f) return std::nullopt;
    s.filters.push_back(*f);
  }
  if (!s.filters.empty() && !s.all) {
    why = "--port-filter picks among the ports of --all, not --port";
    return std::nullopt;
  }
  if (isSet("count") && (!number(value("count"), s.count) || s.count < 1)) {
    why = "--count takes a number of boards, 1 or more";
    return std::nullopt;
  }
  if (isSet("retries") && !number(value("retries"), s.retries)) {
    why = "--retries takes a number, 0 or more";
    return std::nullopt;
  }
  if (isSet("record") && isSet("no-record")) {
    why = "give --record or --no-record, not both";
    return std::nullopt;
  }
  // File names keep the bytes they came as.
  s.recordTarget = isSet("no-record") ? std::string("none")
                   : isSet("record")  ? bytes(value("record"))
                                      : records::defaultTarget();
  s.spool = bytes(value("spool"));
  if (isSet("spool") && !records::isPgTarget(s.recordTarget)) {
    why = "--spool goes with --record postgresql://...";
    return std::nullopt;
  }
  s.json = isSet("json");
  s.quiet = isSet("quiet");
  s.bell = isSet("bell");
  s.context.station = isSet("station") ? bytes(value("station")) : job::hostName();
  s.context.operator_ = bytes(value("operator"));
  if (s.context.station.empty()) {
    why = "--station takes a name";
    return std::nullopt;
  }
  if (isSet("trace")) s.trace = bytes(value("trace"));
  if (!readSerialArgs(p, s.serial, s.recordTarget, why, bytes)) return std::nullopt;
  return s;
}

}  // namespace vt::station
