#pragma once
// The serial link every command uses: the operations on the control, the
// reply and give-up timers, the two kinds of wait, and the small routines
// around them (the read of waiting bytes, the receive-mode switch, delay,
// and the kept port test and receive-event handler).
//
// The fields below are the window state that the commands share (the bytes
// last read, the frame being sent, the time-out flags); the window owns one
// SerialLink and hands it to every operation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "link/Backend.h"

namespace vt::link {

// Thrown out of yield() once the program is ending, so that an operation
// waiting in a loop unwinds at once. Not a LinkError: routines that suppress
// failures of single steps let it pass.
class ProgramEnding : public std::exception {
 public:
  const char* what() const noexcept override { return "program ending"; }
};

// Thrown out of yield() once a stop has been requested (see setStopFlag), so
// that an operation ends at its next step. Not a LinkError either.
class StopRequested : public std::exception {
 public:
  const char* what() const noexcept override { return "stop requested"; }
};

// A reply test: the bytes read, index 0 = '$'.
using ReplyTest = std::function<bool(ByteView)>;

// What a timer-bounded wait saw besides its outcome, so that a front end can
// tell a refused reply from one that never came.
struct WaitRecord {
  Bytes lastRejected;    // the last reply of the expected length that the test rejected
  int rejectedCount = 0; // how many such replies were read and dropped
  int waitingAtEnd = 0;  // bytes waiting, unread, when the wait ended
  int writes = 0;        // how often the frame was written (the first write and the resends)
  // A reply was accepted in the poll cycle in which the tick that ends the
  // wait was seen: the wait counts as timed out all the same.
  bool acceptedAtTheEnd = false;
  // The longest time between two polls of the line, by the tick count: a
  // program that was held up (a stalled host) sees every tick and reply of
  // that time in one poll cycle.
  std::uint32_t longestPollGapMs = 0;
};

// One exchange of a frame and its reply (see SerialLink::exchange).
struct Exchange {
  ByteView frame;
  int replyLength = 0;  // the reply is read only when exactly this many bytes wait
  ReplyTest accept;
  // Without a resend (giveUpMs == 0): the reply timer runs replyMs and its
  // tick ends the wait. With one: the reply timer's tick at replyMs writes
  // the frame once more (onResend runs after that write), and the give-up
  // timer's tick at giveUpMs ends the wait; both run from the first write.
  int replyMs = 0;
  int giveUpMs = 0;
  std::function<void()> onResend;
};

class SerialLink {
 public:
  static constexpr const char* kSettings = kProtocolSettings;
  // drainInput: a late reply of 20 bytes takes under 2 ms at 115200 baud.
  static constexpr std::uint32_t kQuietLineMs = 3;
  static constexpr std::uint32_t kDrainLimitMs = 100;

  explicit SerialLink(Backend& backend);
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  Backend& backend() { return backend_; }
  CommControl& MSComm1() { return backend_.comm(); }
  // The reply timer bounds a wait for one reply (or, in an exchange with a
  // resend, says when to write the frame again); the give-up timer ends an
  // exchange with a resend.
  Timer& replyTimer() { return *replyTimer_; }
  Timer& giveUpTimer() { return *giveUpTimer_; }

  // --- Shared state --------------------------------------------------------
  Bytes RxBytes;                   // the bytes of the last read
  Bytes TxBuffer;                  // frame of the probe and the device-ID command
  bool ReplyTimedOut = false;      // set by every tick of the reply timer
  bool OperationTimedOut = false;  // set by every tick of the give-up timer
  bool ProgramDriven = false;      // true: the program drives every exchange
  std::int32_t WaitStartTick = 0;  // tick count when a tick-bounded wait began

  // --- Operations on the control (failures throw LinkError) ----------------
  void writeFrame(ByteView frame);  // input length 0, then one write
  int bytesWaiting();               // InBufferCount
  void readAll();                   // input length 0, RxBytes = Input
  std::size_t discardInput();       // read Input and drop it; how many bytes were dropped
  // Drops waiting input, and when there was some, goes on dropping what
  // arrives until the line has been quiet for kQuietLineMs (at most
  // kDrainLimitMs in all): the tail of a late reply still on the wire must
  // not land in front of the next one. A silent line costs no time.
  void drainInput();
  void yield();                     // throws ProgramEnding once ending
  // yield() for a wait that the reply or give-up timer ends (Backend::yieldToEvents).
  void yieldToEvents();
  void processEvents();             // the same without sleeping
  std::uint32_t tickCount() { return backend_.tickCount(); }

