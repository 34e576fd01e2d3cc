#include "sim/BootLoaderSim.h"

#include <algorithm>
#include <charconv>

#include "protocol/Frame.h"
#include "protocol/Protocol.h"
#include "util/Hex.h"

namespace vt::sim {

namespace {

using namespace protocol;

constexpr std::size_t kTrailerSize = kFrameTrailerSize;

// A host whose writes reach the model late and in one piece (a busy machine)
// may hand over a block and a resend of it, and a frame besides: that much
// is never dropped.
static_assert(BootLoaderSim::kRxBacklog >= 3 * kBlockFrameSize);

// Rounds up so that no reported time is earlier than the real one: 1000 ns is 1 us, 1001 ns is 2
// us.
std::uint64_t usCeil(std::uint64_t ns) { return (ns + 999) / 1000; }

// The sum runs from the command byte to just before the trailer of two checksum characters and CR.
// In a 10-byte frame it covers bytes 1 to 6, and the characters are bytes 7 and 8. A frame shorter
// than '$' plus the trailer would make the unsigned length wrap.
bool frameChecksumOk(const Bytes& f) {
  if (f[1] == kCmdDeviceId) return true;  // the device-ID frame carries no checksum
  const std::size_t n = f.size();
  auto [hi, lo] = checksumChars(sum8(ByteView(f).subspan(1, n - 1 - kTrailerSize)));
  return f[n - kTrailerSize] == hi && f[n - kTrailerSize + 1] == lo;
}

bool cmpMatches(FaultMatch::Cmp cmp, std::uint64_t actual, std::uint64_t wanted) {
  return cmp == FaultMatch::Cmp::Eq ? actual == wanted : actual >= wanted;
}

// A condition that is not set matches everything. An item condition also limits the rule to item
// frames, and a block condition to block writes, as only those have an index.
bool ruleMatches(const FaultMatch& m, const Bytes& f, std::optional<std::uint64_t> blockIndex) {
  if (m.cmd && f[1] != *m.cmd) return false;
  if (m.item) {
    if (f[1] != kCmdItem || !cmpMatches(m.itemCmp, f[kItemNumberAt], *m.item)) return false;
  }
  if (m.block) {
    if (!blockIndex || !cmpMatches(m.blockCmp, *blockIndex, *m.block)) return false;
  }
  return true;
}

}  // namespace

// occurrences_ holds one counter per rule at the same index, and is sized from config_, which must
// therefore be initialized first. The memory starts as 0xFF, like erased flash.
BootLoaderSim::BootLoaderSim(SimConfig config)
    : config_(std::move(config)), occurrences_(config_.faults.size(), 0), memory_(kMemorySize, 0xFF) {}

void BootLoaderSim::receive(ByteView bytes, std::uint64_t atUs) {
  const std::uint64_t atNs = atUs * 1000;
  for (std::uint8_t b : bytes) {
    std::uint64_t arrival = atNs;
    // Without pacing, all bytes of a call arrive at once and none is lost.
    if (config_.pacing) {
      // The receive buffer holds the bytes still on their way; when it is
      // full the byte is lost, as in a device that overruns, and so is the
      // frame being put together: the search for '$' starts again.
      if (lastArrivalNs_ >= atNs + kRxBacklog * kByteTimeNs) {
        ++rxDropped_;
        splitter_.reset();
        continue;
      }
      // A byte starts when the line is free and has arrived one byte time later. On an idle line
      // the third byte of a burst arrives three byte times after atNs; with kRxBacklog + 5 bytes
      // in the burst, the last 5 are lost.
      arrival = std::max(atNs, lastArrivalNs_) + kByteTimeNs;
    }
    // Arrival times do not fall within a call, so once one reaches the vanish time the rest can be
    // discarded as well.
    if (vanishAtUs_ && arrival >= *vanishAtUs_ * 1000) return;
    lastArrivalNs_ = std::max(lastArrivalNs_, arrival);
    onByte(b, arrival);
  }
}

// Hands out each byte once. The times may lie ahead of the caller's clock, as replies are queued
// as soon as their frame is complete.
std::vector<TimedByte> BootLoaderSim::takeOutput() {
  std::vector<TimedByte> out;
  out.swap(out_);
  return out;
}

Bytes BootLoaderSim::announcedSlice() const {
  // The end address is inclusive: 0x100 to 0x1FF gives 256 bytes.
  if (!start_ || !end_ || *start_ > *end_) return {};
  return Bytes(memory_.begin() + *start_, memory_.begin() + *end_ + 1);
}

void BootLoaderSim::onByte(std::uint8_t b, std::uint64_t arrivalNs) {
  if (splitter_.push(b)) onFrame(splitter_.frame(), arrivalNs);
}

void BootLoaderSim::onFrame(const Bytes& f, std::uint64_t completionNs) {
  const bool ok = frameChecksumOk(f);
  if (frames_.size() < config_.frameLogLimit)
    frames_.push_back({usCeil(completionNs), f, ok});
  else
    ++framesNotLogged_;
  // A frame with a bad checksum appears in the log but gets no reply, takes no block index and
  // counts for no rule.
  if (!ok) return;

  std::optional<std::uint64_t> blockIndex;
  // Every valid block frame takes a number, resends included. With drop:block=3 the fourth block
  // frame loses its reply, and its resend is number 4 and is answered.
  if (f[1] == kCmdBlockWrite) blockIndex = blockFrames_++;

  std::vector<const FaultRule*> firing;
  for (std::size_t i = 0; i < config_.faults.size(); ++i) {
    const FaultRule& r = config_.faults[i];
    if (!ruleMatches(r.match, f, blockIndex)) continue;
    const std::uint64_t occ = ++occurrences_[i];
    // Counting starts at 1 and includes matches that do not fire. With from=3 the rule fires on
    // matches 3, 4, 5 and so on; with once added, on match 3 alone.
    if (occ >= r.match.from && (!r.match.once || occ == r.match.from)) firing.push_back(&r);
  }
  auto fires = [&](FaultRule::Kind k) {
    return std::any_of(firing.begin(), firing.end(), [k](const FaultRule* r) { return r->kind == k; });
  };
  // Leaves before handle, so memory and addresses stay as they were, whereas Drop lets the frame
  // take effect. The counters above have already advanced.
  if (fires(FaultRule::Kind::Silent)) return;

  // Must be set before handle, which reads it when it acknowledges a block.
  prevAddr_ = fires(FaultRule::Kind::PrevAddr);
  std::optional<Bytes> reply = handle(f);

  std::uint64_t delayUs = config_.defaultDelayUs;
  // A delay for the command replaces the default; Delay rules then add to whichever applies.
  if (auto it = config_.delayUsByCommand.find(f[1]); it != config_.delayUsByCommand.end()) delayUs = it->second;

  // Changes to the reply's content first, in rule order, then the bytes
  // around it, so that byte indices always count from the reply's '$'.
  bool drop = false;
  std::optional<std::uint64_t> vanishAfterUs;
  std::optional<std::uint8_t> stray, extra;
  for (const FaultRule* r : firing) {
    switch (r->kind) {
      case FaultRule::Kind::Drop:
        drop = true;
        break;
      case FaultRule::Kind::Delay:
        delayUs += r->delayUs;
        break;
      case FaultRule::Kind::Corrupt:
        // An index past the end of the reply is ignored. Two rules with the same mask on the same
        // byte cancel out.
        if (reply && r->byteIndex < reply->size()) (*reply)[r->byteIndex] ^= r->mask;
        break;
      case FaultRule::Kind::HexCsum:
        // Every reply with checksum characters is at least '$' cmd cs cs CR
        // plus one byte; the device-ID reply has none.
        if (reply && reply->size() > 2 + kTrailerSize) {
          Bytes& rp = *reply;
          const std::size_t n = rp.size();
          // Sums the reply as it stands now. After a Corrupt rule the checksum therefore fits the
          // altered data, while a Corrupt rule listed later can break it again.
          const std::uint8_t s = sum8(ByteView(rp).subspan(1, n - 1 - kTrailerSize));
          rp[n - kTrailerSize] = static_cast<std::uint8_t>(util::hexDigit(s >> 4));
          rp[n - kTrailerSize + 1] = static_cast<std::uint8_t>(util::hexDigit(s));
        }
        break;
      case FaultRule::Kind::Stray:
        // With several Stray rules the last one wins, and likewise for Extra.
        stray = r->value;
        break;
      case FaultRule::Kind::Extra:
        extra = r->value;
        break;
      case FaultRule::Kind::Vanish:
        // Of several Vanish rules the shortest time wins.
        vanishAfterUs = vanishAfterUs ? std::min(*vanishAfterUs, r->vanishAfterUs) : r->vanishAfterUs;
        break;
      case FaultRule::Kind::Silent:
      case FaultRule::Kind::PrevAddr:
        break;
    }
  }
  if (reply && !drop) {
    if (stray) reply->insert(reply->begin(), *stray);
    if (extra) reply->push_back(*extra);
  }

  const std::uint64_t readyNs = completionNs + delayUs * 1000;
  if (reply && !drop) sendReply(std::move(*reply), readyNs);
  // Comes after sendReply because that moves txFreeNs_ to the end of the reply: the time counts
  // from there and the reply itself is not cut off. Once a vanish time is set, later rules do not
  // move it.
  if (vanishAfterUs && !vanishAtUs_) vanishAtUs_ = usCeil(std::max(readyNs, txFreeNs_) + *vanishAfterUs * 1000);
}

bool BootLoaderSim::sessionOpen() const {
  if (sessionItems_ & kNoSession) return false;
  for (const std::uint8_t item : {kItemCheckWord1, kItemCheckWord2, kItemRangedValue, kItemStartAddress,
                                  kItemEndAddress, kItemConfigured})
    if (!(sessionItems_ & (std::uint32_t{1} << item))) return false;
  return true;
}

std::optional<Bytes> BootLoaderSim::handle(const Bytes& f) {
  switch (f[1]) {
    case kCmdProbe:
      return probeReply();
    case kCmdHandshake:
      sessionItems_ = 0;
      return handshakeReply();
    case kCmdItem: {
      const std::uint8_t item = f[kItemNumberAt];
      std::optional<Bytes> reply = answerItem(f);
      if (reply && !(sessionItems_ & kNoSession) && item < 31) sessionItems_ |= std::uint32_t{1} << item;
      return reply;
    }
    case kCmdBlockWrite: {
      if (config_.blocksNeedSession && !sessionOpen()) return std::nullopt;  // not in a session: ignored
      constexpr std::size_t a = kBlockAddressAt;
      const std::uint32_t addr = f[a] | (std::uint32_t{f[a + 1]} << 8) | (std::uint32_t{f[a + 2]} << 16);
      if (addr + kBlockSize > kMemorySize) return std::nullopt;
      const auto data = f.begin() + kBlockDataAt;
      std::copy(data, data + kBlockSize, memory_.begin() + addr);
      ++blocksWritten_;
      if (!start_ || !end_ || addr < *start_ || addr + (kBlockSize - 1) > *end_) ++outsideRange_;
      return blockAck(prevAddr_ ? (addr - kBlockSize) & 0xFFFFFF : addr);
    }
    case kCmdPinOutput:
      if (f[2] == kLenPinOutput) return pinOutputReply(ByteView(f).subspan(3, 4));
      return std::nullopt;  // '70': taken, not answered
    case kCmdDeviceId:
      return deviceIdReply();
    default:
      return std::nullopt;
  }
}

// The reply to an item frame ('3'): a request or a set.
std::optional<Bytes> BootLoaderSim::answerItem(const Bytes& f) {
  const std::uint8_t item = f[kItemNumberAt];
  if (f[2] == kLenItemRequest) {
    const std::uint32_t v = config_.item3Value;
    switch (itemReplyOf(item)) {
      case ItemReply::Long:
        if (item == kItemCheckWord1) return longItemReply(item, config_.checkWord1);
        if (item == kItemCheckWord2) return longItemReply(item, config_.checkWord2);
        if (item == kItemRangedValue)
          return longItemReply(item, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        return std::nullopt;  // the address items are set, not requested
      case ItemReply::Short:
        return shortItemReply(item);
      case ItemReply::None:
        return std::nullopt;
    }
    return std::nullopt;
  }
  // item set: n, then four value bytes of which the low three are the
  // address, high byte first
  if (!isItemSet(item)) return std::nullopt;
  const std::uint32_t addr = (std::uint32_t{f[5]} << 16) | (std::uint32_t{f[6]} << 8) | f[7];
  (item == kItemStartAddress ? start_ : end_) = addr;
  return longItemReply(item, {f[4], f[5], f[6], f[7]});
}

void BootLoaderSim::sendReply(Bytes reply, std::uint64_t readyNs) {
  // A reply waits until the one before it has left the line, so their bytes do not interleave.
  const std::uint64_t start = std::max(readyNs, txFreeNs_);
  auto put = [&](std::uint64_t ns, std::uint8_t b) {
    if (vanishAtUs_ && usCeil(ns) >= *vanishAtUs_) return;  // the port is gone by then
    out_.push_back({usCeil(ns), b});
  };
  if (config_.pacing) {
    // Each byte is stamped with the end of its transfer, so the first comes one byte time after
    // the start.
    for (std::size_t i = 0; i < reply.size(); ++i) put(start + (i + 1) * kByteTimeNs, reply[i]);
    txFreeNs_ = start + reply.size() * kByteTimeNs;
  } else {
    for (std::uint8_t b : reply) put(start, b);
    txFreeNs_ = start;
  }
}

// ---------------------------------------------------------------------------
// Rule text

namespace {

// Accepts only a complete unsigned number: "0x1F" is 31, while a sign, trailing characters, an
// overflow or a bare "0x" fail.
bool parseNumber(std::string_view s, std::uint64_t& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Splits the text at colons into a kind and its fields, then fills the rule field by field. A
// failure returns nothing and, when `error` is given, puts the reason there.
std::optional<FaultRule> parseFaultRule(std::string_view text, std::string* error) {
  auto fail = [&](std::string msg) -> std::optional<FaultRule> {
    if (error) *error = "fault rule '" + std::string(text) + "': " + msg;
    return std::nullopt;
  };

  std::vector<std::string_view> parts;
  // Runs at least once, so parts[0] exists even for empty text, which then fails as an unknown
  // kind.
  for (std::string_view rest = text;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }

  using K = FaultRule::Kind;
  static const std::pair<std::string_view, K> kinds[] = {
      {"silent", K::Silent}, {"drop", K::Drop},         {"delay", K::Delay},
      {"corrupt", K::Corrupt}, {"stray", K::Stray},     {"extra", K::Extra},
      {"prevaddr", K::PrevAddr}, {"hexcsum", K::HexCsum}, {"vanish", K::Vanish},
  };
  FaultRule rule;
  const auto kind = std::find_if(std::begin(kinds), std::end(kinds), [&](auto& k) { return k.first == parts[0]; });
  if (kind == std::end(kinds)) return fail("unknown kind '" + std::string(parts[0]) + "'");
  rule.kind = kind->second;

  bool haveUs = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view field = parts[i];
    if (field == "once") {
      rule.match.once = true;
      continue;
    }
    const auto eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail("field '" + std::string(field) + "' is not NAME=VALUE");
    // In "item>=3" the '=' is at 5 and the '>' before it, so the key is "item" and the value "3".
    // The check for eq == 0 above keeps this index valid.
    bool atLeast = field[eq - 1] == '>';
    const std::string_view key = field.substr(0, atLeast ? eq - 1 : eq);
    const std::string_view val = field.substr(eq + 1);
    if (atLeast && key != "item" && key != "block") return fail("'>=' is for item and block only");

    if (key == "cmd") {
      std::uint64_t v = 0;
      // A single character is taken literally: cmd=9 means the character '9', the same as
      // cmd=0x39. Longer values need a lowercase 0x prefix.
      if (val.size() == 1)
        rule.match.cmd = static_cast<std::uint8_t>(val[0]);
      else if (val.size() > 2 && val.substr(0, 2) == "0x" && parseNumber(val, v) && v <= 0xFF)
        rule.match.cmd = static_cast<std::uint8_t>(v);
      else
        return fail("cmd wants one character");
      continue;
    }
    std::uint64_t v = 0;
    if (!parseNumber(val, v)) return fail("'" + std::string(val) + "' is not a number");
    // A field that the kind does not use falls through to the last branch and is refused. The kind
    // is already known, as it is the first part.
    auto needKind = [&](std::initializer_list<K> ok) {
      return std::find(ok.begin(), ok.end(), rule.kind) != ok.end();
    };
    if (key == "item") {
      if (v > 0xFF) return fail("item is one byte");
      rule.match.item = static_cast<unsigned>(v);
      rule.match.itemCmp = atLeast ? FaultMatch::Cmp::AtLeast : FaultMatch::Cmp::Eq;
    } else if (key == "block") {
      rule.match.block = v;
      rule.match.blockCmp = atLeast ? FaultMatch::Cmp::AtLeast : FaultMatch::Cmp::Eq;
    } else if (key == "from") {
      if (v == 0) return fail("from counts from 1");
      rule.match.from = v;
    } else if (key == "us" && needKind({K::Delay, K::Vanish})) {
      (rule.kind == K::Delay ? rule.delayUs : rule.vanishAfterUs) = v;
      haveUs = true;
    } else if (key == "byte" && needKind({K::Corrupt})) {
      rule.byteIndex = static_cast<std::size_t>(v);
    } else if (key == "xor" && needKind({K::Corrupt})) {
      if (v > 0xFF) return fail("xor is one byte");
      rule.mask = static_cast<std::uint8_t>(v);
    } else if (key == "value" && needKind({K::Stray, K::Extra})) {
      if (v > 0xFF) return fail("value is one byte");
      rule.value = static_cast<std::uint8_t>(v);
    } else {
      return fail("field '" + std::string(key) + "' does not apply here");
    }
  }
  // Only Delay insists on a time; Vanish without one keeps the rule's default.
  if (rule.kind == K::Delay && !haveUs) return fail("delay needs us=N");
  return rule;
}

// Written by hand, so a change to the kinds or fields in parseFaultRule has to be repeated here.
std::string faultRuleHelp() {
  return "  RULE is KIND[:FIELD]... with KIND one of\n"
         "    silent    no reply and no effect for the frames matched\n"
         "    drop      the frame is handled, its reply is lost\n"
         "    delay     the reply leaves later (us=N, required)\n"
         "    corrupt   reply byte I is xor-ed with M (byte=I, default 0; xor=M, default 1)\n"
         "    stray     one byte is sent before the reply (value=B, default 0)\n"
         "    extra     one byte too many after the reply (value=B, default 0)\n"
         "    prevaddr  a block is acknowledged with the previous block's address\n"
         "    hexcsum   checksum characters use 'A'..'F' for the nibbles 10..15\n"
         "    vanish    the port closes after the reply (us=N later, default 1000)\n"
         "  and FIELDs that select the frames (all must match; none: every frame)\n"
         "    cmd=C     command character C (9, 1, 3, 5, 7, D)\n"
         "    item=N    item number (item>=N: N and above)\n"
         "    block=N   block frame N, 0 = the first received (block>=N: N on)\n"
         "    from=K    from the K-th matching frame on\n"
         "    once      only once (the first match, or the K-th with from=K)\n"
         "  Numbers are decimal or 0x-prefixed hexadecimal.\n"
         "  Examples: silent  drop:block=3  delay:item=9:us=2000000\n"
         "            corrupt:cmd=1:byte=4:xor=1  silent:block>=3  vanish:block=3\n";
}

}  // namespace vt::sim
