// The boot-loader device model: replies byte for byte, framing, block
// storage, wire pacing and fault rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/sim/SimWorld.h"
#include "protocol/Frame.h"
#include "sim/BootLoaderSim.h"
#include "sim/DevicePeer.h"

namespace {

using vt::Bytes;
using vt::ByteView;
using vt::sim::BootLoaderSim;
using vt::sim::FaultMatch;
using vt::sim::FaultRule;
using vt::sim::SimConfig;
using vt::sim::TimedByte;

// Reads two digits per byte and skips spaces between pairs; a pair must not be split. An empty
// string gives no bytes, which the tables below use to say that no reply is expected.
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Drops the times, for tests that compare just what was sent.
Bytes bytesOf(const std::vector<TimedByte>& out) {
  Bytes b;
  for (const auto& t : out) b.push_back(t.byte);
  return b;
}

// The values step by 7 and wrap at 256. As 7 and 256 have no common factor, the 128 bytes of a
// block are all different, so a shifted or misplaced copy shows up. The first byte is the seed
// itself, which lets blocks with different seeds be told apart.
Bytes blockData(std::uint8_t seed) {
  Bytes d(128);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7);
  return d;
}

// The payload is the address in three bytes, lowest first, then 0x80 for the 128 data bytes:
// 0x1080 begins 80 10 00 80. With the characters buildFrame puts around it the frame is 138 bytes
// long, a length the framing and checksum tests rely on.
Bytes blockFrame(std::uint32_t addr, std::uint8_t seed = 0) {
  Bytes payload{static_cast<std::uint8_t>(addr), static_cast<std::uint8_t>(addr >> 8),
                static_cast<std::uint8_t>(addr >> 16), 0x80};
  const Bytes d = blockData(seed);
  payload.insert(payload.end(), d.begin(), d.end());
  return vt::protocol::buildFrame('5', payload);
}

// The values are picked so that the byte order is visible in the replies: item 1 returns 12 34 56
// 78 in the order given, and item 3 returns 0x80000001 as 80 00 00 01, highest byte first.
SimConfig testConfig() {
  SimConfig c;
  c.checkWord1 = {0x12, 0x34, 0x56, 0x78};
  c.checkWord2 = {0xCA, 0xFE, 0x00, 0x01};
  c.item3Value = 0x80000001;
  return c;
}

// Sends the frames one after another, 10 ms apart, and returns every byte
// the device sent back.
Bytes exchange(BootLoaderSim& dev, const std::vector<Bytes>& frames) {
  // The clock starts at 1000 us again in each call, so this helper serves to compare bytes. Tests
  // that look at times call receive() themselves.
  std::uint64_t t = 1000;
  for (const auto& f : frames) {
    dev.receive(f, t);
    t += 10000;
  }
  return bytesOf(dev.takeOutput());
}

// The two characters before the final 0D are the checksum of what follows the '$', one per half
// byte with 0x30 added: 0x39 + 0x30 = 0x69 is sent as 36 39. Half bytes above 9 go on past the
// digits, so A is 3A and F is 3F, not the letters.
const Bytes kProbe = hex("24 39 30 36 39 0D");
const Bytes kProbeReply = hex("24 30 30 36 30 0D");
const Bytes kHandshake = hex("24 31 30 36 31 0D");
// The acknowledge repeats the block's address, lowest byte first and filled up to four bytes. 0x36
// + 0x34 + 0x10 = 0x7A gives 37 3A; for 0x1080 the extra 0x80 makes it 0xFA, hence 3F 3A.
const Bytes kAck1000 = hex("24 36 34 00 10 00 00 37 3A 0D");
const Bytes kAck1080 = hex("24 36 34 80 10 00 00 3F 3A 0D");

// ---------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  const char* frame;
  const char* reply;  // empty: no reply
};

class DeviceReply : public ::testing::TestWithParam<ReplyCase> {};

// A device is built for each case, so no command can profit from the state an earlier one left
// behind.
TEST_P(DeviceReply, AnswersWithTheExactBytes) {
  BootLoaderSim dev(testConfig());
  EXPECT_EQ(exchange(dev, {hex(GetParam().frame)}), hex(GetParam().reply));
}

