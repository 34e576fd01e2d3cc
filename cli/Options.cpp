/*
 * Turns the program's arguments into checked options for the commands. argumentsOf() makes text
 * that bytesOf() can turn back into the bytes that came in, so the trace and port names go through
 * bytesOf() before use. commandFirst() puts the command in front of the options common to the
 * commands, and Parser::parse() then settles help, usage errors and refused options. Failures are
 * printed here, and the caller gets false, nullopt or an exit code to pass on. The checks against
 * the image have to run before a record, spool or trace file is written.
 */
#include "cli/Options.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cli/Output.h"
#include "job/Hints.h"
#include "job/Result.h"
#include "link/LineSettings.h"
#include "station/Options.h"
#include "records/PgUrl.h"
#include "util/Files.h"
#include "records/PgUrl.h"
#include "util/Utf8.h"

namespace vt::cli {

namespace {

constexpr int kOnlyBaud = link::kProtocolBaud;

// An unknown option as it was typed ("-b", "--frobnicate").
std::string asTyped(const QString& name, const QStringList& args) {
  // Qt reports an unknown name without its dashes, so the arguments are searched for the spelling
  // the user typed. For "--frob=3" the dashes and the value are cut, "frob" matches, and "--frob"
  // is returned.
  for (const QString& a : args) {
    if (!a.startsWith(QLatin1Char('-'))) continue;
    QString n = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
    n = n.left(n.indexOf(QLatin1Char('=')) < 0 ? n.size() : n.indexOf(QLatin1Char('=')));
    if (n == name) return a.left(a.indexOf(QLatin1Char('=')) < 0 ? a.size() : a.indexOf(QLatin1Char('='))).toStdString();
  }
  // Reached when no argument matches the name as a whole; the dashes are then chosen by its
  // length, one for a single letter and two for a longer name.
  return (name.size() == 1 ? "-" : "--") + name.toStdString();
}

// The text wrapped at 79 columns; its own line breaks stay.
QString wrapped(const QString& text) {
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QString line;
    for (const QString& word : paragraph.split(QLatin1Char(' '))) {
      // The 1 is the space before the word: 70 characters and a word of 8 make exactly 79 and
      // still fit. A word longer than 79 is never split and gets a line to itself. Spaces at the
      // start of a paragraph are lost, because the line is still empty when they are joined.
      if (!line.isEmpty() && line.size() + 1 + word.size() > 79) {
        out << line;
        line.clear();
      }
      line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    out << line;
  }
  return out.join(QLatin1Char('\n'));
}

}  // namespace

Parser::Parser(const char* command, const char* description) : command_(command) {
  p_.setApplicationDescription(wrapped(QString::fromUtf8(description)));
  // Only -h and --help: Qt's own help option also brings --help-all, which
  // parse() does not act on, so the command would run.
  p_.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("This help: the command's options and examples.")));
  // Without this mode Qt would read "-port" as the letters p, o, r and t. asTyped() depends on it
  // too, as a word after one dash is then reported as one unknown name.
  p_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
}

