// Auto Scan in virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/sim/SimWorld.h"
#include "scan/AutoScan.h"

using namespace vt;
using namespace vt::link;
using namespace vt::link::sim;
using vt::scan::ScanView;

namespace {

// Keeps status texts and message boxes in call order, so a test can compare the whole sequence,
// but just the last value for the port selection and the download code.
struct RecordingView : ScanView {
  std::vector<std::string> status;
  struct Box {
    std::string text, title;
    Icon icon;
  };
  std::vector<Box> boxes;
  int selected = 2;  // the list shows COM3 after start-up
  bool downloadShown = false;
  void setStatusText(const std::string& t) override { status.push_back(t); }
  void messageBox(const std::string& text, const std::string& title, Icon icon) override {
    boxes.push_back({text, title, icon});
  }
  // The index is zero-based, so COMn is i = n - 1: a find on COM5 leaves 4 here.
  void selectComPort(int i) override { selected = i; }
  void showDownloadCode() override { downloadShown = true; }
};

// A boot loader that answers every probe 0.5 ms after it was written.
std::shared_ptr<SimPeer> device(Bytes reply = {0x24, 0x30, 0x30, 0x36, 0x30, 0x0D}) {
  // The lambda holds its own copy of the reply, which it needs because the peer outlives this
  // call. Times are in microseconds, so t + 500 is half a millisecond after the write.
  return std::make_shared<LambdaPeer>(
      [reply](ByteView, std::uint64_t t, SimPort& p) { p.toHost(reply, t + 500); });
}

// world has to be declared before link: members are built in declaration order, and link is
// constructed from world.
struct Rig {
  Rig() : link(world) {}
  bool scan(bool imageLoaded = false) { return scan::AutoScan(link, view, commPortValue, imageLoaded); }
  SimWorld world;
  SerialLink link;
  RecordingView view;
  std::int16_t commPortValue = 3;
};

}  // namespace

