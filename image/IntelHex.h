#pragma once
// The Intel HEX reader: the text of a .hex file as data records at their
// addresses. Record types 00 (data), 01 (end of file), 02 (extended segment
// address: base = value * 16) and 04 (extended linear address: base =
// value << 16) are read; 03 and 05 (start addresses) are ignored; any other
// type is refused. A record's bytes lie at base + offset + i, counted on
// past 0xFFFF (no wrap within a segment).
//
// Pure code: no I/O, no Qt.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/Bytes.h"

namespace vt::image {

struct HexRecord {
  std::uint64_t address = 0;  // of the first byte (may lie above 32 bits)
  Bytes data;                 // never empty
  int line = 0;               // 1-based line of the record in the text
  std::uint64_t last() const { return address + data.size() - 1; }
};

struct IntelHex {
  std::vector<HexRecord> records;  // the data records in address order, none overlapping
  // Why the text was refused ("" when it was read) and on which line
  // (0 when the fault is not on one line).
  std::string error;
  int errorLine = 0;
  bool ok() const { return error.empty(); }
};

// Reads the whole text. Blank lines (and a carriage return before a line's
// end) are allowed; a line that is not a well-formed record, a bad checksum,
// an unknown record type, a record after the end-of-file record, a missing
// end-of-file record and two records that share a byte are refused.
IntelHex parseIntelHex(std::string_view text);

}  // namespace vt::image
