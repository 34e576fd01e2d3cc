// Every reply test and the checksum-character test, on arbitrary bytes and
// on replies built here from the description of the line, against a
// reference computed independently:
//  - checksumMatches agrees with the sum computed on the raw bytes;
//  - a frame built by buildFrame has the described shape and passes the
//    checksum test;
//  - each reply test accepts exactly what its reference accepts, and never
//    a span of the wrong length;
//  - the reply a correct device sends is accepted, and the same reply one
//    byte shorter or longer is not (for the tests of an exact length).
//
// Input: the comparison context (check words, range, addresses, block
// address, pin pattern, item number) first, the rest is the reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/Frame.h"
#include "protocol/Protocol.h"

using namespace vt;
using namespace vt::protocol;

namespace {

using Reply = std::vector<std::uint8_t>;

// Every item of the protocol, and those with a fixed reply (all but the
// ranged value).
constexpr int kAllItems[] = {kItemCheckWord1, kItemCheckWord2, kItemRangedValue, kItemConfigured, kItemClosing1,
                             kItemClosing2,   kItemStartAddress, kItemEndAddress};
constexpr int kFixedReplyItems[] = {kItemCheckWord1, kItemCheckWord2, kItemConfigured, kItemClosing1,
                                    kItemClosing2,   kItemStartAddress, kItemEndAddress};

ByteView view(const Reply& r) { return ByteView(r.data(), r.size()); }

// The received-checksum rule on the raw bytes.
bool refChecksum(const Reply& r) {
  const std::size_t n = r.size();
  if (n < 6) return false;
  unsigned sum = 0;
  for (std::size_t i = 1; i <= n - 4; ++i) sum += r[i];  // r[1] .. r[n-4]
  const int got = (int{r[n - 3]} - '0') * 16 + (int{r[n - 2]} - '0');
  return got == static_cast<int>(sum % 256);
}

// A frame as the device builds it: '$', cmd, '0' + payload length,
// payload, checksum characters of cmd + length + payload, CR.
Reply deviceFrame(std::uint8_t cmd, std::initializer_list<std::uint8_t> payload) {
  Reply f{kFrameStart, cmd, static_cast<std::uint8_t>('0' + payload.size())};
  f.insert(f.end(), payload);
  unsigned sum = 0;
  for (std::size_t i = 1; i < f.size(); ++i) sum += f[i];
  sum %= 256;
  f.push_back(static_cast<std::uint8_t>('0' + sum / 16));
  f.push_back(static_cast<std::uint8_t>('0' + sum % 16));
  f.push_back(kFrameEnd);
  return f;
}

bool startsWith(const Reply& r, std::initializer_list<std::uint8_t> p) {
  return r.size() >= p.size() && std::equal(p.begin(), p.end(), r.begin());
}

bool refItem(int item, const Reply& r, const ItemContext& c) {
  auto longHeader = [&] {
    return r.size() == kLongItemReplyLength &&
           startsWith(r, {kFrameStart, kReplyItem, kLenLongItemReply, kItemReplyMarker, kLongItemReplyTag,
                          static_cast<std::uint8_t>(item), 1});
  };
  auto data = [&](int i) { return r[7 + i]; };
  switch (item) {
    case kItemCheckWord1:
    case kItemCheckWord2: {
      const auto& w = item == kItemCheckWord1 ? c.checkWord1 : c.checkWord2;
      return longHeader() && data(0) == w[0] && data(1) == w[1] && data(2) == w[2] && data(3) == w[3];
    }
    case kItemRangedValue: {
      if (!longHeader() || !refChecksum(r)) return false;
      const std::uint64_t v = (std::uint64_t{data(0)} << 24) + (data(1) << 16) + (data(2) << 8) + data(3);
      return c.rangeLow <= v && v <= c.rangeHigh;
    }
    case kItemStartAddress:
    case kItemEndAddress: {
      const auto& a = item == kItemStartAddress ? c.startAddress : c.endAddress;
      return longHeader() && refChecksum(r) && data(0) == 0 && data(1) == a[0] && data(2) == a[1] && data(3) == a[2];
    }
    case kItemConfigured:
    case kItemClosing1:
    case kItemClosing2:
      return r == deviceFrame(kReplyItem, {kItemReplyMarker, kShortItemReplyTag, static_cast<std::uint8_t>(item), 1});
    default:
      return false;
  }
}

// What a correct device answers to item `item` (empty when it has no reply
// the host accepts).
Reply correctItemReply(int item, const ItemContext& c, std::uint32_t item3) {
  const auto n = static_cast<std::uint8_t>(item);
  switch (item) {
    case kItemCheckWord1:
    case kItemCheckWord2: {
      const auto& w = item == kItemCheckWord1 ? c.checkWord1 : c.checkWord2;
      return deviceFrame(kReplyItem, {kItemReplyMarker, kLongItemReplyTag, n, 1, w[0], w[1], w[2], w[3]});
    }
    case kItemRangedValue:
      return deviceFrame(kReplyItem, {kItemReplyMarker, kLongItemReplyTag, n, 1, static_cast<std::uint8_t>(item3 >> 24), static_cast<std::uint8_t>(item3 >> 16),
                               static_cast<std::uint8_t>(item3 >> 8), static_cast<std::uint8_t>(item3)});
    case kItemStartAddress:
    case kItemEndAddress: {
      const auto& a = item == kItemStartAddress ? c.startAddress : c.endAddress;
      return deviceFrame(kReplyItem, {kItemReplyMarker, kLongItemReplyTag, n, 1, 0, a[0], a[1], a[2]});
    }
    case kItemConfigured:
    case kItemClosing1:
    case kItemClosing2:
      return deviceFrame(kReplyItem, {kItemReplyMarker, kShortItemReplyTag, n, 1});
    default:
      return {};
  }
}

bool refBlockAck(const Reply& r, std::uint32_t address) {
  return r.size() == kBlockAckLength && startsWith(r, {kFrameStart, kReplyBlockAck, '4'}) && refChecksum(r) && r[3] == (address & 0xFF) &&
         r[4] == ((address >> 8) & 0xFF) && r[5] == ((address >> 16) & 0xFF);
}

bool refPinOutput(const Reply& r, const Reply& sent) {
  return r.size() == kPinOutputReplyLength && sent.size() >= 7 && startsWith(r, {kFrameStart, kReplyPinOutput, '4'}) && refChecksum(r) &&
         std::equal(r.begin() + 3, r.begin() + 7, sent.begin() + 3);
}

// Every test of `r` against its reference; exact-length tests never accept
// another length.
void checkAll(const Reply& r, const ItemContext& ctx, int anyItem, std::uint32_t blockAddress, const Reply& pinSent) {
  const ByteView v = view(r);
  VT_FUZZ_CHECK(checksumMatches(v) == refChecksum(r));
  VT_FUZZ_CHECK(isProbeReply(v) == startsWith(r, {kFrameStart, kReplyProbe, '0'}));
  VT_FUZZ_CHECK(isHandshakeReply(v) == startsWith(r, {kFrameStart, kReplyHandshake, '0', '6', '2'}));
  VT_FUZZ_CHECK(isDeviceIdReply(v) == startsWith(r, {kFrameStart, kReplyDeviceId}));

  auto checkItem = [&](int item) {
    const bool accepted = acceptsItemReply(item, v, ctx);
    VT_FUZZ_CHECK(accepted == refItem(item, r, ctx));
    if (accepted) VT_FUZZ_CHECK(itemReplyLength(item) != 0 && r.size() == static_cast<std::size_t>(itemReplyLength(item)));
  };
  checkItem(anyItem);
  for (int item : kAllItems) checkItem(item);
  const bool ack = isBlockAck(v, blockAddress);
  VT_FUZZ_CHECK(ack == refBlockAck(r, blockAddress));
  if (ack) VT_FUZZ_CHECK(r.size() == static_cast<std::size_t>(kBlockAckLength));
  const bool pin = isPinOutputReply(v, view(pinSent));
  VT_FUZZ_CHECK(pin == refPinOutput(r, pinSent));
  if (pin) VT_FUZZ_CHECK(r.size() == static_cast<std::size_t>(kPinOutputReplyLength));
}

// A correct reply is accepted; one byte less or more is not.
template <class Test>
void checkExact(Test test, Reply good) {
  VT_FUZZ_CHECK(test(good));
  Reply longer = good;
  longer.push_back(good.back());
  VT_FUZZ_CHECK(!test(longer));
  good.pop_back();
  VT_FUZZ_CHECK(!test(good));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ItemContext ctx;
  for (auto* a : {&ctx.checkWord1, &ctx.checkWord2})
    for (auto& b : *a) b = in.ConsumeIntegral<std::uint8_t>();
  ctx.rangeLow = in.ConsumeIntegral<std::uint32_t>();
  ctx.rangeHigh = in.ConsumeIntegral<std::uint32_t>();
  for (auto* a : {&ctx.startAddress, &ctx.endAddress})
    for (auto& b : *a) b = in.ConsumeIntegral<std::uint8_t>();
  const auto blockAddress = in.ConsumeIntegral<std::uint32_t>();
  const auto pattern = in.ConsumeIntegral<std::uint32_t>();
  const auto item3 = in.ConsumeIntegral<std::uint32_t>();
  const int anyItem = in.ConsumeIntegral<int>();
  const Reply reply = in.ConsumeRemainingBytes<std::uint8_t>();

  // The frame builder and the checksum characters.
  for (std::uint8_t c : {std::uint8_t{0}, std::uint8_t{0x5A}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(pattern)}) {
    const auto [hi, lo] = checksumChars(c);
    VT_FUZZ_CHECK(hi == '0' + c / 16 && lo == '0' + c % 16);
  }
  const std::uint8_t cmd = reply.empty() ? kCmdProbe : reply[0];
  const Bytes built = buildFrame(cmd, view(reply));
  VT_FUZZ_CHECK(built.size() == reply.size() + 6);
  VT_FUZZ_CHECK(built[0] == kFrameStart && built[1] == cmd && built[2] == static_cast<std::uint8_t>('0' + reply.size()));
  VT_FUZZ_CHECK(std::equal(reply.begin(), reply.end(), built.begin() + 3));
  VT_FUZZ_CHECK(built.back() == kFrameEnd);
  VT_FUZZ_CHECK(checksumMatches(ByteView(built)) && refChecksum(Reply(built.begin(), built.end())));

  const Bytes pinFrame = pinOutputFrame(pattern);
  const Reply pinSent(pinFrame.begin(), pinFrame.end());
  checkAll(reply, ctx, anyItem, blockAddress, pinSent);
  checkAll(Reply(built.begin(), built.end()), ctx, anyItem, blockAddress, pinSent);

  // The replies of a correct device, each also one byte shorter and longer.
  for (int item : kFixedReplyItems)
    checkExact([&](const Reply& r) { return acceptsItemReply(item, view(r), ctx); }, correctItemReply(item, ctx, 0));
  {
    const Reply r = correctItemReply(kItemRangedValue, ctx, item3);
    VT_FUZZ_CHECK(acceptsItemReply(kItemRangedValue, view(r), ctx) == (ctx.rangeLow <= item3 && item3 <= ctx.rangeHigh));
    checkAll(r, ctx, anyItem, blockAddress, pinSent);
  }
  checkExact([&](const Reply& r) { return isBlockAck(view(r), blockAddress); },
             deviceFrame(kReplyBlockAck, {static_cast<std::uint8_t>(blockAddress), static_cast<std::uint8_t>(blockAddress >> 8),
                               static_cast<std::uint8_t>(blockAddress >> 16), 0}));
  const Reply pinReply = deviceFrame(kReplyPinOutput, {pinSent[3], pinSent[4], pinSent[5], pinSent[6]});
  checkExact([&](const Reply& r) { return isPinOutputReply(view(r), view(pinSent)); }, pinReply);
  checkAll(pinReply, ctx, anyItem, blockAddress, pinSent);

  // The same replies with one byte changed, chosen by the input.
  if (!reply.empty()) {
    for (int item : kFixedReplyItems) {
      Reply r = correctItemReply(item, ctx, 0);
      r[reply[0] % r.size()] ^= static_cast<std::uint8_t>(reply.size() | 1);
      checkAll(r, ctx, anyItem, blockAddress, pinSent);
    }
  }
  return 0;
}
