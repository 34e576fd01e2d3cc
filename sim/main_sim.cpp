// veltrane-sim: boot-loader devices on pseudo-terminals.
//
// Each --com N publishes a pseudo-terminal as the symbolic link DIR/COMN and
// runs a BootLoaderSim behind it in real time; --silent N publishes one that
// takes every byte and never answers. The program keeps a slave descriptor
// of every terminal open itself, so the master never sees a hang-up while
// the program under test closes and reopens the port. It prints one line,
// "veltrane-sim: COM3, COM4 ready in DIR", when the ports are published, and
// ends on SIGINT or SIGTERM (or when stdin closes, with --exit-on-eof): it
// writes the output files, removes the links it created and exits with 0.
//
// Publishing. While it runs the program holds an exclusive lock (flock) on
// DIR/.COMN.lock for every port it publishes; a second simulator asked for
// the same COMN finds the lock taken and refuses with exit code 1, leaving
// the first one's link alone. A link without a live lock holder (a simulator
// that crashed) is replaced: the target of a link proves nothing, as
// pseudo-terminal numbers are reused. A link is made under a temporary name
// and renamed into place, so COMN is never missing or half made.
//
// Bounds. A host that writes faster than the modelled wire overruns the
// device's receive backlog (BootLoaderSim); reply bytes that the host does
// not read pile up to at most kMaxPending bytes; the frame log is capped.
// What is dropped is counted and reported on stderr, at most once a second.
//
// With --replay TRACE each --com device answers as the device of a recorded
// trace did (sim/ReplayDevice.h); with --trace FILE the program writes the
// wire trace of its own side.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/Frames.h"
#include "image/ImageHeader.h"
#include "sim/BootLoaderSim.h"
#include "sim/ReplayDevice.h"
#include "sim/Trace.h"

namespace fs = std::filesystem;
using vt::sim::BootLoaderSim;
using vt::sim::SimConfig;
using vt::sim::TimedByte;

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

struct Options {
  std::string dir;
  std::vector<int> com;
  std::vector<int> silent;
  SimConfig config;
  std::string memoryOut;
  std::string framesOut;
  std::string writeImage;
  std::uint32_t imageStart = 0x1000;
  std::uint32_t imageEnd = 0x4FFF;
  bool exitOnEof = false;
  // --replay, --port-of-trace, --lenient, --trace
  std::string replay;
  std::string portOfTrace;
  bool lenient = false;
  std::shared_ptr<const vt::sim::Trace> replayTrace;  // read while parsing
  std::string replayPort;                             // the port of the trace
  std::string trace;
  std::shared_ptr<std::ofstream> traceFile;           // opened while parsing
};

// ---------------------------------------------------------------------------
// Replay and wire trace (--replay, --trace)

// Reads the trace to replay and opens the trace to write, so that both fail
// before anything is published. Returns 0 or the exit code.
int prepareReplayAndTrace(Options& o) {
  if (o.replay.empty() && (!o.portOfTrace.empty() || o.lenient)) {
    std::cerr << "veltrane-sim: --port-of-trace and --lenient go with --replay\n";
    return 2;
  }
  if (!o.replay.empty()) {
    if (o.com.empty()) {
      std::cerr << "veltrane-sim: --replay needs a device (--com N)\n";
      return 2;
    }
    std::ifstream in(o.replay, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || fs::is_directory(o.replay)) {
      std::cerr << "veltrane-sim: cannot read the trace " << o.replay << "\n";
      return 2;
    }
    std::string err;
    auto trace = vt::sim::parseTrace(text.str(), &err);
    if (!trace) {
      std::cerr << "veltrane-sim: " << o.replay << ": " << err << "\n";
      return 2;
    }
    auto port = vt::sim::replayPort(*trace, o.portOfTrace, &err);
    if (!port) {
      std::cerr << "veltrane-sim: " << o.replay << ": " << err
                << (o.portOfTrace.empty() ? " with --port-of-trace" : "") << "\n";
      return 2;
    }
    o.replayTrace = std::make_shared<const vt::sim::Trace>(std::move(*trace));
    o.replayPort = *port;
  }
  if (!o.trace.empty()) {
    o.traceFile = std::make_shared<std::ofstream>(o.trace, std::ios::trunc);
    if (!*o.traceFile) {
      std::cerr << "veltrane-sim: cannot write the trace " << o.trace << "\n";
      return 2;
    }
  }
  return 0;
}

