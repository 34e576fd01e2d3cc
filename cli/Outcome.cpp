/*
 * Turns what happened on one port into what a script sees. portOutcome() maps the updater's enum
 * to the command line's own, and exitCodeOf() and outcomeName() map that to a number and to a
 * text. The functions keep no state, so they can be called in any order and from any thread.
 * NoDevice has no counterpart in portOutcome(), so a caller has to set it itself when the update
 * does not get to run.
 */
#include "cli/Outcome.h"

namespace vt::cli {

PortOutcome portOutcome(update::Outcome o) {
  using update::Outcome;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when one is added. The same holds for the two switches below.
  switch (o) {
    case Outcome::Ok:
      return PortOutcome::Ok;
    case Outcome::BadImage:
    case Outcome::ImageChanged:  // the cause is the image, not the device
      return PortOutcome::ImageRefused;
    case Outcome::NoHandshake:
      return PortOutcome::NoHandshake;
    case Outcome::ConfigFailed:
      return PortOutcome::ConfigFailed;
    case Outcome::StartAddressFailed:
      return PortOutcome::StartAddressFailed;
    case Outcome::EndAddressFailed:
      return PortOutcome::EndAddressFailed;
    case Outcome::TransferFailed:
      return PortOutcome::TransferFailed;
    case Outcome::ClosingFailed:
      return PortOutcome::ClosingFailed;
    case Outcome::LinkFailed:
      return PortOutcome::LinkFailed;
    case Outcome::Interrupted:
      return PortOutcome::Interrupted;
  }
  // Reached only by a value that matches no case; it counts as a link failure, so it cannot pass
  // for success.
  return PortOutcome::LinkFailed;
}

// TransferFailed, for example, gives 9. kExitUsage and kExitNotConfirmed have no port outcome and
// do not come from here.
int exitCodeOf(PortOutcome o) {
  switch (o) {
    case PortOutcome::Ok:
      return kExitOk;
    case PortOutcome::ImageRefused:
      return kExitImage;
    case PortOutcome::NoDevice:
      return kExitNoDevice;
    case PortOutcome::NoHandshake:
      return kExitNoHandshake;
    case PortOutcome::ConfigFailed:
      return kExitConfig;
    case PortOutcome::StartAddressFailed:
      return kExitStartAddress;
    case PortOutcome::EndAddressFailed:
      return kExitEndAddress;
    case PortOutcome::TransferFailed:
      return kExitTransfer;
    case PortOutcome::ClosingFailed:
      return kExitClosing;
    case PortOutcome::LinkFailed:
      return kExitLink;
    case PortOutcome::Interrupted:
      return kExitInterrupted;
  }
  return kExitLink;
}

// The texts are literals, so the pointer stays valid and must not be freed. Scripts compare them,
// so changing one breaks its readers.
const char* outcomeName(PortOutcome o) {
  switch (o) {
    case PortOutcome::Ok:
      return "ok";
    case PortOutcome::ImageRefused:
      return "image_refused";
    case PortOutcome::NoDevice:
      return "no_device";
    case PortOutcome::NoHandshake:
      return "no_handshake";
    case PortOutcome::ConfigFailed:
      return "config_failed";
    case PortOutcome::StartAddressFailed:
      return "start_address_failed";
    case PortOutcome::EndAddressFailed:
      return "end_address_failed";
    case PortOutcome::TransferFailed:
      return "transfer_failed";
    case PortOutcome::ClosingFailed:
      return "closing_failed";
    case PortOutcome::LinkFailed:
      return "link_failed";
    case PortOutcome::Interrupted:
      return "interrupted";
  }
  // Matches the fallback of exitCodeOf(), so the name and the number agree for an unknown value as
  // well.
  return "link_failed";
}

const char* exitCodeHelp() {
  // The numbers are typed by hand, not taken from ExitCode, so a changed code has to be changed in
  // both places.
  return "Exit codes:\n"
         "    0  done\n"
         "    2  usage error (also a trace file that cannot be written; nothing is sent)\n"
         "    3  image refused or unreadable (nothing opened, nothing sent)\n"
         "    4  the port could not be opened (absent, busy, no permission) or no device\n"
         "       answered the probe\n"
         "    5  no handshake\n"
         "    6  configuration item 1, 2, 3 or 4 refused or not answered\n"
         "    7  start address refused (item 9)\n"
         "    8  end address refused (item 10)\n"
         "    9  a block not acknowledged in time\n"
         "   10  closing item 5 or 7 not answered\n"
         "   11  the port failed or was lost after it was opened\n"
         "   12  the device did not confirm (pins: \"IO Set Fail\"; device-id: not acknowledged)\n"
         "  130  interrupted (SIGINT or SIGTERM); wins over every other code\n"
         "  With several ports: 0 when all succeeded, else the code of the first failed\n"
         "  port in the order given.\n";
}

}  // namespace vt::cli
