// veltrane-flash ports: COM1 and up with their devices. Opens nothing.

#include "cli/Commands.h"
#include "cli/Json.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Ports.h"
#include "job/Result.h"
#include "link/PlatformBackend.h"

namespace vt::cli {

// Lists the ports in the order the system query gives them, as one JSON object or one text line
// for each. Finding no port is not a failure: the exit code is still kExitOk, and with --json
// nothing is printed at all.
int runPorts(const QStringList& args) {
  Parser parser("ports", "COM1 and up with the system device each stands for and what the system knows of "
                         "it. Opens nothing.");
  parser->addOption(kJson);
  parser.setExamples("  veltrane-flash ports\n"
                     "  veltrane-flash ports --json");
  int code = 0;
  if (!parser.parse(args, code)) return code;
  if (!parser->positionalArguments().isEmpty()) return parser.usage("ports takes no arguments");
  const bool json = parser->isSet(kJson);

  const auto ports = link::listComPorts();
  for (const auto& p : ports) {
    const std::string name = job::comPort(p.com).given;
    if (json) {
      out(JsonObject()
              .add("port", name)
              .add("device", p.device)
              .add("description", p.description)
              .add("manufacturer", p.manufacturer)
              .add("serial_number", p.serialNumber)
              .add("vendor_id", p.vendorId)
              .add("product_id", p.productId)
              .add("stable_name", p.stableName)
              .str());
    } else {
      std::string line = name + "  " + p.device;
      // Unknown fields are left out, not marked, so the position of a field in the line says
      // nothing certain about which one it is. The JSON form keeps every key.
      for (const auto& f : {p.description, p.manufacturer, p.serialNumber}) if (f) line += "  " + *f;
      // One known half is enough to show the pair: vendor "1a2b" without a product gives
      // "1a2b:----".
      if (p.vendorId || p.productId) line += "  " + p.vendorId.value_or("----") + ":" + p.productId.value_or("----");
      if (p.stableName) line += "  " + *p.stableName;
      out(line);
    }
  }
  if (ports.empty() && !json) err(std::string(job::kNoPorts) + "; is the adapter plugged in? see docs/troubleshooting.md");
  return job::kExitOk;
}

}  // namespace vt::cli
