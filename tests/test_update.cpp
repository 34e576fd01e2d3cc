// Download Code from end to end in virtual time, against the simulated boot
// loader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "UpdateRig.h"
#include "protocol/Protocol.h"
#include "sim/RandomFaults.h"

using namespace vt;
using namespace vt::testing;
using vt::update::Outcome;

namespace {

struct OutcomeCase {
  const char* name;
  std::vector<std::string> faults;
  Outcome outcome;
  const char* caption;
  bool progressTouched;
  std::vector<std::uint8_t> itemsNotSent;
  const char* detail;  // what the result says failed
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class UpdateOutcome : public ::testing::TestWithParam<OutcomeCase> {};

}  // namespace

TEST_P(UpdateOutcome, EndsWithItsCaption) {
  const auto& c = GetParam();
  UpdateRig r(deviceWith(c.faults));
  const auto res = r.run();
  EXPECT_EQ(res.outcome, c.outcome);
  EXPECT_EQ(r.view.caption(), c.caption);
  EXPECT_EQ(res.caption, c.caption);
  EXPECT_EQ(res.detail(), c.detail);
  EXPECT_EQ(res.blocksTotal, 128);
  EXPECT_TRUE(r.view.resultVisible);
  EXPECT_TRUE(r.view.red);
  EXPECT_EQ(!r.view.progress.empty(), c.progressTouched);
  EXPECT_FALSE(r.link.giveUpTimer().enabled());
  EXPECT_EQ(r.view.blinkStarts, r.view.blinkStops);
  for (auto item : c.itemsNotSent) {
    for (const auto& w : r.written('3')) {
      EXPECT_NE(w.bytes[3], item) << "item " << int(item) << " was sent";
    }
  }
  if (c.outcome == Outcome::Ok) {
    EXPECT_EQ(r.view.lastProgress(), 100);
    EXPECT_TRUE(r.memoryHoldsExactlyTheSlice());
  }
  if (!c.progressTouched) {
    EXPECT_TRUE(r.memoryUntouched());
  }
}

INSTANTIATE_TEST_SUITE_P(
    ResultsTable, UpdateOutcome,
    ::testing::Values(
        OutcomeCase{"everythingAccepted", {}, Outcome::Ok, update::kCodeOk, true, {}, ""},
        OutcomeCase{"noHandshake", {"silent:cmd=1"}, Outcome::NoHandshake, update::kCodeFail, false, {1, 2, 3, 9, 10, 4}, "handshake not answered in 30 ms"},
        OutcomeCase{"item1", {"silent:item=1"}, Outcome::ConfigFailed, update::kCodeFail, false, {2, 3, 9, 10, 4}, "item 1 not answered in 1500 ms"},
        OutcomeCase{"item2", {"drop:item=2"}, Outcome::ConfigFailed, update::kCodeFail, false, {3, 9}, "item 2 not answered in 1500 ms"},
        OutcomeCase{"item3", {"silent:item=3"}, Outcome::ConfigFailed, update::kCodeFail, false, {9, 10, 4}, "item 3 not answered in 1500 ms"},
        OutcomeCase{"item4", {"silent:item=4"}, Outcome::ConfigFailed, update::kCodeFail, false, {5, 7}, "item 4 not answered in 1500 ms"},
        OutcomeCase{"item9", {"silent:item=9"}, Outcome::StartAddressFailed, update::kStartAddressFail, false, {10, 4}, "item 9 not answered in 1500 ms"},
        OutcomeCase{"item10", {"silent:item=10"}, Outcome::EndAddressFailed, update::kEndAddressFail, false, {4}, "item 10 not answered in 1500 ms"},
        OutcomeCase{"blockNotAcknowledged", {"silent:block>=3"}, Outcome::TransferFailed, update::kCodeFail, true, {5, 7}, "block 4 at 0x001180 not acknowledged in 300 ms (written 2 times)"},
        OutcomeCase{"closingItem5", {"silent:item=5"}, Outcome::ClosingFailed, update::kCodeFail, true, {7}, "closing item 5 not answered in 30 ms"},
        OutcomeCase{"closingItem7", {"silent:item=7"}, Outcome::ClosingFailed, update::kCodeFail, true, {}, "closing item 7 not answered in 30 ms"},
        // Item 9's reply with D0 = 0x01, and a short reply whose CR is wrong.
        OutcomeCase{"item9HighByte", {"corrupt:item=9:byte=7:xor=1"}, Outcome::StartAddressFailed, update::kStartAddressFail, false, {10}, "item 9 refused: the reply 24 34 38 08 06 09 01 01 00 10 00 39 34 0D was not accepted"},
        OutcomeCase{"item4WithoutCR", {"corrupt:item=4:byte=9:xor=0x0F"}, Outcome::ConfigFailed, update::kCodeFail, false, {5}, "item 4 refused: the reply 24 34 34 08 02 04 01 37 37 02 was not accepted"},
        // Fifteen bytes where fourteen are expected are never read.
        OutcomeCase{"item1OneByteTooMany", {"extra:item=1"}, Outcome::ConfigFailed, update::kCodeFail, false, {2}, "item 1 not answered in 1500 ms (15 bytes left unread)"},
        // Wrong checksum characters matter for items 3, 9 and 10 only.
        OutcomeCase{"item1BadChecksum", {"corrupt:item=1:byte=11:xor=1"}, Outcome::Ok, update::kCodeOk, true, {}, ""},
        OutcomeCase{"item2HexChecksum", {"hexcsum:item=2", "corrupt:item=2:byte=12:xor=2"}, Outcome::Ok, update::kCodeOk, true, {}, ""},
        OutcomeCase{"item3BadChecksum", {"corrupt:item=3:byte=12:xor=1"}, Outcome::ConfigFailed, update::kCodeFail, false, {9}, "item 3 refused: the reply 24 34 38 08 06 03 01 00 00 01 00 37 3E 0D was not accepted"},
        OutcomeCase{"item10BadChecksum", {"corrupt:item=10:byte=11:xor=1"}, Outcome::EndAddressFailed, update::kEndAddressFail, false, {4}, "item 10 refused: the reply 24 34 38 08 06 0A 01 00 00 4F FF 3C 33 0D was not accepted"},
        // A stray byte ahead of a reply shifts it and the step times out.
        OutcomeCase{"strayBeforeHandshake", {"stray:cmd=1"}, Outcome::NoHandshake, update::kCodeFail, false, {1}, "handshake not answered in 30 ms (7 bytes left unread)"},
        // A lost acknowledge is made good by the resend.
        OutcomeCase{"ackLostOnce", {"drop:block=2"}, Outcome::Ok, update::kCodeOk, true, {}, ""},
        // An acknowledge for the previous block is dropped; the resend is answered.
        OutcomeCase{"ackForPreviousBlock", {"prevaddr:block=4"}, Outcome::Ok, update::kCodeOk, true, {}, ""},
        OutcomeCase{"portVanishes", {"vanish:block=3"}, Outcome::LinkFailed, update::kCodeFail, true, {5, 7}, "COM3: the port went away (at block 9 at 0x001400)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Update, NoDeviceFailsAfterTheHandshakeTimeOut) {
  UpdateRig r;
  r.world.setPort(3, link::sim::SimWorld::PortKind::Silent);
  r.link.openPort(3);
  const auto res = r.run();
  EXPECT_EQ(res.outcome, Outcome::NoHandshake);
  EXPECT_EQ(r.view.caption(), update::kCodeFail);
  EXPECT_GE(r.world.nowUs(), 30000u);
  EXPECT_LE(r.world.nowUs(), 31000u);
  EXPECT_TRUE(r.view.progress.empty());
  EXPECT_FALSE(r.view.progressVisible);
}

TEST(Update, ReplyCompletingInTheCycleOfTheTickIsATimeOutOfItsStep) {
  // Without pacing the reply lands exactly 1500 ms after the write, in the
  // same poll cycle as the tick of the reply timer.
  struct Case {
    const char* fault;
    const char* caption;
  };
  for (const Case c : {Case{"delay:item=3:us=1500000", update::kCodeFail},
                       Case{"delay:item=9:us=1500000", update::kStartAddressFail},
                       Case{"delay:item=3:us=1499000", update::kCodeOk}}) {
    UpdateRig r(deviceWith({c.fault}));
    r.run();
    EXPECT_EQ(r.view.caption(), c.caption) << c.fault;
  }
}

TEST(Update, Item3ValueIsComparedUnsignedWithBothBoundsIncluded) {
  struct Case {
    std::uint32_t value, low, high;
    bool ok;
  };
  for (const Case c : {Case{0x80, 0x80, 0x200, true}, Case{0x200, 0x80, 0x200, true}, Case{0x201, 0x80, 0x200, false},
                       Case{0x7F, 0x80, 0x200, false}, Case{0x100, 0x200, 0x80, false},
                       Case{0x80000000, 0x10, 0x90000000, true}, Case{0xFFFFFFFF, 0x10, 0x90000000, false}}) {
    ImageSpec spec;
    spec.end = 0x107F;
    spec.rangeLow = c.low;
    spec.rangeHigh = c.high;
    UpdateRig r(deviceWith({}, c.value), spec);
    r.run();
    EXPECT_EQ(r.view.caption(), c.ok ? update::kCodeOk : update::kCodeFail) << std::hex << c.value;
  }
}

TEST(Update, WrongCheckWordFailsAfterTheItemTimeOut) {
  sim::SimConfig cfg;
  cfg.checkWord1 = {0x12, 0x34, 0x56, 0x79};
  UpdateRig r(cfg);
  r.run();
  EXPECT_EQ(r.view.caption(), update::kCodeFail);
  EXPECT_GE(r.world.nowUs(), 1500000u);  // the whole item 1 wait
  EXPECT_TRUE(r.written('5').empty());
}

TEST(Update, SilentDeviceGetsTheFirstBlockTwiceThenTheTransferEndsAt300ms) {
  UpdateRig r(deviceWith({"silent:cmd=5"}));
  r.run();
  const auto blocks = r.written('5');
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].bytes, blocks[1].bytes);
  EXPECT_EQ(blocks[1].atUs - blocks[0].atUs, 200000u);
  EXPECT_GE(r.world.nowUs() - blocks[0].atUs, 300000u);
  EXPECT_LE(r.world.nowUs() - blocks[0].atUs, 301000u);
  EXPECT_EQ(r.view.caption(), update::kCodeFail);
  for (const auto& w : r.written('3')) {
    EXPECT_TRUE(w.bytes[3] != 5 && w.bytes[3] != 7) << "a closing item was sent";
  }
}

TEST(Update, ProgressStepsByEightForEveryTwelfthOfTheRange) {
  struct Case {
    std::uint32_t blocks;
    int shown;
  };
  for (const Case c : {Case{1, 8}, Case{10, 80}, Case{12, 88}, Case{128, 96}}) {
    ImageSpec spec;
    spec.end = spec.start + 128 * c.blocks - 1;
    UpdateRig r({}, spec);
    r.run();
    EXPECT_EQ(r.view.caption(), update::kCodeOk);
    EXPECT_EQ(r.view.progressBeforeEnd(), c.shown) << c.blocks << " blocks";
    EXPECT_EQ(r.view.lastProgress(), 100);
  }
  EXPECT_EQ(update::progressStep(0, 1279), 107);
  EXPECT_EQ(update::progressStep(0, 127), 11);
  EXPECT_EQ(update::progressStep(0, 18), 2);  // 1.5 rounds to even
  EXPECT_EQ(update::progressStep(0, 30), 2);  // 2.5 rounds to even
}

TEST(Update, BlockAt0x1000CarriesTheFileBytesAtOffsets0x1024To0x10A3) {
  ImageSpec spec;
  spec.end = 0x107F;
  UpdateRig r({}, spec);
  r.run();
  const auto blocks = r.written('5');
  ASSERT_EQ(blocks.size(), 1u);
  const Bytes& f = blocks[0].bytes;
  ASSERT_EQ(f.size(), 138u);
  EXPECT_EQ((Bytes{f[3], f[4], f[5], f[6]}), (Bytes{0x00, 0x10, 0x00, 0x80}));  // low byte first
  EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 135), Bytes(r.file.begin() + 0x1024, r.file.begin() + 0x10A4));
  EXPECT_TRUE(r.memoryHoldsExactlyTheSlice());
}

