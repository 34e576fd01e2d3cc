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

#include "util/Bytes.h"

namespace vt::link {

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
};

}  // namespace vt::link
