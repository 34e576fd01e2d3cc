/*
 * Reads Intel HEX text in one pass over its lines, then sorts the data records by address and
 * looks for overlaps. An extended address record sets a base that holds for the data records after
 * it until the next such record, so lines must be handled in text order. The first fault ends the
 * reading.
 */
#include "image/IntelHex.h"

#include <algorithm>

#include "util/Hex.h"

namespace vt::image {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Starts from a fresh result, so records read before the fault are not handed out with the error.
IntelHex refused(int line, std::string why) {
  IntelHex h;
  h.error = std::move(why);
  h.errorLine = line;
  return h;
}

}  // namespace

IntelHex parseIntelHex(std::string_view text) {
  IntelHex hex;
  // Kept in 64 bits because addresses can pass 32: base 0xFFFF0000 plus offset 0xFFFF is
  // 0xFFFFFFFF, and a second data byte lies at 0x100000000.
  std::uint64_t base = 0;
  bool ended = false;
  int lineNo = 0;
  Bytes bytes;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    // When the last line has no newline, nl is text.size(), so this steps past the end and stops
    // the loop.
    at = nl + 1;
    ++lineNo;
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (line.empty()) {
      if (at > text.size()) break;
      continue;
    }
    // Tested after the blank-line check, so blank lines may still follow the end-of-file record.
    if (ended) return refused(lineNo, "a record after the end-of-file record");
    if (line.front() != ':') return refused(lineNo, "not an Intel HEX record (a record starts with ':')");
    line.remove_prefix(1);
    // The loop below reads digits in pairs; an odd count would make line[i + 1] run past the end.
    if (line.size() % 2 != 0) return refused(lineNo, "an odd number of hex digits");
    bytes.clear();
    for (std::size_t i = 0; i < line.size(); i += 2) {
      const int hi = hexDigit(line[i]), lo = hexDigit(line[i + 1]);
      if (hi < 0 || lo < 0) return refused(lineNo, "a character that is not a hex digit");
      bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // A record without data still has five bytes: count, two offset bytes, type and checksum. The
    // fixed indexes below rely on this.
    if (bytes.size() < 5) return refused(lineNo, "too short for a record");
    const std::size_t count = bytes[0];
    if (bytes.size() != count + 5)
      return refused(lineNo, "the byte count says " + std::to_string(count) + " data bytes, the line holds " +
                                 std::to_string(bytes.size() - 5));
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    // The checksum byte brings the sum of the whole record to a multiple of 256: 00 00 00 01 FF
    // adds up to 0x100.
    if ((sum & 0xFF) != 0) {
      // Negates the sum of the other bytes modulo 256. For 02 00 00 04 00 00 that sum is 6, so FA
      // is wanted; the outer mask turns 0x100 into 0 when the sum is 0.
      const unsigned want = (0x100 - ((sum - bytes.back()) & 0xFF)) & 0xFF;
      return refused(lineNo, "bad checksum " + util::hexNumber(bytes.back(), 2) + " (the record's bytes need " +
                                 util::hexNumber(want, 2) + ")");
    }
    const unsigned offset = bytes[1] * 256u + bytes[2];
    const unsigned type = bytes[3];
    const std::uint8_t* data = bytes.data() + 4;
    switch (type) {
      case 0x00:
        // An empty record is dropped, because last() would give an address before its first byte.
        if (count > 0) {
          HexRecord r;
          r.address = base + offset;
          r.data.assign(data, data + count);
          r.line = lineNo;
          hex.records.push_back(std::move(r));
        }
        break;
      case 0x01:
        if (count != 0) return refused(lineNo, "an end-of-file record with data");
        ended = true;
        break;
      case 0x02:
      case 0x04:
        if (count != 2)
          return refused(lineNo, "an extended address record (type " + util::hexNumber(type, 2) + ") needs 2 data bytes");
        // Data bytes 12 34 give base 0x12340 for type 02 and 0x12340000 for type 04. The base is
        // replaced, not added to.
        base = (data[0] * 256u + data[1]) * std::uint64_t{type == 0x02 ? 16u : 65536u};
        break;
      case 0x03:
      case 0x05:
        break;  // start addresses: nothing to place in memory
      default:
        return refused(lineNo, "record type " + util::hexNumber(type, 2) +
                                   " is not read (only 00, 01, 02, 04; 03 and 05 are ignored)");
    }
    if (at > text.size()) break;
  }
  if (!ended) return refused(0, "the text ends without an end-of-file record (:00000001FF): is the file complete?");

  // After sorting, comparing neighbours is enough: if no neighbouring pair overlaps, no other pair
  // does.
  std::stable_sort(hex.records.begin(), hex.records.end(),
                   [](const HexRecord& a, const HexRecord& b) { return a.address < b.address; });
  for (std::size_t i = 1; i < hex.records.size(); ++i) {
    const HexRecord& a = hex.records[i - 1];
    const HexRecord& b = hex.records[i];
    // last() is inclusive. After 16 bytes at 0x100, which end at 0x10F, a record at 0x110 passes
    // and one at 0x10F is refused.
    if (b.address <= a.last()) {
      // Address order need not be text order, so line numbers decide which record is blamed and
      // which is named as the earlier one.
      const HexRecord& later = a.line > b.line ? a : b;
      const HexRecord& earlier = a.line > b.line ? b : a;
      return refused(later.line, "the record at " + util::hexRange(later.address, later.last()) +
                                     " overlaps the one on line " + std::to_string(earlier.line) + " (" +
                                     util::hexRange(earlier.address, earlier.last()) + ")");
    }
  }
  return hex;
}

}  // namespace vt::image