// The checksum keeps just the low byte of the sum: item 1's reply adds up to 0x190 and ends in 39
// 30. The device_id pair is the exception, with a reply of three bytes that has no checksum
// characters. Item 6 and command 70 are well-formed frames that the device leaves unanswered.
INSTANTIATE_TEST_SUITE_P(
    Commands, DeviceReply,
    ::testing::Values(
        ReplyCase{"probe", "24 39 30 36 39 0D", "24 30 30 36 30 0D"},
        ReplyCase{"handshake", "24 31 30 36 31 0D", "24 32 30 36 32 0D"},
        ReplyCase{"item1", "24 33 32 01 00 36 36 0D", "24 34 38 08 06 01 01 12 34 56 78 39 30 0D"},
        ReplyCase{"item2", "24 33 32 02 00 36 37 0D", "24 34 38 08 06 02 01 CA FE 00 01 34 36 0D"},
        ReplyCase{"item3", "24 33 32 03 00 36 38 0D", "24 34 38 08 06 03 01 80 00 00 01 3F 3F 0D"},
        ReplyCase{"item4", "24 33 32 04 00 36 39 0D", "24 34 34 08 02 04 01 37 37 0D"},
        ReplyCase{"item5", "24 33 32 05 00 36 3A 0D", "24 34 34 08 02 05 01 37 38 0D"},
        ReplyCase{"item7", "24 33 32 07 00 36 3C 0D", "24 34 34 08 02 07 01 37 3A 0D"},
        ReplyCase{"item6_unknown", "24 33 32 06 00 36 3B 0D", ""},
        ReplyCase{"item9_set", "24 33 35 09 00 00 10 00 38 31 0D", "24 34 38 08 06 09 01 00 00 10 00 39 34 0D"},
        ReplyCase{"item10_set", "24 33 35 0A 00 00 10 7F 30 31 0D", "24 34 38 08 06 0A 01 00 00 10 7F 31 34 0D"},
        ReplyCase{"pins_all_clear", "24 37 34 00 00 00 00 36 3B 0D", "24 38 34 00 00 00 00 36 3C 0D"},
        ReplyCase{"pins_pattern", "24 37 34 DE AD BE EF 3A 33 0D", "24 38 34 DE AD BE EF 3A 34 0D"},
        ReplyCase{"device_id", "24 44 41 0D", "24 06 0D"},
        ReplyCase{"cmd70_unanswered", "24 37 30 36 37 0D", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceReply, BlockWriteIsAcknowledgedWithItsAddress) {
  // Sending two different addresses shows that the acknowledge is built from each frame and not
  // from a fixed reply.
  BootLoaderSim dev(testConfig());
  EXPECT_EQ(exchange(dev, {blockFrame(0x1000), blockFrame(0x1080)}), cat({kAck1000, kAck1080}));
}

// A board that has just started (blocksNeedSession) ignores blocks until a
// handshake and the six configuration items; a handshake starts them over.
TEST(DeviceReply, AJustStartedBoardTakesBlocksOnlyAfterItsHandshakeAndItems) {
  SimConfig c = testConfig();
  // The other tests in this file send blocks without a handshake, so they depend on this switch
  // being off in testConfig().
  c.blocksNeedSession = true;
  const Bytes item1 = hex("24 33 32 01 00 36 36 0D"), item2 = hex("24 33 32 02 00 36 37 0D"),
              item3 = hex("24 33 32 03 00 36 38 0D"), item4 = hex("24 33 32 04 00 36 39 0D"),
              item9 = hex("24 33 35 09 00 00 10 00 38 31 0D"), item10 = hex("24 33 35 0A 00 00 10 7F 30 31 0D");
  struct {
    const char* what;
    std::vector<Bytes> before;
    bool taken;
  } rows[] = {
      {"nothing before", {}, false},
      {"items without a handshake", {item1, item2, item3, item9, item10, item4}, false},
      {"a handshake only", {kHandshake}, false},
      {"item 4 missing", {kHandshake, item1, item2, item3, item9, item10}, false},
      {"the whole configuration", {kHandshake, item1, item2, item3, item9, item10, item4}, true},
      {"a new handshake after it", {kHandshake, item1, item2, item3, item9, item10, item4, kHandshake}, false},
  };
  for (const auto& row : rows) {
    BootLoaderSim dev(c);
    // The replies to the preparation are thrown away here. Taking the output empties it, so the
    // next call returns nothing but the answer to the block.
    exchange(dev, row.before);
    EXPECT_EQ(exchange(dev, {blockFrame(0x1000, 4)}), row.taken ? kAck1000 : Bytes{}) << row.what;
    EXPECT_EQ(dev.blocksWritten(), row.taken ? 1u : 0u) << row.what;
    // A refused block must leave the memory erased, which reads as 0xFF; an accepted one starts
    // with its seed, 4.
    EXPECT_EQ(dev.memory()[0x1000], row.taken ? blockData(4)[0] : 0xFF) << row.what;
  }
}

// Frames whose checksum characters are not exactly right get no reply and
// change nothing; the last case passes the host's arithmetic test ('5' 'F'
// for 0x66) but is not what a sender writes.
TEST(DeviceChecksum, BadChecksumIsNotAnswered) {
  Bytes badBlock = blockFrame(0x1000);
  // Index 135 is the first checksum character: '$', command and length character, then 132 payload
  // bytes at 3 to 134. The data stays intact, so the refusal can come from the checksum alone.
  badBlock[135] ^= 0x01;
  const std::vector<Bytes> frames = {
      hex("24 39 30 36 38 0D"),           hex("24 31 30 37 31 0D"),
      hex("24 33 32 01 00 36 37 0D"),     hex("24 33 35 09 00 00 10 00 38 32 0D"),
      hex("24 37 34 00 00 00 00 36 3C 0D"), badBlock,
      hex("24 33 32 01 00 35 46 0D"),
  };
  // The last frame shows why the characters themselves are compared: 35 46 computes to 0x5 * 16 +
  // 0x16 = 0x66, the right sum, but a sender writes 36 36.
  for (const auto& f : frames) {
    BootLoaderSim dev(testConfig());
    EXPECT_TRUE(exchange(dev, {f}).empty()) << ::testing::PrintToString(f);
    // A rejected frame is still logged with its verdict, so a test can tell a bad frame from one
    // that was not recognised at all.
    ASSERT_EQ(dev.frames().size(), 1u);
    EXPECT_FALSE(dev.frames()[0].checksumOk);
    EXPECT_FALSE(dev.announcedStart());
    EXPECT_EQ(dev.blocksWritten(), 0u);
    EXPECT_EQ(dev.memory()[0x1000], 0xFF);
  }
}

// ---------------------------------------------------------------------------
// Framing

TEST(DeviceFraming, FrameSplitAcrossWritesIsAnsweredWhenComplete) {
  // One byte goes in every 1000 us from 500 on, so the sixth and last arrives at 5500. The reply
  // and the log entry carry that time, not the time of the '$'.
  BootLoaderSim dev(testConfig());
  std::uint64_t t = 500;
  for (std::uint8_t b : kProbe) {
    dev.receive(ByteView(&b, 1), t);
    t += 1000;
  }
  const auto out = dev.takeOutput();
  EXPECT_EQ(bytesOf(out), kProbeReply);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().atUs, 5500u);  // the time the last byte came in
  ASSERT_EQ(dev.frames().size(), 1u);
  EXPECT_EQ(dev.frames()[0].atUs, 5500u);
  EXPECT_EQ(dev.frames()[0].bytes, kProbe);
}

TEST(DeviceFraming, BlockInPiecesIsStoredOnce) {
  BootLoaderSim dev(testConfig());
  const Bytes f = blockFrame(0x2000, 3);
  // Eight borders make seven pieces. They cut after the '$', after the command, inside the header
  // and the data, and just before the closing 0D, so the parser has to keep its state at each of
  // these points.
  const std::size_t cuts[] = {0, 1, 2, 7, 40, 100, 137, 138};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
    dev.receive(ByteView(f).subspan(cuts[i], cuts[i + 1] - cuts[i]), 100 * i);
  EXPECT_EQ(bytesOf(dev.takeOutput()), hex("24 36 34 00 20 00 00 38 3A 0D"));
  EXPECT_EQ(dev.blocksWritten(), 1u);
}

// After something it cannot use, the parser has to find the next '$' without swallowing the good
// frame behind it. In the case with two dollars, the second one starts a new frame and does not
// count as a command character.
TEST(DeviceFraming, SkipsNoiseAndUnknownCommands) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t replies;
  } cases[] = {
      {"noise before", cat({hex("00 FF 0D 36 30"), kProbe}), 1},
      {"unknown command", cat({hex("24 58 30 36 39 0D"), kProbe}), 1},
      {"unknown length character", cat({hex("24 33 37 01 00 36 36 0D"), kProbe}), 1},
      {"dollar restarts", cat({hex("24"), kProbe}), 1},
      {"two frames in one write", cat({kProbe, kHandshake}), 2},
  };
  for (const auto& c : cases) {
    BootLoaderSim dev(testConfig());
    dev.receive(c.input, 0);
    const Bytes out = bytesOf(dev.takeOutput());
    EXPECT_EQ(out.size(), 6 * c.replies) << c.name;
    // The minimum keeps the end iterator inside the buffer when the reply is too short, so that
    // such a case fails as a comparison.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + std::min<std::size_t>(6, out.size())), kProbeReply) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Blocks and the announced range

TEST(DeviceMemory, BlockIsStoredAndTheRestStaysErased) {
  BootLoaderSim dev(testConfig());
  exchange(dev, {blockFrame(0x1000, 9)});
  const Bytes& m = dev.memory();
  // The memory spans the whole 24-bit address space, 16 MiB, so an address can be used as an index
  // directly. The bytes on both sides of the block are checked below to catch a write that is off
  // by one.
  ASSERT_EQ(m.size(), std::size_t{1} << 24);
  EXPECT_EQ(Bytes(m.begin() + 0x1000, m.begin() + 0x1080), blockData(9));
  EXPECT_EQ(m[0x0FFF], 0xFF);
  EXPECT_EQ(m[0x1080], 0xFF);
}

// 0xFFFF80 + 128 is exactly 0x1000000, the end of the memory, so that block fits. One address
// higher, the last byte would lie outside, and the whole block is ignored: it is neither cut off
// nor wrapped round to address 0.
TEST(DeviceMemory, BlockAtTheTopIsTakenOnePastIsIgnored) {
  BootLoaderSim dev(testConfig());
  EXPECT_EQ(exchange(dev, {blockFrame(0xFFFF80, 1)}), hex("24 36 34 80 FF FF 00 3E 38 0D"));
  EXPECT_EQ(dev.memory()[0xFFFFFF], blockData(1)[127]);

  BootLoaderSim past(testConfig());
  EXPECT_TRUE(exchange(past, {blockFrame(0xFFFF81, 1)}).empty());
  EXPECT_EQ(past.blocksWritten(), 0u);
  EXPECT_EQ(past.memory()[0xFFFFFF], 0xFF);
}

TEST(DeviceMemory, AnnouncedRangeAndBlocksOutsideIt) {
  // Items 9 and 10 announce the first and the last address, both inclusive: 0x1000..0x107F is 128
  // bytes. The range is used for counting, not for refusing, so the blocks at 0x0F80 and 0x1040
  // are stored and also counted as outside.
  BootLoaderSim dev(testConfig());
  exchange(dev, {blockFrame(0x0F80),  // before any announcement: outside
                 hex("24 33 35 09 00 00 10 00 38 31 0D"), hex("24 33 35 0A 00 00 10 7F 30 31 0D"),
                 blockFrame(0x1000, 5),
                 blockFrame(0x1040)});  // reaches past the end
  EXPECT_EQ(dev.announcedStart(), 0x1000u);
  EXPECT_EQ(dev.announcedEnd(), 0x107Fu);
  EXPECT_EQ(dev.blocksWritten(), 3u);
  EXPECT_EQ(dev.blocksOutsideRange(), 2u);
  const Bytes slice = dev.announcedSlice();
  ASSERT_EQ(slice.size(), 128u);
  // The block at 0x1040 starts in the middle of the slice and overwrites its upper half. Bytes 0
  // to 63 therefore come from seed 5, and bytes 64 to 127 are the first 64 bytes of seed 0.
  const Bytes first = blockData(5), second = blockData(0);
  EXPECT_EQ(Bytes(slice.begin(), slice.begin() + 64), Bytes(first.begin(), first.begin() + 64));
  EXPECT_EQ(Bytes(slice.begin() + 64, slice.end()), Bytes(second.begin(), second.begin() + 64));

  BootLoaderSim none(testConfig());
  // Without an announced range there is nothing to cut out of the memory, so the slice is empty.
  EXPECT_TRUE(none.announcedSlice().empty());
}

// ---------------------------------------------------------------------------
// Timing

TEST(DeviceTiming, WithoutPacingTheReplyLeavesAtOnceAfterTheDelay) {
  // A command's own delay replaces the default and is not added to it: the probe is answered at
  // 100 + 500 = 600, the handshake at 2000 + 40 = 2040. Without pacing all six bytes of a reply
  // share one time.
  SimConfig c = testConfig();
  c.defaultDelayUs = 40;
  c.delayUsByCommand['9'] = 500;
  BootLoaderSim dev(c);
  dev.receive(kProbe, 100);
  dev.receive(kHandshake, 2000);
  const auto out = dev.takeOutput();
  ASSERT_EQ(out.size(), 12u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i].atUs, 600u);
  for (std::size_t i = 6; i < 12; ++i) EXPECT_EQ(out[i].atUs, 2040u);
}