// The device behind a --com port: the model, or the replay of the trace.
std::unique_ptr<vt::sim::PortDevice> makeDevice(const Options& o) {
  if (!o.replayTrace) return std::make_unique<vt::sim::ModelDevice>(o.config);
  return std::make_unique<vt::sim::ReplayDevice>(*o.replayTrace,
                                                 vt::sim::ReplayDevice::Options{o.replayPort, o.lenient, o.config});
}

std::uint64_t nowUs();

// The trace of one published port (none without --trace); its first lines
// say that the device wrote it and which terminal it published.
std::unique_ptr<vt::sim::TraceWriter> makePortTrace(const Options& o, int number, const std::string& device) {
  if (!o.traceFile) return nullptr;
  auto file = o.traceFile;
  auto t = std::make_unique<vt::sim::TraceWriter>("COM" + std::to_string(number), nowUs,
                                                  [file](const std::string& line) { *file << line << std::flush; });
  t->event("side device");
  t->event("open " + device);
  return t;
}

// What a device has to say (a replay's deviation) goes to standard error.
void reportNotes(int number, vt::sim::PortDevice& device) {
  for (const std::string& note : device.takeNotes()) std::cerr << "veltrane-sim: COM" << number << ": " << note << "\n";
}

// At the end: whether every line of the trace was written.
bool traceComplete(const Options& o) {
  if (!o.traceFile) return true;
  o.traceFile->flush();
  if (*o.traceFile) return true;
  std::cerr << "veltrane-sim: the trace " << o.trace << " could not be written completely\n";
  return false;
}

// At the end: how far each replay went.
void reportReplayEnd(int number, const vt::sim::PortDevice* device) {
  if (auto r = dynamic_cast<const vt::sim::ReplayDevice*>(device))
    std::cerr << "veltrane-sim: COM" << number << ": " << r->summary() << "\n";
}

// ---------------------------------------------------------------------------

void usage(std::ostream& os) {
  os << "usage: veltrane-sim [options]\n"
        "  --dir DIR           folder for the port links (created if missing)\n"
        "  --com N             publish DIR/COMN with a device behind it (repeatable)\n"
        "  --silent N          publish DIR/COMN that opens but never answers (repeatable)\n"
        "  --fault RULE        fault rule for every device (repeatable, see below)\n"
        "  --pacing on|off     model the wire at 115200 baud (default on)\n"
        "  --delay-us N        processing time of every command, microseconds (default 0)\n"
        "  --check-word1 HEX8  the four bytes of item 1, in order (default 12345678)\n"
        "  --check-word2 HEX8  the four bytes of item 2 (default 9ABCDEF0)\n"
        "  --item3 HEX8        the 32-bit value of item 3 (default 00000100)\n"
        "  --memory-out FILE   on exit: device memory from the announced start to the\n"
        "                      announced end inclusive (empty if none was announced);\n"
        "                      the first --com device's memory; with %n in FILE,\n"
        "                      one file per device, %n replaced by its COM number\n"
        "  --frames-out FILE   on exit: one line per frame received: time in us, then\n"
        "                      the bytes in hex (block frames: their first 7 bytes)\n"
        "  --replay TRACE      every --com device answers as the device of the wire trace\n"
        "                      did (no pacing of its own: the trace holds the wire time);\n"
        "                      the first frame that differs from the trace is reported on\n"
        "                      standard error and the device falls silent\n"
        "  --port-of-trace P   the port of the trace to replay (COMn or the path as traced;\n"
        "                      default: the port that reached Download Code)\n"
        "  --lenient           after a deviation, answer as the simulated device does\n"
        "  --trace FILE        write the wire trace of the device side ('>' written by the\n"
        "                      device, '<' received by it)\n"
        "  --write-image FILE  write a sample image that matches the check words and the\n"
        "                      item-3 value, then exit unless ports are published too\n"
        "  --start HEX --end HEX   its address range (default 1000..4FFF)\n"
        "  --exit-on-eof       end when stdin closes\n"
        "  --help              this text\n"
        "  --version           the program's version\n"
        "\n"
        "Fault rules:\n"
     << vt::sim::faultRuleHelp();
}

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
  if (v.size() != 8) return false;
  auto n = parseUnsigned(std::string(v), 16);
  if (!n) return false;
  out = static_cast<std::uint32_t>(*n);
  return true;
}

