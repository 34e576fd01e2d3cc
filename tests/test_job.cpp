// The job: find the device, write, report. In virtual time on the device
// model, and probeAll on pseudo-terminals of a veltrane-sim process.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "SimProcess.h"
#include "UpdateRig.h"
#include "job/Job.h"
#include "link/PlatformBackend.h"
#include "link/sim/SimWorld.h"
#include "sim/DevicePeer.h"

using namespace vt;
using link::sim::SimWorld;

namespace {

// A world with ports as given, an image that matches the device model, and
// the statuses a job reports.
struct JobRig {
  // The three steps depend on each other: the file must exist before inspectImage reads it, and
  // run() later passes on the ImageInfo made here. A test that wants another image state changes
  // the field after construction, as the refused case does with image.refused.
  JobRig() : link(world) {
    path = dir.filePath("image.bin").toStdString();
    vt::testing::writeImage(path, spec);
    image = job::inspectImage(path);
    // Keeps the phases and drops the repeats of block progress. A status stays if it names a
    // phase, is the first, follows one with a phase, or has no block done yet. So "probing",
    // "configuring", then phase-less statuses with 1, 2 and 3 blocks done leave three entries, the
    // last with 1 block done. The lambda holds this, so a rig is used where it was built.
    hooks.onStatus = [this](const job::Status& s) {
      if (!s.phase.empty() || statuses.empty() || !statuses.back().phase.empty() || s.blocksDone == 0)
        statuses.push_back(s);
    };
  }
  void device(int port) { world.attachPeer(port, std::make_shared<sim::ModelPeer>(sim::SimConfig{})); }
  job::Result run(job::Find find, const std::string& port = "COM3") {
    // The parsed port is dereferenced unchecked, so the port text must be one that parsePortSpec
    // accepts; why merely takes the reason that nobody reads here.
    std::string why;
    return job::run(link, find, *job::parsePortSpec(port, why), image, hooks);
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> p;
    // A status without a phase becomes the port and a trailing space, which is why the expected
    // lists end in "COM3 " or "COM4 ".
    for (const auto& s : statuses) p.push_back(s.port + " " + s.phase);
    return p;
  }

  QTemporaryDir dir;
  // The world stands before the link because members are built in this order and destroyed in
  // reverse: the link is constructed on a living world and is gone before it.
  SimWorld world;
  link::SerialLink link;
  vt::testing::ImageSpec spec;  // 0x1000..0x4FFF: 128 blocks
  std::string path;
  job::ImageInfo image;
  job::Hooks hooks;
  std::vector<job::Status> statuses;
};

}  // namespace

TEST(JobResult, OutcomesHaveTheirNamesAndExitCodes) {
  struct Row {
    job::Outcome outcome;
    const char* name;
    int code;
  };
  // PortUnavailable and NoDevice share both name and code, so a script cannot tell them apart by
  // either; the detail text is what differs.
  const Row rows[] = {
      {job::Outcome::Ok, "ok", 0},
      {job::Outcome::ImageRefused, "image_refused", 3},
      {job::Outcome::PortUnavailable, "no_device", 4},
      {job::Outcome::NoDevice, "no_device", 4},
      {job::Outcome::NoHandshake, "no_handshake", 5},
      {job::Outcome::ConfigFailed, "config_failed", 6},
      {job::Outcome::StartAddressFailed, "start_address_failed", 7},
      {job::Outcome::EndAddressFailed, "end_address_failed", 8},
      {job::Outcome::TransferFailed, "transfer_failed", 9},
      {job::Outcome::ClosingFailed, "closing_failed", 10},
      {job::Outcome::LinkFailed, "link_failed", 11},
      {job::Outcome::Interrupted, "interrupted", 130},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(job::outcomeName(r.outcome), r.name);
    EXPECT_EQ(job::exitCode(r.outcome), r.code) << r.name;
  }
  // One list: the image, not the device, is the cause of a file that changed.
  EXPECT_STREQ(update::outcomeName(update::Outcome::ImageRefused), "image_refused");
  EXPECT_EQ(job::exitCode(update::Outcome::ImageRefused), job::kExitImage);
}

