#pragma once
// Ports by what they are rather than by number: --port-filter vid=HEX,
// pid=HEX, serial=TEXT, name=GLOB, matched against what `ports` lists for
// each COMn (the system's USB identity of the device, and its names: COMn,
// the device path and its stable by-id or by-path name). A port matches a
// list of filters when it matches every one of them.

#include <optional>
#include <string>
#include <vector>

#include "job/Ports.h"
#include "link/PlatformBackend.h"

namespace vt::job {

struct PortFilter {
  enum class Kind { VendorId, ProductId, Serial, Name };
  Kind kind = Kind::Name;
  std::string value;  // the hex digits (lower case, no leading zeros), the serial, the glob
  std::string text;   // as given: "vid=0403"
};

// "vid=0403", "pid=0x6001", "serial=A10K3", "name=*FTDI*"; nullopt with
// the reason for anything else.
std::optional<PortFilter> parsePortFilter(const std::string& text, std::string& error);
// A filter as messages echo it: one longer than 200 bytes is cut to its
// first 60 and its length ("name=aaaa... (5000 bytes)").
std::string shownFilter(const std::string& text);

// The names a port answers to for name=GLOB: COMn, the device path and its
// file name, the stable name and its file name.
std::vector<std::string> namesOf(const link::PortEntry& port);

bool matches(const PortFilter& filter, const link::PortEntry& port);
bool matchesAll(const std::vector<PortFilter>& filters, const link::PortEntry& port);

// `*` any run of characters (also '/'), `?` one character, `[abc]`, `[a-z]`
// and `[!a]` one character of a set or not of it; the whole text.
bool globMatch(const std::string& glob, const std::string& text);

// The COMn ports of `ports`, in their order, that `listing` shows and that
// match every filter; paths and unlisted ports drop out. No filters: all of
// `ports`.
std::vector<PortSpec> filterPorts(const std::vector<PortSpec>& ports, const std::vector<PortFilter>& filters,
                                  const std::vector<link::PortEntry>& listing);
// The same against the system's listing as it is now (link::listComPorts).
std::vector<PortSpec> filterPorts(const std::vector<PortSpec>& ports, const std::vector<PortFilter>& filters);

// "vid=0403 serial=A10K3": the filters as given.
std::string filtersText(const std::vector<PortFilter>& filters);

}  // namespace vt::job