std::array<std::uint8_t, 4> bytesBE(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Returns 0 to go on, or the exit code.
int parseArgs(int argc, char** argv, Options& o, bool& help) {
  std::set<int> numbers;
  bool startGiven = false, endGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    auto bad = [&](const std::string& why) {
      std::cerr << "veltrane-sim: " << arg << ": " << why << "\n";
      return 2;
    };

    if (arg == "--help" || arg == "-h") {
      help = true;
      return 0;
    }
    if (arg == "--exit-on-eof") {
      o.exitOnEof = true;
      continue;
    }
    if (arg == "--lenient") {
      o.lenient = true;
      continue;
    }
    static const std::set<std::string> valued = {
        "--dir",         "--com",         "--silent", "--fault",      "--pacing",     "--delay-us", "--check-word1",
        "--check-word2", "--item3",       "--memory-out", "--frames-out", "--write-image", "--start",  "--end",
        "--replay",      "--port-of-trace", "--trace"};
    if (!valued.count(arg)) return bad("unknown option (see --help)");
    const auto v = value();
    if (!v) return bad("needs a value");
    if (arg == "--dir") {
      o.dir = *v;
    } else if (arg == "--com" || arg == "--silent") {
      auto n = parseUnsigned(*v, 10);
      if (!n || *n < 1 || *n > 255) return bad("wants a port number 1..255");
      if (!numbers.insert(static_cast<int>(*n)).second) return bad("port given twice");
      (arg == "--com" ? o.com : o.silent).push_back(static_cast<int>(*n));
    } else if (arg == "--fault") {
      std::string err;
      auto rule = vt::sim::parseFaultRule(*v, &err);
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
      if (!n || *n > 0xFFFFFF) return bad("wants a 24-bit hexadecimal address");
      (arg == "--start" ? o.imageStart : o.imageEnd) = static_cast<std::uint32_t>(*n);
      (arg == "--start" ? startGiven : endGiven) = true;
    }
  }
  if ((startGiven || endGiven) && o.writeImage.empty()) {
    std::cerr << "veltrane-sim: --start and --end go with --write-image\n";
    return 2;
  }
  if (!o.com.empty() || !o.silent.empty()) {
    if (o.dir.empty()) {
      std::cerr << "veltrane-sim: --dir is needed to publish ports\n";
      return 2;
    }
  } else if (o.writeImage.empty()) {
    std::cerr << "veltrane-sim: nothing to do (give --com, --silent or --write-image)\n";
    return 2;
  }
  return prepareReplayAndTrace(o);
}

