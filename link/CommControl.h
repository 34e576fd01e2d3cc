#pragma once
// The serial communications control, in the vocabulary the operations use.
//
// Property semantics follow the classic control:
//  - commPort / settings may only be changed while the port is closed;
//  - every data operation (input, output, inBufferCount) on a closed port fails;
//  - a failing operation throws LinkError and changes nothing.

#include <functional>
#include <stdexcept>
#include <string>

#include "link/TraceSink.h"
#include "util/Bytes.h"

namespace vt::link {

// The line settings of the boot-loader protocol: 115200 baud, no parity, 8
// data bits, 1 stop bit. Every control starts with them, so no way of
// opening a port talks at another speed.
inline constexpr const char kProtocolSettings[] = "115200,n,8,1";

// The one exception type of the link: port closed, no such port, port busy,
// a failed read or write, a lost device.
class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Event codes delivered through onComm / commEvent().
enum CommEventCode : int {
  comEvSend = 1,
  comEvReceive = 2,
  comEvCTS = 3,
  comEvDSR = 4,
  comEvCD = 5,
  comEvRing = 6,
  comEvEOF = 7,
};

class CommControl {
 public:
  virtual ~CommControl() = default;

  virtual int commPort() const = 0;
  virtual void setCommPort(int port) = 0;  // throws while open or for port < 1

  virtual std::string settings() const = 0;
  virtual void setSettings(const std::string& settings) = 0;  // throws on a malformed text

  // A device path (/dev/ttyUSB0) to open instead of COM commPort(); empty for
  // COMn. Only while the port is closed. A control without paths refuses one.
  virtual void setDevicePath(const std::string& path) {
    if (!path.empty()) throw LinkError(path + ": device paths are not supported here");
  }
  virtual std::string devicePath() const { return {}; }
  // The system device that the port stands for ("/dev/ttyUSB0"), once it has
  // been opened; otherwise empty.
  virtual std::string openedDevice() const { return {}; }
  // "COM3", or the device path when one is set.
  std::string portName() const {
    const std::string p = devicePath();
    return p.empty() ? "COM" + std::to_string(commPort()) : p;
  }

  virtual bool portOpen() const = 0;
  // true opens commPort() with settings(); false closes. Opening an open port,
  // or a port that is absent or held by another program, throws.
  virtual void setPortOpen(bool open) = 0;

  virtual int inputLen() const = 0;
  virtual void setInputLen(int n) = 0;  // 0: a read of input() takes every waiting byte

  // Removes and returns up to inputLen() waiting bytes (all when 0); empty when none.
  virtual Bytes input() = 0;
  // Sends the bytes in one write.
  virtual void output(ByteView bytes) = 0;
  // Number of received bytes waiting.
  virtual int inBufferCount() = 0;

  virtual int rThreshold() const = 0;
  virtual void setRThreshold(int n) = 0;

  // Code of the event being delivered; valid inside onComm.
  virtual int commEvent() const = 0;

  // Raised by the control on the user-interface thread. Receive events
  // (comEvReceive) are raised only while rThreshold() > 0.
  std::function<void()> onComm;

  // Where the control reports the bytes it writes and receives, its opening,
  // closing and loss; null for none. Not owned.
  void setTrace(TraceSink* sink) { trace_ = sink; }
  TraceSink* trace() const { return trace_; }

 protected:
  void traceWritten(ByteView b) const {
    if (trace_ && !b.empty()) trace_->written(b);
  }
  void traceArrived(ByteView b) const {
    if (trace_ && !b.empty()) trace_->arrived(b);
  }
  void traceEvent(const std::string& text) const {
    if (trace_) trace_->event(text);
  }

 private:
  TraceSink* trace_ = nullptr;
};

}  // namespace vt::link