TEST(JobResult, RateAndTimeLeftAndFigures) {
  // 64 blocks of 128 bytes in 1 s: 8192 bytes a second, 64 more take 1 s.
  const job::Rate r = job::rateOf(64, 128, 1000);
  // The middle argument is the total number of blocks, not the block size: 128 - 64 = 64 blocks
  // are left, 64 * 128 = 8192 bytes, and at 8192 bytes a second that is 1 s.
  EXPECT_DOUBLE_EQ(r.bytesPerSecond, 8192.0);
  EXPECT_DOUBLE_EQ(r.secondsLeft, 1.0);
  // Nothing done yet, or no time passed, gives 0 instead of a division by zero.
  EXPECT_EQ(job::rateOf(0, 128, 1000).bytesPerSecond, 0);
  EXPECT_EQ(job::rateOf(5, 128, 0).secondsLeft, 0);

  job::Result res;
  EXPECT_EQ(res.figures().bytes, 0);  // no update, no figures
  res.updateRan = true;
  // Two rates come from one update. 512 blocks are 65536 bytes; over the whole 8 s that is the
  // average of 8192 bytes a second, over the 6.4 s of the block phase alone it is 10240.
  res.update.blocksAcknowledged = 512;
  res.update.elapsedMs = 8000;
  res.update.blockPhaseMs = 6400;
  res.update.resends = 2;
  const job::Figures f = res.figures();
  EXPECT_EQ(f.blocks, 512);
  EXPECT_EQ(f.bytes, 65536);
  EXPECT_DOUBLE_EQ(f.seconds, 8.0);
  EXPECT_DOUBLE_EQ(f.averageBytesPerSecond, 8192.0);
  EXPECT_DOUBLE_EQ(f.bytesPerSecond, 10240.0);
  EXPECT_EQ(f.resends, 2);
}

TEST(JobRun, AGivenPortIsProbedAndWrittenWithItsPhases) {
  JobRig r;
  r.device(3);
  const job::Result res = r.run(job::Find::Given);
  EXPECT_EQ(res.outcome, job::Outcome::Ok) << res.detail;
  EXPECT_EQ(res.port, "COM3");
  EXPECT_EQ(res.caption, update::kCodeOk);
  EXPECT_EQ(res.figures().blocks, 128);
  // Blocks times bytes per block; both factors happen to be 128, giving 16384 bytes.
  EXPECT_EQ(res.figures().bytes, 128 * 128);
  EXPECT_FALSE(r.link.portOpen());  // closed at the end
  const std::vector<std::string> want{"COM3 probing", "COM3 configuring", "COM3 "};
  EXPECT_EQ(r.phases(), want);
  // The rig keeps the first phase-less status and drops later progress, so this shows that the
  // total is known as soon as the blocks begin.
  EXPECT_EQ(r.statuses.back().blocksTotal, 128);
}

TEST(JobRun, EveryWayToEndBeforeTheUpdate) {
  struct Row {
    const char* name;
    SimWorld::PortKind kind;
    job::Outcome outcome;
    const char* detail;
  };
  // An empty detail means that the exact text is not compared; the test then asks just that there
  // is one.
  const Row rows[] = {
      {"silent", SimWorld::PortKind::Silent, job::Outcome::NoDevice, "no device answered the probe"},
      {"absent", SimWorld::PortKind::Absent, job::Outcome::PortUnavailable, ""},
      {"busy", SimWorld::PortKind::Busy, job::Outcome::PortUnavailable, ""},
  };
  for (const Row& row : rows) {
    // A new rig for each row, so that neither the port's state nor the statuses of one case reach
    // the next.
    JobRig r;
    r.world.setPort(3, row.kind);
    const job::Result res = r.run(job::Find::Given);
    EXPECT_EQ(res.outcome, row.outcome) << row.name;
    EXPECT_FALSE(res.updateRan) << row.name;
    EXPECT_EQ(res.caption, update::kCodeFail) << row.name;
    EXPECT_FALSE(res.detail.empty()) << row.name;
    if (*row.detail) {
      EXPECT_EQ(res.detail, row.detail) << row.name;
    }
  }

  // A refused image opens nothing.
  JobRig refused;
  refused.device(3);
  // The file on disk is still good. Setting the field afterwards shows that run() goes by the
  // check it is handed, and that it does so before it touches the port, although a device is
  // waiting there.
  refused.image.refused = "the slice is not a whole number of blocks";
  const job::Result res = refused.run(job::Find::Given);
  EXPECT_EQ(res.outcome, job::Outcome::ImageRefused);
  EXPECT_EQ(res.detail, "image refused: the slice is not a whole number of blocks");
  EXPECT_TRUE(refused.world.openAttempts().empty());

  // A stop requested before the start ends it as interrupted, before the update.
  JobRig stopped;
  stopped.device(3);
  // The hooks hold a pointer to this flag, so it must live until run() returns. A device is
  // attached to make sure that the stop ends the job and not a silent line.
  std::atomic<bool> stop{true};
  stopped.hooks.stop = &stop;
  const job::Result s = stopped.run(job::Find::Given);
  EXPECT_EQ(s.outcome, job::Outcome::Interrupted);
  EXPECT_EQ(s.detail, "interrupted before the update");
}

