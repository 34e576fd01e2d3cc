#pragma once
// The port under the serial link: bytes in and out of one open line, and
// nothing of the line's past vocabulary. Each backend (link/qt on Linux,
// link/win on Windows, link/sim in virtual time, link/net over TCP)
// implements it whole in its own folder.
//
//  - every data step (write, bytesWaiting, read, discardInput) on a port
//    that is not open throws LinkError; after the port was lost it says why;
//  - the events run on the thread that owns the port, inside a yield of the
//    link (or inside a data step that found the port gone).

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "link/LineSettings.h"
#include "util/Bytes.h"

namespace vt::link {

// The one exception type of the link: port closed, no such port, port busy,
// a failed read or write, a lost device.
class LinkError : public std::runtime_error {
 public:
  // `device`: the system device a failed open reached, when it got that far
  // (a device held by another program); empty otherwise.
  explicit LinkError(const std::string& what, std::string device = {})
      : std::runtime_error(what), device_(std::move(device)) {}
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

class Port {
 public:
  virtual ~Port() = default;

  // Opens `name` ("COM3", "/dev/ttyUSB0", "socket://host:4001", as the
  // backend knows names) with `line`, closing nothing: the port must be
  // closed. Returns the system device it opened ("/dev/pts/3", "\Device\VCP0",
  // the server's HOST:PORT). Throws LinkError with the reason when it cannot.
  virtual std::string open(const std::string& name, const LineSettings& line) = 0;
  // Closes the port when it is open; never fails.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;

  // Sends the bytes, in one write, as they stand.
  virtual void write(ByteView bytes) = 0;
  // Number of received bytes waiting.
  virtual std::size_t bytesWaiting() = 0;
  // Removes and returns up to `max` waiting bytes; empty when none wait.
  virtual Bytes read(std::size_t max) = 0;
  // Drops every waiting byte; how many were dropped.
  virtual std::size_t discardInput() = 0;

  // A wait that can do nothing with fewer than `n` waiting bytes says so: the
  // port may then hold its arrival events back until n bytes wait in all
  // (counting those read from the driver already), so that a reply that
  // trickles in wakes the wait once instead of once a byte. Meanwhile
  // bytesWaiting() may count fewer bytes than have arrived, but never n or
  // more before n have. holdArrivals(0) ends the hold and takes in what the
  // driver holds, so that bytesWaiting() counts every byte again. The
  // default does nothing (every arrival is an event).
  virtual void holdArrivals(std::size_t /*n*/) {}

  // Bytes arrived from the driver (whether or not a wait reads them later).
  std::function<void(ByteView)> onArrived;
  // The port was lost (the device went away, the connection dropped): it is
  // closed now, and the text says why (for the trace: with the system's own
  // words, which the steps' errors leave out).
  std::function<void(const std::string&)> onLost;
};

}  // namespace vt::link
