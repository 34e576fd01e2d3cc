#include "cli/Options.h"

#include <cstdio>

#include "cli/Output.h"
#include "job/Result.h"

namespace vt::cli {

Parser::Parser(const char* command, const char* description) : command_(command) {
  p_.setApplicationDescription(QString::fromUtf8(description));
  p_.addHelpOption();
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
    std::fputs((text + QStringLiteral("\n") + QString::fromUtf8(exitCodeHelp())).toLocal8Bit().constData(), stdout);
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

const QCommandLineOption kPortFilter(
    QStringLiteral("port-filter"),
    QStringLiteral("Only ports that are F: vid=HEX, pid=HEX (the USB IDs), serial=TEXT, name=GLOB (COMn, the device "
                   "or its by-id name), as `veltrane-flash ports` shows them; repeatable, all must match."),
    QStringLiteral("F"));

std::optional<std::vector<job::PortFilter>> portFilters(Parser& parser, int& code) {
  std::vector<job::PortFilter> filters;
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
  auto ports = job::filterPorts(job::scanPorts(), filters);
  if (ports.empty()) {
    err("no port of " + job::scanRangeText() + " matches --port-filter " + job::filtersText(filters) +
        "; `veltrane-flash ports` lists what each port is");
    code = job::kExitNoDevice;
    return std::nullopt;
  }
  return ports;
}
const QCommandLineOption kRecord(QStringLiteral("record"),
                                 QStringLiteral("Keep a record of every attempt in TARGET: FILE.db (SQLite), "
                                                "FILE.jsonl (JSON lines) or postgresql://[user@]host[:port]/dbname."),
                                 QStringLiteral("TARGET"));
const QCommandLineOption kStationName(QStringLiteral("station"),
                                      QStringLiteral("The station's name in the records (default: the host name)."),
                                      QStringLiteral("NAME"));
const QCommandLineOption kOperator(QStringLiteral("operator"), QStringLiteral("The operator's name in the records."),
                                   QStringLiteral("NAME"));

bool openTrace(QCommandLineParser& p, link::TraceFile& trace) {
  if (!p.isSet(kTrace)) return true;
  std::string why;
  if (trace.open(p.value(kTrace).toStdString(), why)) return true;
  err("cannot write the trace file " + why);
  return false;
}

std::optional<job::PortSpec> onePort(Parser& parser, int& code) {
  const QStringList given = parser->values(kPort);
  if (given.size() != 1) {
    code = parser.usage("give the port once: --port COMn or --port /dev/ttyUSB0");
    return std::nullopt;
  }
  std::string why;
  auto spec = job::parsePortSpec(given.first().toStdString(), why);
  if (!spec) code = parser.usage(why);
  return spec;
}

}  // namespace vt::cli