bool Parser::parse(const QStringList& args, int& code) {
  // Qt skips the first entry as the program's name, so one is put in front; without it the first
  // real argument would be lost.
  if (!p_.parse(QStringList{QStringLiteral("veltrane-flash")} + args)) {
    const QStringList unknown = p_.unknownOptionNames();
    std::string why;
    if (!unknown.isEmpty()) {
      why = "unknown option '" + asTyped(unknown.first(), args) + "'";
    } else {
      why = p_.errorText().toStdString();  // "Missing value after '--port'."
      // The text is set between the command's name and a pointer to --help, so Qt's full stop and
      // capital go: "Missing value after '--port'." becomes "missing value after '--port'".
      if (!why.empty() && why.back() == '.') why.pop_back();
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    code = usage(why);
    return false;
  }
  // Help comes after the parse and before the checks below: a line with an unknown option is a
  // usage error even with --help, while --help beside a wrong baud rate still prints the help.
  if (p_.isSet(QStringLiteral("help"))) {
    QString text = p_.helpText();
    // The usage line names the program as it was started; name the command.
    const qsizetype opts = text.indexOf(QStringLiteral(" [options]"));
    // Only the part before " [options]" is replaced, so the positional arguments Qt lists after it
    // stay in the usage line. If Qt's text has another form, for example translated, it is left as
    // it is.
    if (text.startsWith(QStringLiteral("Usage: ")) && opts > 0)
      text = QStringLiteral("Usage: veltrane-flash ") + QString::fromStdString(command_) + text.mid(opts);
    if (!examples_.empty()) text += QStringLiteral("\nExamples:\n") + QString::fromStdString(examples_) + QLatin1Char('\n');
    text += QStringLiteral("\nThe exit codes: veltrane-flash --help, or the manual page veltrane-flash(1).");
    out(text.toStdString());
    code = job::kExitOk;
    return false;
  }
  // The names found on the command line (an option the command does not
  // take is never found: the parse refused it).
  const QStringList found = p_.optionNames();
  // optionNames() holds the spelling that was used, "b" or "baud", so every name of the option is
  // tried. Looking in the found names also works for an option that the command never added to its
  // parser.
  const auto has = [&](const QCommandLineOption& o) {
    for (const QString& n : o.names())
      if (found.contains(n)) return true;
    return false;
  };
  if (has(kBaud)) {
    // Every value counts: a later -b does not hide an earlier one.
    const QStringList rates = p_.values(kBaud);
    // Equal repeats pass this test: two values that are the same give a count of 2 and a size of
    // 2. They then go on to the check of the rate itself.
    if (rates.size() > 1 && rates.count(rates.first()) != rates.size()) {
      code = usage("-b/--baud given " + std::to_string(rates.size()) + " times with different rates (" +
                   bytesOf(rates.join(QStringLiteral(", "))) + "); give it once: the boot loader runs at " + std::to_string(kOnlyBaud) + " baud only");
      return false;
    }
    // The comparison is between texts, not numbers, so the right rate written with a leading zero
    // is refused as well.
    if (rates.first() != QString::number(kOnlyBaud)) {
      code = usage("the boot loader runs at " + std::to_string(kOnlyBaud) + " baud only");
      return false;
    }
  }
  if (has(kVerify)) {
    code = usage("the boot loader has no read command: OK means every block was acknowledged at its address and "
                 "both closing items were answered");
    return false;
  }
  // Names are text in every record (JSON, the databases): bytes that are
  // not UTF-8 would be kept as '?', so they are refused here, before
  // anything is opened.
  if (const std::string why = station::namesProblem(p_, bytesOf); !why.empty()) {
    code = usage(why);
    return false;
  }
  return true;
}

int Parser::usage(const std::string& why) {
  err(command_ + ": " + why + "; see `veltrane-flash " + command_ + " --help`");
  return job::kExitUsage;
}

const QCommandLineOption kJson = station::commandLineOption("json");
const QCommandLineOption kTrace = station::commandLineOption("trace");
const QCommandLineOption kPort = station::commandLineOption("port");

const QCommandLineOption kPortFilter = station::commandLineOption("port-filter");

std::optional<std::vector<job::PortFilter>> portFilters(Parser& parser, int& code) {
  std::vector<job::PortFilter> filters;
  // The first filter that cannot be read ends the loop with a usage error; those after it are not
  // looked at. Without the option the list is empty, which is a valid result and differs from
  // nullopt.
  for (const QString& text : parser->values(kPortFilter)) {
    std::string why;
    auto f = job::parsePortFilter(text.toStdString(), why);
    if (!f) {
      code = parser.usage(why);
      return std::nullopt;
    }
    filters.push_back(*f);
  }
  return filters;
}

std::optional<std::vector<job::PortSpec>> filteredScanPorts(const std::vector<job::PortFilter>& filters, int& code) {
  auto ports = job::filterPorts(job::candidatePorts(), filters);
  // An empty result has two causes with different advice: the machine has no serial ports at all,
  // or it has some and none matches. Both end with the same exit code.
  if (ports.empty() && job::noSerialPorts()) {
    err(std::string(job::kNoPorts) + "; " + job::noPortsHint());
    code = job::kExitNoDevice;
    return std::nullopt;
  }
  if (ports.empty()) {
    err("no port of " + job::candidatesText() + " matches --port-filter " + job::filtersText(filters) +
        "; `veltrane-flash ports` lists what each port is");
    code = job::kExitNoDevice;
    return std::nullopt;
  }
  return ports;
}
const QCommandLineOption kRecord = station::commandLineOption("record");
const QCommandLineOption kStationName = station::commandLineOption("station");
const QCommandLineOption kOperator = station::commandLineOption("operator");
const QCommandLineOption kSpool = station::commandLineOption("spool");

const QCommandLineOption kBaud = station::commandLineOption("baud");
const QCommandLineOption kVerify = station::commandLineOption("verify");

QStringList givenPorts(QCommandLineParser& p, bool chosenOtherwise) {
  const QStringList ports = p.values(kPort);
  // Ports on the command line win over the variable, and a command that picks its ports another
  // way gets the empty list without the variable being read.
  if (!ports.isEmpty() || chosenOtherwise) return ports;
  // The variable names one port and is not split at commas or spaces. A value of blanks only
  // counts as not set.
  const QString fromEnv = qEnvironmentVariable("VELTRANE_PORT").trimmed();
  return fromEnv.isEmpty() ? QStringList{} : QStringList{fromEnv};
}

std::optional<QStringList> commandFirst(const QStringList& args) {
  // The options common to the commands, with a value and without.
  static const QStringList withValue{"-p", "--port", "--trace", "-b", "--baud", "--port-filter",
                                     "--record", "--station", "--operator"};
  static const QStringList flags{"--json", "-q", "--quiet", "--scan", "--all", "--verify", "--no-record", "-h", "--help"};
  QStringList before;
  qsizetype i = 0;
  // The loop stops at the first argument without a dash, which is the command; a lone "-" also
  // ends it. "-p COM3 write x.bin" comes out as "write -p COM3 x.bin".
  for (; i < args.size() && args[i].startsWith(QLatin1Char('-')) && args[i] != QLatin1String("-"); ++i) {
    const QString& a = args[i];
    const QString name = a.left(a.indexOf(QLatin1Char('=')) < 0 ? a.size() : a.indexOf(QLatin1Char('=')));
    if (withValue.contains(name)) {
      before << a;
      // "--port=COM3" carries its value, so nothing more is taken. Otherwise the next argument is
      // moved along unread, even if it starts with a dash.
      if (!a.contains(QLatin1Char('=')) && i + 1 < args.size()) before << args[++i];
    } else if (flags.contains(name)) {
      before << a;
    } else {
      err("unknown option '" + name.toStdString() + "'; see `veltrane-flash --help`");
      return std::nullopt;
    }
  }
  if (i >= args.size()) {
    err("give a command after the options; see `veltrane-flash --help`");
    return std::nullopt;
  }
  return QStringList{args[i]} + before + args.mid(i + 1);
}

void hidePasswords(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    char* text = argv[i];
    // The pointer moves past the nine characters of "--record=", so the spans found in the copy
    // are offsets from the same place that memset() writes to.
    if (std::strncmp(text, "--record=", 9) == 0) text += 9;
    const std::string target(text);
    // Each character is overwritten where it stands, so the argument keeps its length and its
    // closing null.
    for (const auto& [first, last] : records::passwordSpans(target)) std::memset(text + first, 'x', last - first);
  }
}

