/*
 * Turns the argument vector into an Options value and holds the help text. parseArgs walks the
 * arguments once, left to right, and stores a value as soon as it has passed its check, so after
 * an error o still holds what came before the bad argument. Port numbers, addresses and the delay
 * go through parseUnsigned, the check words and item 3 through parseHex8. Rules that join several
 * options, such as --dir for ports, are tested after the loop, so the order of the options does
 * not matter to them.
 */
#include "sim/program/Options.h"

#include <array>
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>

namespace vt::sim {

namespace {

// Accepts the text only if all of it is a number: from_chars takes no sign or leading space here,
// and a stop before the end or a value beyond 64 bits gives nullopt. In base 16, "0x1000" and
// "1000" both give 4096; "0x" alone keeps its prefix, stops at the x and is refused.
std::optional<std::uint64_t> parseUnsigned(const std::string& s, int base) {
  std::string_view v = s;
  if (base == 16 && v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

bool parseHex8(const std::string& s, std::uint32_t& out) {
  std::string_view v = s;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
  // The length is taken after the prefix, so leading zeros must be written out: "100" is refused,
  // "00000100" gives 0x100. It also means that the cast below cannot lose bits.
  if (v.size() != 8) return false;
  auto n = parseUnsigned(std::string(v), 16);
  if (!n) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}

// Shifts rather than copies memory, so the order does not depend on the host: 0x12345678 gives 12
// 34 56 78, as typed.
std::array<std::uint8_t, 4> bytesBE(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

}  // namespace

// Each list keeps command-line order, so "--silent 5 --com 7 --com 3" gives 7. The 0 for no port
// at all can match no port given on the command line, as parseArgs accepts 1 to 255.
int firstPort(const Options& o) {
  if (!o.com.empty()) return o.com.front();
  if (!o.silent.empty()) return o.silent.front();
  if (!o.absent.empty()) return o.absent.front();
  return 0;
}

// The defaults in this text are typed by hand: 1000..4FFF repeats imageStart and imageEnd of
// Options, and pacing "on" repeats the first assignment in parseArgs. A changed default has to be
// changed here too.
void usage(std::ostream& os) {
  os << "usage: veltrane-sim [options]\n"
        "  --dir DIR           folder for the port links (created if missing)\n"
        "  --com N             publish DIR/COMN with a device behind it (repeatable)\n"
        "  --silent N          publish DIR/COMN that opens but never answers (repeatable)\n"
        "  --absent N          publish DIR/COMN with no board in it (repeatable); with\n"
        "                      --control a board can be inserted later\n"
        "  --control           read fixture commands from stdin, one a line: insert N,\n"
        "                      remove N, unplug N, plug N (see veltrane-sim(1)); each\n"
        "                      line is answered on stdout with \"ok LINE\" or\n"
        "                      \"error LINE: REASON\" once it has taken effect\n"
        "  --fault RULE        fault rule for every device (repeatable, see below)\n"
        "  --pacing on|off     model the wire at 115200 baud (default on)\n"
        "  --delay-us N        processing time of every command, microseconds (default 0)\n"
        "  --check-word1 HEX8  the four bytes of item 1, in order (default 12345678)\n"
        "  --check-word2 HEX8  the four bytes of item 2 (default 9ABCDEF0)\n"
        "  --item3 HEX8        the 32-bit value of item 3 (default 00000100)\n"
        "  --memory-out FILE   on exit: device memory from the announced start to the\n"
        "                      announced end inclusive (empty if none was announced);\n"
        "                      the first port's memory; with %n in FILE, one file per\n"
        "                      port, %n replaced by its COM number; with %u, one file\n"
        "                      per board, %u replaced by the board's number on its\n"
        "                      port (from 1); a board removed with --control has its\n"
        "                      file written when it is removed\n"
        "  --frames-out FILE   on exit: one line per frame received: time in us, then\n"
        "                      the bytes in hex (block frames: their first 7 bytes)\n"
        "  --replay TRACE      every --com device answers as the device of the wire trace\n"
        "                      did (no pacing of its own: the trace holds the wire time);\n"
        "                      the first frame that differs from the trace is reported on\n"
        "                      standard error and the device falls silent\n"
        "  --port-of-trace P   the port of the trace to replay (COMn or the path as traced;\n"
        "                      default: the port that reached Download Code)\n"
        "  --lenient           after a deviation, answer as the simulated device does;\n"
        "                      times that go back in the trace are a warning\n"
        "  --trace FILE        write the wire trace of the device side ('>' written by the\n"
        "                      device, '<' received by it)\n"
        "  --write-image FILE  write a sample image that matches the check words and the\n"
        "                      item-3 value, then exit unless ports are published too\n"
        "  --start HEX --end HEX   its address range (default 1000..4FFF)\n"
        "  --exit-on-eof       end when stdin closes (with --control: after its last\n"
        "                      command; without it, --control runs on after the end\n"
        "                      of stdin until a signal)\n"
        "  --help              this text\n"
        "  --version           the program's version\n"
        "\n"
        "Fault rules:\n"
     << faultRuleHelp();
}

int parseArgs(int argc, char** argv, Options& o, ParseResult* what) {
  // Set before the first argument is read, so that a --pacing off further on overrides it.
  o.config.pacing = true;
  *what = ParseResult::Run;
  // Recognised only as the sole argument; beside other options, --version reaches the table below
  // and is refused as unknown.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    *what = ParseResult::Version;
    return 0;
  }
  // Shared by --com, --silent and --absent, so "--com 3 --silent 3" is refused as well: both would
  // claim the same link.
  std::set<int> numbers;
  bool startGiven = false, endGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=' only, so "--dir=a=b" gives the name --dir and the value "a=b". arg
    // is cut down to the name because the comparisons and messages below use it.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Without an inline value this takes the next argument and moves i past it, so the loop does
    // not read it again as an option. Call it at most once per option, or it takes a second
    // argument.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    // Returns the exit code, so that a caller can report and leave in one statement.
    auto bad = [&](const std::string& why) {
      std::cerr << "veltrane-sim: " << arg << ": " << why << "\n";
      return 2;
    };

    // Takes effect where it is reached: an earlier bad argument still ends with 2, while later
    // arguments and the checks after the loop are skipped. "--com 3 --help" therefore prints the
    // help although --dir is not given.
    if (arg == "--help" || arg == "-h") {
      *what = ParseResult::Help;
      return 0;
    }
    if (arg == "--exit-on-eof") {
      o.exitOnEof = true;
      continue;
    }
    if (arg == "--control") {
      o.control = true;
      continue;
    }
    if (arg == "--lenient") {
      o.lenient = true;
      continue;
    }
    // Looked up before value() is called, so an unknown option is named as such and takes no
    // argument with it. A new option with a value needs an entry here and a branch below; with the
    // entry alone it would be accepted and ignored.
    static const std::set<std::string> valued = {
        "--dir",         "--com",         "--silent", "--absent", "--fault",      "--pacing",     "--delay-us", "--check-word1",
        "--check-word2", "--item3",       "--memory-out", "--frames-out", "--write-image", "--start",  "--end",
        "--replay",      "--port-of-trace", "--trace"};
    if (!valued.count(arg)) return bad("unknown option (see --help)");
    const auto v = value();
    if (!v) return bad("needs a value");
    if (arg == "--dir") {
      o.dir = *v;
    } else if (arg == "--com" || arg == "--silent" || arg == "--absent") {
      auto n = parseUnsigned(*v, 10);
      // The range is tested on the 64-bit number, before the casts to int, so a huge number cannot
      // wrap into 1..255.
      if (!n || *n < 1 || *n > 255) return bad("wants a port number 1..255");
      if (!numbers.insert(static_cast<int>(*n)).second) return bad("port given twice");
      (arg == "--com" ? o.com : arg == "--silent" ? o.silent : o.absent).push_back(static_cast<int>(*n));
    } else if (arg == "--fault") {
      std::string err;
      auto rule = parseFaultRule(*v, &err);
      if (!rule) return bad(err);
      o.config.faults.push_back(*rule);
    } else if (arg == "--pacing") {
      if (*v == "on")
        o.config.pacing = true;
      else if (*v == "off")
        o.config.pacing = false;
      else
        return bad("wants on or off");
    } else if (arg == "--delay-us") {
      auto n = parseUnsigned(*v, 10);
      if (!n) return bad("wants a number");
      o.config.defaultDelayUs = *n;
    } else if (arg == "--check-word1" || arg == "--check-word2" || arg == "--item3") {
      // Item 3 stays a number while the check words become bytes in typed order: "00000100" is
      // stored as 256, "9ABCDEF0" as 9A BC DE F0.
      std::uint32_t w = 0;
      if (!parseHex8(*v, w)) return bad("wants 8 hexadecimal digits");
      if (arg == "--item3")
        o.config.item3Value = w;
      else
        (arg == "--check-word1" ? o.config.checkWord1 : o.config.checkWord2) = bytesBE(w);
    } else if (arg == "--memory-out") {
      o.memoryOut = *v;
    } else if (arg == "--frames-out") {
      o.framesOut = *v;
    } else if (arg == "--write-image") {
      o.writeImage = *v;
    } else if (arg == "--replay") {
      o.replay = *v;
    } else if (arg == "--port-of-trace") {
      o.portOfTrace = *v;
    } else if (arg == "--trace") {
      o.trace = *v;
    } else if (arg == "--start" || arg == "--end") {
      auto n = parseUnsigned(*v, 16);
      // FFFFFF is the highest address accepted. writeSampleImage sizes its buffer from the end
      // address, so this limit bounds that allocation too.
      if (!n || *n > 0xFFFFFF) return bad("wants a 24-bit hexadecimal address");
      (arg == "--start" ? o.imageStart : o.imageEnd) = static_cast<std::uint32_t>(*n);
      (arg == "--start" ? startGiven : endGiven) = true;
    }
  }
  // The flags are needed because imageStart and imageEnd have defaults: their values cannot tell
  // "--start 1000" from no --start.
  if ((startGiven || endGiven) && o.writeImage.empty()) {
    std::cerr << "veltrane-sim: --start and --end go with --write-image\n";
    return 2;
  }
  // --control counts as publishing even without a port, so it needs --dir as well. --write-image
  // alone needs no folder, and options such as --trace on their own end in "nothing to do".
  if (!o.com.empty() || !o.silent.empty() || !o.absent.empty() || o.control) {
    if (o.dir.empty()) {
      std::cerr << "veltrane-sim: --dir is needed to publish ports\n";
      return 2;
    }
  } else if (o.writeImage.empty()) {
    std::cerr << "veltrane-sim: nothing to do (give --com, --silent, --absent, --control or --write-image)\n";
    return 2;
  }
  return 0;
}

}  // namespace vt::sim
