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
  r.link.tickBoundedWait(6, 50);
  const auto took = r.world.nowUs() - start;
  EXPECT_GE(took, c.endMinUs);
  EXPECT_LE(took, c.endMaxUs);
  EXPECT_EQ(r.link.readWaiting(), c.expectRead > 0);
  EXPECT_EQ(r.link.RxBytes.size(), c.expectRead);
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
  EXPECT_TRUE(r.link.timerBoundedWait(kFrame, 6, 30, acceptAll));
  EXPECT_EQ(r.link.RxBytes, kSix);
  EXPECT_FALSE(r.link.replyTimer().enabled());  // stopped on success
  EXPECT_LT(r.world.nowUs(), 3000u);
}

TEST(TimerBoundedWait, MoreThanNBytesAreNeverReadAndTheWaitTimesOut) {
  Rig r;
  Bytes eleven(11, 0x24);
  r.open(5, std::make_shared<ScriptedPeer>(std::vector<ScriptedPeer::Reply>{{eleven, 1000}}));
  EXPECT_FALSE(r.link.timerBoundedWait(kFrame, 10, 30, acceptAll));
  EXPECT_TRUE(r.link.ReplyTimedOut);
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
  EXPECT_TRUE(r.link.timerBoundedWait(kFrame, 6, 30, [&](ByteView b) {
    ++tested;
    return b[0] == 0x24;
  }));
  EXPECT_EQ(tested, 2);
  EXPECT_EQ(r.link.RxBytes, kSix);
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
  r.link.ReplyTimedOut = false;
  r.world.advance(31000);
  EXPECT_TRUE(r.link.ReplyTimedOut);
  EXPECT_TRUE(r.link.timerBoundedWait(kFrame, 6, 30, acceptAll));
}

TEST(TimerBoundedWait, FailuresOfTheControlPassToTheCaller) {
  Rig r;  // port closed
  EXPECT_THROW(r.link.timerBoundedWait(kFrame, 6, 30, acceptAll), LinkError);
}

// --- Routines ---------------------------------------------------------------

TEST(ReadWaiting, NothingWaitingGivesFalseAndEmptyRxBytes) {
  Rig r;
  r.open(2);
  r.link.RxBytes = {1, 2, 3};
  EXPECT_FALSE(r.link.readWaiting());
  EXPECT_TRUE(r.link.RxBytes.empty());
}

TEST(ReadWaiting, AFailedReadNeverReportsOldBytes) {
  Rig r;  // port closed: the read fails
  r.link.RxBytes = {0x24, 0x30, 0x30};
  EXPECT_FALSE(r.link.readWaiting());
  EXPECT_TRUE(r.link.RxBytes.empty());
}

TEST(ProgramDriven, OnAClosedPortSetsTheFlagAndThresholdWithoutError) {
  Rig r;
  r.link.MSComm1().setRThreshold(5);
  EXPECT_NO_THROW(r.link.setProgramDriven(true));
  EXPECT_TRUE(r.link.ProgramDriven);
  EXPECT_EQ(r.link.MSComm1().rThreshold(), 0);
  EXPECT_NO_THROW(r.link.setProgramDriven(false));
  EXPECT_FALSE(r.link.ProgramDriven);
  EXPECT_EQ(r.link.MSComm1().rThreshold(), -1);
}

TEST(ProgramDriven, DiscardsWaitingInputOnAnOpenPort) {
  Rig r;
  r.open(2);
  r.world.toHost(2, Bytes{9, 9}, r.world.nowUs());
  r.world.yield();
  ASSERT_EQ(r.link.bytesWaiting(), 2);
  r.link.setProgramDriven(true);
  EXPECT_EQ(r.link.bytesWaiting(), 0);
}

TEST(PortTest, ReportsWhetherThePortOpened) {
  Rig r;
  r.world.setPort(7, SimWorld::PortKind::Busy);
  EXPECT_TRUE(r.link.testPort(2));
  EXPECT_EQ(r.link.MSComm1().commPort(), 2);
  EXPECT_FALSE(r.link.testPort(7));  // held by another program
  EXPECT_FALSE(r.link.testPort(9));  // absent
  EXPECT_FALSE(r.link.MSComm1().portOpen());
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

// --- Receive-event handler --------------------------------------------------

TEST(ReceiveEvent, ActsOnlyOnReceiveEventsWhileThePcIsNotMaster) {
  struct Case {
    bool master;
    int event;
    bool replaced;
  };
  for (const Case c : {Case{true, comEvReceive, false}, Case{false, comEvReceive, true},
                       Case{false, comEvCD, false}, Case{false, comEvRing, false}}) {
    Rig r;
    r.open(2);
    r.world.toHost(2, Bytes{7, 8}, r.world.nowUs());
    r.world.yield();
    r.link.ProgramDriven = c.master;
    r.link.RxBytes = {1};
    r.world.raiseCommEvent(c.event);
    EXPECT_EQ(r.link.RxBytes, c.replaced ? Bytes({7, 8}) : Bytes({1})) << c.master << " " << c.event;
    EXPECT_EQ(r.link.bytesWaiting(), c.replaced ? 0 : 2);
  }
}

TEST(ReceiveEvent, ThresholdAboveZeroRaisesReceiveEvents) {
  Rig r;
  r.open(2);
  r.link.ProgramDriven = false;
  r.link.MSComm1().setRThreshold(1);
  r.world.toHost(2, Bytes{5, 6}, r.world.nowUs() + 100);
  r.world.advance(200);
  EXPECT_EQ(r.link.bytesWaiting(), 0);
  EXPECT_EQ(r.link.RxBytes.size(), 1u);  // each byte raised its own event
}

TEST(OpenPort, OpensForTheProtocolWhateverTheControlHeldBefore) {
  Rig r;
  auto& c = r.link.MSComm1();
  EXPECT_EQ(c.settings(), "115200,n,8,1");  // a control starts at the protocol's settings
  c.setSettings("9600,e,7,2");
  c.setRThreshold(5);
  c.setInputLen(3);
  r.world.setPort(3, SimWorld::PortKind::Silent);
  r.link.openPort(2);
  EXPECT_TRUE(c.portOpen());
  EXPECT_EQ(c.settings(), "115200,n,8,1");
  EXPECT_EQ(c.rThreshold(), 0);
  EXPECT_EQ(c.inputLen(), 0);
  r.link.openPort(3);  // the port open before is closed first
  EXPECT_EQ(c.commPort(), 3);
  EXPECT_EQ(c.portName(), "COM3");
  EXPECT_THROW(r.link.openPort(9), link::LinkError);
  EXPECT_FALSE(c.portOpen());
  EXPECT_THROW(r.link.openPort(std::string("/dev/ttyUSB0")), link::LinkError);  // no paths in virtual time
}
