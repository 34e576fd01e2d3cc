#pragma once
// The wire trace file, shared by every port of one run: one line per entry,
// flushed as written. traceLine() is the one writer of a line; the format and
// its events are described in the veltrane-flash manual page (TRACE).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/SerialLink.h"
#include "link/TraceSink.h"
#include "util/Hex.h"

namespace vt::link {

// The pieces of a line, shared by every front end, the simulator and the replay;
// the data of a byte line is util::hexBytes ("24 39 30 36 39 0D").
// "12.345678"
std::string traceTime(std::uint64_t atUs);
// "<time> <port> <kind> <data>" and the line end.
std::string traceLine(std::uint64_t atUs, std::string_view port, char kind, std::string_view data);

class TraceFile {
 public:
  // Times are counted from here: a program makes its trace file first.
  TraceFile() : start_(std::chrono::steady_clock::now()) {}
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Opens the file (`path` in the system's bytes) for writing and empties
  // it; false with the reason when it cannot or may not. Only a regular
  // file, a new file or /dev/null (NUL on Windows) is taken: a terminal, a
  // serial device, a FIFO or a folder is refused, and so is the file of any
  // of `notThese` (the same file: the image being written), each before the
  // file is opened or emptied. A file another process holds as its trace
  // is refused too (an exclusive flock, held until the file is closed).
  // The system's part is util::openOutputFile (util/OutputFile.h).
  bool open(const std::string& path, std::string& error, const std::vector<std::string>& notThese = {});
  bool isOpen() const { return file_ != nullptr; }
  // One line, from any thread. After a write has failed nothing more is
  // written: the trace ends where the failure is.
  void line(const std::string& port, char kind, const std::string& data);

  // Why a line could not be written ("" while every line was written).
  std::string failure() const;
  // Called once, on the writing thread, when the first write fails.
  void setFailureHandler(std::function<void(const std::string&)> handler);

 private:
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::string failure_;
  std::function<void(const std::string&)> onFailure_;
};

// What one port reports to the shared file.
class PortTrace : public TraceSink {
 public:
  PortTrace(TraceFile& file, std::string port) : file_(file), port_(std::move(port)) {}
  void written(ByteView bytes) override { file_.line(port_, '>', util::hexBytes(bytes)); }
  void arrived(ByteView bytes) override { file_.line(port_, '<', util::hexBytes(bytes)); }
  void event(const std::string& text) override { file_.line(port_, '#', text); }
  // The name later lines carry (a scan moves from port to port).
  void setPort(std::string port) { port_ = std::move(port); }

 private:
  TraceFile& file_;
  std::string port_;
};

// Lines named after the port the link is on at that moment (a scan moves
// from port to port).
class LinkTrace : public TraceSink {
 public:
  LinkTrace(TraceFile& file, const SerialLink& link) : file_(file), link_(link) {}
  void written(ByteView bytes) override { file_.line(link_.portName(), '>', util::hexBytes(bytes)); }
  void arrived(ByteView bytes) override { file_.line(link_.portName(), '<', util::hexBytes(bytes)); }
  void event(const std::string& text) override { file_.line(link_.portName(), '#', text); }

 private:
  TraceFile& file_;
  const SerialLink& link_;
};

}  // namespace vt::link