TEST(Update, TwoUpdatesInARowEachStartFromTheHandshake) {
  UpdateRig r;
  EXPECT_EQ(r.run().outcome, Outcome::Ok);
  r.link.replyTimer().onTick();  // whatever the first run left
  EXPECT_EQ(r.run().outcome, Outcome::Ok);
  EXPECT_EQ(r.written('1').size(), 2u);
  EXPECT_EQ(r.model().blocksWritten(), 2u * 128u);
}

TEST(Update, ImagesThatCannotBeSentExactlySendNothingAtAll) {
  struct Case {
    const char* name;
    std::uint32_t start, end;
    std::int64_t truncate;
  };
  for (const Case c : {Case{"remainder40", 0x1000, 0x1000 + 128 * 3 + 40 - 1, 0},
                       Case{"remainder20", 0x1000, 0x1000 + 128 * 3 + 20 - 1, 0},
                       Case{"remainder20NoWholeBlock", 0x1000, 0x1000 + 20 - 1, 0},
                       Case{"endBelowStart", 0x2000, 0x1000, 0},
                       Case{"fileTooShort", 0x1000, 0x17FF, 1}}) {
    ImageSpec spec;
    spec.start = c.start;
    spec.end = c.end;
    spec.truncateBy = c.truncate;
    UpdateRig r({}, spec);
    const auto res = r.run();
    EXPECT_EQ(res.outcome, Outcome::ImageRefused) << c.name;
    EXPECT_EQ(r.view.caption(), update::kCodeFail) << c.name;
    EXPECT_TRUE(r.world.writes().empty()) << c.name;
    EXPECT_TRUE(r.memoryUntouched()) << c.name;
  }
  UpdateRig missing;
  const auto res = update::DownloadCode(missing.link, missing.view, missing.path + ".absent");
  EXPECT_EQ(res.outcome, Outcome::ImageRefused);
  EXPECT_TRUE(missing.world.writes().empty());
}

