#pragma once
// The wire trace file, shared by every port of one run: one line per entry,
// flushed as written,
//   <seconds since the program started, 6 decimals> <port> <kind> <data>
// kind '>' bytes written, '<' bytes arrived, '#' an event; bytes as two-digit
// hex separated by spaces.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "link/CommControl.h"
#include "link/Trace.h"

namespace vt::link {

// The clock of the trace: started once, when the program starts.
void startProgramClock();
double secondsSinceStart();

class TraceFile {
 public:
  TraceFile() = default;
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Creates (truncates) the file; false with the reason when it cannot.
  bool open(const std::string& path, std::string& error);
  bool isOpen() const { return file_ != nullptr; }
  // One line, from any thread.
  void line(const std::string& port, char kind, const std::string& data);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// What one port reports to the shared file.
class PortTrace : public TraceSink {
 public:
  PortTrace(TraceFile& file, std::string port) : file_(file), port_(std::move(port)) {}
  void written(ByteView bytes) override { file_.line(port_, '>', hex(bytes)); }
  void arrived(ByteView bytes) override { file_.line(port_, '<', hex(bytes)); }
  void event(const std::string& text) override { file_.line(port_, '#', text); }
  static std::string hex(ByteView bytes);
  // The name later lines carry (a scan moves from port to port).
  void setPort(std::string port) { port_ = std::move(port); }

 private:
  TraceFile& file_;
  std::string port_;
};

// Lines named after the port the control is on at that moment (a scan moves
// from port to port).
class ControlTrace : public TraceSink {
 public:
  ControlTrace(TraceFile& file, const CommControl& control) : file_(file), control_(control) {}
  void written(ByteView bytes) override { file_.line(control_.portName(), '>', PortTrace::hex(bytes)); }
  void arrived(ByteView bytes) override { file_.line(control_.portName(), '<', PortTrace::hex(bytes)); }
  void event(const std::string& text) override { file_.line(control_.portName(), '#', text); }

 private:
  TraceFile& file_;
  const CommControl& control_;
};

}  // namespace vt::link
