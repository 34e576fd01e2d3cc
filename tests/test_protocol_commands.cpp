// The probe, the pin output setting, the device ID and the '70' command, in
// virtual time.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/SerialLink.h"
#include "link/sim/SimWorld.h"
#include "protocol/Commands.h"
#include "protocol/Protocol.h"

using namespace vt;
using namespace vt::protocol;
using vt::link::sim::LambdaPeer;
using vt::link::sim::SimPort;
using vt::link::sim::SimWorld;

namespace {

constexpr int kPort = 3;

// Bytes the device sends after the host's first write: at write + delayUs,
// one byte every spacingUs.
struct Delivery {
  Bytes bytes;
  std::uint64_t delayUs = 0;
  std::uint64_t spacingUs = 0;
};

class Commands : public ::testing::Test {
 protected:
  // Attaches a device that answers the first write with `script`, and opens
  // the port. A stray byte, when given, is left waiting in the receive buffer.
  void openWith(std::vector<Delivery> script, std::optional<std::uint8_t> stray = std::nullopt) {
    auto answered = std::make_shared<bool>(false);
    world.attachPeer(kPort, std::make_shared<LambdaPeer>(
                                [script, answered](ByteView, std::uint64_t atUs, SimPort& port) {
                                  if (*answered) return;
                                  *answered = true;
                                  for (const auto& d : script) port.toHost(d.bytes, atUs + d.delayUs, d.spacingUs);
                                }));
    link.openPort(kPort);
    if (stray) {
      world.toHost(kPort, Bytes{*stray}, world.nowUs());
      world.advance(world.stepUs());
      ASSERT_EQ(world.hostBuffered(kPort), 1u);
    }
  }

  // The frames the host wrote to the port.
  std::vector<Bytes> written() const {
    std::vector<Bytes> out;
    for (const auto& w : world.writesTo(kPort)) out.push_back(w.bytes);
    return out;
  }