// A sample image: the header matches the device's configuration, the body
// covers the device addresses 0 to the end address with pseudo-random bytes.
bool writeSampleImage(const Options& o) {
  std::vector<std::uint8_t> file(vt::image::fileOffsetOf(o.imageEnd) + 1, 0);
  const SimConfig& c = o.config;
  constexpr std::uint32_t kSpan = 0x100;
  const std::uint32_t low = c.item3Value >= kSpan ? c.item3Value - kSpan : 0;
  const std::uint32_t high = c.item3Value <= 0xFFFFFFFFu - kSpan ? c.item3Value + kSpan : 0xFFFFFFFFu;
  const auto header = vt::image::encodeHeader(
      vt::image::ImageHeader::make(c.checkWord1, c.checkWord2, low, high, o.imageStart, o.imageEnd));
  std::copy(header.begin(), header.end(), file.begin());
  std::uint32_t x = 0x2545F491u;  // xorshift32, fixed seed
  for (std::size_t i = vt::image::kHeaderSize; i < file.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    file[i] = static_cast<std::uint8_t>(x >> 24);
  }
  std::ofstream out(o.writeImage, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) {
    std::cerr << "veltrane-sim: cannot write " << o.writeImage << "\n";
    return false;
  }
  return true;
}

std::uint64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000 + std::uint64_t(ts.tv_nsec) / 1000;
}

// Microseconds since the first call.
std::uint64_t nowUs() {
  static const std::uint64_t t0 = monotonicUs();
  return monotonicUs() - t0;
}

// Waits for the descriptors, the timeout (none: forever) or a signal, with
// the given signal mask in force while waiting.
int waitEvents(std::vector<pollfd>& fds, const timespec* timeout, const sigset_t* mask) {
#if defined(__linux__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
  return ppoll(fds.data(), fds.size(), timeout, mask);
#else
  // Without ppoll a signal can slip in just before poll(); the bounded wait
  // keeps that from delaying the exit for long.
  int ms = 100;
  if (timeout) ms = static_cast<int>(std::min<long long>(ms, (timeout->tv_sec * 1000000000LL + timeout->tv_nsec + 999999) / 1000000));
  sigset_t old;
  sigprocmask(SIG_SETMASK, mask, &old);
  const int r = poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
  const int saved = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
#endif
}

// Reply bytes that may wait for the host to read them; beyond that the host's
// receive buffer has overflowed and further bytes are dropped.
constexpr std::size_t kMaxPending = 16384;

struct Port {
  int number = 0;
  std::unique_ptr<vt::sim::PortDevice> model;  // none for a silent port
  std::unique_ptr<vt::sim::TraceWriter> trace;  // --trace
  int master = -1;
  int slave = -1;
  std::string slavePath;
  fs::path link;
  bool linked = false;
  fs::path lockPath;
  int lockFd = -1;
  std::deque<TimedByte> pending;
  bool blocked = false;  // the last write could not take everything
  // Dropped bytes and frames, and how much of that has been reported.
  std::uint64_t pendingDropped = 0;
  std::uint64_t rxReported = 0, pendingReported = 0;
  bool logFullReported = false;
  std::uint64_t lastReportUs = 0;
};

std::string comName(const Port& p) { return "COM" + std::to_string(p.number); }

void unlock(Port& p) {
  if (p.lockFd < 0) return;
  // Removed while still held: a simulator that opened the old file before
  // the removal finds, once it has the lock, that the name is gone, and
  // starts again with a new file.
  std::error_code ec;
  fs::remove(p.lockPath, ec);
  close(p.lockFd);
  p.lockFd = -1;
}

void closePort(Port& p) {
  if (p.master >= 0) close(p.master);
  if (p.slave >= 0) close(p.slave);
  p.master = p.slave = -1;
  p.pending.clear();
  if (p.linked) {
    std::error_code ec;
    // Remove the link only while it is still the one this program made.
    if (fs::is_symlink(p.link, ec) && fs::read_symlink(p.link, ec) == p.slavePath) fs::remove(p.link, ec);
    p.linked = false;
  }
  unlock(p);
}

