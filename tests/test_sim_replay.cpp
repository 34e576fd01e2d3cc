// Replaying a wire trace: the trace reader, the replay device in virtual
// time, and sessions of the real update recorded against the boot-loader
// model with each kind of fault, then replayed.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <random>
#include <sstream>

#include "link/SerialLink.h"
#include "link/sim/SimWorld.h"
#include "protocol/Commands.h"
#include "protocol/Frame.h"
#include "protocol/Protocol.h"
#include "sim/DevicePeer.h"
#include "sim/TraceText.h"
#include "update/CodeUpdate.h"

using namespace vt;
using namespace vt::sim;
using update::Outcome;

namespace {

// Splits on white space and reads each token in base 16, upper or lower case, so "24 0d" gives
// {0x24, 0x0D}. A token that does not start with a hex digit makes std::stoi throw, which fails
// the test that used it.
Bytes hex(const std::string& s) {
  Bytes out;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoi(tok, nullptr, 16)));
  return out;
}

// A text that does not parse is a non-fatal failure carrying the parser's message, and the caller
// gets an empty Trace. Tests that index t.lines therefore check its size with ASSERT first.
Trace parsed(const std::string& text) {
  std::string err;
  auto t = parseTrace(text, &err);
  EXPECT_TRUE(t) << err;
  return t ? *t : Trace{};
}

// ---------------------------------------------------------------------------
// Reader

TEST(TraceReader, ReadsLinesOfEveryKind) {
  // One text mixes what the reader has to put up with: a blank line, a CR LF line end, lower-case
  // hex, a time with one decimal, trailing blanks and a last line without a line end.
  const Trace t = parsed(
      "0.000000 COM3 # open /dev/pts/4\n"
      "0.000120 COM3 > 24 39 30 36 39 0D\n"
      "\n"
      "0.002345 COM3 < 24 30\r\n"
      "0.002400 COM3 < 30 36 30 0d\n"
      "12.5 /dev/ttyUSB0 # lost /dev/ttyUSB0: the port went away  \n"
      "13.000001 COM3 # outcome ok");
  EXPECT_EQ(t.side, TraceSide::Host);
  // Fatal, because the checks below index the six lines.
  ASSERT_EQ(t.lines.size(), 6u);
  EXPECT_EQ(t.lines[0].kind, TraceLine::Kind::Event);
  EXPECT_EQ(t.lines[0].text, "open /dev/pts/4");
  EXPECT_EQ(t.lines[1].kind, TraceLine::Kind::Written);
  EXPECT_EQ(t.lines[1].atUs, 120u);
  EXPECT_EQ(t.lines[1].bytes, hex("24 39 30 36 39 0D"));
  EXPECT_EQ(t.lines[2].number, 4u);
  EXPECT_EQ(t.lines[3].kind, TraceLine::Kind::Arrived);
  EXPECT_EQ(t.lines[3].bytes, hex("30 36 30 0D"));
  EXPECT_EQ(t.lines[4].port, "/dev/ttyUSB0");
  // A short fraction is a decimal fraction of a second, not a count of microseconds: 12.5 becomes
  // 12,500,000.
  EXPECT_EQ(t.lines[4].atUs, 12500000u);
  // The blanks at the end are gone while those inside the text stay.
  EXPECT_EQ(t.lines[4].text, "lost /dev/ttyUSB0: the port went away");
  EXPECT_EQ(t.lines[5].atUs, 13000001u);
  // Each port is listed once, in the order of its first line.
  EXPECT_EQ(t.ports(), (std::vector<std::string>{"COM3", "/dev/ttyUSB0"}));
  // In a host trace '>' runs towards the device and '<' towards the host; a device trace turns
  // this round.
  EXPECT_TRUE(t.toDevice(t.lines[1]));
  EXPECT_TRUE(t.toHost(t.lines[3]));
}

TEST(TraceReader, SideLinesChooseTheDirections) {
  struct Case {
    const char* text;
    TraceSide side;
  };
  // The side may be given with or without a time and port, and a trace that names no side counts
  // as a host trace.
  for (const Case c : {Case{"0.000000 COM3 # side device\n0.1 COM3 < 24\n", TraceSide::Device},
                       Case{"# side host\n0.1 COM3 < 24\n", TraceSide::Host},
                       Case{"0.000000 COM3 # side host\n0.1 COM3 < 24\n", TraceSide::Host},
                       Case{"0.1 COM3 < 24\n", TraceSide::Host}}) {
    const Trace t = parsed(c.text);
    EXPECT_EQ(t.side, c.side) << c.text;
    ASSERT_EQ(t.lines.size(), 1u) << c.text;  // the side is not a line of the port
    // All four texts hold the same '<' line, bytes arriving at the recording side. They went to
    // the device just when the device was recording.
    EXPECT_EQ(t.toDevice(t.lines[0]), c.side == TraceSide::Device) << c.text;
  }
}