TEST(Update, ClosedPortFailsWithoutCrashing) {
  UpdateRig r;
  r.link.closePort();
  const auto res = r.run();
  EXPECT_EQ(res.outcome, Outcome::LinkFailed);
  EXPECT_EQ(r.view.caption(), update::kCodeFail);
  EXPECT_FALSE(r.link.replyTimer().enabled());
}

TEST(Update, EndingTheProgramUnwindsTheTransferAtOnce) {
  UpdateRig r;
  r.world.after(1000, [&] { r.link.requestEnd(); });
  EXPECT_THROW(r.run(), link::ProgramEnding);
  EXPECT_NE(r.view.caption(), update::kCodeOk);
  EXPECT_FALSE(r.link.replyTimer().enabled());
  EXPECT_EQ(r.view.blinkStarts, r.view.blinkStops);
}

// With random faults injected by the device, "Uart Update Code OK" is shown
// only when the device holds exactly the slice and nothing outside it
// changed; the device is never written outside the announced range; and a
// run in which no fault fired succeeds.
TEST(UpdateProperty, OkOnlyWhenTheDeviceHoldsExactlyTheSlice) {
  // A fixed seed by default, so that CI is repeatable; VT_SEED=n tries others.
  const char* env = std::getenv("VT_SEED");
  const std::uint32_t seed = env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 0x5eed;
  std::mt19937 rng(seed);
  constexpr int kRuns = 400;
  int oks = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::vector<std::string> rules = sim::randomFaultRules(rng);
    ImageSpec spec;
    spec.end = spec.start + 128 * (1 + rng() % 32) - 1;
    spec.seed = static_cast<std::uint32_t>(rng());
    UpdateRig r(deviceWith(rules), spec);
    const auto res = r.run();
    std::string trace = "seed " + std::to_string(seed) + " run " + std::to_string(run) + " faults:";
    for (const auto& s : rules) trace += " " + s;
    ASSERT_EQ(r.model().blocksOutsideRange(), 0u) << trace;
    if (res.outcome == Outcome::Ok) {
      ++oks;
      ASSERT_EQ(r.view.caption(), update::kCodeOk) << trace;
      ASSERT_TRUE(r.memoryHoldsExactlyTheSlice()) << trace;
    } else {
      ASSERT_NE(r.view.caption(), update::kCodeOk) << trace;
    }
    if (rules.empty()) {
      ASSERT_EQ(res.outcome, Outcome::Ok) << trace;
    }
  }
  // Both outcomes occur often enough for the property to mean something.
  EXPECT_GT(oks, kRuns / 10);
  EXPECT_LT(oks, kRuns - kRuns / 10);
}