  // Opens a port for the protocol, closing whatever port was open: COM
  // `commPort` (or the device path, "/dev/ttyUSB0") with 115200,n,8,1,
  // receive threshold 0 and input length 0. Throws LinkError when it cannot.
  void openPort(int commPort);
  void openPort(const std::string& devicePath);
  // Closes the port; never fails.
  void closePort() noexcept;

  static void restartTimer(Timer& t, int intervalMs);
  static void stopTimer(Timer& t);

  // --- Routines ------------------------------------------------------------
  // The read of waiting bytes: all waiting input into RxBytes; true when a
  // byte was read. A read that fails leaves RxBytes empty and gives false:
  // old bytes are never reported as a new reply.
  bool readWaiting();
  // The receive-mode switch. true: the program drives every exchange,
  // receive events off; false: waiting input is dropped and receive events
  // come on.
  void setProgramDriven(bool on);
  // Waits, yielding, until more than timeMs milliseconds have passed.
  void delay(std::int32_t timeMs);

  void onReplyTimerTick() { ReplyTimedOut = true; }
  void onGiveUpTimerTick() { OperationTimedOut = true; }

  // Tick-bounded wait: yields until at least n bytes wait or more than
  // limitMs have passed since WaitStartTick (set here). The caller then reads
  // the waiting bytes.
  void tickBoundedWait(int n, std::uint32_t limitMs);

  // The one poll loop of a frame and its reply. Restarts the timers of the
  // exchange, clears their flags, writes the frame, then polls: each cycle
  // yields once, writes the frame again when the reply timer ticked in an
  // exchange with a resend, and when exactly replyLength bytes wait reads
  // them into RxBytes and tests them; an accepted reply stops the timers and
  // ends the wait, a rejected one is dropped. The tick that ends the wait
  // ends it in the cycle in which it is seen, so a reply accepted in that
  // same cycle counts as a time-out (acceptedAtTheEnd). After a time-out the
  // timers are left as they are. True when the reply was accepted in time.
  // `record` (may be null) receives what the wait saw.
  bool exchange(const Exchange& x, WaitRecord* record = nullptr);

  // Timer-bounded wait: an exchange without a resend, bounded by the reply
  // timer at intervalMs.
  bool timerBoundedWait(ByteView frame, int n, int intervalMs, const ReplyTest& accept,
                        WaitRecord* record = nullptr);

  // --- Kept operations that no program reaches today -----------------------
  // Part of the link's operations, kept on purpose: a front end with a port-test
  // button (the window has none) would call testPort, and one that reads on
  // receive events instead of polling would switch setProgramDriven(false)
  // and let the control call MSComm1_OnComm.
  //
  // The port test: closes, renumbers to commPortValue, opens; true when the
  // port is open.
  bool testPort(int commPortValue);
  // The control's receive-event handler and its routine (a read of what
  // arrived); it acts only while the program does not drive the exchanges.
  void MSComm1_OnComm();
  void readOnReceive();

  // --- Ending --------------------------------------------------------------
  // After this every yield() throws ProgramEnding.
  void requestEnd() { ending_ = true; }
  bool ending() const { return ending_; }

  // --- Trace ---------------------------------------------------------------
  // Reports to `sink` (may be null) from now on: the control's bytes and
  // events, and the events of the operations (traceEvent).
  void setTrace(TraceSink* sink) { MSComm1().setTrace(sink); }
  void traceEvent(const std::string& text) {
    if (TraceSink* t = MSComm1().trace()) t->event(text);
  }

  // --- Stopping from another thread ----------------------------------------
  // While `flag` (owned by the caller, may be null) reads true, every yield()
  // throws StopRequested.
  void setStopFlag(const std::atomic<bool>* flag) { stop_ = flag; }
  const std::atomic<bool>* stopFlag() const { return stop_; }
  bool stopRequested() const { return stop_ && stop_->load(std::memory_order_relaxed); }

 private:
  Backend& backend_;
  std::unique_ptr<Timer> replyTimer_;
  std::unique_ptr<Timer> giveUpTimer_;
  bool ending_ = false;
  const std::atomic<bool>* stop_ = nullptr;
};

// Runs one step of a routine whose failures are suppressed step by step: a
// LinkError is swallowed, anything else (ProgramEnding) passes.
template <typename F>
void suppressed(F&& step) {
  try {
    step();
  } catch (const LinkError&) {
  }
}

}  // namespace vt::link
