// The Intel HEX reader, on any text:
//  - it never reads outside the text and never throws;
//  - a refusal names a line of the text (or none: 0) and says why;
//  - records read come in address order, none empty, none overlapping, each
//    on a line of the text;
//  - the records written out again as HEX text (data records of at most 255
//    bytes under type 04 bases) read back as the same bytes at the same
//    addresses.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "image/IntelHex.h"

using namespace vt::image;

namespace {

std::string record(unsigned type, unsigned offset, const std::uint8_t* data, std::size_t n) {
  unsigned sum = static_cast<unsigned>(n) + (offset >> 8) + (offset & 0xFF) + type;
  char buf[16];
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), offset & 0xFFFF, type);
  std::string line = buf;
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    line += buf;
    sum += data[i];
  }
  std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + buf;
}

std::map<std::uint64_t, std::uint8_t> bytesOf(const IntelHex& hex) {
  std::map<std::uint64_t, std::uint8_t> m;
  for (const HexRecord& r : hex.records)
    for (std::size_t i = 0; i < r.data.size(); ++i) m[r.address + i] = r.data[i];
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IntelHex hex = parseIntelHex(text);
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (!hex.ok()) {
    VT_FUZZ_CHECK(hex.errorLine >= 0 && hex.errorLine <= lines);
    VT_FUZZ_CHECK(hex.records.empty());
    return 0;
  }
  VT_FUZZ_CHECK(hex.errorLine == 0);
  for (std::size_t i = 0; i < hex.records.size(); ++i) {
    const HexRecord& r = hex.records[i];
    VT_FUZZ_CHECK(!r.data.empty() && r.data.size() <= 255);
    VT_FUZZ_CHECK(r.line >= 1 && r.line <= lines);
    if (i > 0) VT_FUZZ_CHECK(hex.records[i - 1].last() < r.address);
  }

  // Written out again and read back. Bytes at or above 4 GiB (a record that
  // runs past a 04 base of FFFF) cannot be written under a 32-bit base.
  const auto bytes = bytesOf(hex);
  if (!bytes.empty() && bytes.rbegin()->first > 0xFFFFFFFFu) return 0;
  std::string out;
  std::uint64_t base = ~std::uint64_t{0};
  for (auto it = bytes.begin(); it != bytes.end();) {
    const std::uint64_t at = it->first;
    if ((at >> 16) != base) {
      base = at >> 16;
      const std::uint8_t b[2] = {static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base)};
      out += record(0x04, 0, b, 2);
    }
    std::uint8_t run[255];
    std::size_t n = 0;
    while (it != bytes.end() && n < sizeof run && it->first == at + n && (it->first >> 16) == base) run[n++] = (it++)->second;
    out += record(0x00, static_cast<unsigned>(at & 0xFFFF), run, n);
  }
  out += ":00000001FF\n";
  const IntelHex again = parseIntelHex(out);
  VT_FUZZ_CHECK(again.ok());
  VT_FUZZ_CHECK(bytesOf(again) == bytes);
  return 0;
}