TEST(JobRun, TheFirstThatAnswersInTheScansOrder) {
  JobRig r;
  r.world.setPort(1, SimWorld::PortKind::Silent);
  r.device(4);
  r.device(6);
  const job::Result res = r.run(job::Find::First, "COM9");  // the port given does not count
  EXPECT_EQ(res.outcome, job::Outcome::Ok) << res.detail;
  EXPECT_EQ(res.port, "COM4");
  // Find::First starts at COM1 although COM9 was passed in, and ends at the first answer: COM4 is
  // taken, so the device on COM6 is not even opened.
  EXPECT_EQ(r.world.openAttempts().front(), 1);
  EXPECT_TRUE(std::find(r.world.openAttempts().begin(), r.world.openAttempts().end(), 6) ==
              r.world.openAttempts().end());
  // During the scan the port field holds the whole range and the phase names the port being tried.
  // Once a device has answered, the port field changes to that port alone.
  const std::vector<std::string> want{"COM1-COM15 scanning COM1", "COM1-COM15 scanning COM2",
                                      "COM1-COM15 scanning COM3", "COM1-COM15 scanning COM4", "COM4 configuring",
                                      "COM4 "};
  EXPECT_EQ(r.phases(), want);

  JobRig none;
  none.world.setPort(2, SimWorld::PortKind::Silent);
  const job::Result n = none.run(job::Find::First);
  EXPECT_EQ(n.outcome, job::Outcome::NoDevice);
  EXPECT_EQ(n.port, "COM1-COM15");
  EXPECT_EQ(n.detail, "no device answered the probe on COM1 to COM15");
  // A port that fails to open or stays silent does not end the scan: all 15 are attempted, and the
  // failed attempts count here too.
  EXPECT_EQ(none.world.openAttempts().size(), 15u);
}

#ifdef VT_SIM_EXE
// Every candidate at once on real pseudo-terminals: results in the order
// given, each with what it found; the ports are closed again.
TEST(JobProbeAll, EveryCandidateWithItsOwnResultInTheOrderGiven) {
  QTemporaryDir dir;
  const QString ports = dir.filePath(QStringLiteral("ports"));
  SimProcess sim({"--dir", ports, "--silent", "1", "--com", "2", "--silent", "3", "--com", "5"});
  ASSERT_TRUE(sim.waitReady());
  // COMn names are looked up in this folder from here on. It has no entry for COM4, which
  // therefore ends as PortUnavailable, while 1 and 3 open but stay silent.
  qputenv("VELTRANE_COM_DIR", ports.toLocal8Bit());
  std::vector<job::PortSpec> candidates;
  // Not in ascending order, so results sorted by number or by time of arrival would not pass; want
  // below follows the same order 5, 1, 2, 3, 4.
  for (int n : {5, 1, 2, 3, 4}) candidates.push_back(job::comPort(n));
  const std::vector<job::Probe> got = job::probeAll(candidates);
  ASSERT_EQ(got.size(), 5u);
  const job::Outcome want[] = {job::Outcome::Ok, job::Outcome::NoDevice, job::Outcome::Ok, job::Outcome::NoDevice,
                               job::Outcome::PortUnavailable};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].port.given, candidates[i].given);
    EXPECT_EQ(got[i].outcome(), want[i]) << got[i].port.given << ": " << got[i].detail;
  }
  EXPECT_FALSE(got[0].device.empty());
  EXPECT_EQ(got[1].detail, "no device answered the probe");
  // Nothing is left open: the next job can open them again.
  link::PlatformBackend backend;
  link::SerialLink link(backend);
  EXPECT_TRUE(job::probe(link, job::comPort(5)).answered);
  link.closePort();
  qunsetenv("VELTRANE_COM_DIR");
}
#endif

