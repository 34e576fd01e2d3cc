#pragma once
// The serial link every command uses: the port in use, the reply and
// give-up timers, the two kinds of wait, and the small routines around them
// (the read of waiting bytes, the drain of a late reply, delay). Replies come
// back as values; the link keeps no state of a front end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "link/Backend.h"
#include "link/TraceSink.h"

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

// What an exchange gives back: the reply accepted in time, or the failure.
struct Reply {
  bool inTime = false;  // a reply was accepted before the wait's tick
  Bytes bytes;          // the reply accepted (also when accepted at the end); empty otherwise
  WaitRecord seen;
  explicit operator bool() const { return inTime; }
};

class SerialLink {
 public:
  // drainInput: a late reply of 20 bytes takes under 2 ms at 115200 baud.
  static constexpr std::uint32_t kQuietLineMs = 3;
  static constexpr std::uint32_t kDrainLimitMs = 100;

  explicit SerialLink(Backend& backend);
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  Backend& backend() { return backend_; }
  // The reply timer bounds a wait for one reply (or, in an exchange with a
  // resend, says when to write the frame again); the give-up timer ends an
  // exchange with a resend. Each tick sets its flag, which the next wait
  // clears before it relies on it.
  Timer& replyTimer() { return *replyTimer_; }
  Timer& giveUpTimer() { return *giveUpTimer_; }
  bool replyTimedOut() const { return replyTimedOut_; }
  bool giveUpTimedOut() const { return giveUpTimedOut_; }
  void clearTimeOuts() { replyTimedOut_ = giveUpTimedOut_ = false; }

  // --- The port --------------------------------------------------------------
  // Opens a port for the protocol (115200,n,8,1), closing whatever port was
  // open: COM `commPort`, or a name the backend knows ("/dev/ttyUSB0",
  // "socket://host:4001"). Throws LinkError when it cannot.
  void openPort(int commPort);
  void openPort(const std::string& name);
  // Closes the port; never fails.
  void closePort() noexcept;
  bool portOpen() const;
  // The name of the port opened (or tried) last: "COM3", a path, a socket
  // name; "COM1" before any.
  const std::string& portName() const { return name_; }
  // The system device that the port stands for, once opened (or reached by
  // an open that failed, such as one of a device held elsewhere); otherwise
  // empty.
  const std::string& openedDevice() const { return device_; }

  // --- Steps on the port (failures throw LinkError) --------------------------
  void writeFrame(ByteView frame);  // one write
  int bytesWaiting();
  Bytes readAll();                  // every waiting byte
  std::size_t discardInput();       // drops what waits; how many bytes were dropped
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

  static void restartTimer(Timer& t, int intervalMs);
  static void stopTimer(Timer& t);

  // --- Routines ------------------------------------------------------------
  // The read of waiting bytes: every waiting byte, empty when none. A read
  // that fails gives nothing: old bytes are never reported as a new reply.
  Bytes readWaiting();
  // Waits, yielding, until more than timeMs milliseconds have passed.
  void delay(std::int32_t timeMs);

  // Tick-bounded wait: yields until at least n bytes wait or more than
  // limitMs have passed, then reads every waiting byte (readWaiting) and
  // returns them, which may be fewer or more than n.
  Bytes tickBoundedWait(int n, std::uint32_t limitMs);

  // The one poll loop of a frame and its reply. Restarts the timers of the
  // exchange, clears their flags, writes the frame, then polls: each cycle
  // yields once, writes the frame again when the reply timer ticked in an
  // exchange with a resend, and when exactly replyLength bytes wait reads
  // and tests them; an accepted reply stops the timers and ends the wait, a
  // rejected one is dropped. The tick that ends the wait ends it in the
  // cycle in which it is seen, so a reply accepted in that same cycle counts
  // as a time-out (seen.acceptedAtTheEnd). After a time-out the timers are
  // left as they are.
  //
  // Without a trace and an arrival handler nobody needs to hear of a reply
  // byte by byte: the exchange asks the port to hold its arrival events
  // back until replyLength bytes wait (Port::holdArrivals), so that a reply
  // trickling in at the line's pace wakes the wait once. The hold outlasts an
  // accepted reply, for the next exchange of the same length (changing it
  // costs a call into the driver); every other step on the port ends it
  // first (bytesWaiting, readAll, discardInput, closing), and so does a
  // failed wait, whose seen.waitingAtEnd counts every byte that came.
  Reply exchange(const Exchange& x);

  // Timer-bounded wait: an exchange without a resend, bounded by the reply
  // timer at intervalMs.
  Reply timerBoundedWait(ByteView frame, int n, int intervalMs, const ReplyTest& accept);

  // Called when bytes arrived on the open port (a front end that reads on
  // arrival instead of polling); null for none.
  void setArrivedHandler(std::function<void()> handler) {
    releaseHold();
    onArrived_ = std::move(handler);
  }

  // --- Ending --------------------------------------------------------------
  // After this every yield() throws ProgramEnding.
  void requestEnd() { ending_ = true; }
  bool ending() const { return ending_; }

  // --- Trace ---------------------------------------------------------------
  // Reports to `sink` (may be null) from now on: the port's bytes (written,
  // and arrived whether or not a wait reads them), its opening, closing and
  // loss, and the events of the operations (traceEvent).
  void setTrace(TraceSink* sink) {
    releaseHold();
    trace_ = sink;
  }
  TraceSink* trace() const { return trace_; }
  void traceEvent(const std::string& text) {
    if (trace_) trace_->event(text);
  }

  // --- Stopping from another thread ----------------------------------------
  // While `flag` (owned by the caller, may be null) reads true, every yield()
  // throws StopRequested.
  void setStopFlag(const std::atomic<bool>* flag) { stop_ = flag; }
  const std::atomic<bool>* stopFlag() const { return stop_; }
  bool stopRequested() const { return stop_ && stop_->load(std::memory_order_relaxed); }

 private:
  Port& port(const char* what);
  void attach(Port& p);
  // The steps of bytesWaiting and readAll, inside a hold.
  int waitingNow();
  Bytes readNow();
  // Port::holdArrivals(n) for an exchange (none with a trace or an arrival
  // handler), and its end.
  void holdFor(int n);
  void releaseHold() noexcept;

  Backend& backend_;
  std::unique_ptr<Timer> replyTimer_;
  std::unique_ptr<Timer> giveUpTimer_;
  bool replyTimedOut_ = false;
  bool giveUpTimedOut_ = false;
  Port* port_ = nullptr;  // the port opened last
  std::string name_ = "COM1";
  std::string device_;
  std::function<void()> onArrived_;
  TraceSink* trace_ = nullptr;
  bool ending_ = false;
  const std::atomic<bool>* stop_ = nullptr;
  Port* held_ = nullptr;  // the port holding its arrivals back for an exchange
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
