#pragma once
// Serial numbers per unit: the formats a number is written in at its
// address, the values the operator gives (a range or a list file), the text
// records show, and a pool that says which number a position stands for.
//
//   u32le u32be u64le u64be  the number in binary, 4 or 8 bytes
//   bytes:N                  N binary bytes, most significant first (1..16):
//                            a MAC address is bytes:6
//   ascii:W                  W decimal digits, zero-padded (1..20)
//   hexascii:W               W upper-case hexadecimal digits, zero-padded (1..20)
//
// Values: decimal or 0x-hexadecimal; for bytes:N also its N byte pairs with
// ':' or '-' between them (00:1B:44:00:00:00). The text of a number in
// records: decimal for the u32/u64 formats, the byte pairs joined by ':' for
// bytes:N, the characters for ascii and hexascii.
//
// Pure code: no I/O, no Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/SerialPool.h"
#include "util/Bytes.h"

namespace vt::serial {

// Wide enough for bytes:16.
__extension__ typedef unsigned __int128 Value;

// Decimal text of a value ("0" for zero).
std::string decimal(Value v);

struct Format {
  enum class Kind { U32LE, U32BE, U64LE, U64BE, Bytes, Ascii, HexAscii };
  Kind kind = Kind::U32LE;
  int width = 4;  // bytes written at the address (for ascii and hexascii: characters)

  std::string name() const;  // "u32le", "bytes:6", "ascii:8"
  Value largest() const;     // the largest number the format holds
  bool isText() const { return kind == Kind::Ascii || kind == Kind::HexAscii; }
  bool operator==(const Format&) const = default;
};

// Parses --serial-format; nullopt with `why` (one line) when it is not one.
std::optional<Format> parseFormat(std::string_view text, std::string& why);

// One unit's number: the bytes written at the address, and its text.
struct Number {
  Bytes bytes;
  std::string text;
  bool operator==(const Number&) const = default;
};

// The number `v` in `format` (v must fit: v <= format.largest()).
Number numberOf(const Format& format, Value v);

// A value as the operator gives it (--serial-first, --serial-last, a line
// of a list): decimal, 0x-hexadecimal, and for bytes:N its byte pairs.
// nullopt with `why` when it is not a value or does not fit the format.
std::optional<Value> parseValue(const Format& format, std::string_view text, std::string& why);

// The number a record text stands for (the text as numberOf wrote it);
// nullopt when it is not one of the format.
std::optional<Number> numberFromText(const Format& format, std::string_view text);

// A list file's content: one value a line, or for ascii:W and hexascii:W
// any printable ASCII text of exactly W characters; blank lines and lines
// that start with '#' are left out. A malformed line, a value too wide and
// a value given twice are refused: nullopt and `why` with the line number
// ("serials.txt: line 7: 12x is not a number ...").
std::optional<std::vector<Number>> parseList(const Format& format, std::string_view content,
                                             const std::string& shownName, std::string& why);

// --serial-at: hexadecimal, 0x optional, at most six digits.
std::optional<std::uint32_t> parseAddress(std::string_view text);

// A pool: a format, an address and a range or a list. Position 0 is the
// first number of the range (or the first value of the list).
class Pool {
 public:
  // A range; nullopt with `why` when last is below first.
  static std::optional<Pool> range(const Format& format, std::uint32_t address, Value first, Value last,
                                   std::string& why);
  static Pool list(const Format& format, std::uint32_t address, std::vector<Number> values);
  // The pool a store keeps; nullopt when the definition is not one this
  // program can read.
  static std::optional<Pool> fromDefinition(const records::PoolDefinition& d);

  const Format& format() const { return format_; }
  std::uint32_t address() const { return address_; }
  bool isList() const { return isList_; }
  // Numbers in the pool (a range wider than 2^63 counts as 2^63 - 1: more
  // than a line ever uses).
  std::int64_t size() const;
  // The numbers at position `from` and after, in decimal: exact also for a
  // range wider than 2^63, which size() caps (up to 2^128 for bytes:16).
  std::string countText(std::int64_t from = 0) const;
  // The number at a position, 0 <= position < size().
  Number at(std::int64_t position) const;
  // The position of a number's text, or nullopt when it is not in the pool.
  std::optional<std::int64_t> positionOf(std::string_view text) const;

  // "u32le at 0x01F000, 1000..1999" / "bytes:6 at 0x000100, a list of 40 values"
  std::string describe() const;
  records::PoolDefinition definition(const std::string& name) const;

 private:
  Format format_;
  std::uint32_t address_ = 0;
  bool isList_ = false;
  Value first_ = 0, last_ = 0;
  std::vector<Number> values_;
};

}  // namespace vt::serial