namespace {

// The slice of image file bytes `file` as the device memory should hold it.
bool memoryHolds(const sim::ModelPeer& device, const Bytes& file, std::uint32_t start, std::uint32_t end) {
  // The end address is inclusive, hence the + 1. The file holds a 36-byte header and then the
  // bytes from address 0 on, so address 0x1000 is file byte 0x1024. Both buffers must reach the
  // end address, as nothing here checks their length.
  const Bytes& m = device.model().memory();
  return std::equal(m.begin() + start, m.begin() + end + 1, file.begin() + 36 + start);
}

}  // namespace

TEST(JobImage, AnImageRenamedOverThePathAfterTheCheckIsNotWhatIsSent) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the name of an open file stays taken until its last handle closes";
#endif
  // One port, and a gang of two sharing one check as veltrane-flash write
  // --port A --port B does: between the check and the first block a
  // different image (other bytes, another range) replaces the path.
  for (const int ports : {1, 2}) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("x.bin").toStdString();
    const std::string other = dir.filePath("other.bin").toStdString();
    vt::testing::ImageSpec checked;  // 0x1000..0x4FFF, 128 blocks
    const Bytes checkedBytes = vt::testing::writeImage(path, checked);
    vt::testing::ImageSpec replacing;
    // A shorter range makes a mix-up visible in the counts: 0x1000..0x2FFF is 0x2000 bytes, 64
    // blocks instead of 128. The other seed does the same for the bytes.
    replacing.end = 0x2FFF;
    replacing.seed = 7;
    vt::testing::writeImage(other, replacing);

    const job::ImageInfo image = job::inspectImage(path);
    ASSERT_TRUE(image.refused.empty()) << image.refused;
    const std::uint16_t checkedSum = image.checksum;

    // The rename can succeed once, since it uses up the other file. With two ports the first
    // thread to reach "configuring" does it, and call_once holds the second until it is done, so
    // both send their blocks after the change.
    std::once_flag renamed;
    std::vector<std::shared_ptr<sim::ModelPeer>> devices;
    std::vector<job::Result> results(static_cast<std::size_t>(ports));
    std::vector<std::thread> threads;
    // All devices exist before the first thread starts, and results has its full size already. The
    // vectors therefore do not move while threads use them, and each thread writes its own
    // element.
    for (int i = 0; i < ports; ++i) devices.push_back(std::make_shared<sim::ModelPeer>(sim::SimConfig{}));
    for (int i = 0; i < ports; ++i)
      threads.emplace_back([&, i] {
        // World and link belong to the thread; just the image, the devices and the once flag are
        // shared. The devices outlive the threads so that their memory can be read after the join.
        SimWorld world;
        link::SerialLink link(world);
        world.attachPeer(3, devices[static_cast<std::size_t>(i)]);
        job::Hooks hooks;
        hooks.onStatus = [&](const job::Status& s) {
          if (s.phase == "configuring")
            std::call_once(renamed, [&] { ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0); });
        };
        std::string why;
        results[static_cast<std::size_t>(i)] = job::run(link, job::Find::Given, *job::parsePortSpec("COM3", why), image, hooks);
      });
    for (auto& t : threads) t.join();

    EXPECT_EQ(job::inspectImage(path).blocksTotal, 64u);  // the path now names the other image
    for (int i = 0; i < ports; ++i) {
      const job::Result& r = results[static_cast<std::size_t>(i)];
      EXPECT_EQ(r.outcome, job::Outcome::Ok) << ports << " ports: " << r.detail;
      EXPECT_EQ(r.update.blocksAcknowledged, 128);
      EXPECT_EQ(r.update.blocksTotal, 128);
      EXPECT_TRUE(memoryHolds(*devices[static_cast<std::size_t>(i)], checkedBytes, checked.start, checked.end))
          << "port " << i << " of " << ports;
    }
    // The figures reported are those of the bytes sent.
    std::uint32_t sum = 0;
    // The checksum is the 16-bit sum of the slice's bytes, both ends included, computed here from
    // the bytes first written and not from the file now at the path.
    for (std::uint32_t a = checked.start; a <= checked.end; ++a) sum = (sum + checkedBytes[36 + a]) & 0xFFFF;
    EXPECT_EQ(checkedSum, sum);
    EXPECT_EQ(image.header.EndAddress, checked.end);
  }
}