// 115200 baud, 10 bits a byte: 86.806 us a byte.
TEST(DeviceTiming, PacingSpacesBytesOnTheWire) {
  SimConfig c = testConfig();
  c.pacing = true;
  BootLoaderSim dev(c);
  dev.receive(kProbe, 0);
  const auto out = dev.takeOutput();
  ASSERT_EQ(out.size(), 6u);
  // Times are rounded up to whole microseconds: six bytes take 520.8 us, which gives 521, and
  // seven take 607.6, which gives 608. The reply's first byte needs a byte time of its own after
  // the frame is complete.
  EXPECT_EQ(dev.frames()[0].atUs, 521u);  // six byte times
  EXPECT_EQ(out.front().atUs, 608u);      // seven
  EXPECT_EQ(out.back().atUs, 1042u);      // twelve
  for (std::size_t i = 1; i < out.size(); ++i) {
    const auto gap = out[i].atUs - out[i - 1].atUs;
    // The rounding of each time makes the gaps alternate between 86 and 87, so neither value alone
    // would hold.
    EXPECT_TRUE(gap == 86 || gap == 87) << gap;
  }
}

TEST(DeviceTiming, PacedInputWaitsForTheWire) {
  SimConfig c = testConfig();
  c.pacing = true;
  {
    // The second half is handed over while the first is still on the wire.
    BootLoaderSim dev(c);
    dev.receive(ByteView(kProbe).first(3), 0);
    // The first three bytes occupy the wire until about 260 us. What is handed over at 100 waits
    // behind them, so the frame ends at 521, as if it had come in one write.
    dev.receive(ByteView(kProbe).subspan(3), 100);
    ASSERT_EQ(dev.frames().size(), 1u);
    EXPECT_EQ(dev.frames()[0].atUs, 521u);
  }
  {
    // After a pause the line is idle again.
    BootLoaderSim dev(c);
    dev.receive(ByteView(kProbe).first(3), 0);
    // The line has been free since about 260 us, so these bytes start at 1000 and need 3 * 86.806
    // = 260.4 us, rounded up to 1261. Idle time is not saved up for later input.
    dev.receive(ByteView(kProbe).subspan(3), 1000);
    ASSERT_EQ(dev.frames().size(), 1u);
    EXPECT_EQ(dev.frames()[0].atUs, 1261u);
  }
}

