#include "cli/Options.h"

#include <cstdio>

#include "cli/Output.h"
#include "job/Result.h"
#include "util/Utf8.h"

namespace vt::cli {

Parser::Parser(const char* command, const char* description) : command_(command) {
  p_.setApplicationDescription(QString::fromUtf8(description));
  // Only -h and --help: Qt's own help option also brings --help-all, which
  // parse() does not act on, so the command would run.
  p_.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("This help, the command's options and the exit codes.")));
  p_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
}

bool Parser::parse(const QStringList& args, int& code) {
  if (!p_.parse(QStringList{QStringLiteral("veltrane-flash")} + args)) {
    err(command_ + ": " + p_.errorText().toStdString() + " (see veltrane-flash " + command_ + " --help)");
    code = job::kExitUsage;
    return false;
  }
  if (p_.isSet(QStringLiteral("help"))) {
    QString text = p_.helpText();
    // The usage line names the program as it was started; name the command.
    const qsizetype opts = text.indexOf(QStringLiteral(" [options]"));
    if (text.startsWith(QStringLiteral("Usage: ")) && opts > 0)
      text = QStringLiteral("Usage: veltrane-flash ") + QString::fromStdString(command_) + text.mid(opts);
    out((text + QStringLiteral("\n") + QString::fromUtf8(exitCodeHelp())).chopped(1).toStdString());
    code = job::kExitOk;
    return false;
  }
  return true;
}

int Parser::usage(const std::string& why) {
  err(command_ + ": " + why + " (see veltrane-flash " + command_ + " --help)");
  return job::kExitUsage;
}

const QCommandLineOption kJson(QStringLiteral("json"), QStringLiteral("One JSON object per line on standard output."));
const QCommandLineOption kTrace(QStringLiteral("trace"),
                                QStringLiteral("Write every byte written and arrived, and the events, to FILE."),
                                QStringLiteral("FILE"));
const QCommandLineOption kPort(QStringList{QStringLiteral("p"), QStringLiteral("port")},
                               QStringLiteral("The port: COMn or a device path (/dev/ttyUSB0)."), QStringLiteral("P"));

const QCommandLineOption kRecord(QStringLiteral("record"),
                                 QStringLiteral("Keep a record of every attempt in TARGET: FILE.db (SQLite), "
                                                "FILE.jsonl (JSON lines) or postgresql://[user@]host[:port]/dbname."),
                                 QStringLiteral("TARGET"));
const QCommandLineOption kStationName(QStringLiteral("station"),
                                      QStringLiteral("The station's name in the records (default: the host name)."),
                                      QStringLiteral("NAME"));
const QCommandLineOption kOperator(QStringLiteral("operator"), QStringLiteral("The operator's name in the records."),
                                   QStringLiteral("NAME"));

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
    if (QChar::isHighSurrogate(c) && i + 1 < argument.size() && argument.at(i + 1).isLowSurrogate()) {
      util::appendUtf8(out, QChar::surrogateToUcs4(c, argument.at(i + 1).unicode()));
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out += static_cast<char>(c & 0xFF);
    } else if (QChar::isSurrogate(c)) {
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

std::string traceNote(const link::TraceFile& trace) {
  const std::string why = trace.failure();
  return why.empty() ? std::string() : ", trace incomplete: " + why;
}

int traceEnd(const link::TraceFile& trace, int code) {
  const std::string why = trace.failure();
  if (why.empty()) return code;
  err("the trace could not be written completely: " + why);
  return code == job::kExitOk ? job::kExitIncomplete : code;
}

std::optional<job::PortSpec> onePort(Parser& parser, int& code) {
  const QStringList given = parser->values(kPort);
  if (given.size() != 1) {
    code = parser.usage("give the port once: --port COMn or --port /dev/ttyUSB0");
    return std::nullopt;
  }
  std::string why;
  auto spec = job::parsePortSpec(bytesOf(given.first()), why);
  if (!spec) code = parser.usage(why);
  return spec;
}

}  // namespace vt::cli