  SimWorld world;
  link::SerialLink link{world};
};

// ---------------------------------------------------------------------------
// Probe

struct ProbeCase {
  const char* name;
  std::vector<Delivery> script;
  std::optional<std::uint8_t> stray;
  bool found;
  std::size_t bytesRead;    // what the probe took in
  std::uint64_t minUs;      // how long the probe took, at least ...
  std::uint64_t maxUs;      // ... and at most
  std::size_t leftWaiting;  // bytes that arrived later and stay for the next reader
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

const Bytes kProbeReply{0x24, 0x30, 0x30, 0x36, 0x30, 0x0D};

const ProbeCase kProbeCases[] = {
    // Six bytes end the wait at once; a byte after them is left waiting.
    {"full_reply", {{kProbeReply, 500}, {{0x77}, 20000}}, std::nullopt, true, 6, 500, 1000, 1},
    {"wrong_checksum_chars_no_cr", {{{0x24, 0x30, 0x30, 0x3F, 0x3F, 0x00}, 500}}, std::nullopt, true, 6, 500, 1000, 0},
    // Three bytes only: the whole wait runs (more than 50 ticks of a
    // millisecond), then they are read.
    {"only_three_bytes", {{{0x24, 0x30, 0x30}, 2000}}, std::nullopt, true, 3, 50001, 51100, 0},
    {"eight_bytes", {{{0x24, 0x30, 0x30, 0x36, 0x30, 0x0D, 0x11, 0x22}, 500}}, std::nullopt, true, 8, 500, 1000, 0},
    // Without the discard the reply would read 00 24 30 ... and fail. A byte
    // that waited is followed by the line's quiet time before the write.
    {"stray_byte_discarded", {{kProbeReply, 500}}, std::uint8_t{0x00}, true, 6,
     500 + 1000 * (link::SerialLink::kQuietLineMs - 1), 1000 + 1000 * link::SerialLink::kQuietLineMs, 0},
    {"wrong_reply", {{{0x24, 0x30, 0x31, 0x36, 0x31, 0x0D}, 500}}, std::nullopt, false, 6, 500, 1000, 0},
    // Bytes at 48, 50, 52, ... ms: only 24 30 are in when the wait gives up.
    {"late_first_byte", {{kProbeReply, 48000, 2000}}, std::nullopt, false, 2, 50001, 51100, 4},
    {"nothing", {}, std::nullopt, false, 0, 50001, 51100, 0},
};

class Probe : public Commands, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, FindsTheBootLoaderByTheFirstThreeBytes) {
  const auto& c = GetParam();
  openWith(c.script, c.stray);
  const auto start = world.nowUs();
  const Bytes reply = probeReply(link);
  EXPECT_EQ(!reply.empty() && protocol::isProbeReply(reply), c.found);
  const auto took = world.nowUs() - start;
  EXPECT_GE(took, c.minUs);
  EXPECT_LE(took, c.maxUs);
  EXPECT_EQ(reply.size(), c.bytesRead);
  EXPECT_EQ(written(), (std::vector<Bytes>{{0x24, 0x39, 0x30, 0x36, 0x39, 0x0D}}));
  EXPECT_TRUE(link.portOpen());
  world.advance(30000);
  EXPECT_EQ(world.hostBuffered(kPort), c.leftWaiting);
}

INSTANTIATE_TEST_SUITE_P(Cases, Probe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, ProbeOnAClosedPortPassesTheFailureOn) {
  EXPECT_THROW(probeDevice(link), link::LinkError);
}

// ---------------------------------------------------------------------------
// Device ID

struct DeviceIdCase {
  const char* name;
  std::vector<Delivery> script;
  std::optional<std::uint8_t> stray;
  bool ok;
};
void PrintTo(const DeviceIdCase& c, std::ostream* os) { *os << c.name; }

const DeviceIdCase kDeviceIdCases[] = {
    {"ack", {{{0x24, 0x06, 0x0D}, 500}}, std::nullopt, true},
    {"digit_six", {{{0x24, 0x36, 0x0D}, 500}}, std::nullopt, false},
    {"only_two_bytes", {{{0x24, 0x06}, 500}}, std::nullopt, true},
    {"only_dollar", {{{0x24}, 500}}, std::nullopt, false},
    {"nothing", {}, std::nullopt, false},
    {"stray_byte_discarded", {{{0x24, 0x06, 0x0D}, 500}}, std::uint8_t{0x24}, true},
};

class DeviceId : public Commands, public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(DeviceId, AcknowledgedByDollarAndByteSix) {
  const auto& c = GetParam();
  openWith(c.script, c.stray);
  std::vector<std::string> status;
  EXPECT_EQ(SendDeviceID(link, [&](const std::string& s) { status.push_back(s); }, 10), c.ok);
  EXPECT_EQ(status, (std::vector<std::string>{"Set Device ID.."}));
  EXPECT_EQ(written(), (std::vector<Bytes>{{0x24, 0x44, 0x41, 0x0D}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceId, ::testing::ValuesIn(kDeviceIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, DeviceIdSendsTheIdCharacter) {
  openWith({});
  for (int id : {0, 15, 16}) EXPECT_FALSE(SendDeviceID(link, nullptr, id));
  EXPECT_EQ(written(), (std::vector<Bytes>{{0x24, 0x44, 0x30, 0x0D}, {0x24, 0x44, 0x46, 0x0D}, {0x24, 0x44, 0x47, 0x0D}}));
}

TEST_F(Commands, DeviceIdOnAClosedPortIsFalseAndStillShowsTheStatus) {
  std::vector<std::string> status;
  EXPECT_FALSE(SendDeviceID(link, [&](const std::string& s) { status.push_back(s); }, 1));
  EXPECT_EQ(status, (std::vector<std::string>{"Set Device ID.."}));
  EXPECT_TRUE(world.writes().empty());
}

// ---------------------------------------------------------------------------
// Pin output setting

const Bytes kClearReply{0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C, 0x0D};

struct PinCase {
  const char* name;
  std::vector<Delivery> script;
  std::optional<std::uint8_t> stray;
  bool ok;
  // A reply was confirmed (the reply timer stopped). Differs from ok only when the
  // confirmation and the tick fall in the same poll cycle.
  bool confirmed = ok;
  // When given: the command ends this long after its write (within two
  // poll cycles).
  std::optional<std::uint64_t> endsAfterUs = std::nullopt;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

const PinCase kPinCases[] = {
    {"all_clear_ok", {{kClearReply, 1000}}, std::nullopt, true},
    {"any_tenth_byte", {{{0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C, 0x99}, 1000}}, std::nullopt, true},
    {"reply_on_the_wire", {{kClearReply, 500, 87}}, std::nullopt, true},
    {"stray_byte_shifts_reply", {{kClearReply, 1000, 87}}, std::uint8_t{0x24}, false},
    {"one_echo_bit_wrong", {{{0x24, 0x38, 0x34, 0, 0, 0, 0x01, 0x36, 0x3D, 0x0D}, 1000}}, std::nullopt, false},
    {"eleven_bytes_at_once", {{{0x24, 0x38, 0x34, 0, 0, 0, 0, 0x36, 0x3C, 0x0D, 0x0D}, 1000}}, std::nullopt, false},
    {"wrong_then_right_before_tick",
     {{{0x24, 0x38, 0x34, 0, 0, 0, 0x02, 0x36, 0x3E, 0x0D}, 1000}, {kClearReply, 10000}},
     std::nullopt,
     true},
    // The last byte lands in the poll cycle that also delivers the 30 ms tick.
    {"reply_completes_with_the_tick", {{kClearReply, 30000}}, std::nullopt, false, true},
    {"reply_one_cycle_before_the_tick", {{kClearReply, 29900}}, std::nullopt, true},
    // Nothing comes: the command gives up at the 30 ms tick.
    {"nothing", {}, std::nullopt, false, false, 30000},
};

class PinOutput : public Commands, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinOutput, ConfirmedOnlyByAnExactEchoBeforeTheTick) {
  const auto& c = GetParam();
  openWith(c.script, c.stray);
  const auto start = world.nowUs();
  EXPECT_EQ(setPinOutput(link, 0), c.ok);
  if (c.endsAfterUs) {
    EXPECT_GE(world.nowUs() - start, *c.endsAfterUs);
    EXPECT_LT(world.nowUs() - start, *c.endsAfterUs + 2 * world.stepUs());
  }
  EXPECT_EQ(link.replyTimedOut(), !c.ok);
  EXPECT_EQ(written(), (std::vector<Bytes>{{0x24, 0x37, 0x34, 0, 0, 0, 0, 0x36, 0x3B, 0x0D}}));
  // Confirmed: the reply timer is off. Otherwise it keeps ticking.
  EXPECT_EQ(link.replyTimer().enabled(), !c.confirmed);
}

INSTANTIATE_TEST_SUITE_P(Cases, PinOutput, ::testing::ValuesIn(kPinCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, PinOutputOnAClosedPortFails) {
  EXPECT_FALSE(setPinOutput(link, 0x1234));
  EXPECT_TRUE(world.writes().empty());
}

TEST_F(Commands, PinOutputFailsWhenThePortVanishesDuringTheWait) {
  openWith({});
  world.unplug(kPort, world.nowUs() + 5000);
  EXPECT_FALSE(setPinOutput(link, 0));
}

TEST_F(Commands, PinOutputEchoesTheBoxPattern) {
  // Boxes 1 (P0.0) and 32 (P0.31) checked, box 2 grayed.
  std::array<int, 32> boxes{};
  boxes[0] = 1;
  boxes[1] = 2;
  boxes[31] = 1;
  openWith({{{0x24, 0x38, 0x34, 0x80, 0, 0, 0x01, 0x3E, 0x3D, 0x0D}, 1000}});
  EXPECT_TRUE(setPinOutput(link, pinPattern(boxes)));
  EXPECT_EQ(written(), (std::vector<Bytes>{{0x24, 0x37, 0x34, 0x80, 0, 0, 0x01, 0x3E, 0x3C, 0x0D}}));
}

TEST(PinPattern, OnlyCheckedBoxesSetTheirPin) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> boxes;  // (box number, value)
    std::uint32_t pattern;
  };
  std::vector<std::pair<int, int>> allEnabled;
  for (int k = 1; k <= 32; ++k)
    if (k < 16 || k > 18) allEnabled.push_back({k, 1});
  const Case cases[] = {
      {"none", {}, 0},
      {"box 1 is P0.0", {{1, 1}}, 0x00000001},
      {"box 32 is P0.31", {{32, 1}}, 0x80000000},
      {"box 9 is P0.8", {{9, 1}}, 0x00000100},
      {"grayed is clear", {{5, 2}, {6, 1}}, 0x00000020},
      {"all enabled boxes", allEnabled, 0xFFFC7FFF},
  };
  for (const auto& c : cases) {
    std::array<int, 32> v{};
    for (auto [k, value] : c.boxes) v[k - 1] = value;
    EXPECT_EQ(pinPattern(v), c.pattern) << c.name;
  }
}

// ---------------------------------------------------------------------------
// '70' and quit

TEST_F(Commands, Send70WritesTheFrameDropsWaitingInputAndEnds) {
  openWith({}, std::uint8_t{0x42});
  bool ended = false;
  Send70AndQuit(link, [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(written(), (std::vector<Bytes>{{0x24, 0x37, 0x30, 0x36, 0x37, 0x0D}}));
  EXPECT_EQ(world.hostBuffered(kPort), 0u);
}

TEST_F(Commands, Send70OnAClosedPortSendsNothingAndStillEnds) {
  bool ended = false;
  Send70AndQuit(link, [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_TRUE(world.writes().empty());
}

}  // namespace