// Takes the lock that says "a live simulator publishes DIR/COMN". False,
// with a message, when another simulator holds it or the file cannot be made.
bool lockPort(Port& p, const fs::path& dir) {
  p.lockPath = dir / ("." + comName(p) + ".lock");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open(p.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << "veltrane-sim: cannot create " << p.lockPath << ": " << std::strerror(errno) << "\n";
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      char pid[32] = {};
      const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
      close(fd);
      if (err == EWOULDBLOCK) {
        std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        std::cerr << "veltrane-sim: " << comName(p) << " is already published in " << dir.string()
                  << " by a running veltrane-sim" << (holder.empty() ? "" : " (pid " + holder + ")")
                  << "; end that one first or choose another port number\n";
      } else {
        std::cerr << "veltrane-sim: cannot lock " << p.lockPath << ": " << std::strerror(err) << "\n";
      }
      return false;
    }
    // The holder before us may have removed the file just before it let go;
    // the lock counts only on the file that the name still refers to.
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && stat(p.lockPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // The pid serves only the message of a second simulator.
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0) {
        const ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;
      }
      p.lockFd = fd;
      return true;
    }
    close(fd);
  }
  std::cerr << "veltrane-sim: cannot lock " << p.lockPath << "\n";
  return false;
}

// Publishes the port's pseudo-terminal as DIR/COMN. The lock is held.
bool openPort(Port& p, const fs::path& dir) {
  p.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
    std::perror("veltrane-sim: pseudo-terminal");
    return false;
  }
  fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
  fcntl(p.master, F_SETFD, FD_CLOEXEC);
  const char* name = ptsname(p.master);
  if (!name) {
    std::perror("veltrane-sim: ptsname");
    return false;
  }
  p.slavePath = name;
  p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.slave < 0) {
    std::perror("veltrane-sim: open slave");
    return false;
  }
  termios t{};
  if (tcgetattr(p.slave, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(p.slave, TCSANOW, &t);
  }
  p.link = dir / comName(p);
  std::error_code ec;
  // A link left by a simulator that did not end cleanly is replaced (no live
  // simulator holds the lock); anything else in the way is left alone.
  const auto st = fs::symlink_status(p.link, ec);
  if (fs::exists(st) && !fs::is_symlink(st)) {
    std::cerr << "veltrane-sim: " << p.link.string() << " exists and is not a link; it is left alone\n";
    return false;
  }
  const fs::path tmp = dir / ("." + comName(p) + "." + std::to_string(getpid()) + ".tmp");
  fs::remove(tmp, ec);
  fs::create_symlink(p.slavePath, tmp, ec);
  if (!ec) fs::rename(tmp, p.link, ec);
  if (ec) {
    std::cerr << "veltrane-sim: cannot create " << p.link << ": " << ec.message() << "\n";
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  p.linked = true;
  return true;
}

// Reports, at most once a second per port (and always when `final`), what was
// dropped since the last report.
void reportDrops(Port& p, std::uint64_t now, bool final) {
  if (!final && p.lastReportUs != 0 && now - p.lastReportUs < 1000000) return;
  bool said = false;
  if (p.model && p.model->rxDropped() > p.rxReported) {
    std::cerr << "veltrane-sim: " << comName(p) << ": input faster than 115200 baud, "
              << p.model->rxDropped() - p.rxReported << " bytes dropped beyond the receive backlog of "
              << BootLoaderSim::kRxBacklog << " (" << p.model->rxDropped() << " in all)\n";
    p.rxReported = p.model->rxDropped();
    said = true;
  }
  if (p.pendingDropped > p.pendingReported) {
    std::cerr << "veltrane-sim: " << comName(p) << ": the host does not read its replies, "
              << p.pendingDropped - p.pendingReported << " reply bytes dropped (" << p.pendingDropped
              << " in all)\n";
    p.pendingReported = p.pendingDropped;
    said = true;
  }
  if (p.model && p.model->framesNotLogged() > 0 && !p.logFullReported) {
    std::cerr << "veltrane-sim: " << comName(p) << ": frame log full at " << p.model->frames().size()
              << " frames; later frames are counted only\n";
    p.logFullReported = true;
    said = true;
  }
  if (said) p.lastReportUs = now == 0 ? 1 : now;
}

// Writes every pending byte whose time has come.
void flushDue(Port& p, std::uint64_t now) {
  std::vector<std::uint8_t> buf;
  for (auto it = p.pending.begin(); it != p.pending.end() && it->atUs <= now; ++it) buf.push_back(it->byte);
  if (buf.empty()) return;
  const ssize_t n = write(p.master, buf.data(), buf.size());
  if (n < 0) {
    p.blocked = errno == EAGAIN || errno == EWOULDBLOCK;
    if (!p.blocked && errno != EINTR) std::perror("veltrane-sim: write");
    return;
  }
  if (p.trace && n > 0) p.trace->written(vt::ByteView(buf.data(), static_cast<std::size_t>(n)));
  p.pending.erase(p.pending.begin(), p.pending.begin() + n);
  p.blocked = static_cast<std::size_t>(n) < buf.size();
}

std::string hexLine(std::uint64_t atUs, const vt::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string line = std::to_string(atUs);
  const std::size_t shown =
      bytes.size() > 1 && bytes[1] == vt::protocol::kCmdBlockWrite ? std::min<std::size_t>(7, bytes.size()) : bytes.size();
  for (std::size_t i = 0; i < shown; ++i) {
    line += ' ';
    line += digits[bytes[i] >> 4];
    line += digits[bytes[i] & 0x0F];
  }
  return line;
}

bool writeOutputs(const Options& o, const std::vector<Port>& ports) {
  bool ok = true;
  const Port* first = nullptr;
  std::size_t devices = 0;
  for (const Port& p : ports)
    if (p.model) {
      if (!first) first = &p;
      ++devices;
    }
  auto writeMemory = [&](const std::string& path, const Port* p) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (p) {
      const vt::Bytes slice = p->model->announcedSlice();
      out.write(reinterpret_cast<const char*>(slice.data()), static_cast<std::streamsize>(slice.size()));
    }
    out.close();
    ok = ok && bool(out);
  };
  if (const auto n = o.memoryOut.find("%n"); n != std::string::npos) {
    // One file per device, %n replaced by its COM number.
    for (const Port& p : ports)
      if (p.model) writeMemory(o.memoryOut.substr(0, n) + std::to_string(p.number) + o.memoryOut.substr(n + 2), &p);
  } else if (!o.memoryOut.empty()) {
    writeMemory(o.memoryOut, first);
  }
  if (!o.framesOut.empty()) {
    std::ofstream out(o.framesOut, std::ios::trunc);
    for (const Port& p : ports) {
      if (!p.model) continue;
      if (devices > 1) out << "# COM" << p.number << "\n";
      for (const auto& f : p.model->frames()) out << hexLine(f.atUs, f.bytes) << "\n";
      if (const auto more = p.model->framesNotLogged())
        out << "# " << more << " later frames not recorded (the log keeps the first " << p.model->frames().size()
            << ")\n";
    }
    out.close();
    ok = ok && bool(out);
  }
  if (!ok) std::cerr << "veltrane-sim: cannot write the output files\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.config.pacing = true;
  bool help = false;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "veltrane-sim " VELTRANE_VERSION "\n";
    return 0;
  }
  if (int rc = parseArgs(argc, argv, o, help); rc != 0) return rc;
  if (help) {
    usage(std::cout);
    return 0;
  }

  if (!o.writeImage.empty()) {
    if (!writeSampleImage(o)) return 1;
    if (o.com.empty() && o.silent.empty()) return 0;
  }

