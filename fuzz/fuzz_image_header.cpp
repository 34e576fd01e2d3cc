// The image header and its texts, and the slice check:
//  - parseHeader reads nothing beyond its span (the bytes lie in a buffer
//    of exactly their size), reads only the first 36 bytes, takes missing
//    ones as zero, and its fields written back give those 36 bytes again;
//  - addressText has 0, 2, 4 or 6 upper-case hex digits, one pair for each
//    byte from the first non-zero one on, and reads back as the address;
//  - checksumText is 1 to 4 upper-case hex digits without leading zeros
//    and reads back as the checksum;
//  - informationLine is made of those texts;
//  - sliceInFile agrees with the rule computed in 64 bits.
//
// Input: 8 bytes of file size, 2 bytes of checksum, the rest is the start
// of an image file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "image/Image.h"
#include "image/ImageHeader.h"

using namespace vt;
using namespace vt::image;

namespace {

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::uint64_t hexValue(const std::string& s) {
  std::uint64_t v = 0;
  for (char c : s) v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  return v;
}

std::uint32_t bigEndian(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 256 + p[i];
  return v;
}

void checkAddressText(const std::array<std::uint8_t, 3>& field, std::uint32_t value) {
  const std::string t = addressText(field);
  int leadingZeroBytes = 0;
  while (leadingZeroBytes < 3 && field[leadingZeroBytes] == 0) ++leadingZeroBytes;
  VT_FUZZ_CHECK(t.size() == 2 * static_cast<std::size_t>(3 - leadingZeroBytes));
  VT_FUZZ_CHECK(std::all_of(t.begin(), t.end(), isUpperHex));
  VT_FUZZ_CHECK(hexValue(t) == value);
  if (!t.empty()) VT_FUZZ_CHECK(t.substr(0, 2) != "00");
}

void checkChecksumText(std::uint16_t checksum) {
  const std::string t = checksumText(checksum);
  VT_FUZZ_CHECK(t.size() >= 1 && t.size() <= 4);
  VT_FUZZ_CHECK(std::all_of(t.begin(), t.end(), isUpperHex));
  VT_FUZZ_CHECK(t == "0" || t[0] != '0');
  VT_FUZZ_CHECK(hexValue(t) == checksum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto fileSize = in.ConsumeIntegral<std::uint64_t>();
  const auto checksum = in.ConsumeIntegral<std::uint16_t>();
  // A buffer of exactly the bytes given: a read past them is a heap overflow.
  const std::vector<std::uint8_t> file = in.ConsumeRemainingBytes<std::uint8_t>();

  const ImageHeader h = parseHeader(ByteView(file.data(), file.size()));

  // Only the first 36 bytes count, missing ones as zero.
  std::array<std::uint8_t, kHeaderSize> raw{};
  std::copy_n(file.begin(), std::min(file.size(), raw.size()), raw.begin());
  VT_FUZZ_CHECK(parseHeader(ByteView(raw)) == h);

  // The fields written back where they came from give the same bytes.
  std::array<std::uint8_t, kHeaderSize> back = raw;
  std::fill(back.begin(), back.begin() + 16, 0);
  std::fill(back.begin() + 22, back.begin() + 28, 0);
  std::copy(h.CheckWord1.begin(), h.CheckWord1.end(), back.begin());
  std::copy(h.CheckWord2.begin(), h.CheckWord2.end(), back.begin() + 4);
  for (int i = 0; i < 4; ++i) {
    back[8 + i] = static_cast<std::uint8_t>(h.RangeLow >> (24 - 8 * i));
    back[12 + i] = static_cast<std::uint8_t>(h.RangeHigh >> (24 - 8 * i));
  }
  std::copy(h.StartAddressBytes.begin(), h.StartAddressBytes.end(), back.begin() + 22);
  std::copy(h.EndAddressBytes.begin(), h.EndAddressBytes.end(), back.begin() + 25);
  VT_FUZZ_CHECK(back == raw);
  VT_FUZZ_CHECK(h.StartAddress == bigEndian(raw.data() + 22, 3));
  VT_FUZZ_CHECK(h.EndAddress == bigEndian(raw.data() + 25, 3));
  VT_FUZZ_CHECK(h.StartAddress <= 0xFFFFFF && h.EndAddress <= 0xFFFFFF);

  checkAddressText(h.StartAddressBytes, h.StartAddress);
  checkAddressText(h.EndAddressBytes, h.EndAddress);
  checkChecksumText(checksum);

  const std::string line = informationLine(h, checksum);
  VT_FUZZ_CHECK(line == "CheckSum 0x" + addressText(h.StartAddressBytes) + "~0x" + addressText(h.EndAddressBytes) +
                            ": " + checksumText(checksum));
  // The text overload takes any texts as they stand.
  const std::string a(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
  const std::string b(file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2), file.end());
  VT_FUZZ_CHECK(informationLine(a, b, checksum) == "CheckSum 0x" + a + "~0x" + b + ": " + checksumText(checksum));

  const std::uint64_t start = h.StartAddress, end = h.EndAddress;
  const bool want = start <= end && (end - start + 1) % kBlockSize == 0 && fileSize >= kHeaderSize + end + 1;
  VT_FUZZ_CHECK(sliceInFile(fileSize, h) == want);
  // The file's real size as well.
  const bool wantReal = start <= end && (end - start + 1) % kBlockSize == 0 && file.size() >= kHeaderSize + end + 1;
  VT_FUZZ_CHECK(sliceInFile(file.size(), h) == wantReal);
  return 0;
}