QStringList argumentsOf(int argc, char** argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i) {
    std::string_view bytes(argv[i] ? argv[i] : "");
    QString text;
    while (!bytes.empty()) {
      char32_t cp = 0;
      const std::size_t n = util::utf8Sequence(bytes, cp);
      if (n) {
        text += QString::fromUcs4(&cp, 1);
        bytes.remove_prefix(n);
      } else {
        // A byte that starts no valid sequence is kept in the low half of a surrogate: 0xE9
        // becomes U+DCE9. Only this one byte is consumed, so decoding picks up again at the next
        // one.
        text += QChar(static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(bytes[0])));
        bytes.remove_prefix(1);
      }
    }
    args << text;
  }
  return args;
}

std::string bytesOf(const QString& argument) {
  std::string out;
  for (qsizetype i = 0; i < argument.size(); ++i) {
    const char16_t c = argument.at(i).unicode();
    // Pairs have to be tested first, because the second half of a real character can look like a
    // kept byte. U+1F480 is D83D DC80; taken singly, it would come out as U+FFFD and the byte
    // 0x80.
    if (QChar::isHighSurrogate(c) && i + 1 < argument.size() && argument.at(i + 1).isLowSurrogate()) {
      util::appendUtf8(out, QChar::surrogateToUcs4(c, argument.at(i + 1).unicode()));
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out += static_cast<char>(c & 0xFF);
    } else if (QChar::isSurrogate(c)) {
      // A lone surrogate outside the kept range stands for no byte and has no UTF-8 form, so
      // U+FFFD takes its place.
      util::appendUtf8(out, 0xFFFD);
    } else {
      util::appendUtf8(out, c);
    }
  }
  return out;
}