// The delayed probe reply comes first, and the handshake's reply, which has no delay, must wait
// behind it. The bytes have to come out in the order of the requests and with times that do not go
// back, with pacing and without.
TEST(DeviceTiming, RepliesNeverOvertakeEachOther) {
  for (bool pacing : {false, true}) {
    SimConfig c = testConfig();
    c.pacing = pacing;
    c.faults.push_back(*vt::sim::parseFaultRule("delay:cmd=9:us=5000"));
    BootLoaderSim dev(c);
    dev.receive(cat({kProbe, kHandshake}), 0);
    const auto out = dev.takeOutput();
    EXPECT_EQ(bytesOf(out), cat({kProbeReply, hex("24 32 30 36 32 0D")}));
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].atUs, out[i].atUs) << pacing;
    EXPECT_GE(out.front().atUs, 5000u);
  }
}

// ---------------------------------------------------------------------------
// Bounds

// A host that writes far faster than 115200 baud (a pseudo-terminal takes
// megabytes a second) gets the wire's rate and a receive buffer of
// kRxBacklog bytes; the rest is dropped and counted, so the model's work,
// its log and its replies stay small, and a probe after the flood has
// drained is answered at once and alone.
TEST(DeviceBounds, FloodBeyondTheBacklogIsDroppedAndTheNextProbeAnswered) {
  SimConfig c = testConfig();
  c.pacing = true;
  BootLoaderSim dev(c);
  Bytes chunk;
  // Whole probes make up the chunk, so every byte of the flood could belong to a valid frame and
  // the parser has no noise to discard.
  for (int i = 0; i < 682; ++i) chunk.insert(chunk.end(), kProbe.begin(), kProbe.end());  // 4092 bytes
  std::uint64_t handed = 0;
  for (std::uint64_t t = 0; t < 100000; t += 10) {  // 40 MB in 100 ms
    dev.receive(chunk, t);
    handed += chunk.size();
  }
  const std::uint64_t wire = 100000 * 1000 / BootLoaderSim::kByteTimeNs;  // bytes the wire carries in 100 ms
  // What was not carried by the wire or kept in the backlog must have been dropped; the extra 1
  // allows for a byte at the border. The wire takes about 1150 bytes in 100 ms, against some 40
  // million handed over.
  EXPECT_GE(dev.rxDropped(), handed - wire - BootLoaderSim::kRxBacklog - 1);
  EXPECT_LE(dev.frames().size(), (wire + BootLoaderSim::kRxBacklog) / kProbe.size() + 1);
  const auto flood = dev.takeOutput();
  // A probe and its reply are both six bytes long, so the replies cannot be more than the accepted
  // input, with one frame allowed for rounding.
  EXPECT_LE(flood.size(), wire + BootLoaderSim::kRxBacklog + kProbe.size());
  ASSERT_FALSE(flood.empty());

  // Once the backlog has drained after the flood, the line is idle again.
  const std::uint64_t later = 100000 + BootLoaderSim::kRxBacklog * BootLoaderSim::kByteTimeNs / 1000 + 1000;
  const std::uint64_t dropped = dev.rxDropped();
  dev.receive(kProbe, later);
  const auto out = dev.takeOutput();
  EXPECT_EQ(bytesOf(out), kProbeReply);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().atUs, later + 1042);  // twelve byte times: nothing queued ahead
  EXPECT_EQ(dev.rxDropped(), dropped);
}

