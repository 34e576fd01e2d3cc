// veltrane-flash pins, device-id and send70: one command on one open port.

#include "cli/Commands.h"
#include "cli/Json.h"
#include "cli/Output.h"
#include "cli/Pins.h"
#include "cli/PortCommand.h"
#include "job/Hints.h"
#include "job/Result.h"
#include "protocol/Commands.h"
#include "util/Hex.h"

namespace vt::cli {

int runPins(const QStringList& args) {
  Parser parser("pins", "The pin output command: sets the pins given, clears the others, and prints \"IO Set OK\" "
                        "or \"IO Set Fail\" (exit 12). P0.15 to P0.17 cannot be set.");
  std::uint32_t pattern = 0;
  parser.setExamples("  veltrane-flash pins --port COM3 0,1,7      (P0.0, P0.1 and P0.7 set, the others clear)\n"
                     "  veltrane-flash pins --port COM3 0x00000083");
  PortCommand c;
  c.argument = "PINS";
  c.argumentHelp = "Pin numbers 0 to 31, comma-separated (0,5,31), or a pattern (0x80000021).";
  c.check = [&](const QString& text) -> std::optional<std::string> {
    std::string why;
    const auto p = parsePins(text.toStdString(), why);
    if (!p) return why;
    if (*p & kLockedPins) return std::string("P0.15, P0.16 and P0.17 cannot be set");
    pattern = *p;
    return std::nullopt;
  };
  c.body = [&](Session& s, const job::PortSpec& port, bool json) {
    const bool ok = protocol::setPinOutput(s.link, pattern);
    const char* text = ok ? protocol::kIoSetOk : protocol::kIoSetFail;
    std::string lost;
    const int rc = confirmed(s, ok, &lost);
    lost = job::withoutPortName(lost, port.given);  // the line names the port once
    if (json)
      out(JsonObject()
              .add("port", port.given)
              .add("device", s.link.openedDevice())
              .add("pattern", "0x" + util::hexNumber(pattern, 8))
              .add("result", text)
              .add("exit_code", traceEnd(s.traceFile, rc, false))
              .add("detail", lost)
              .str());
    else
      out(port.given + ": " + text + (lost.empty() ? "" : ": " + lost) + s.traceNote());
    return rc;
  };
  return runPortCommand(parser, args, c);
}
int runDeviceId(const QStringList& args) {
  Parser parser("device-id", "Sends the device ID and prints whether the device acknowledged it (exit 12 when not).");
  int id = 0;
  parser.setExamples("  veltrane-flash device-id --port COM3 12");
  PortCommand c;
  c.argument = "ID";
  c.argumentHelp = "0 to 200: 0 to 9 go as '0' to '9', 10 and above as 'A' on.";
  c.check = [&](const QString& text) -> std::optional<std::string> {
    bool num = false;
    id = text.toInt(&num);
    if (!num || id < 0 || id > 200) return std::string("the ID is a number from 0 to 200");
    return std::nullopt;
  };
  c.body = [&](Session& s, const job::PortSpec& port, bool json) {
    const bool ok = protocol::SendDeviceID(s.link, {}, id);
    std::string lost;
    const int rc = confirmed(s, ok, &lost);
    lost = job::withoutPortName(lost, port.given);  // the line names the port once
    if (json)
      out(JsonObject()
              .add("port", port.given)
              .add("device", s.link.openedDevice())
              .add("id", id)
              .add("acknowledged", ok)
              .add("exit_code", traceEnd(s.traceFile, rc, false))
              .add("detail", lost)
              .str());
    else
      out(port.given + ": device ID " + std::to_string(id) + (ok ? " acknowledged" : " not acknowledged") +
          (lost.empty() ? "" : ": " + lost) + s.traceNote());
    return rc;
  };
  return runPortCommand(parser, args, c);
}

int runSend70(const QStringList& args) {
  Parser parser("send70", "Sends the '70' command; nothing is awaited.");
  parser.setExamples("  veltrane-flash send70 --port COM3");
  PortCommand c;
  c.body = [](Session& s, const job::PortSpec& port, bool json) {
    protocol::Send70AndQuit(s.link, {});
    s.outcome("ok");
    if (json)
      out(JsonObject().add("port", port.given).add("device", s.link.openedDevice()).add("sent", true).str());
    else
      out(port.given + ": '70' sent" + s.traceNote());
    return job::kExitOk;
  };
  return runPortCommand(parser, args, c);
}

}  // namespace vt::cli