bool openTrace(QCommandLineParser& p, link::TraceFile& trace, const std::vector<std::string>& notThese) {
  if (!p.isSet(kTrace)) return true;
  std::string why;
  if (trace.open(bytesOf(p.value(kTrace)), why, notThese)) return true;
  err("cannot write the trace file " + why);
  return false;
}

bool recordsBesideImage(const std::string& image, const std::string& recordTarget, const std::string& spool) {
  // An empty name means that there is no such file, and it never counts as the image.
  const auto isImage = [&](const std::string& file) { return !file.empty() && util::sameFile(file, image); };
  // On Windows a port or a console device is no store either.
  for (const std::string& file : {records::isPgTarget(recordTarget) ? std::string() : recordTarget, spool}) {
    // A PostgreSQL target is not a file, so the loop sees an empty name in its place and passes
    // over it; the spool is still checked.
    if (!file.empty() && util::isWindowsDeviceName(file)) {
      err("cannot keep the records in " + file + ": not a regular file (a port or a console device)");
      return false;
    }
  }
  if (!records::isPgTarget(recordTarget) && isImage(recordTarget)) {
    err("cannot keep the records in " + recordTarget + ": this is the image; the records would change it");
    return false;
  }
  if (isImage(spool)) {
    err("cannot use " + spool + " as the spool: this is the image; the spool would change it");
    return false;
  }
  return true;
}

bool traceBesideImage(QCommandLineParser& p, const std::string& image) {
  if (!p.isSet(kTrace)) return true;
  const std::string trace = bytesOf(p.value(kTrace));
  if (!util::sameFile(trace, image)) return true;
  err("cannot write the trace file " + trace + ": this is the image; the trace would overwrite it");
  return false;
}

std::string traceNote(const link::TraceFile& trace) {
  const std::string why = trace.failure();
  return why.empty() ? std::string() : ", trace incomplete: " + why;
}

int traceEnd(const link::TraceFile& trace, int code, bool say) {
  const std::string why = trace.failure();
  if (why.empty()) return code;
  if (say) err("the trace could not be written completely: " + why);
  return code == job::kExitOk ? job::kExitIncomplete : code;
}

std::optional<job::PortSpec> onePort(Parser& parser, int& code) {
  const QStringList given = givenPorts(*parser, false);
  // VELTRANE_PORT fills in when --port is absent. Two --port options are refused even if they name
  // the same port.
  if (given.size() != 1) {
    code = parser.usage("give the port once: --port COMn, --port /dev/ttyUSB0 or --port socket://HOST:PORT");
    return std::nullopt;
  }
  std::string why;
  auto spec = job::parsePortSpec(bytesOf(given.first()), why);
  if (!spec) code = parser.usage(why);
  return spec;
}

}  // namespace vt::cli