#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL);  // pacing wants wake-ups within microseconds
#endif
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, waitMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) {
    std::cerr << "veltrane-sim: cannot create " << o.dir << ": " << ec.message() << "\n";
    return 1;
  }

  std::vector<Port> ports;
  for (int n : o.com) {
    Port p;
    p.number = n;
    p.model = makeDevice(o);
    ports.push_back(std::move(p));
  }
  for (int n : o.silent) {
    Port p;
    p.number = n;
    ports.push_back(std::move(p));
  }
  // Every lock first, so that a refusal publishes nothing.
  for (Port& p : ports) {
    if (!lockPort(p, o.dir)) {
      for (Port& q : ports) closePort(q);
      return 1;
    }
  }
  for (Port& p : ports) {
    if (!openPort(p, o.dir)) {
      for (Port& q : ports) closePort(q);
      return 1;
    }
  }
  for (Port& p : ports) p.trace = makePortTrace(o, p.number, p.slavePath);
  {
    std::string names;
    for (const Port& p : ports) names += (names.empty() ? "" : ", ") + comName(p);
    std::cout << "veltrane-sim: " << names << " ready in " << fs::absolute(o.dir, ec).string() << std::endl;
  }

  std::vector<std::uint8_t> buf(4096);
  bool stdinOpen = o.exitOnEof;
  while (!gStop) {
    std::uint64_t now = nowUs();
    std::optional<std::uint64_t> nextDue;
    auto due = [&](std::uint64_t t) { nextDue = nextDue ? std::min(*nextDue, t) : t; };
    for (Port& p : ports) {
      if (p.master < 0) continue;
      flushDue(p, now);
      if (p.model) {
        if (auto v = p.model->vanishedAt(); v && *v <= now) {
          if (p.trace) p.trace->event("lost COM" + std::to_string(p.number) + ": the port went away");
          closePort(p);  // the device is gone: master closed, link removed
          continue;
        } else if (v) {
          due(*v);
        }
      }
      if (!p.pending.empty() && !p.blocked) due(p.pending.front().atUs);
    }

    std::vector<pollfd> fds;
    std::vector<Port*> owners;
    for (Port& p : ports) {
      if (p.master < 0) continue;
      fds.push_back({p.master, static_cast<short>(POLLIN | (p.blocked ? POLLOUT : 0)), 0});
      owners.push_back(&p);
    }
    if (stdinOpen) fds.push_back({STDIN_FILENO, POLLIN, 0});

    timespec ts{};
    timespec* tsp = nullptr;
    if (nextDue) {
      const std::uint64_t wait = *nextDue > now ? *nextDue - now : 0;
      ts.tv_sec = static_cast<time_t>(wait / 1000000);
      ts.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
      tsp = &ts;
    }
    const int r = waitEvents(fds, tsp, &waitMask);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("veltrane-sim: poll");
      break;
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      Port& p = *owners[i];
      if (fds[i].revents & POLLOUT) p.blocked = false;
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(p.master, buf.data(), buf.size());
      if (n > 0) {
        if (p.trace) p.trace->arrived(vt::ByteView(buf.data(), static_cast<std::size_t>(n)));
        if (!p.model) continue;  // a silent port swallows everything
        p.model->receive(vt::ByteView(buf.data(), static_cast<std::size_t>(n)), nowUs());
        for (const TimedByte& b : p.model->takeOutput()) {
          if (p.pending.size() < kMaxPending)
            p.pending.push_back(b);
          else
            ++p.pendingDropped;
        }
        reportDrops(p, nowUs(), false);
        reportNotes(p.number, *p.model);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::perror("veltrane-sim: read");
        closePort(p);
      }
    }
    if (stdinOpen && (fds.back().revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }

  for (Port& p : ports) reportDrops(p, nowUs(), true);
  const bool written = writeOutputs(o, ports);
  for (Port& p : ports) {
    reportReplayEnd(p.number, p.model.get());
    if (p.trace && p.master >= 0) p.trace->event("close");
  }
  for (Port& p : ports) closePort(p);
  return written && traceComplete(o) ? 0 : 1;
}
