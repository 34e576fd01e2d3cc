// The serial link's routines and waits, in virtual time.
#include <gtest/gtest.h>

#include "link/SerialLink.h"
#include "link/sim/SimWorld.h"

using namespace vt;
using namespace vt::link;
using namespace vt::link::sim;

namespace {

const Bytes kSix{0x24, 0x30, 0x30, 0x36, 0x30, 0x0D};
const Bytes kFrame{0x24, 0x39, 0x30, 0x36, 0x39, 0x0D};

struct Rig {
  explicit Rig(std::uint32_t tickBase = 1000) : world(tickBase), link(world) {
    world.setPort(2, SimWorld::PortKind::Silent);
  }
  // Opens COMn; the peer given answers there.
  void open(int n, std::shared_ptr<SimPeer> peer = nullptr) {
    if (peer) world.attachPeer(n, std::move(peer));
    link.openPort(n);
  }
  SimWorld world;
  SerialLink link;
};

auto acceptAll = [](ByteView) { return true; };

}  // namespace

// --- Tick-bounded wait ------------------------------------------------------

struct TickWaitCase {
  const char* name;
  std::vector<ScriptedPeer::Reply> script;  // reply to the frame written
  std::uint64_t extraAtUs;                  // a further byte at this time (0: none)
  std::size_t expectRead;                   // bytes readWaiting takes
  std::uint64_t endMinUs, endMaxUs;         // when the wait ends
};

void PrintTo(const TickWaitCase& c, std::ostream* os) { *os << c.name; }

class TickBoundedWait : public ::testing::TestWithParam<TickWaitCase> {};

TEST_P(TickBoundedWait, EndsOnCountOrAfterFiftyMilliseconds) {
  const auto& c = GetParam();
  Rig r;
  auto peer = std::make_shared<ScriptedPeer>(c.script);
  r.open(5, peer);
  if (c.extraAtUs) r.world.toHost(5, Bytes{0x0D}, c.extraAtUs);
  const auto start = r.world.nowUs();
  r.link.writeFrame(kFrame);
  const Bytes read = r.link.tickBoundedWait(6, 50);
  const auto took = r.world.nowUs() - start;
  EXPECT_GE(took, c.endMinUs);
  EXPECT_LE(took, c.endMaxUs);
  EXPECT_EQ(!read.empty(), c.expectRead > 0);
  EXPECT_EQ(read.size(), c.expectRead);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickBoundedWait,
    ::testing::Values(
        // Six bytes at 1 ms: the wait ends as soon as they are counted.
        TickWaitCase{"six", {{kSix, 1000}}, 0, 6, 1000, 1200},
        // Seven at once: all seven are read.
        TickWaitCase{"sevenAtOnce", {{Bytes{0x24, 0x30, 0x30, 0x36, 0x30, 0x0D, 0x55}, 1000}}, 0, 7, 1000, 1200},
        // Six at 1 ms and a seventh much later: the wait ends on six and takes six.
        TickWaitCase{"sixOfSeven", {{kSix, 1000}}, 20000, 6, 1000, 1200},
        // Three bytes only: the full 50 ms run, then the three are read.
        TickWaitCase{"threeOnly", {{Bytes{0x24, 0x30, 0x30}, 1000}}, 0, 3, 50000, 52000},
        // Nothing: more than 50 ms, nothing read.
        TickWaitCase{"nothing", {}, 0, 0, 50000, 52000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TickBoundedWait, LastsFiftyMillisecondsAcrossTheWrapOfTheTickCount) {
  // The tick count wraps 10 ms into the wait.
  Rig r(0xFFFFFFFFu - 10);
  r.open(2);
  r.link.writeFrame(kFrame);
  r.link.tickBoundedWait(6, 50);
  EXPECT_GE(r.world.nowUs(), 50000u);
  EXPECT_LE(r.world.nowUs(), 52000u);
}

// --- Timer-bounded wait -----------------------------------------------------

TEST(TimerBoundedWait, AcceptsExactlyNBytes) {
  Rig r;
  r.open(5, std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Reply>{{kSix, 2000}}));
  const Reply reply = r.link.timerBoundedWait(kFrame, 6, 30, acceptAll);
  EXPECT_TRUE(reply);
  EXPECT_EQ(reply.bytes, kSix);
  EXPECT_FALSE(r.link.replyTimer().enabled());  // stopped on success
  EXPECT_LT(r.world.nowUs(), 3000u);
}

TEST(TimerBoundedWait, MoreThanNBytesAreNeverReadAndTheWaitTimesOut) {
  Rig r;
  Bytes eleven(11, 0x24);
  r.open(5, std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Reply>{{eleven, 1000}}));
  EXPECT_FALSE(r.link.timerBoundedWait(kFrame, 10, 30, acceptAll));
  EXPECT_TRUE(r.link.replyTimedOut());
  EXPECT_EQ(r.link.bytesWaiting(), 11);  // still waiting, never read
  EXPECT_TRUE(r.link.replyTimer().enabled());  // left ticking after a failed wait
  EXPECT_GE(r.world.nowUs(), 30000u);
}

