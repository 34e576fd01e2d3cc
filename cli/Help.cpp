// The help texts of veltrane-flash: the commands and the exit codes.

#include "cli/Commands.h"
#include "cli/Options.h"
#include "image/Formats.h"

namespace vt::cli {

// The exit-code table as one string literal, joined from adjacent pieces by the compiler, so the
// pointer stays valid for the whole run and nobody frees it. The numbers are typed out here and
// not taken from the job::kExit constants that the commands return, so a new or changed code has
// to be entered in both places, and in the manual page that repeats the table. The closing rule
// about several ports follows the order in which the ports were given, not the order in which they
// finish. The text already ends with a line break, and mainHelp() appends it as its last section.
const char* exitCodeHelp() {
  return "Exit codes:\n"
         "    0  done\n"
         "    2  usage error (also a trace file that cannot be written or is not a regular\n"
         "       file, a new file or /dev/null; nothing is sent)\n"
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
         "   13  done, but its trace or a record could not be written completely (or the\n"
         "       result lines could not be written to standard output)\n"
         "  130  interrupted (SIGINT, SIGTERM or SIGHUP; station: the second one); wins\n"
         "       over every other code\n"
         "  With several ports: 0 when all succeeded, else the code of the first failed\n"
         "  port in the order given.\n";
}

QString mainHelp() {
  return QStringLiteral(
             "Usage: veltrane-flash [options] COMMAND [options] [arguments]\n"
             "Writes a firmware image into a device through its UART boot loader, from a terminal or a script.\n"
             "\n"
             "Commands:\n"
             "  ports                           COM1 and up with the system device of each\n"
             "  scan [--port P ...] [--all]     the Auto Scan probe over COM1 to COM15, then the ports above\n"
             "  write IMAGE (--port P [--port P ...] | --scan | --all)\n"
             "                                  probe and Download Code, on several ports at once\n"
             "  info IMAGE                      what an image holds and whether it would be sent\n"
             "                                  (info, write, station: --format %1 and pack's\n"
             "                                  --start ... make IMAGE from a raw binary or Intel HEX file)\n"
             "  pack FIRMWARE --start ADDR ... -o IMAGE\n"
             "                                  an image from a raw binary or an Intel HEX file\n"
             "  station IMAGE (--port P ... | --all)\n"
             "                                  flashes every board as it is inserted, counts, records\n"
             "  records                         lists the records (--csv, --json, --summary)\n"
             "  config                          what the configuration file sets, and where each value comes from\n"
             "  pins --port P PINS              the pin output command (\"IO Set OK\" / \"IO Set Fail\")\n"
             "  device-id --port P ID           sends the device ID\n"
             "  send70 --port P                 sends the '70' command\n"
             "  help COMMAND                    the same as COMMAND --help\n"
             "\n"
             "Options (these may also stand before the command):\n"
             "  -p, --port <P>                  the port: COMn, a device path or socket://HOST:PORT\n"
             "                                  (default: VELTRANE_PORT)\n"
             "  --port-filter <F>               ports by what they are: vid=HEX, pid=HEX, serial=TEXT, name=GLOB\n"
             "  -b, --baud <RATE>               115200, the boot loader's only rate\n"
             "  --json                          one JSON object per line on standard output\n"
             "  --trace <FILE>                  the wire trace\n"
             "  -q, --quiet                     no progress, only the results\n"
             "  -h, --help                      this text\n"
             "  -v, --version                   the version\n"
             "\n"
             "Ports are COMn, a device path or socket://HOST:PORT. COMn is the entry COMn of\n"
             "the folder named by VELTRANE_COM_DIR when it is set, otherwise the n-th serial\n"
             "port of the system (USB adapters first, then ACM devices, then the others). A\n"
             "relative folder is taken from the working directory. socket://HOST:PORT is a\n"
             "port of a serial device server on the network (HOST a name, an IPv4 address or\n"
             "an IPv6 address in brackets: socket://[::1]:4001). VELTRANE_PORT gives the port\n"
             "when neither --port, --scan nor --all is given.\n"
             "\n"
             "File names are taken as the bytes given; one that is not valid UTF-8 is shown\n"
             "with U+FFFD for each such byte. A port path must be valid UTF-8.\n"
             "\n"
             "Examples:\n"
             "  veltrane-flash ports\n"
             "  veltrane-flash scan\n"
             "  veltrane-flash write app-image.bin --port COM3\n"
             "\n")
             .arg(QString::fromStdString(image::formatNameList(false, "|", "|"))) +
         QString::fromUtf8(exitCodeHelp());
}

}  // namespace vt::cli
