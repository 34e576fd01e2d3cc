// The number-text conversions against independent computations:
//  - ascii is defined for every int and equals chr + 48 (chr <= 9) or
//    chr + 55 (above) wrapped to 16 bits;
//  - bin2dec, bin2hex and AHex on the input text, and on the same text
//    mapped to binary digits;
//  - dec2bin gives the binary digits of n, consumes a positive n, and reads
//    back through bin2dec.
//
// Input: 4 bytes for ascii, 4 bytes for dec2bin, the rest is the text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "util/Conversions.h"

using namespace vt::util;

namespace {

bool isBinary(const std::string& s) {
  for (char c : s)
    if (c != '0' && c != '1') return false;
  return !s.empty();
}

// The value of a binary text through long double, and whether that value is
// exact in a double (at most 53 significant bits).
long double binaryValue(const std::string& s, bool& exact) {
  long double v = 0;
  int bits = 0;
  for (char c : s) {
    v = 2 * v + (c == '1');
    if (bits || c == '1') ++bits;
  }
  exact = bits <= 53;
  return v;
}

// Equal when the reference is exact; otherwise within rounding.
bool closeEnough(double got, long double want, bool exact) {
  if (exact) return static_cast<long double>(got) == want;
  if (std::isinf(got)) return want > static_cast<long double>(1.7e308);
  return std::fabs(static_cast<long double>(got) - want) <= want * 1e-12L;
}

void checkAscii(int chr) {
  const std::int64_t wide = static_cast<std::int64_t>(chr) + (chr <= 9 ? 48 : 55);
  const auto want = static_cast<std::int16_t>(static_cast<std::uint16_t>(wide & 0xFFFF));
  VT_FUZZ_CHECK(ascii(chr) == want);
}

void checkBin2dec(const std::string& key) {
  const auto got = bin2dec(key);
  if (!isBinary(key)) {
    VT_FUZZ_CHECK(!got);
    return;
  }
  VT_FUZZ_CHECK(got);
  bool exact = false;
  const long double want = binaryValue(key, exact);
  VT_FUZZ_CHECK(closeEnough(*got, want, exact));
}

void checkBin2hex(const std::string& key) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string got = bin2hex(key);
  VT_FUZZ_CHECK(got.size() == (key.size() + 3) / 4);
  for (std::size_t g = 0; g < got.size(); ++g) {
    const std::string group = key.substr(4 * g, 4);
    unsigned v = 0;
    if (isBinary(group))
      for (char c : group) v = 2 * v + (c == '1');
    VT_FUZZ_CHECK(got[g] == kDigits[v]);
  }
}

void checkAHex(const std::string& text) {
  std::string a = text;
  const auto got = AHex(a);
  // The caller's text comes back with a..z upper-cased and nothing else changed.
  VT_FUZZ_CHECK(a.size() == text.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = text[i];
    VT_FUZZ_CHECK(a[i] == (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c));
  }
  if (text.empty()) {
    VT_FUZZ_CHECK(!got);
    return;
  }
  VT_FUZZ_CHECK(got);
  long double want = 0;
  int digits = 0;  // significant hex digits so far
  for (char c : a) {
    int d = 0;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    want = 16 * want + d;
    if (digits || d) ++digits;
  }
  VT_FUZZ_CHECK(closeEnough(*got, want, digits <= 13));
}

void checkDec2bin(std::int32_t n) {
  std::int32_t consumed = n;
  const std::string got = dec2bin(consumed);
  if (n <= 0) {
    VT_FUZZ_CHECK(got.empty());
    VT_FUZZ_CHECK(consumed == n);
    return;
  }
  std::string want;
  for (std::uint32_t v = static_cast<std::uint32_t>(n); v; v >>= 1) want.insert(want.begin(), v & 1 ? '1' : '0');
  VT_FUZZ_CHECK(got == want);
  VT_FUZZ_CHECK(consumed == 0);
  const auto back = bin2dec(got);
  VT_FUZZ_CHECK(back && *back == static_cast<double>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  checkAscii(in.ConsumeIntegral<int>());
  checkDec2bin(in.ConsumeIntegral<std::int32_t>());

  const std::string text = in.ConsumeRemainingBytesAsString();
  std::string binary = text;
  for (char& c : binary) c = (c & 1) ? '1' : '0';
  for (const std::string* s : {&text, static_cast<const std::string*>(&binary)}) {
    checkBin2dec(*s);
    checkBin2hex(*s);
    checkAHex(*s);
  }
  return 0;
}