// What the wire carries is never dropped: a block frame in one write, and
// frames handed over as fast as they arrive.
TEST(DeviceBounds, InputAtTheWireRateIsTakenWhole) {
  SimConfig c = testConfig();
  c.pacing = true;
  BootLoaderSim dev(c);
  dev.receive(hex("24 33 35 09 00 00 10 00 38 31 0D"), 0);
  dev.receive(hex("24 33 35 0A 00 00 10 7F 30 31 0D"), 0);
  dev.receive(blockFrame(0x1000, 9), 0);
  // The three frames before this are 11 + 11 + 138 = 160 bytes and need about 13.9 ms, so the line
  // is idle again at 20 ms.
  std::uint64_t t = 20000;
  // A step of 521 us is just over the 520.8 us that six bytes take, so the probes come as densely
  // as possible without building up a queue.
  for (int i = 0; i < 2000; ++i, t += 521) dev.receive(kProbe, t);
  EXPECT_EQ(dev.rxDropped(), 0u);
  EXPECT_EQ(dev.blocksWritten(), 1u);
  EXPECT_EQ(dev.announcedSlice(), blockData(9));
  // 2000 probes, two items and one block. The default log limit has to be at least this high for
  // the count to hold.
  EXPECT_EQ(dev.frames().size(), 2003u);
}

