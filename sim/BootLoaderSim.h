#pragma once
// BootLoaderSim: the device side of the boot-loader protocol, as a pure state
// machine. It has no I/O and no clock of its own: the caller hands it bytes
// with the time they reach the device, and takes back the reply bytes with
// the times they leave it. The same model runs in the virtual-time link
// (ModelPeer) and in the veltrane-sim program on pseudo-terminals.
//
// Framing: protocol::FrameSplitter (the lengths are in protocol/Protocol.h:
//   '9', '1', '7''0'  6 bytes      '3''2'  8 bytes     '3''5'  11 bytes
//   '7''4'            10 bytes     '5'     138 bytes   'D'     4 bytes).
// Every
// frame except 'D' carries checksum characters; a frame whose characters are
// not exactly the two characters of its checksum gets no reply and has no
// effect (it is still recorded).
//
// Replies:
//   probe '9'                 24 30 30 36 30 0D
//   handshake '1'             24 32 30 36 32 0D
//   item request 1, 2, 3      '$' '4' '8' 08 06 n 01 D0 D1 D2 D3 ck ck CR with
//                             check word 1, check word 2, or the item-3 value
//                             (big-endian)
//   item set 9, 10            the long reply echoing the frame's four value
//                             bytes (00 A2 A1 A0); the address A2 A1 A0 is
//                             remembered as the announced start / end
//   item request 4, 5, 7      '$' '4' '4' 08 02 n 01 ck ck CR
//   other item numbers        no reply
//   block write '5'           the 128 data bytes are stored at the 24-bit
//                             address (sent low byte first); the acknowledge
//                             is '$' '6' '4' A0 A1 A2 00 ck ck CR. A block that
//                             reaches past 16 MiB is ignored (no store, no
//                             acknowledge); so is one before the handshake
//                             and the configuration items with
//                             SimConfig::blocksNeedSession.
//   pin output '7''4'         '$' '8' '4' p p p p ck ck CR (pattern echoed)
//   device ID 'D'             24 06 0D
//   '7''0'                    recorded, no reply
//
// Timing. Without wire pacing a byte is taken to arrive at the time given to
// receive(), and a reply leaves complete at the frame's completion time plus
// the processing delay of its command. With pacing (115200 baud, 10 bits a
// byte, 86.806 us a byte) a received byte finishes arriving one byte time
// after it was handed over, and never earlier than one byte time after the
// previous byte; reply byte i is stamped with the moment it has completely
// left the device: start + (i + 1) byte times. Either way the transmitter
// sends one reply after another, so output times never decrease. Times are
// kept in nanoseconds inside and rounded up to whole microseconds outside.
//
// Bounds. With pacing, input handed over faster than the wire carries it
// waits as in a device's receive buffer of kRxBacklog bytes; a byte that
// finds the buffer full is dropped and counted (rxDropped), together with the
// frame it belonged to (the search for '$' starts again), so a host that
// floods the port cannot make the model queue unbounded work or unbounded
// replies. The frame log keeps the first frameLogLimit frames and counts the
// rest (framesNotLogged).
//
// Faults are given as rules (FaultRule, parseFaultRule below).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "link/LineSettings.h"
#include <vector>

#include "protocol/FrameSplitter.h"
#include "util/Bytes.h"