TEST(Update, ReportsProgressAfterEveryAcknowledgedBlockAndEveryResend) {
  ImageSpec spec;
  spec.end = spec.start + 128 * 10 - 1;
  UpdateRig r(deviceWith({"drop:block=2:once"}), spec);
  std::vector<update::Progress> seen;
  update::UpdateHooks hooks;
  r.view.onProgress = [&](const update::Progress& p) { seen.push_back(p); };
  const auto res = update::DownloadCode(r.link, r.view, r.path, hooks);
  ASSERT_EQ(res.outcome, Outcome::Ok);
  ASSERT_EQ(seen.size(), 11u);  // ten blocks and one resend
  EXPECT_EQ(seen.back().blocksDone, 10);
  EXPECT_EQ(seen.back().blocksTotal, 10);
  EXPECT_EQ(seen.back().resends, 1);
  EXPECT_EQ(res.resends, 1);
  EXPECT_EQ(res.blocksAcknowledged, 10);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].blockPhaseMs, seen[i - 1].blockPhaseMs);
  // The resend of block 3 comes 200 ms after its first write.
  EXPECT_EQ(seen[2].resends, 1);
  EXPECT_EQ(seen[2].blocksDone, 2);
  EXPECT_GE(res.blockPhaseMs, 200u);
  EXPECT_GE(res.elapsedMs, res.blockPhaseMs);
}