TEST(TimerBoundedWait, RejectedReplyIsDroppedAndALaterGoodOneCounts) {
  Rig r;
  auto peer = std::make_shared<LambdaPeer>([](ByteView, std::uint64_t t, SimPort& p) {
    p.toHost(Bytes{1, 1, 1, 1, 1, 1}, t + 1000);  // rejected
    p.toHost(kSix, t + 5000);                        // accepted
  });
  r.open(5, peer);
  int tested = 0;
  const Reply reply = r.link.timerBoundedWait(kFrame, 6, 30, [&](ByteView b) {
    ++tested;
    return b[0] == 0x24;
  });
  EXPECT_TRUE(reply);
  EXPECT_EQ(tested, 2);
  EXPECT_EQ(reply.bytes, kSix);
}

TEST(TimerBoundedWait, ReplyCompletingInTheCycleOfTheTickCountsAsTimeOut) {
  Rig r;
  // The reply lands exactly when the reply timer ticks: both are delivered by one yield.
  r.open(5, std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Reply>{{kSix, 30000}}));
  bool accepted = false;
  EXPECT_FALSE(r.link.timerBoundedWait(kFrame, 6, 30, [&](ByteView) { return accepted = true; }));
  EXPECT_TRUE(accepted);
}

TEST(TimerBoundedWait, TickBetweenWaitsIsClearedByTheNextWait) {
  Rig r;
  r.open(5, std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Reply>{{}, {kSix, 1000}}));
  EXPECT_FALSE(r.link.timerBoundedWait(kFrame, 6, 30, acceptAll));
  // The reply timer keeps ticking while nobody waits and sets the flag again.
  r.link.clearTimeOuts();
  r.world.advance(31000);
  EXPECT_TRUE(r.link.replyTimedOut());
  EXPECT_TRUE(r.link.timerBoundedWait(kFrame, 6, 30, acceptAll));
}

TEST(TimerBoundedWait, FailuresOfTheControlPassToTheCaller) {
  Rig r;  // port closed
  EXPECT_THROW(r.link.timerBoundedWait(kFrame, 6, 30, acceptAll), LinkError);
}

// --- Routines ---------------------------------------------------------------

TEST(ReadWaiting, NothingWaitingGivesAnEmptyRead) {
  Rig r;
  r.open(2);
  EXPECT_TRUE(r.link.readWaiting().empty());
}

TEST(ReadWaiting, AFailedReadNeverReportsOldBytes) {
  Rig r;
  r.open(2);
  r.world.toHost(2, Bytes{0x24, 0x30, 0x30}, r.world.nowUs());
  r.world.yield();
  EXPECT_EQ(r.link.readWaiting(), (Bytes{0x24, 0x30, 0x30}));
  r.link.closePort();  // the read fails now
  EXPECT_TRUE(r.link.readWaiting().empty());
}

TEST(Delay, WaitsMoreThanTheGivenTime) {
  Rig r;
  r.link.delay(100);
  EXPECT_GT(r.world.nowUs(), 100000u);
  EXPECT_LE(r.world.nowUs(), 101100u);
}

TEST(Ending, YieldThrowsOnceTheProgramEnds) {
  Rig r;
  r.world.after(20000, [&] { r.link.requestEnd(); });
  EXPECT_THROW(r.link.delay(1000), ProgramEnding);
  EXPECT_LT(r.world.nowUs(), 25000u);
}

TEST(OpenPort, OpensForTheProtocolWhateverWasOpenBefore) {
  Rig r;
  EXPECT_EQ(settingsText(kProtocolLine), "115200,n,8,1");  // every port opens with the protocol's line
  r.world.setPort(3, SimWorld::PortKind::Silent);
  r.link.openPort(2);
  EXPECT_TRUE(r.link.portOpen());
  EXPECT_EQ(r.world.openPort(), 2);
  r.link.openPort(3);  // the port open before is closed first
  EXPECT_EQ(r.world.openPort(), 3);
  EXPECT_EQ(r.link.portName(), "COM3");
  EXPECT_THROW(r.link.openPort(9), link::LinkError);
  EXPECT_FALSE(r.link.portOpen());
  EXPECT_EQ(r.link.portName(), "COM9");
  EXPECT_THROW(r.link.openPort(std::string("/dev/ttyUSB0")), link::LinkError);  // no paths in virtual time
}

// The narrow port's line settings: the text every port opens with, parsed.
TEST(LineSettings, TextIsParsed) {
  struct Case {
    const char* text;
    bool ok;
    int baud = 0;
    char parity = 0;
    int data = 0;
    double stop = 0;
  };
  for (const Case k : {Case{"115200,n,8,1", true, 115200, 'n', 8, 1}, Case{"9600,E,7,2", true, 9600, 'e', 7, 2},
                       Case{"19200,o,8,1.5", true, 19200, 'o', 8, 1.5}, Case{"115200,n,8", false},
                       Case{"fast,n,8,1", false}, Case{"115200,x,8,1", false}, Case{"115200,n,9,1", false},
                       Case{"115200,n,8,3", false}}) {
    LineSettings s;
    ASSERT_EQ(parseSettings(k.text, s), k.ok) << k.text;
    if (!k.ok) continue;
    EXPECT_EQ(s.baud, k.baud);
    EXPECT_EQ(s.parity, k.parity);
    EXPECT_EQ(s.dataBits, k.data);
    EXPECT_EQ(s.stopBits, k.stop);
  }
  EXPECT_EQ(kByteTimeNs, 86806u);  // 10 bits at 115200 baud
}