TEST(TraceReader, RefusesWhatIsNotATraceAndSaysWhere) {
  struct Case {
    const char* text;
    const char* where;
  };
  for (const Case c : {
           Case{"0.1 COM3 > 24 39\nabc COM3 > 24\n", "line 2:"},
           Case{"0.1 COM3 > 2439\n", "line 1:"},
           Case{"0.1 COM3 > 24 4G\n", "line 1:"},
           Case{"0.1 COM3 >\n", "line 1:"},
           Case{"0.1 COM3\n", "line 1:"},
           Case{"0.1 COM3 ! 24\n", "line 1:"},
           Case{"0.1234567 COM3 > 24\n", "line 1:"},
           Case{"-1.0 COM3 > 24\n", "line 1:"},
           Case{"0.1 COM3 # side both\n", "line 1:"},
           Case{"0 COM3 # side host\n\n0.2 COM3 # side device\n", "line 3:"},
           Case{"0.1 COM3 #\n", "line 1:"},
           Case{"# a remark\n", "line 1:"},
       }) {
    std::string err;
    EXPECT_FALSE(parseTrace(c.text, &err)) << c.text;
    // rfind with position 0 can match at the start only, so this checks that the message begins
    // with the line number.
    EXPECT_EQ(err.rfind(c.where, 0), 0u) << c.text << " -> " << err;
  }
}

TEST(TraceReader, DropsALastLineCutOffBeforeItsEnd) {
  // The second line stops after half a byte. With a line end behind it the same text would be an
  // error; as the unfinished tail of the trace it is left out and the first line survives.
  const Trace t = parsed("0.1 COM3 > 24 39 30 36 39 0D\n0.2 COM3 < 2");
  ASSERT_EQ(t.lines.size(), 1u);
  // A whole last line without its line end is kept.
  EXPECT_EQ(parsed("0.1 COM3 > 24\n0.2 COM3 < 24").lines.size(), 2u);
}

TEST(TraceReader, ReadsWhatTheWriterWrites) {
  std::string text;
  std::uint64_t now = 0;
  // The writer asks the clock for each line it writes, so setting `now` between two calls sets the
  // time of the next line.
  TraceWriter w("COM12", [&] { return now; }, [&](const std::string& l) { text += l; });
  w.event("side device");
  now = 1234567;
  w.written(hex("24 36 34 00 10 00 00 37 3A 0D"));
  now = 61000000;
  w.arrived(hex("FF"));
  w.event("discard 3");
  // Microseconds are printed as seconds with six decimals, 1234567 as 1.234567, so no precision is
  // lost on the way through the text.
  EXPECT_EQ(text,
            "0.000000 COM12 # side device\n"
            "1.234567 COM12 > 24 36 34 00 10 00 00 37 3A 0D\n"
            "61.000000 COM12 < FF\n"
            "61.000000 COM12 # discard 3\n");
  const Trace t = parsed(text);
  EXPECT_EQ(t.side, TraceSide::Device);
  // Four lines were written and three come back: the side line sets t.side and does not become an
  // entry.
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[0].atUs, 1234567u);
  EXPECT_EQ(t.lines[0].bytes, hex("24 36 34 00 10 00 00 37 3A 0D"));
  EXPECT_EQ(t.lines[2].text, "discard 3");
}