TEST(Update, AStopRequestEndsTheUpdateAtItsNextStepSayingWhere) {
  struct Case {
    std::vector<std::string> faults;
    int stopAfterBlocks;  // -1: half a millisecond into the update
    const char* detail;
  };
  for (const Case& c : {Case{{"silent:item=1"}, -1, "interrupted at item 1"},
                        Case{{}, 9, "interrupted at block 10 of 128"}}) {
    UpdateRig r(deviceWith(c.faults));
    std::atomic<bool> stop{false};
    update::UpdateHooks hooks;
    hooks.stop = &stop;
    if (c.stopAfterBlocks < 0)
      r.world.after(500, [&] { stop = true; });
    else
      r.view.onProgress = [&](const update::Progress& p) {
        if (p.blocksDone == c.stopAfterBlocks) stop = true;
      };
    const auto res = update::DownloadCode(r.link, r.view, r.path, hooks);
    EXPECT_EQ(res.outcome, Outcome::Interrupted);
    EXPECT_EQ(res.detail(), c.detail);
    EXPECT_EQ(r.view.caption(), update::kCodeFail);
    EXPECT_FALSE(r.link.replyTimer().enabled());
    EXPECT_FALSE(r.link.giveUpTimer().enabled());
    EXPECT_EQ(r.link.stopFlag(), nullptr);  // the link is as before the update
    for (const auto& w : r.written('3')) EXPECT_TRUE(w.bytes[3] != 5 && w.bytes[3] != 7);
  }
}

// A file that changes while its blocks go out is not sent any further: the
// block being read is not written, and the result is a failure.
TEST(Update, AnImageFileChangedDuringTheTransferEndsItAtThatBlock) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    Outcome outcome;
  };
  const auto shrink = [](const std::string& p) { std::filesystem::resize_file(p, 36 + 0x1000 + 128 * 20); };
  const auto touch = [](const std::string& p) {
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::seconds(10));
  };
  // Replaced by a rename: the update keeps reading the file it opened.
  const auto replace = [](const std::string& p) {
    writeImage(p + ".new", ImageSpec{.seed = 99});
    std::filesystem::rename(p + ".new", p);
  };
  std::vector<Case> cases{{"shrunk", shrink, Outcome::ImageRefused}, {"touched", touch, Outcome::ImageRefused}};
#ifndef _WIN32
  // On Windows the name of an open file stays taken until its last handle
  // closes, so nothing can be renamed over the image during the transfer.
  cases.push_back({"replacedByRename", replace, Outcome::Ok});
#else
  (void)replace;