TEST(DeviceBounds, FrameLogKeepsTheFirstFramesAndCountsTheRest) {
  SimConfig c = testConfig();
  // The limit cuts the log alone. Five frames with a limit of 3 leave the first three readable and
  // two in the counter.
  c.frameLogLimit = 3;
  BootLoaderSim dev(c);
  const Bytes out = exchange(dev, {kProbe, kHandshake, kProbe, kProbe, kHandshake});
  ASSERT_EQ(dev.frames().size(), 3u);
  EXPECT_EQ(dev.frames()[1].bytes, kHandshake);
  EXPECT_EQ(dev.framesNotLogged(), 2u);
  EXPECT_EQ(out.size(), 5 * kProbeReply.size());  // every frame is still answered
}

// ---------------------------------------------------------------------------
// Faults

struct FaultCase {
  const char* name;
  std::vector<const char*> rules;
  std::vector<Bytes> frames;
  Bytes expected;
};

class DeviceFault : public ::testing::TestWithParam<FaultCase> {};

// Turns the rule texts into faults through the same parser that the text tests below cover, then
// compares the complete output. A rule that does not parse stops the case with the parser's
// message, so a typing error is not taken for a fault without effect.
TEST_P(DeviceFault, ShapesTheReplies) {
  SimConfig c = testConfig();
  for (const char* text : GetParam().rules) {
    std::string err;
    auto rule = vt::sim::parseFaultRule(text, &err);
    ASSERT_TRUE(rule) << err;
    c.faults.push_back(*rule);
  }
  BootLoaderSim dev(c);
  EXPECT_EQ(exchange(dev, GetParam().frames), GetParam().expected);
}

// Well-formed requests for the items that the rules below pick out; the item number is the fourth
// byte.
const Bytes kItem1 = hex("24 33 32 01 00 36 36 0D");
const Bytes kItem1Reply = hex("24 34 38 08 06 01 01 12 34 56 78 39 30 0D");
const Bytes kItem3 = hex("24 33 32 03 00 36 38 0D");
const Bytes kItem4 = hex("24 33 32 04 00 36 39 0D");
const Bytes kItem5 = hex("24 33 32 05 00 36 3A 0D");

