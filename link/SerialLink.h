#pragma once
// The serial link every command uses: the operations on the control, the
// reply and operation time-out timers, the two kinds of wait, and the small
// routines around them (Getdata, PCMasterChange, TestComPort, delay, the
// receive-event handler).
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
};

class SerialLink {
 public:
  static constexpr const char* kSettings = kProtocolSettings;

  explicit SerialLink(Backend& backend);
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  Backend& backend() { return backend_; }
  CommControl& MSComm1() { return backend_.comm(); }
  Timer& Timer2() { return *timer2_; }
  Timer& Timer3() { return *timer3_; }

  // --- Shared state --------------------------------------------------------
  Bytes RxBytes;                   // the bytes of the last read
  Bytes TxBuffer;                  // frame of the probe and the device-ID command
  bool ReplyTimedOut = false;      // set by every tick of Timer2
  bool OperationTimedOut = false;  // set by every tick of Timer3
  bool PCMasterMode = false;       // true: the program drives every exchange
  std::int32_t WaitStartTick = 0;  // tick count when a tick-bounded wait began

  // --- Operations on the control (failures throw LinkError) ----------------
  void writeFrame(ByteView frame);  // input length 0, then one write
  int bytesWaiting();               // InBufferCount
  void readAll();                   // input length 0, RxBytes = Input
  void discardInput();              // read Input and drop it
  void yield();                     // throws ProgramEnding once ending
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
  // Reads all waiting input into RxBytes; true when a byte was read. A read
  // that fails leaves RxBytes empty and gives false: old bytes are never
  // reported as a new reply.
  bool Getdata();
  // true: the program drives every exchange, receive events off.
  void PCMasterChange(bool x);
  // Closes, renumbers to commPortValue, opens; true when the port is open.
  bool TestComPort(int commPortValue);
  // Waits, yielding, until more than timeMs milliseconds have passed.
  void delay(std::int32_t timeMs);

  void Timer2_Timer() { ReplyTimedOut = true; }
  void Timer3_Timer() { OperationTimedOut = true; }

  // Tick-bounded wait: yields until at least n bytes wait or more than
  // limitMs have passed since WaitStartTick (set here). The caller then calls
  // Getdata.
  void tickBoundedWait(int n, std::uint32_t limitMs);

  // Timer-bounded wait: restarts Timer2 with intervalMs, clears ReplyTimedOut,
  // writes the frame, then polls: when exactly n bytes wait they are read into
  // RxBytes and tested; an accepted reply stops Timer2 and ends the wait, a
  // rejected one is dropped. A tick of Timer2 ends the wait. Returns true when
  // ReplyTimedOut is false at the end, so a reply accepted in the same cycle
  // in which the tick is seen counts as a time-out.
  // `record` (may be null) receives what the wait saw.
  bool timerBoundedWait(ByteView frame, int n, int intervalMs, const ReplyTest& accept,
                        WaitRecord* record = nullptr);

  // Receive-event handler of the control and its routine.
  void MSComm1_OnComm();
  void Receive_process();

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
  std::unique_ptr<Timer> timer2_;
  std::unique_ptr<Timer> timer3_;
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
