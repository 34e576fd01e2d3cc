#pragma once
// Download Code: the whole code update as one fixed dialogue with the boot
// loader, on the port the scan left open:
//   handshake (30 ms); configuration items 1, 2, 3, 9, 10, 4 (1500 ms each);
//   the image slice in acknowledged 128-byte blocks (resend at 200 ms, give
//   up at 300 ms); closing items 5 and 7 (30 ms each); the result line.
//
// The image is checked before anything is sent: a file that cannot be
// opened, a slice whose length is not a positive multiple of 128, or a file
// too short for its header and the whole slice sends nothing at all and ends
// as "Uart Update Code Fail", so no block outside the announced range is
// ever written. A block is sent only with bytes read from the file: a short
// read, or a file that changed since the update opened it, ends the update
// at that block. Input waiting when the update starts is drained before the
// handshake (SerialLink::drainInput), so late replies of an earlier exchange,
// even one still arriving, cannot fail it. A
// closed port, a failed write or read, or a port lost on the way ends the
// update as "Uart Update Code Fail" as well.
//
// The update holds no state outside its call: two updates on two links can
// run in two threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "image/Image.h"
#include "link/SerialLink.h"

namespace vt::update {

inline constexpr const char kCodeOk[] = "Uart Update Code OK";
inline constexpr const char kCodeFail[] = "Uart Update Code Fail";
inline constexpr const char kStartAddressFail[] = "Uart Update Code Start Address Fail";
inline constexpr const char kEndAddressFail[] = "Uart Update Code End Address Fail";
inline constexpr const char kCodeRunning[] = "Uart Update Code";

// Reply limits (milliseconds).
inline constexpr int kHandshakeMs = 30;
inline constexpr int kItemMs = 1500;
inline constexpr int kClosingItemMs = 30;
inline constexpr int kResendMs = 200;
inline constexpr int kGiveUpMs = 300;

// A time between two polls of the line at least this long means the program
// itself was held up (a stalled host): the failure text says so.
inline constexpr std::uint32_t kHostStallMs = 100;

struct Result;
struct Progress;

// The update's phases, in their order.
enum class Phase {
  Handshake,
  Configuration,  // items 1, 2, 3, 9, 10, 4
  Blocks,         // the block transfer
  Closing,        // items 5 and 7, after a complete transfer
};

// What the update reports on its way, to one observer (a front end shows
// it; every call has a do-nothing default). The calls come on the update's
// thread, in this order: phase(Handshake), phase(Configuration),
// phase(Blocks), then blockAcknowledged and blockResent as they happen,
// blocksEnded (on every way out of the transfer), phase(Closing) after a
// complete transfer, and finished last, once, whatever the outcome (not
// when the program is ending).
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void phase(Phase) {}
  // A block was acknowledged. `progress` is the transfer's progress value
  // (0 to 96): it rises by 8 each time the acknowledged bytes pass another
  // twelfth of the slice, and is 0 when the transfer begins.
  virtual void blockAcknowledged(const Progress&, int /*progress*/) {}
  // A block was written once more.
  virtual void blockResent(const Progress&) {}
  virtual void blocksEnded() {}
  virtual void finished(const Result&) {}
};

// How a write ends: the one list of the update and of every job around it
// (job/Result.h adds the exit codes). The update itself ends with every one
// but PortUnavailable and NoDevice, which a job reaches before it.
enum class Outcome {
  Ok,
  ImageRefused,        // refused before anything was sent (step Image), or the file changed
                       // or could not be read during the transfer (step Block)
  PortUnavailable,     // the port could not be opened (absent, busy, no permission)
  NoDevice,            // the port opened, no device answered the probe
  NoHandshake,
  ConfigFailed,        // item 1, 2, 3 or 4
  StartAddressFailed,  // item 9
  EndAddressFailed,    // item 10
  TransferFailed,      // a block not acknowledged in time
  ClosingFailed,       // item 5 or 7
  LinkFailed,          // the port was closed, failed or lost
  Interrupted,         // a stop was requested
};

// The name scripts and traces see, in words joined by underscores
// ("transfer_failed"). A port that cannot be opened and one where nothing
// answers are both "no_device".
const char* outcomeName(Outcome o);

// The step at which an update ended.
enum class Step { None, Image, Handshake, Item, Block, ClosingItem };

struct Result {
  Outcome outcome = Outcome::LinkFailed;
  std::string caption;  // what the result line shows

  // Where it ended: the step, the item of an item exchange, the block
  // (numbered from 1: block 1 lies at StartAddress) with its address and how
  // often it was written.
  Step step = Step::None;
  int item = 0;
  int block = 0;
  std::uint32_t blockAddress = 0;
  int writes = 0;
  // What the failed wait saw: the last reply of the expected length that was
  // refused (empty: none came), and the bytes left waiting unread at its end
  // (a reply of another length is never read).
  Bytes rejected;
  int waitingAtEnd = 0;
  // The last block's acknowledge came in the poll cycle in which its give-up
  // tick was seen: counted in blocksAcknowledged, and the transfer failed.
  bool acknowledgedAtTheEnd = false;
  // The longest time between two polls of the last block's exchange.
  std::uint32_t longestPollGapMs = 0;
  std::string linkError;     // the link's error text, when the link failed
  std::string imageProblem;  // why the image was refused or could not be read

  int blocksTotal = 0;
  int blocksAcknowledged = 0;
  int resends = 0;
  std::uint32_t elapsedMs = 0;     // from the handshake to the result
  std::uint32_t blockPhaseMs = 0;  // the block transfer alone

  bool ok() const { return outcome == Outcome::Ok; }
  // What failed, in words ("" on success), e.g. "block 38 at 0x002280 not
  // acknowledged in 300 ms (written 2 times)".
  std::string detail() const;
};

// What the block transfer has done so far (blockAcknowledged, blockResent).
struct Progress {
  int blocksDone = 0;
  int blocksTotal = 0;
  int resends = 0;
  std::uint32_t blockPhaseMs = 0;  // since the first block was written
};

struct UpdateHooks {
  // A stop request, set from any thread: the update ends at its next step as
  // Interrupted. When null, the link's own stop flag (if any) still counts.
  const std::atomic<bool>* stop = nullptr;
};

// ProgressStep: (end - start) / 12 rounded to the nearest integer, halves to even.
std::int32_t progressStep(std::int32_t startAddress, std::int32_t endAddress);

// Runs the update from end to end with an image opened (and checked) by the
// caller: every block is read from that open file, so a file renamed over its
// path meanwhile is never sent. The image is closed at the end of the blocks.
// ProgramEnding passes through (the program is being closed); every other
// failure ends in the result line and the Result.
Result DownloadCode(link::SerialLink& link, UpdateObserver& observer, image::Image& image,
                    const UpdateHooks& hooks = {});
// The same, opening the image at imagePath first.
Result DownloadCode(link::SerialLink& link, UpdateObserver& observer, const std::string& imagePath,
                    const UpdateHooks& hooks = {});

}  // namespace vt::update