// Blocks are counted from 0 by frames received, so the block sent again after drop:block=1 is
// number 2 and gets its answer. from counts matches from 1: from=2 alone drops the second and all
// later ones, with once just the second. A byte index counts from the reply's '$', so byte=0
// changes 24 to 25 even with a stray AA in front. hexcsum writes half bytes above 9 as letters, FF
// as 46 46 where 3F 3F is usual, and so leaves a checksum of plain digits unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeviceFault,
    ::testing::Values(
        FaultCase{"silent", {"silent"}, {kProbe, kHandshake, blockFrame(0x1000)}, {}},
        FaultCase{"silent_from_block", {"silent:block>=1"},
                  {blockFrame(0x1000), blockFrame(0x1080), blockFrame(0x1100), kProbe}, cat({kAck1000, kProbeReply})},
        FaultCase{"drop_block_then_resend", {"drop:block=1"},
                  {blockFrame(0x1000), blockFrame(0x1080), blockFrame(0x1080)}, cat({kAck1000, kAck1080})},
        FaultCase{"drop_once", {"drop:cmd=9:once"}, {kProbe, kProbe, kProbe}, cat({kProbeReply, kProbeReply})},
        FaultCase{"drop_from_second", {"drop:cmd=9:from=2"}, {kProbe, kProbe, kProbe}, kProbeReply},
        FaultCase{"drop_only_the_second", {"drop:cmd=9:from=2:once"}, {kProbe, kProbe, kProbe},
                  cat({kProbeReply, kProbeReply})},
        FaultCase{"drop_items_from_4", {"drop:item>=4"}, {kItem3, kItem4, kItem5},
                  hex("24 34 38 08 06 03 01 80 00 00 01 3F 3F 0D")},
        FaultCase{"drop_other_command_untouched", {"drop:cmd=1"}, {kProbe}, kProbeReply},
        FaultCase{"delay_keeps_bytes", {"delay:item=9:us=2000000"}, {hex("24 33 35 09 00 00 10 00 38 31 0D")},
                  hex("24 34 38 08 06 09 01 00 00 10 00 39 34 0D")},
        FaultCase{"corrupt", {"corrupt:cmd=1:byte=4:xor=1"}, {kHandshake}, hex("24 32 30 36 33 0D")},
        FaultCase{"corrupt_past_end_is_harmless", {"corrupt:cmd=9:byte=40"}, {kProbe}, kProbeReply},
        FaultCase{"corrupt_device_id", {"corrupt:cmd=D:byte=1:xor=0x30"}, {hex("24 44 30 0D")}, hex("24 36 0D")},
        FaultCase{"stray", {"stray:cmd=9"}, {kProbe}, cat({hex("00"), kProbeReply})},
        FaultCase{"stray_value", {"stray:cmd=9:value=0x55"}, {kProbe}, cat({hex("55"), kProbeReply})},
        FaultCase{"extra", {"extra:item=1"}, {kItem1}, cat({kItem1Reply, hex("00")})},
        FaultCase{"prevaddr", {"prevaddr:block=1"}, {blockFrame(0x1000), blockFrame(0x1080)},
                  cat({kAck1000, kAck1000})},
        FaultCase{"hexcsum", {"hexcsum:item=3"}, {kItem3}, hex("24 34 38 08 06 03 01 80 00 00 01 46 46 0D")},
        FaultCase{"hexcsum_without_letters", {"hexcsum"}, {kProbe}, kProbeReply},
        FaultCase{"stray_and_corrupt_count_from_dollar", {"stray:cmd=9:value=0xAA", "corrupt:cmd=9:byte=0:xor=0x01"},
                  {kProbe}, hex("AA 25 30 30 36 30 0D")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceFault, DelayMovesTheReply) {
  SimConfig c = testConfig();
  c.faults.push_back(*vt::sim::parseFaultRule("delay:item=9:us=2000000"));
  BootLoaderSim dev(c);
  // The request comes at 1000 and its 14 reply bytes leave at 1000 + 2000000 = 2001000. The probe
  // at 3000000 is not matched by the rule and is answered at once with 6 more bytes, which makes
  // 20.
  dev.receive(hex("24 33 35 09 00 00 10 00 38 31 0D"), 1000);
  dev.receive(kProbe, 3000000);
  const auto out = dev.takeOutput();
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out.front().atUs, 2001000u);
  EXPECT_EQ(out.back().atUs, 3000000u);
}

// Neither kind sends a reply, so the difference shows in the device's state alone: silent acts as
// if the frame had not arrived, while drop carries it out and loses just the answer. A host that
// repeats a dropped block therefore writes it twice.
TEST(DeviceFault, SilentFramesHaveNoEffectDroppedOnesDo) {
  for (const char* kind : {"silent", "drop"}) {
    SimConfig c = testConfig();
    c.faults.push_back(*vt::sim::parseFaultRule(std::string(kind) + ":cmd=5"));
    c.faults.push_back(*vt::sim::parseFaultRule(std::string(kind) + ":item=9"));
    BootLoaderSim dev(c);
    EXPECT_TRUE(exchange(dev, {hex("24 33 35 09 00 00 10 00 38 31 0D"), blockFrame(0x1000)}).empty());
    const bool handled = std::string(kind) == "drop";
    EXPECT_EQ(dev.announcedStart().has_value(), handled) << kind;
    EXPECT_EQ(dev.blocksWritten(), handled ? 1u : 0u) << kind;
  }
}

// The rule fires on block 1, the second one, and the port goes 1000 us after its acknowledge, at
// 10000 + 1000. That moment itself already counts as gone: the probe at 10500 is answered, the one
// at 11000 is not, and the block at 12000 is not stored.
TEST(DeviceFault, VanishAfterABlock) {
  SimConfig c = testConfig();
  c.faults.push_back(*vt::sim::parseFaultRule("vanish:block=1"));
  BootLoaderSim dev(c);
  dev.receive(blockFrame(0x1000), 0);
  EXPECT_FALSE(dev.vanishedAt());
  dev.receive(blockFrame(0x1080), 10000);
  EXPECT_EQ(bytesOf(dev.takeOutput()), cat({kAck1000, kAck1080}));
  EXPECT_EQ(dev.vanishedAt(), 11000u);  // 1 ms after the acknowledge left
  dev.receive(kProbe, 10500);           // before that, still answered
  dev.receive(kProbe, 11000);
  dev.receive(blockFrame(0x1100), 12000);
  EXPECT_EQ(bytesOf(dev.takeOutput()), kProbeReply);
  EXPECT_EQ(dev.blocksWritten(), 2u);

  SimConfig now = testConfig();
  now.faults.push_back(*vt::sim::parseFaultRule("vanish:cmd=9:us=0"));
  BootLoaderSim gone(now);
  gone.receive(kProbe, 500);
  // With us=0 the reply still gets out, as its bytes leave at 500, the same time at which the
  // device goes. The probe at 600 adds nothing.
  EXPECT_EQ(gone.vanishedAt(), 500u);  // as the reply leaves
  gone.receive(kProbe, 600);
  EXPECT_EQ(bytesOf(gone.takeOutput()), kProbeReply);
}

