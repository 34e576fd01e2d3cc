// --port-filter: the filters, the glob, and the ports they leave of a port
// list that the test supplies (pseudo-terminals carry no USB identity).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/PortFilter.h"

using namespace vt;
using job::PortFilter;
using link::PortEntry;

namespace {

// The third column has two meanings: the stored value when the text parses, otherwise a part of
// the error message.
TEST(PortFilter, ParsesTheFourKindsAndRefusesTheRest) {
  struct Row {
    const char* text;
    bool ok;
    const char* valueOrError;
  };
  // Hex values are stored in one form, without 0x, in lower case and without leading zeros: "0403"
  // becomes "403" and "0x10C4" becomes "10c4", while a plain 0 keeps its digit. The limit of four
  // digits counts the digits as typed, so "04031" is refused. Serials and names keep their text
  // unchanged.
  for (const Row& r : {Row{"vid=0403", true, "403"}, Row{"vid=0x10C4", true, "10c4"}, Row{"pid=6001", true, "6001"},
                       Row{"pid=0", true, "0"}, Row{"serial=A10K3", true, "A10K3"},
                       Row{"name=/dev/serial/by-id/*FTDI*", true, "/dev/serial/by-id/*FTDI*"},
                       Row{"vid", false, "give vid=HEX, pid=HEX, serial=TEXT or name=GLOB"},
                       Row{"vid=04031", false, "1 to 4 hex digits"}, Row{"pid=xyz", false, "1 to 4 hex digits"},
                       Row{"vid=", false, "1 to 4 hex digits"}, Row{"serial=", false, "the serial is empty"},
                       Row{"vendor=0403", false, "'vendor' is not one of vid, pid, serial, name"}}) {
    std::string error;
    const auto f = job::parsePortFilter(r.text, error);
    EXPECT_EQ(f.has_value(), r.ok) << r.text;
    if (f)
      EXPECT_EQ(f->value, r.valueOrError) << r.text;
    else
      EXPECT_NE(error.find(r.valueOrError), std::string::npos) << r.text << ": " << error;
  }
}

TEST(PortFilter, Glob) {
  struct Row {
    const char* glob;
    const char* text;
    bool match;
  };
  // The glob must cover the whole text, so COM3 does not match COM33. A star may match nothing and
  // also runs across slashes, a question mark takes exactly one character, and [!3] excludes. A
  // bracket that is never closed stands for itself, and case counts.
  for (const Row& r : {Row{"COM3", "COM3", true}, Row{"COM3", "COM33", false}, Row{"COM?", "COM4", true},
                       Row{"COM?", "COM12", false}, Row{"*", "", true}, Row{"*FTDI*", "usb-FTDI_FT232R-if00", true},
                       Row{"/dev/*", "/dev/serial/by-id/x", true}, Row{"*-if0?-*", "usb-a-if00-port0", true},
                       Row{"a*b*c", "aXbYbZc", true}, Row{"a*b*c", "aXbYbZ", false},
                       Row{"COM[34]", "COM4", true}, Row{"COM[34]", "COM5", false},
                       Row{"COM1[0-5]", "COM12", true}, Row{"COM[!3]", "COM3", false}, Row{"COM[!3]", "COM4", true},
                       Row{"COM[3", "COM[3", true}, Row{"ttyUSB*", "ttyusb0", false}}) {
    EXPECT_EQ(job::globMatch(r.glob, r.text), r.match) << r.glob << " / " << r.text;
  }
}

// The ports a list of filters leaves, in the order of the ports asked for.
TEST(PortFilter, LeavesThePortsThatMatchEveryFilter) {
  // An empty string leaves the field as a new PortEntry has it. COM4 thus becomes a port without
  // USB identity, which vid, pid and serial filters cannot match but name filters can.
  auto entry = [](int com, const char* device, const char* vid, const char* pid, const char* serial,
                  const char* stable) {
    PortEntry e;
    e.com = com;
    e.device = device;
    if (*vid) e.vendorId = vid;
    if (*pid) e.productId = pid;
    if (*serial) e.serialNumber = serial;
    if (*stable) e.stableName = stable;
    return e;
  };
  const std::vector<PortEntry> listing = {
      entry(1, "/dev/ttyUSB0", "0403", "6001", "A10K3", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3-if00-port0"),
      entry(2, "/dev/ttyUSB1", "0403", "6015", "B77Q1", "/dev/serial/by-id/usb-FTDI_FT230X_B77Q1-if00-port0"),
      entry(3, "/dev/ttyUSB2", "10c4", "ea60", "0001", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"),
      entry(4, "/dev/ttyACM0", "", "", "", ""),
  };
  std::vector<job::PortSpec> all;
  // Asks for 15 ports although the listing knows 4, to tell "no filter" from "filtered".
  for (int n = 1; n <= 15; ++n) all.push_back(job::comPort(n));

  struct Row {
    std::vector<const char*> filters;
    std::vector<int> want;
  };
  // Without filters all 15 ports stay, listed or not; the first filter drops those missing from
  // the listing. Several filters must all match. A name is tried against COMn, the device path's
  // last part and the stable name: ttyUSB* finds COM1 to COM3 by device, *FTDI* finds COM1 and
  // COM2 by stable name.
  for (const Row& r : {Row{{}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                       Row{{"vid=403"}, {1, 2}},
                       Row{{"vid=0403", "pid=6015"}, {2}},
                       Row{{"serial=A10K3"}, {1}},
                       Row{{"serial=a10k3"}, {}},
                       Row{{"vid=10C4", "serial=A10K3"}, {}},
                       Row{{"name=*FTDI*"}, {1, 2}},
                       Row{{"name=ttyUSB*"}, {1, 2, 3}},
                       Row{{"name=/dev/serial/by-path/*"}, {3}},
                       Row{{"name=COM4"}, {4}},
                       Row{{"name=ttyACM0"}, {4}},
                       Row{{"name=COM9"}, {}},  // not in the listing: no such port now
                       Row{{"pid=6001", "name=COM[12]"}, {1}}}) {
    std::vector<PortFilter> filters;
    for (const char* text : r.filters) {
      std::string error;
      // Dereferenced unchecked, so each filter text in the table must be one that parses.
      filters.push_back(*job::parsePortFilter(text, error));
    }
    std::vector<int> got;
    for (const job::PortSpec& p : job::filterPorts(all, filters, listing)) got.push_back(p.com);
    EXPECT_EQ(got, r.want) << job::filtersText(filters);
  }
  // A device path given among the ports is not a COMn of the listing.
  std::string error;
  const auto byName = *job::parsePortFilter("name=*", error);
  // /dev/ttyUSB0 is the device of COM1 in the listing, yet the path is not looked up there: even
  // the filter name=* drops it, and COM2 alone remains.
  std::vector<job::PortSpec> mixed{job::comPort(2), *job::parsePortSpec("/dev/ttyUSB0", error)};
  EXPECT_EQ(job::filterPorts(mixed, {byName}, listing).size(), 1u);
}

}  // namespace