namespace vt::sim {

struct TimedByte {
  std::uint64_t atUs;
  std::uint8_t byte;
  bool operator==(const TimedByte&) const = default;
};

// Which received frames a fault rule applies to. A rule applies to a frame
// when every field that is set matches; a rule with no field set applies to
// every frame. Only frames that pass the checksum test are considered.
struct FaultMatch {
  enum class Cmp { Eq, AtLeast };
  std::optional<std::uint8_t> cmd;    // command character, e.g. '3' or '5'
  std::optional<unsigned> item;       // item number of a '3' frame
  Cmp itemCmp = Cmp::Eq;
  std::optional<std::uint64_t> block; // index among the block frames that
                                      // passed the checksum (0 = the first)
  Cmp blockCmp = Cmp::Eq;
  // Occurrences are the frames that match the fields above, counted from 1.
  // The rule fires from occurrence `from` on; with `once`, at that one only.
  std::uint64_t from = 1;
  bool once = false;
};

struct FaultRule {
  enum class Kind {
    Silent,    // the frame is ignored: no reply, no effect on the device
    Drop,      // the frame is handled, its reply is lost
    Delay,     // the reply leaves `delayUs` later
    Corrupt,   // reply byte `byteIndex` is xor-ed with `mask`
    Stray,     // the byte `value` is sent just before the reply
    Extra,     // the byte `value` is sent just after the reply
    PrevAddr,  // a block is acknowledged with its address minus 128
    HexCsum,   // checksum nibbles 10..15 are sent as 'A'..'F'
    Vanish,    // `vanishAfterUs` after the reply has left, the port goes
               // away for good (the host has had time to read the reply)
  };
  Kind kind = Kind::Silent;
  FaultMatch match;
  std::uint64_t delayUs = 0;
  std::uint64_t vanishAfterUs = 1000;
  std::size_t byteIndex = 0;
  std::uint8_t mask = 0x01;
  std::uint8_t value = 0x00;
};

// Parses a rule given as text:
//
//   RULE   := KIND { ':' FIELD }
//   KIND   := silent | drop | delay | corrupt | stray | extra | prevaddr
//           | hexcsum | vanish
//   FIELD  := cmd=C          command character C (one character, e.g. 9, 3, D)
//           | item=N | item>=N      item number of '3' frames
//           | block=N | block>=N    index among block frames, 0 = the first
//           | from=K         fire from the K-th matching frame on (K >= 1)
//           | once           fire once only (at the first match, or at K)
//           | us=N           delay: microseconds (required for delay);
//                            vanish: time after the reply (default 1000)
//           | byte=I         corrupt: index of the reply byte (default 0)
//           | xor=M          corrupt: mask (default 1)
//           | value=B        stray, extra: the byte sent (default 0)
//
// Numbers are decimal, or hexadecimal with a 0x prefix. Examples: "silent",
// "drop:block=3", "delay:item=9:us=2000000", "corrupt:cmd=1:byte=4:xor=1",
// "stray:cmd=9", "extra:item=1", "prevaddr:block=2", "hexcsum:item=3",
// "vanish:block=3", "silent:block>=3", "drop:cmd=9:once".
// Returns nothing and sets *error (when given) for a rule it cannot read.
std::optional<FaultRule> parseFaultRule(std::string_view text, std::string* error = nullptr);

// One line of help text on the rule grammar, for the program's --help.
std::string faultRuleHelp();

struct SimConfig {
  std::array<std::uint8_t, 4> checkWord1{0x12, 0x34, 0x56, 0x78};
  std::array<std::uint8_t, 4> checkWord2{0x9A, 0xBC, 0xDE, 0xF0};
  std::uint32_t item3Value = 0x00000100;
  // Processing time from a frame's completion to its reply, per command
  // character, falling back to the default.
  std::uint64_t defaultDelayUs = 0;
  std::map<std::uint8_t, std::uint64_t> delayUsByCommand;
  bool pacing = false;
  // A board as a boot loader that has just started (the boards of
  // veltrane-sim): it takes a block frame only once a handshake and then the
  // six configuration items (1, 2, 3, 9, 10 and 4) have been answered since
  // it started; before that a block is ignored (no reply, nothing stored),
  // so that a board put in during another board's write never acknowledges
  // the blocks meant for that one. A new handshake starts the items again.
  // Off: every block is taken, as a test of the model on its own wants.
  bool blocksNeedSession = false;
  std::vector<FaultRule> faults;
  // How many received frames frames() keeps; later ones are only counted.
  // The default holds a whole 16 MiB image (131,072 blocks) twice over.
  std::size_t frameLogLimit = std::size_t{1} << 18;
};

class BootLoaderSim {
 public:
  static constexpr std::size_t kMemorySize = std::size_t{1} << 24;  // 16 MiB
  static constexpr std::uint64_t kByteTimeNs = link::kByteTimeNs;  // the line's byte time
  // Bytes that may wait for the wire (with pacing) before more are dropped.
  static constexpr std::size_t kRxBacklog = 512;

  struct ReceivedFrame {
    std::uint64_t atUs;  // completion time (the last byte has arrived)
    Bytes bytes;
    bool checksumOk;
  };

  explicit BootLoaderSim(SimConfig config = {});

  // Bytes as they reach the device, handed over at atUs.
  void receive(ByteView bytes, std::uint64_t atUs);
  // The reply bytes produced since the last call, in time order.
  std::vector<TimedByte> takeOutput();

  // The port goes away at this time (vanish fault); bytes arriving from then
  // on are not taken and no byte leaves after it.
  std::optional<std::uint64_t> vanishedAt() const { return vanishAtUs_; }

  const SimConfig& config() const { return config_; }
  const std::vector<ReceivedFrame>& frames() const { return frames_; }
  // Frames received after the log was full.
  std::uint64_t framesNotLogged() const { return framesNotLogged_; }
  // Bytes handed over while the receive backlog was full (pacing only).
  std::uint64_t rxDropped() const { return rxDropped_; }
  std::optional<std::uint32_t> announcedStart() const { return start_; }
  std::optional<std::uint32_t> announcedEnd() const { return end_; }
  const Bytes& memory() const { return memory_; }
  // The memory from the announced start to the announced end inclusive;
  // empty unless both were announced and start <= end.
  Bytes announcedSlice() const;
  // Blocks stored while no range was announced or reaching outside it.
  std::size_t blocksOutsideRange() const { return outsideRange_; }
  std::size_t blocksWritten() const { return blocksWritten_; }

 private:
  void onByte(std::uint8_t b, std::uint64_t arrivalNs);
  void onFrame(const Bytes& f, std::uint64_t completionNs);
  std::optional<Bytes> handle(const Bytes& f);
  std::optional<Bytes> answerItem(const Bytes& f);
  void sendReply(Bytes reply, std::uint64_t startNs);

  SimConfig config_;
  std::vector<std::uint64_t> occurrences_;  // per rule

  protocol::FrameSplitter splitter_;
  std::uint64_t lastArrivalNs_ = 0;
  std::uint64_t txFreeNs_ = 0;

  std::uint64_t blockFrames_ = 0;
  // Since the last handshake (blocksNeedSession): which configuration items
  // were answered, a bit per item number; kNoSession before any handshake.
  static constexpr std::uint32_t kNoSession = 0x80000000u;
  std::uint32_t sessionItems_ = kNoSession;
  bool sessionOpen() const;
  bool prevAddr_ = false;  // acknowledge the frame being handled with addr - 128
  std::optional<std::uint32_t> start_, end_;
  Bytes memory_;
  std::size_t outsideRange_ = 0;
  std::size_t blocksWritten_ = 0;
  std::vector<ReceivedFrame> frames_;
  std::uint64_t framesNotLogged_ = 0;
  std::uint64_t rxDropped_ = 0;
  std::vector<TimedByte> out_;
  std::optional<std::uint64_t> vanishAtUs_;
};

}  // namespace vt::sim