#endif
  for (const Case& c : cases) {
    // Block 31's acknowledge is held back 100 ms: the file changes meanwhile.
    UpdateRig r(deviceWith({"delay:block=30:us=100000"}));
    r.world.after(50000, [&] { c.change(r.path); });
    const auto res = r.run();
    EXPECT_EQ(res.outcome, c.outcome) << c.name;
    if (c.outcome == Outcome::Ok) {
      EXPECT_TRUE(r.memoryHoldsExactlyTheSlice()) << c.name;
      continue;
    }
    EXPECT_EQ(r.view.caption(), update::kCodeFail) << c.name;
    EXPECT_EQ(res.blocksAcknowledged, 31) << c.name;
    EXPECT_EQ(res.block, 32) << c.name;
    EXPECT_EQ(r.written('5').size(), 31u) << c.name;  // block 32 was never written
    EXPECT_EQ(r.model().blocksWritten(), 31u) << c.name;
    EXPECT_FALSE(r.link.replyTimer().enabled()) << c.name;
    EXPECT_FALSE(r.link.giveUpTimer().enabled()) << c.name;
    EXPECT_EQ(r.view.blinkStarts, r.view.blinkStops) << c.name;
    EXPECT_TRUE(res.detail().starts_with("block 32 at 0x001F80 not sent: the image file changed")) << res.detail();
  }
}

// A device that stalls in the middle of the blocks answers late; the next
// Download Code must not take those late acknowledges for its handshake reply.
TEST(Update, LateRepliesOfAFailedUpdateDoNotFailTheNextOne) {
  // Block 6 and its resend are acknowledged two seconds late.
  UpdateRig r(deviceWith({"delay:block=5:us=2000000", "delay:block=6:us=1800000"}));
  EXPECT_EQ(r.run().outcome, Outcome::TransferFailed);
  r.world.advance(2500000);  // the late acknowledges arrive
  ASSERT_EQ(r.world.hostBuffered(3), 20u);
  const auto second = r.run();
  EXPECT_EQ(second.outcome, Outcome::Ok) << second.detail();
  EXPECT_TRUE(r.memoryHoldsExactlyTheSlice());
}

TEST(Update, TheTailOfALateReplyStillArrivingIsDrainedBeforeTheHandshake) {
  // A device that resumes after a stall sends two late acknowledges (20
  // bytes at 115200 baud: one byte each 87 us); the update starts while the
  // first few are in.
  UpdateRig r;
  Bytes late;
  for (int i = 0; i < 2; ++i) late.insert(late.end(), {0x24, 0x38, 0x31, 0x00, 0x10, 0x00, 0x00, 0x00, 0x39, 0x0D});
  r.world.toHost(3, late, r.world.nowUs(), 87);
  r.world.advance(300);
  ASSERT_GT(r.link.bytesWaiting(), 0);
  const auto res = r.run();
  EXPECT_EQ(res.outcome, Outcome::Ok) << res.detail();
  EXPECT_TRUE(r.memoryHoldsExactlyTheSlice());
}

TEST(Update, AHostStalledWhileAnAcknowledgeCameSaysSoAndAgreesWithItsCounts) {
  // The program cannot poll for 2 s after writing block 10: the device's
  // acknowledge, the resend tick and the give-up tick are all seen in one
  // poll cycle. The acknowledge is counted, the transfer fails by the
  // program's own clock, and the text says both.
  UpdateRig r;
  update::UpdateHooks hooks;
  bool stalled = false;
  r.view.onProgress = [&](const update::Progress& p) {
    if (p.blocksDone == 9 && !stalled) {
      stalled = true;
      r.world.setStepUs(2'000'000);
    } else {
      r.world.setStepUs(100);
    }
  };
  const auto res = update::DownloadCode(r.link, r.view, r.path, hooks);
  EXPECT_EQ(res.outcome, Outcome::TransferFailed);
  EXPECT_EQ(res.blocksAcknowledged, 10);
  EXPECT_EQ(res.block, 10);
  EXPECT_TRUE(res.acknowledgedAtTheEnd);
  const std::string d = res.detail();
  EXPECT_EQ(d.rfind("block 10 at 0x001480 acknowledged only when its 300 ms limit had passed by the program's own clock (written 2 times): "
                    "the program could not read the line for ", 0), 0u) << d;
  EXPECT_NE(d.find("so the acknowledge, the resend and the time-out came in one poll"), std::string::npos) << d;
  EXPECT_EQ(d.find("not acknowledged"), std::string::npos) << d;
}