TEST(FaultRuleText, ReadsTheFields) {
  // The sign in the text selects the comparison: >= gives AtLeast and a plain = gives Eq. A field
  // that is not mentioned stays unset, so this rule puts no condition on the command.
  auto r = vt::sim::parseFaultRule("silent:block>=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FaultRule::Kind::Silent);
  EXPECT_EQ(r->match.block, 3u);
  EXPECT_EQ(r->match.blockCmp, FaultMatch::Cmp::AtLeast);
  EXPECT_FALSE(r->match.cmd);

  // Numbers may be decimal or hexadecimal with 0x, while cmd takes a single character and is kept
  // as one: '5', not 5.
  r = vt::sim::parseFaultRule("corrupt:cmd=5:item=0x0A:byte=4:xor=0x81:from=2:once");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FaultRule::Kind::Corrupt);
  EXPECT_EQ(r->match.cmd, '5');
  EXPECT_EQ(r->match.item, 10u);
  EXPECT_EQ(r->match.itemCmp, FaultMatch::Cmp::Eq);
  EXPECT_EQ(r->byteIndex, 4u);
  EXPECT_EQ(r->mask, 0x81);
  EXPECT_EQ(r->match.from, 2u);
  EXPECT_TRUE(r->match.once);

  r = vt::sim::parseFaultRule("delay:item=9:us=2000000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->delayUs, 2000000u);
}

// Apart from plain misspellings, the texts cover fields that do not go with their kind (us with
// drop), a comparison that cmd does not have, values above one byte, from=0 although counting
// starts at 1, and a field without a value. Each refusal must also say why.
TEST(FaultRuleText, RejectsWhatItCannotRead) {
  for (const char* text : {"", "bogus", "silent:", "delay", "delay:us=abc", "drop:block=-1", "drop:foo=1",
                           "drop:us=5", "corrupt:xor=256", "drop:from=0", "drop:cmd=99", "stray:value=300",
                           "drop:cmd>=3", "drop:item=256", "drop:block", "drop:=3", "corrupt:byte=0x"}) {
    std::string err;
    EXPECT_FALSE(vt::sim::parseFaultRule(text, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

// ---------------------------------------------------------------------------
// The model on a port of the virtual-time link

// Puts a device on COM3, opens the port and writes a probe to it.
std::shared_ptr<vt::sim::ModelPeer> probeOnCom3(vt::link::sim::SimWorld& world, const SimConfig& c) {
  auto peer = std::make_shared<vt::sim::ModelPeer>(c);
  // The peer has to be attached before the port is opened and written to. The caller gets the
  // shared pointer back so that it can look into the model while the world uses it.
  world.attachPeer(3, peer);
  auto& port = world.port("COM3");
  port.open("COM3", vt::link::kProtocolLine);
  port.write(kProbe);
  return peer;
}

TEST(ModelPeer, AnswersThroughTheVirtualPort) {
  vt::link::sim::SimWorld world;
  SimConfig c = testConfig();
  c.pacing = true;
  const auto peer = probeOnCom3(world, c);
  auto& port = world.port("COM3");
  // With pacing, six bytes in and six out take 1042 us. At 900 the reply is incomplete, and after
  // 300 more, at 1200, all of it can be read.
  world.advance(900);
  EXPECT_LT(port.bytesWaiting(), 6u);  // the reply is still on the wire
  world.advance(300);
  EXPECT_EQ(port.read(SIZE_MAX), kProbeReply);
  EXPECT_EQ(peer->model().frames().size(), 1u);
}

TEST(ModelPeer, VanishUnplugsThePort) {
  vt::link::sim::SimWorld world;
  SimConfig c = testConfig();
  c.faults.push_back(*vt::sim::parseFaultRule("vanish:cmd=9"));
  probeOnCom3(world, c);
  auto& port = world.port("COM3");
  // Without pacing or delay the reply is there at once and the port goes 1000 us later, so 500
  // falls between the two. At 2500 the port has closed by itself, and opening it again fails as
  // for an unplugged adapter.
  world.advance(500);
  EXPECT_EQ(port.read(SIZE_MAX), kProbeReply);  // read before the port goes
  world.advance(2000);
  EXPECT_FALSE(port.isOpen());
  EXPECT_THROW(port.open("COM3", vt::link::kProtocolLine), vt::link::LinkError);
}

}  // namespace