// COM1 opens but gives no answer and COM2 does not exist, so the scan has to get past both kinds
// of failure before COM3 answers.
TEST(AutoScan, FirstAnsweringPortIsChosenAndLaterOnesAreNeverOpened) {
  Rig r;
  r.world.attachPeer(3, device());
  r.world.attachPeer(5, device());
  r.world.setPort(1, SimWorld::PortKind::Silent);
  EXPECT_TRUE(r.scan());
  EXPECT_EQ(r.commPortValue, 3);
  EXPECT_EQ(r.view.selected, 2);
  EXPECT_TRUE(r.link.portOpen());
  EXPECT_EQ(r.world.openPort(), 3);
  EXPECT_EQ(r.world.openAttempts(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(r.world.writesTo(5).empty());
  ASSERT_EQ(r.view.boxes.size(), 1u);
  EXPECT_EQ(r.view.boxes[0].text, "Device Detected on COM3");
  EXPECT_EQ(r.view.boxes[0].title, "Auto Scan Device ...");
  EXPECT_EQ(r.view.boxes[0].icon, ScanView::Icon::Information);
  EXPECT_EQ(r.view.status, (std::vector<std::string>{"Sacn ComPort...", "Sacn ComPort...", "Sacn ComPort...",
                                                     "CommPort 3", "CommPort 3"}));
}

TEST(AutoScan, NoPortsAtAllRunsFifteenPassesWithoutAProbe) {
  Rig r;
  EXPECT_FALSE(r.scan());
  EXPECT_EQ(r.world.openAttempts().size(), 15u);
  EXPECT_EQ(r.world.openAttempts().back(), 15);  // COM16 and above are never tried
  EXPECT_TRUE(r.world.writes().empty());
  ASSERT_EQ(r.view.boxes.size(), 1u);
  EXPECT_EQ(r.view.boxes[0].text, "No Device Detected!!");
  EXPECT_EQ(r.view.boxes[0].icon, ScanView::Icon::Error);
  EXPECT_EQ(r.view.status.back(), "No Device Detected");
  EXPECT_EQ(std::count(r.view.status.begin(), r.view.status.end(), "Sacn ComPort..."), 15);
  EXPECT_EQ(r.commPortValue, 3);
  EXPECT_EQ(r.world.lastPort(), 15);
}

// COM2's reply is well formed, since 0x30 + 0x31 = 0x61 gives the checksum characters '6' '1', but
// its second character is '1' where a probe reply has '0'. The single write to COM2 shows that a
// refused reply is not followed by another probe.
TEST(AutoScan, BusyPortsAndRejectedRepliesAreSkipped) {
  Rig r;
  r.world.setPort(1, SimWorld::PortKind::Busy);
  r.world.attachPeer(2, device({0x24, 0x30, 0x31, 0x36, 0x31, 0x0D}));  // not a probe reply
  r.world.attachPeer(4, device());
  EXPECT_TRUE(r.scan());
  EXPECT_EQ(r.commPortValue, 4);
  EXPECT_EQ(r.world.writesTo(1).size(), 0u);
  EXPECT_EQ(r.world.writesTo(2).size(), 1u);
}

// The port goes 100 us after the write, well before the 500 us at which a device() peer would have
// answered.
TEST(AutoScan, PortLostDuringTheProbeCountsAsNoDevice) {
  Rig r;
  r.world.attachPeer(2, std::make_shared<LambdaPeer>([](ByteView, std::uint64_t t, SimPort& p) { p.vanish(t + 100); }));
  r.world.attachPeer(6, device());
  EXPECT_TRUE(r.scan());
  EXPECT_EQ(r.commPortValue, 6);
}

TEST(AutoScan, DownloadCodeIsShownOnAFindOnlyWhenAnImageIsLoaded) {
  for (const bool loaded : {false, true}) {
    Rig r;
    r.world.attachPeer(9, device());
    EXPECT_TRUE(r.scan(loaded));
    EXPECT_EQ(r.view.downloadShown, loaded);
  }
  Rig none;
  EXPECT_FALSE(none.scan(true));
  EXPECT_FALSE(none.view.downloadShown);
}

// The second scan ends on an absent COM15, so no port is open afterwards, while commPortValue and
// the selected index (4, for COM5) still come from the first scan.
TEST(AutoScan, FailedScanAfterAFindKeepsTheEarlierPortButLeavesTheControlOnCom15) {
  Rig r;
  r.world.attachPeer(5, device());
  ASSERT_TRUE(r.scan());
  r.world.setPort(5, SimWorld::PortKind::Absent);
  EXPECT_FALSE(r.scan());
  EXPECT_EQ(r.commPortValue, 5);
  EXPECT_EQ(r.view.selected, 4);
  EXPECT_EQ(r.world.lastPort(), 15);
  EXPECT_FALSE(r.link.portOpen());
}

// Each silent port costs one reply timeout of about 50 ms: 15 * 50000 us = 750 ms, and the upper
// bound allows 2 ms more per port.
TEST(AutoScan, FifteenSilentPortsTakeAboutThreeQuartersOfASecond) {
  Rig r;
  for (int n = 1; n <= 15; ++n) r.world.setPort(n, SimWorld::PortKind::Silent);
  EXPECT_FALSE(r.scan());
  EXPECT_EQ(r.world.writes().size(), 15u);
  EXPECT_GE(r.world.nowUs(), 15u * 50000u);
  EXPECT_LE(r.world.nowUs(), 15u * 52000u);
  EXPECT_TRUE(r.link.portOpen());  // COM15 opened and stays open
  EXPECT_EQ(r.world.openPort(), 15);
}

TEST(AutoScan, ComPortErrorShowsItsMessageWithoutIcon) {
  RecordingView v;
  scan::ComPortError(v);
  ASSERT_EQ(v.boxes.size(), 1u);
  EXPECT_EQ(v.boxes[0].text, "Invalid COMPort! Aborting...");
  EXPECT_EQ(v.boxes[0].title, "COMPort Error");
  EXPECT_EQ(v.boxes[0].icon, ScanView::Icon::None);
}