// Works on the choice that replayPort makes from the frames written on each port. The handshake
// frame, 24 31 30 36 31 0D, is what marks a port as the updated one; a probe alone does not.
TEST(TraceReader, ThePortToReplayIsTheOneThatReachedDownloadCode) {
  const std::string scanThenUpdate =
      "0.000 COM1 # open COM1\n0.001 COM1 > 24 39 30 36 39 0D\n0.060 COM1 # close\n"
      "0.061 COM2 # open COM2\n0.062 COM2 > 24 39 30 36 39 0D\n0.120 COM2 # close\n"
      "0.121 COM3 # open COM3\n0.122 COM3 > 24 39 30 36 39 0D\n0.123 COM3 < 24 30 30 36 30 0D\n"
      "1.000 COM3 > 24 31 30 36 31 0D\n";
  struct Case {
    std::string text;
    std::string wanted;
    std::optional<std::string> port;
  };
  // A wanted port is taken if the trace has it. Without a wish, a single port is taken even if it
  // was merely probed, while among several ports exactly one must have sent the handshake: none or
  // two of them leave the choice open and are refused.
  const Case cases[] = {
      {scanThenUpdate, "", "COM3"},
      {scanThenUpdate, "COM2", "COM2"},
      {scanThenUpdate, "COM4", std::nullopt},
      {"0.1 COM5 > 24 39 30 36 39 0D\n", "", "COM5"},  // the only port
      {"0.1 COM5 > 24 39 30 36 39 0D\n0.2 COM6 > 24 39 30 36 39 0D\n", "", std::nullopt},
      {"0.1 COM5 > 24 31 30 36 31 0D\n0.2 COM6 > 24 31 30 36 31 0D\n", "", std::nullopt},  // a gang run
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(replayPort(parsed(c.text), c.wanted, &err), c.port) << c.text << c.wanted;
    // A refusal has to give a reason as well, since the caller has nothing else to show.
    if (!c.port) {
      EXPECT_FALSE(err.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// The replay device alone, in virtual time

const Bytes kProbe = hex("24 39 30 36 39 0D");
const Bytes kHandshake = hex("24 31 30 36 31 0D");

// A block write with all 128 data bytes equal to `fill`. Two calls with the same address and
// different fills give frames for the same place with different data, which is what the deviation
// tests need.
Bytes block(std::uint32_t address, std::uint8_t fill) {
  const std::array<std::uint8_t, 128> data = [&] {
    std::array<std::uint8_t, 128> d{};
    d.fill(fill);
    return d;
  }();
  return protocol::blockWriteFrame(address, data);
}

// One trace line on COM3 at `s` seconds. Six decimals keep whole microseconds, so 1.0035 is
// written as 1.003500 and the expected delays below are exact.
std::string line(double s, const char* kind, const Bytes& b) {
  char t[32];
  std::snprintf(t, sizeof t, "%.6f", s);
  return std::string(t) + " COM3 " + kind + " " + hexBytes(b) + "\n";
}

// All bytes get the same time, as the replay device gives every byte of one traced line the time
// of that line.
std::vector<TimedByte> timed(std::uint64_t atUs, const Bytes& b) {
  std::vector<TimedByte> out;
  for (auto x : b) out.push_back({atUs, x});
  return out;
}

TEST(ReplayDevice, AnswersEachFrameAsTracedAtTheTracedDelays) {
  const Bytes ack = hex("24 36 34 00 10 00 00 37 3A 0D");
  // The probe answered in two pieces, the first write of the block not at
  // all, its second write after 13 ms.
  const std::string text = line(1.0, ">", kProbe) + line(1.002, "<", hex("24 30 30")) +
                           line(1.0035, "<", hex("36 30 0D")) + line(2.0, ">", block(0x1000, 0xAA)) +
                           "2.200000 COM3 # resend\n" + line(2.2, ">", block(0x1000, 0xAA)) +
                           line(2.213, "<", ack);
  ReplayDevice d(parsed(text), {"COM3", false, {}});
  // The probe and both writes of the block are counted; the answers and the "resend" event are not
  // frames to the device.
  EXPECT_EQ(d.traceFrames(), 3u);

  d.receive(kProbe, 50000);
  // Delays count from the traced frame: the answers at 1.002 and 1.0035 follow the probe at 1.0 by
  // 2 ms and 3.5 ms, so a probe received at 50000 is answered at 52000 and 53500.
  std::vector<TimedByte> want = timed(52000, hex("24 30 30"));
  for (auto b : timed(53500, hex("36 30 0D"))) want.push_back(b);
  EXPECT_EQ(d.takeOutput(), want);

  // The block in two pieces: complete when its last byte is here.
  const Bytes b = block(0x1000, 0xAA);
  d.receive(ByteView(b).first(100), 60000);
  d.receive(ByteView(b).subspan(100), 61000);
  // The first write matches the trace, where nothing answered it, so silence is the right replay
  // and not a deviation. It also shows that the earlier takeOutput emptied the queue.
  EXPECT_TRUE(d.takeOutput().empty());
  d.receive(b, 261000);
  // The second write was traced at 2.2 and answered at 2.213, so 261000 + 13000 = 274000.
  EXPECT_EQ(d.takeOutput(), timed(274000, ack));
  EXPECT_EQ(d.framesMatched(), 3u);
  EXPECT_FALSE(d.deviation());
  EXPECT_FALSE(d.vanishedAt());
  EXPECT_TRUE(d.takeNotes().empty());
  // The model behind it saw every frame.
  EXPECT_EQ(d.frames().size(), 3u);
}

TEST(ReplayDevice, BlocksMatchByAddressAndAttemptNotByPlace) {
  const Bytes ack1 = protocol::buildFrame('6', hex("00 10 00 00"));
  const Bytes ack2 = protocol::buildFrame('6', hex("80 10 00 00"));
  const std::string text = line(1.0, ">", block(0x1000, 1)) + line(1.001, "<", ack1) + line(1.1, ">", block(0x1080, 2)) +
                           line(1.3, ">", block(0x1080, 2)) + line(1.302, "<", ack2);
  ReplayDevice d(parsed(text), {"COM3", false, {}});
  d.receive(block(0x1000, 1), 10);
  // Received at 10 and answered 1 ms later in the trace, so the acknowledge is due at 1010.
  EXPECT_EQ(d.takeOutput(), timed(1010, ack1));
  // The first write of the second block stays unanswered; the second write
  // gets the acknowledge, whenever it comes.
  d.receive(block(0x1080, 2), 20000);
  EXPECT_TRUE(d.takeOutput().empty());
  d.receive(block(0x1080, 2), 90000);
  // In the trace the second write came 200 ms after the first, here 70 ms. The answer still
  // follows its own write by 2 ms, at 92000.
  EXPECT_EQ(d.takeOutput(), timed(92000, ack2));
  // A third write of it is not in the trace.
  d.receive(block(0x1080, 2), 95000);
  EXPECT_TRUE(d.takeOutput().empty());
  ASSERT_TRUE(d.deviation());
  EXPECT_EQ(d.deviation()->what, "block at 0x001080, attempt 3");
  // No traced frame exists to compare with, so `traced` is empty, and the text tells how often the
  // trace has the frame instead.
  EXPECT_FALSE(d.deviation()->traced);
  EXPECT_NE(d.deviation()->text().find("the trace has this frame 2 times only"), std::string::npos);
}

TEST(ReplayDevice, AnswersNeverOvertakeEarlierOnes) {
  // The probe was answered after 80 ms, the handshake after 1 ms; here the
  // handshake comes 1 ms after the probe, so its answer waits for the probe's.
  const std::string text = line(1.0, ">", kProbe) + line(1.08, "<", hex("24 30 30 36 30 0D")) +
                           line(1.1, ">", kHandshake) + line(1.101, "<", hex("24 32 30 36 32 0D"));
  ReplayDevice d(parsed(text), {"COM3", false, {}});
  d.receive(kProbe, 1000);
  d.receive(kHandshake, 2000);
  const auto out = d.takeOutput();
  ASSERT_EQ(out.size(), 12u);
  // The probe's answer is due at 1000 + 80000 = 81000. By its own delay the handshake's answer
  // would be due at 2000 + 1000 = 3000, so it is moved back to 81000.
  EXPECT_EQ(out[0].atUs, 81000u);
  EXPECT_EQ(out[6].atUs, 81000u);
  EXPECT_EQ(out[6].byte, 0x24);
  // Compares times alone: equal times are in order, and no byte may be earlier than the one before
  // it.
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](auto& a, auto& b) { return a.atUs < b.atUs; }));
}

TEST(ReplayDevice, ALossIsReplayedAtTheSamePoint) {
  const Bytes ack = protocol::buildFrame('6', hex("00 10 00 00"));
  const std::string text = line(1.0, ">", block(0x1000, 1)) + line(1.013, "<", ack) +
                           "1.014000 COM3 # lost COM3: the port went away\n" + line(1.02, ">", block(0x1080, 1));
  ReplayDevice d(parsed(text), {"COM3", false, {}});
  d.receive(block(0x1000, 1), 5000);
  // The acknowledge was traced 1 ms before the loss, so it is still delivered, at 5000 + 13000.
  EXPECT_EQ(d.takeOutput(), timed(18000, ack));
  ASSERT_TRUE(d.vanishedAt());
  // The loss is placed like an answer, by its distance from the last matched frame: traced 14 ms
  // after the block, it falls at 5000 + 14000 = 19000.
  EXPECT_EQ(*d.vanishedAt(), 19000u);
  d.receive(block(0x1080, 1), 19000);  // gone: not taken
  // The second block arrives exactly at the time of the loss, and that already counts as gone.
  EXPECT_EQ(d.framesReceived(), 1u);
}

TEST(ReplayDevice, ReplaysADeviceTraceWithTheDirectionsSwapped) {
  // The device received the block in pieces and wrote the acknowledge.
  const Bytes b = block(0x2000, 7);
  const Bytes ack = protocol::buildFrame('6', hex("00 20 00 00"));
  const std::string text = "0.000000 COM3 # side device\n" + line(0.5, "<", Bytes(b.begin(), b.begin() + 64)) +
                           line(0.506, "<", Bytes(b.begin() + 64, b.end())) + line(0.5065, ">", ack);
  ReplayDevice d(parsed(text), {"COM3", false, {}});
  d.receive(b, 1000);
  // The delay runs from the piece that completed the frame, 0.506 to 0.5065, so the answer is due
  // 500 us after receipt. Counted from the first piece it would be 6500 us.
  EXPECT_EQ(d.takeOutput(), timed(1500, ack));
  // The two '<' lines are joined into one frame before anything is matched.
  EXPECT_EQ(d.framesMatched(), 1u);
}

TEST(ReplayDevice, ADeviationIsReportedWithBothFramesThenSilenceOrTheModel) {
  const Bytes ack = protocol::buildFrame('6', hex("00 10 00 00"));
  const std::string text = line(1.0, ">", kHandshake) + line(1.001, "<", hex("24 32 30 36 32 0D")) +
                           line(1.1, ">", block(0x1000, 0x11)) + line(1.113, "<", ack) + line(1.2, ">", kProbe) +
                           line(1.25, "<", hex("24 30 30 36 30 0D"));
  // Both modes must report the same deviation; they differ in what the device does afterwards.
  for (const bool lenient : {false, true}) {
    ReplayDevice d(parsed(text), {"COM3", lenient, {}});
    d.receive(kHandshake, 100);
    EXPECT_EQ(d.takeOutput().size(), 6u);
    d.receive(block(0x1000, 0x12), 5000);  // other data
    ASSERT_TRUE(d.deviation());
    const ReplayDeviation& dev = *d.deviation();
    // Counted from 1 over the frames received, the handshake being the first.
    EXPECT_EQ(dev.frame, 2u);
    EXPECT_EQ(dev.what, "block at 0x001000, attempt 1");
    EXPECT_EQ(dev.sent, block(0x1000, 0x12));
    EXPECT_EQ(dev.traced, block(0x1000, 0x11));
    EXPECT_EQ(dev.traceLine, 3u);
    const std::string msg = dev.text();
    EXPECT_NE(msg.find("sent:   " + hexBytes(block(0x1000, 0x12))), std::string::npos) << msg;
    EXPECT_NE(msg.find("traced: " + hexBytes(block(0x1000, 0x11)) + " (trace line 3)"), std::string::npos) << msg;
    EXPECT_NE(msg.find("first difference at byte 7"), std::string::npos) << msg;
    const auto notes = d.takeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(d.takeNotes().empty());  // said once
    // Without lenient nothing more is answered, not even a traced frame;
    // with it the model answers (the block with its own acknowledge).
    const auto afterBlock = d.takeOutput();
    // The trace holds this very probe with an answer, yet a strict replay does not return to the
    // trace after a deviation.
    d.receive(kProbe, 6000);
    const auto afterProbe = d.takeOutput();
    if (lenient) {
      // The model answers at the time of receipt, 5000, and not after the 13 ms that the traced
      // acknowledge took.
      EXPECT_EQ(afterBlock, timed(5000, ack));
      EXPECT_EQ(afterProbe, timed(6000, hex("24 30 30 36 30 0D")));
      // The new data is in the model's memory, so the block was really carried out and the
      // acknowledge is not a copy from the trace.
      EXPECT_EQ(d.model().memory()[0x1000], 0x12);
    } else {
      EXPECT_TRUE(afterBlock.empty());
      EXPECT_TRUE(afterProbe.empty());
    }
    // The handshake alone is counted. In both modes frames after the deviation no longer count as
    // matched, not even the probe that the trace has.
    EXPECT_EQ(d.framesMatched(), 1u);
    EXPECT_NE(d.summary().find("1 of 3 traced frames matched"), std::string::npos) << d.summary();
  }
}

TEST(ReplayDevice, AFrameTheTraceDoesNotHaveIsADeviation) {
  ReplayDevice d(parsed(line(1.0, ">", kProbe)), {"COM3", false, {}});
  // The one traced frame is a probe, so a handshake finds no counterpart at all, unlike a block
  // whose data differs.
  d.receive(kHandshake, 10);
  ASSERT_TRUE(d.deviation());
  EXPECT_EQ(d.deviation()->what, "handshake");
  EXPECT_FALSE(d.deviation()->traced);
  EXPECT_NE(d.deviation()->text().find("traced: nothing: the trace has no such frame"), std::string::npos);
}

TEST(ReplayDevice, LinesOfOtherPortsAreNotReplayed) {
  const std::string text = "0.5 COM1 > 24 39 30 36 39 0D\n0.6 COM1 < 24 30 30 36 30 0D\n" + line(1.0, ">", kProbe);
  ReplayDevice d(parsed(text), {"COM3", false, {}});
  // COM1's probe has the same bytes, comes first and was answered. Were the ports not kept apart,
  // this probe would get COM1's answer.
  d.receive(kProbe, 10);
  EXPECT_TRUE(d.takeOutput().empty());  // COM3's probe went unanswered
  EXPECT_FALSE(d.deviation());
}

// ---------------------------------------------------------------------------
// Sessions of the real update, recorded and replayed in virtual time

using View = update::UpdateObserver;

// An image of eight blocks at 0x1000 that the default device accepts.
std::string writeImage(const QTemporaryDir& dir, const char* name, std::uint32_t seed, std::uint32_t end = 0x13FF) {
  // The file is a 36-byte head followed by the contents from address 0 on, so address a lies at
  // offset 36 + a. With the default end the range is 0x13FF - 0x1000 + 1 = 1024 bytes, eight
  // blocks of 128.
  const std::uint32_t start = 0x1000;
  Bytes f(36 + end + 1, 0);
  const Bytes head = hex("12 34 56 78 9A BC DE F0 00 00 00 80 00 00 02 00");
  std::copy(head.begin(), head.end(), f.begin());
  // Both addresses are stored as three bytes, highest first: 0x1000 becomes 00 10 00 at offset 22
  // and 0x13FF becomes 00 13 FF at offset 25.
  for (int i = 0; i < 3; ++i) {
    f[22 + i] = static_cast<std::uint8_t>(start >> (16 - 8 * i));
    f[25 + i] = static_cast<std::uint8_t>(end >> (16 - 8 * i));
  }
  // The generator's sequence is fixed by the standard, so a seed gives the same image on each
  // platform, and two seeds give images that differ in their data while head and range stay equal.
  std::mt19937 rng(seed);
  for (std::size_t i = 36; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(rng());
  const std::string path = dir.filePath(name).toStdString();
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before its path is handed out.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return path;
}

// What one run leaves behind for comparison. `writes` holds the host's writes in order, one entry
// for each, and `trace` the text recorded during the same run.
struct Session {
  update::Result result;
  std::string caption;
  std::vector<Bytes> writes;
  std::string trace;
};

// One update on COM3 with `peer` behind it, recorded from the host's side
// or, directions swapped, as the device sees it.
Session runUpdate(std::shared_ptr<link::sim::SimPeer> peer, const std::string& image, TraceSide side) {
  // The writer below appends to s.trace through a reference, so s has to outlive the writer.
  Session s;
  link::sim::SimWorld world;
  link::SerialLink link(world);
  world.attachPeer(3, peer);
  // Stamped with the world's virtual time, so the recorded delays do not depend on how fast the
  // machine runs.
  TraceWriter host("COM3", [&] { return world.nowUs(); }, [&](const std::string& l) { s.trace += l; });
  // Bytes the host writes arrive at the device and the other way round, so the two calls are
  // crossed on their way to the same writer. Events have no direction and pass unchanged.
  struct Swapped : link::TraceSink {
    TraceWriter& w;
    explicit Swapped(TraceWriter& w) : w(w) {}
    void written(ByteView b) override { w.arrived(b); }
    void arrived(ByteView b) override { w.written(b); }
    void event(const std::string& t) override { w.event(t); }
  } device(host);
  // Has to be in the text: without a side line the reader takes a trace for the host's and would
  // read the directions the wrong way round.
  if (side == TraceSide::Device) host.event("side device");
  // Set before the port is opened, so that the link has its sink from the first call on. The cast
  // gives both branches of the conditional a common type.
  link.setTrace(side == TraceSide::Host ? static_cast<link::TraceSink*>(&host) : &device);
  link.openPort(3);
  link::suppressed([&] { link.discardInput(); });
  View view;
  s.result = update::DownloadCode(link, view, image);
  // Puts the outcome's number into the trace as an event, which helps when a failed check prints
  // the trace.
  link.traceEvent("outcome " + std::to_string(static_cast<int>(s.result.outcome)));
  link.closePort();
  s.caption = s.result.caption;
  for (const auto& w : world.writes()) s.writes.push_back(w.bytes);
  return s;
}

// A model configuration with pacing on and one fault for each rule. The rules must be ones that
// parseFaultRule accepts, because its result is dereferenced directly.
SimConfig withFaults(const std::vector<std::string>& rules) {
  SimConfig c;
  c.pacing = true;
  for (const auto& r : rules) c.faults.push_back(*parseFaultRule(r));
  return c;
}

// One fault scenario with what the recorded update must come to. The name ends up in the test's
// name, so it is limited to letters, digits and underscores.
struct FaultCase {
  const char* name;
  std::vector<std::string> rules;
  Outcome outcome;
  int resends;  // at least this many
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RecordedSession : public ::testing::TestWithParam<std::tuple<FaultCase, TraceSide>> {};

TEST_P(RecordedSession, ReplaysWithTheSameOutcomeAndFrames) {
  const auto& [c, side] = GetParam();
  QTemporaryDir dir;
  const std::string image = writeImage(dir, "image.bin", 1);

  const Session recorded = runUpdate(std::make_shared<ModelPeer>(withFaults(c.rules)), image, side);
  // Fatal: if the fault did not have its intended effect, replaying the recording would prove
  // nothing about it.
  ASSERT_EQ(recorded.result.outcome, c.outcome) << recorded.result.detail() << "\n" << recorded.trace;
  EXPECT_GE(recorded.result.resends, c.resends);

  std::string err;
  const auto trace = parseTrace(recorded.trace, &err);
  ASSERT_TRUE(trace) << err;
  EXPECT_EQ(trace->side, side);
  auto replay = std::make_shared<ReplayPeer>(*trace, ReplayDevice::Options{"COM3", false, {}});
  // Traced from the host's side for both parameters. A device trace must replay to the same host
  // just as a host trace does.
  const Session replayed = runUpdate(replay, image, TraceSide::Host);

  EXPECT_EQ(replayed.result.outcome, recorded.result.outcome) << replayed.result.detail();
  EXPECT_EQ(replayed.caption, recorded.caption);
  EXPECT_EQ(replayed.result.detail(), recorded.result.detail());
  EXPECT_EQ(replayed.result.blocksAcknowledged, recorded.result.blocksAcknowledged);
  EXPECT_EQ(replayed.result.resends, recorded.result.resends);
  EXPECT_EQ(replayed.writes, recorded.writes);
  const ReplayDevice& d = replay->device();
  // The message is evaluated on failure alone, so the empty deviation is not dereferenced when the
  // check passes.
  EXPECT_FALSE(d.deviation()) << d.deviation()->text();
  // Together with the next check this rules out both a frame that went unmatched and a traced
  // frame that was left over.
  EXPECT_EQ(d.framesMatched(), recorded.writes.size());
  EXPECT_EQ(d.traceFrames(), recorded.writes.size());
}

// Fifteen fault cases times two recording sides give thirty tests. The delays on block 2 step
// through the host's time limits: 100 ms ends well, 250 ms costs at least one resend and still
// ends well, 400 ms fails the transfer.
INSTANTIATE_TEST_SUITE_P(
    EveryFaultKind, RecordedSession,
    ::testing::Combine(
        ::testing::Values(
            FaultCase{"clean", {}, Outcome::Ok, 0},
            FaultCase{"silentBlocks", {"silent:block>=3"}, Outcome::TransferFailed, 1},
            FaultCase{"silentItem9", {"silent:item=9"}, Outcome::StartAddressFailed, 0},
            FaultCase{"dropOneAck", {"drop:block=2"}, Outcome::Ok, 1},
            FaultCase{"delayBeforeResend", {"delay:block=2:us=100000"}, Outcome::Ok, 0},
            FaultCase{"delayBetweenResendAndGiveUp", {"delay:block=2:us=250000"}, Outcome::Ok, 1},
            FaultCase{"delayPastGiveUp", {"delay:block=2:us=400000"}, Outcome::TransferFailed, 1},
            FaultCase{"delayItem", {"delay:item=3:us=700000"}, Outcome::Ok, 0},
            FaultCase{"corruptAck", {"corrupt:block=1:byte=3:xor=1:once"}, Outcome::Ok, 1},
            FaultCase{"corruptHandshake", {"corrupt:cmd=1:byte=1:xor=1"}, Outcome::NoHandshake, 0},
            FaultCase{"strayBeforeAck", {"stray:block=4"}, Outcome::TransferFailed, 1},
            FaultCase{"extraAfterItem", {"extra:item=2"}, Outcome::ConfigFailed, 0},
            FaultCase{"prevaddr", {"prevaddr:block=4"}, Outcome::Ok, 1},
            FaultCase{"vanish", {"vanish:block=3"}, Outcome::LinkFailed, 0},
            FaultCase{"vanishWhileWaiting", {"drop:block=3", "vanish:block=3:us=100000"}, Outcome::LinkFailed, 0}),
        ::testing::Values(TraceSide::Host, TraceSide::Device)),
    [](const auto& info) {
      // The side is appended because each case runs twice and test names must be unique, as in
      // clean_hostTrace and clean_deviceTrace.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == TraceSide::Host ? "_hostTrace" : "_deviceTrace");
    });

TEST(RecordedSession, ADifferentImageIsReportedAtItsFirstBlock) {
  QTemporaryDir dir;
  const std::string image = writeImage(dir, "image.bin", 1);
  // The same range with other data, so the handshake and the items match the trace and the first
  // block is the first frame that can differ.
  const std::string other = writeImage(dir, "other.bin", 2);
  const Session recorded = runUpdate(std::make_shared<ModelPeer>(withFaults({})), image, TraceSide::Host);
  ASSERT_EQ(recorded.result.outcome, Outcome::Ok);
  const Trace trace = parsed(recorded.trace);

  auto strict = std::make_shared<ReplayPeer>(trace, ReplayDevice::Options{"COM3", false, {}});
  const Session s = runUpdate(strict, other, TraceSide::Host);
  EXPECT_EQ(s.result.outcome, Outcome::TransferFailed);  // the device fell silent
  EXPECT_EQ(s.result.block, 1);
  ASSERT_TRUE(strict->device().deviation());
  const ReplayDeviation& d = *strict->device().deviation();
  EXPECT_EQ(d.frame, 8u);  // handshake, six items, then the first block
  EXPECT_EQ(d.what, "block at 0x001000, attempt 1");
  // Frames count from 1 and the vector from 0, so frame 8 is writes[7].
  EXPECT_EQ(d.sent, s.writes[7]);
  EXPECT_EQ(d.traced, recorded.writes[7]);

  // Lenient: the model takes over and the update completes with the new data.
  auto lenient = std::make_shared<ReplayPeer>(trace, ReplayDevice::Options{"COM3", true, {}});
  const Session l = runUpdate(lenient, other, TraceSide::Host);
  EXPECT_EQ(l.result.outcome, Outcome::Ok) << l.result.detail();
  ASSERT_TRUE(lenient->device().deviation());
  // The part of the model's memory that the host announced as its range; it is compared with the
  // file itself, not with the trace.
  const Bytes slice = lenient->device().model().announcedSlice();
  std::ifstream f(other, std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as the declaration
  // of a function.
  const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Address 0 is at offset 36 of the file, so the announced start 0x1000 is at 36 + 0x1000.
  EXPECT_EQ(slice, Bytes(file.begin() + 36 + 0x1000, file.end()));
}

TEST(RecordedSession, ADifferentRangeIsReportedAtItsItem) {
  QTemporaryDir dir;
  const Session recorded =
      runUpdate(std::make_shared<ModelPeer>(withFaults({})), writeImage(dir, "a.bin", 1), TraceSide::Host);
  auto replay = std::make_shared<ReplayPeer>(parsed(recorded.trace), ReplayDevice::Options{"COM3", false, {}});
  // The seed is the same and the end is 0x17FF, so the first frame to differ is the item that sets
  // the end address. The strict replay falls silent there and the update stops before any block.
  const Session s = runUpdate(replay, writeImage(dir, "b.bin", 1, 0x17FF), TraceSide::Host);
  EXPECT_EQ(s.result.outcome, Outcome::EndAddressFailed);
  ASSERT_TRUE(replay->device().deviation());
  EXPECT_EQ(replay->device().deviation()->what, "item 10 (set)");
  EXPECT_EQ(replay->device().deviation()->frame, 6u);  // handshake, items 1, 2, 3, 9, then 10
}

// A window's session: the scan probes COM1 (it stays silent), skips COM2
// (held elsewhere) and finds COM3, then Download Code runs there. The trace
// names the port in use on each line, as the window's does.
struct WindowSession {
  update::Result result;
  // Writes to COM1 are left out, because the replay device stands behind COM3 and answers for that
  // port alone.
  std::vector<Bytes> writesToCom3;
  std::string trace;
};

WindowSession runWindowSession(std::shared_ptr<link::sim::SimPeer> com3, const std::string& image) {
  WindowSession s;
  link::sim::SimWorld world;
  link::SerialLink link(world);
  world.setPort(1, link::sim::SimWorld::PortKind::Silent);
  world.setPort(2, link::sim::SimWorld::PortKind::Busy);
  world.attachPeer(3, com3);
  // A TraceWriter is given one port name for its whole life, but here the port changes during the
  // scan. This sink formats the lines itself and asks the world for the port each time.
  struct PortInUse : link::TraceSink {
    link::sim::SimWorld& world;
    std::string& out;
    PortInUse(link::sim::SimWorld& w, std::string& o) : world(w), out(o) {}
    std::string port() { return "COM" + std::to_string(world.lastPort()); }
    void written(ByteView b) override { out += traceBytesLine(world.nowUs(), port(), TraceLine::Kind::Written, b); }
    void arrived(ByteView b) override { out += traceBytesLine(world.nowUs(), port(), TraceLine::Kind::Arrived, b); }
    void event(const std::string& t) override { out += traceEventLine(world.nowUs(), port(), t); }
  } sink(world, s.trace);
  link.setTrace(&sink);
  link::suppressed([&] { link.discardInput(); });
  // Stops at the first port that answers the probe and leaves it open for Download Code. An open
  // that fails leaves portOpen() false, so the busy port is passed over without a probe.
  for (int n = 1; n <= 3; ++n) {
    link::suppressed([&] { link.openPort(n); });
    if (link.portOpen() && protocol::probeDevice(link)) break;
  }
  View view;
  s.result = update::DownloadCode(link, view, image);
  for (const auto& w : world.writesTo(3)) s.writesToCom3.push_back(w.bytes);
  return s;
}

TEST(RecordedSession, AWindowTraceReplaysThePortThatReachedDownloadCode) {
  QTemporaryDir dir;
  const std::string image = writeImage(dir, "image.bin", 1);
  const WindowSession recorded =
      runWindowSession(std::make_shared<ModelPeer>(withFaults({"silent:block>=5"})), image);
  ASSERT_EQ(recorded.result.outcome, Outcome::TransferFailed);
  const Trace trace = parsed(recorded.trace);
  ASSERT_EQ(trace.ports(), (std::vector<std::string>{"COM1", "COM3"}));  // COM2 never opened
  // Two ports are in the trace and no port is asked for, so the handshake decides: COM1 was
  // probed, COM3 went on to the update.
  const auto port = replayPort(trace, "");
  ASSERT_EQ(port, "COM3");

  auto replay = std::make_shared<ReplayPeer>(trace, ReplayDevice::Options{*port, false, {}});
  // The whole scan is run again, not just the update, so the replay device has to answer the probe
  // as well.
  const WindowSession again = runWindowSession(replay, image);
  EXPECT_EQ(again.result.outcome, recorded.result.outcome);
  EXPECT_EQ(again.result.detail(), recorded.result.detail());
  EXPECT_EQ(again.writesToCom3, recorded.writesToCom3);
  EXPECT_FALSE(replay->device().deviation());
  EXPECT_EQ(replay->device().framesMatched(), recorded.writesToCom3.size());  // the probe included
}

}  // namespace
