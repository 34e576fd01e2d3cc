#include "serial/Serial.h"

#include <algorithm>
#include <limits>
#include <map>

#include "util/Hex.h"

namespace vt::serial {
namespace {

constexpr int kMaxBytes = 16;
constexpr int kMaxDigits = 20;

Value power(Value base, int exponent) {
  Value v = 1;
  for (int i = 0; i < exponent; ++i) v *= base;
  return v;
}

std::string hexOf(Value v, int digits) {
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = util::hexDigit(static_cast<unsigned>(v & 0xF));
    v >>= 4;
  }
  return s;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits in `base` (10 or 16); nullopt when a character is not a digit or
// the value passes 2^128.
std::optional<Value> digits(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  const Value limit = ~Value{0};
  Value v = 0;
  for (char c : s) {
    const int d = hexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    if (v > (limit - static_cast<unsigned>(d)) / base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
  }
  return v;
}

// Byte pairs with ':' or '-' between them: "00:1B:44:00:00:00".
std::optional<Bytes> bytePairs(std::string_view s) {
  Bytes out;
  std::size_t i = 0;
  for (;;) {
    if (i + 2 > s.size()) return std::nullopt;
    const int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
    if (i == s.size()) return out;
    if (s[i] != ':' && s[i] != '-') return std::nullopt;
    ++i;
  }
}

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The value a number of the format stands for; nullopt for a text of
// ascii or hexascii that is not digits.
std::optional<Value> valueOfNumber(const Format& format, const Number& n) {
  Value v = 0;
  switch (format.kind) {
    case Format::Kind::U32LE:
    case Format::Kind::U64LE:
      for (auto b = n.bytes.rbegin(); b != n.bytes.rend(); ++b) v = (v << 8) | *b;
      return v;
    case Format::Kind::Ascii: return digits(n.text, 10);
    case Format::Kind::HexAscii: return digits(n.text, 16);
    default:
      for (std::uint8_t b : n.bytes) v = (v << 8) | b;
      return v;
  }
}

std::string formatHelp() { return "u32le, u32be, u64le, u64be, bytes:N (N 1..16), ascii:W or hexascii:W (W 1..20)"; }

}  // namespace

std::string decimal(Value v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::string Format::name() const {
  switch (kind) {
    case Kind::U32LE: return "u32le";
    case Kind::U32BE: return "u32be";
    case Kind::U64LE: return "u64le";
    case Kind::U64BE: return "u64be";
    case Kind::Bytes: return "bytes:" + std::to_string(width);
    case Kind::Ascii: return "ascii:" + std::to_string(width);
    case Kind::HexAscii: return "hexascii:" + std::to_string(width);
  }
  return {};
}

Value Format::largest() const {
  switch (kind) {
    case Kind::Ascii: return power(10, width) - 1;
    case Kind::HexAscii: return power(16, width) - 1;
    default:
      // width binary bytes
      return width >= kMaxBytes ? ~Value{0} : (Value{1} << (8 * width)) - 1;
  }
}

std::optional<Format> parseFormat(std::string_view text, std::string& why) {
  const std::string given(text);
  static const std::pair<const char*, Format> fixed[] = {
      {"u32le", {Format::Kind::U32LE, 4}},
      {"u32be", {Format::Kind::U32BE, 4}},
      {"u64le", {Format::Kind::U64LE, 8}},
      {"u64be", {Format::Kind::U64BE, 8}},
  };
  for (const auto& [name, f] : fixed)
    if (text == name) return f;
  const auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view kind = text.substr(0, colon);
    const auto n = digits(text.substr(colon + 1), 10);
    Format f;
    int most = 0;
    if (kind == "bytes") {
      f.kind = Format::Kind::Bytes;
      most = kMaxBytes;
    } else if (kind == "ascii") {
      f.kind = Format::Kind::Ascii;
      most = kMaxDigits;
    } else if (kind == "hexascii") {
      f.kind = Format::Kind::HexAscii;
      most = kMaxDigits;
    }
    if (most > 0) {
      if (!n || *n < 1 || *n > static_cast<Value>(most)) {
        why = "--serial-format " + given + ": " + std::string(kind) + ":N takes N from 1 to " + std::to_string(most);
        return std::nullopt;
      }
      f.width = static_cast<int>(*n);
      return f;
    }
  }
  why = "--serial-format " + given + ": not a format (" + formatHelp() + ")";
  return std::nullopt;
}

Number numberOf(const Format& format, Value v) {
  Number n;
  const int w = format.width;
  switch (format.kind) {
    case Format::Kind::U32LE:
    case Format::Kind::U64LE:
      for (int i = 0; i < w; ++i) n.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      n.text = decimal(v);
      break;
    case Format::Kind::U32BE:
    case Format::Kind::U64BE:
      for (int i = w - 1; i >= 0; --i) n.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      n.text = decimal(v);
      break;
    case Format::Kind::Bytes:
      for (int i = w - 1; i >= 0; --i) n.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      n.text = util::hexBytes(n.bytes, ":");
      break;
    case Format::Kind::Ascii: {
      std::string d = decimal(v);
      n.text = std::string(static_cast<std::size_t>(std::max(0, w - static_cast<int>(d.size()))), '0') + d;
      n.bytes.assign(n.text.begin(), n.text.end());
      break;
    }
    case Format::Kind::HexAscii:
      n.text = hexOf(v, w);
      n.bytes.assign(n.text.begin(), n.text.end());
      break;
  }
  return n;
}

std::optional<Value> parseValue(const Format& format, std::string_view given, std::string& why) {
  const std::string_view text = trimmed(given);
  const std::string shown(text);
  std::optional<Value> v;
  bool tooWide = false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    v = digits(text.substr(2), 16);
    tooWide = !v && std::all_of(text.begin() + 2, text.end(), [](char c) { return hexValue(c) >= 0; });
  } else if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    v = digits(text, 10);
    tooWide = !v;
  } else if (format.kind == Format::Kind::Bytes && text.size() >= 2 && text.find_first_of(":-") != std::string_view::npos) {
    const auto b = bytePairs(text);
    if (b && static_cast<int>(b->size()) == format.width) {
      Value x = 0;
      for (std::uint8_t byte : *b) x = (x << 8) | byte;
      v = x;
    } else if (b) {
      why = shown + " has " + std::to_string(b->size()) + " byte pairs; " + format.name() + " takes " +
            std::to_string(format.width);
      return std::nullopt;
    }
  }
  if (!v && !tooWide) {
    std::string forms = "decimal or 0x-hexadecimal";
    if (format.kind == Format::Kind::Bytes)
      forms += ", or " + std::to_string(format.width) + " byte pairs joined by ':' or '-'";
    why = (shown.empty() ? std::string("an empty value") : shown) + " is not a number (" + forms + ")";
    return std::nullopt;
  }
  if (tooWide || *v > format.largest()) {
    std::string most = numberOf(format, format.largest()).text;
    if (format.kind == Format::Kind::Ascii)
      most = decimal(format.largest()) + ": " + std::to_string(format.width) + " digits";
    else if (format.kind == Format::Kind::HexAscii)
      most = decimal(format.largest()) + " = 0x" + most + ": " + std::to_string(format.width) + " hexadecimal digits";
    why = shown + " does not fit " + format.name() + " (at most " + most + ")";
    return std::nullopt;
  }
  return v;
}

std::optional<Number> numberFromText(const Format& format, std::string_view text) {
  switch (format.kind) {
    case Format::Kind::Ascii:
    case Format::Kind::HexAscii:
      if (static_cast<int>(text.size()) != format.width || !printable(text)) return std::nullopt;
      return Number{Bytes(text.begin(), text.end()), std::string(text)};
    case Format::Kind::Bytes: {
      const auto b = bytePairs(text);
      if (!b || static_cast<int>(b->size()) != format.width) return std::nullopt;
      Number n{*b, util::hexBytes(*b, ":")};
      return n;
    }
    default: {
      const auto v = digits(text, 10);
      if (!v || *v > format.largest()) return std::nullopt;
      return numberOf(format, *v);
    }
  }
}

std::optional<std::vector<Number>> parseList(const Format& format, std::string_view content,
                                             const std::string& shownName, std::string& why) {
  std::vector<Number> out;
  std::map<Bytes, int> seen;  // bytes -> line
  int line = 0;
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view raw = content.substr(at, nl - at);
    at = nl + 1;
    ++line;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view t = trimmed(raw);
    if (t.empty() || t.front() == '#') continue;
    const std::string where = shownName + ": line " + std::to_string(line) + ": ";
    std::string valueWhy;
    Number n;
    // For ascii:W and hexascii:W a line of exactly W printable characters
    // (blanks at its ends left out when the line is longer) is the text
    // written, as it stands: a label "00000042" in hexascii:8 is "00000042",
    // not 42 made 0000002A. A line of another length, or one written as a
    // 0x-hexadecimal value, is a value.
    const std::string_view asText = format.isText() && static_cast<int>(raw.size()) != format.width ? t : raw;
    const bool hexValue = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    if (format.isText() && !hexValue && static_cast<int>(asText.size()) == format.width && printable(asText)) {
      n = Number{Bytes(asText.begin(), asText.end()), std::string(asText)};
    } else if (const auto v = parseValue(format, t, valueWhy)) {
      n = numberOf(format, *v);
    } else {
      if (format.isText() && !printable(raw))
        why = where + "not printable ASCII text";
      else if (format.isText() && valueWhy.find(" is not a number") != std::string::npos)
        why = where + std::string(t) + " is neither a number nor a text of exactly " + std::to_string(format.width) +
              " characters (" + format.name() + ")";
      else
        why = where + valueWhy;
      return std::nullopt;
    }
    const auto [it, fresh] = seen.emplace(n.bytes, line);
    if (!fresh) {
      why = where + n.text + " is given twice (first on line " + std::to_string(it->second) + ")";
      return std::nullopt;
    }
    out.push_back(std::move(n));
  }
  if (out.empty()) {
    why = shownName + ": no values (one a line; blank lines and lines that start with # are left out)";
    return std::nullopt;
  }
  return out;
}

std::optional<std::uint32_t> parseAddress(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 6) return std::nullopt;
  const auto v = digits(text, 16);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// --- Pool ----------------------------------------------------------------------

std::optional<Pool> Pool::range(const Format& format, std::uint32_t address, Value first, Value last,
                                std::string& why) {
  if (last < first) {
    why = "--serial-last " + numberOf(format, last).text + " lies below --serial-first " + numberOf(format, first).text;
    return std::nullopt;
  }
  Pool p;
  p.format_ = format;
  p.address_ = address;
  p.first_ = first;
  p.last_ = last;
  return p;
}

Pool Pool::list(const Format& format, std::uint32_t address, std::vector<Number> values) {
  Pool p;
  p.format_ = format;
  p.address_ = address;
  p.isList_ = true;
  p.values_ = std::move(values);
  return p;
}

std::optional<Pool> Pool::fromDefinition(const records::PoolDefinition& d) {
  std::string why;
  const auto format = parseFormat(d.format, why);
  if (!format || d.address < 0 || d.address > 0xFFFFFF) return std::nullopt;
  const auto address = static_cast<std::uint32_t>(d.address);
  if (d.isList()) {
    std::vector<Number> values;
    std::size_t at = 0;
    while (at < d.list.size()) {
      std::size_t nl = d.list.find('\n', at);
      if (nl == std::string::npos) nl = d.list.size();
      const auto n = numberFromText(*format, std::string_view(d.list).substr(at, nl - at));
      if (!n) return std::nullopt;
      values.push_back(*n);
      at = nl + 1;
    }
    return list(*format, address, std::move(values));
  }
  const auto first = numberFromText(*format, d.first), last = numberFromText(*format, d.last);
  if (!first || !last) return std::nullopt;
  const auto from = valueOfNumber(*format, *first), to = valueOfNumber(*format, *last);
  if (!from || !to) return std::nullopt;
  return range(*format, address, *from, *to, why);
}

std::int64_t Pool::size() const {
  if (isList_) return static_cast<std::int64_t>(values_.size());
  const Value n = last_ - first_;  // one less than the count; never wraps
  constexpr auto most = static_cast<Value>(std::numeric_limits<std::int64_t>::max());
  return n >= most ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n + 1);
}

std::string Pool::countText(std::int64_t from) const {
  if (from < 0) from = 0;
  if (isList_) return std::to_string(std::max<std::int64_t>(0, static_cast<std::int64_t>(values_.size()) - from));
  const Value span = last_ - first_;  // one less than the count
  const auto f = static_cast<Value>(from);
  if (f > span) return "0";
  // 2^128: every number of bytes:16, one more than the type holds.
  if (span - f == ~Value{0}) return "340282366920938463463374607431768211456";
  return decimal(span - f + 1);
}

Number Pool::at(std::int64_t position) const {
  if (isList_) return values_.at(static_cast<std::size_t>(position));
  return numberOf(format_, first_ + static_cast<Value>(position));
}

std::optional<std::int64_t> Pool::positionOf(std::string_view text) const {
  const auto n = numberFromText(format_, text);
  if (!n) return std::nullopt;
  if (isList_) {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i].bytes == n->bytes) return static_cast<std::int64_t>(i);
    return std::nullopt;
  }
  const auto v = valueOfNumber(format_, *n);
  if (!v || *v < first_ || *v > last_) return std::nullopt;
  const Value p = *v - first_;
  if (p >= static_cast<Value>(size())) return std::nullopt;
  return static_cast<std::int64_t>(p);
}

std::string Pool::describe() const {
  const std::string head = format_.name() + " at " + util::hexAddress(address_) + ", ";
  if (isList_) return head + "a list of " + std::to_string(values_.size()) + (values_.size() == 1 ? " value" : " values");
  return head + numberOf(format_, first_).text + ".." + numberOf(format_, last_).text;
}

records::PoolDefinition Pool::definition(const std::string& name) const {
  records::PoolDefinition d;
  d.name = name;
  d.format = format_.name();
  d.address = address_;
  d.size = size();
  if (isList_) {
    for (const Number& n : values_) d.list += n.text + '\n';
  } else {
    d.first = numberOf(format_, first_).text;
    d.last = numberOf(format_, last_).text;
  }
  return d;
}

}  // namespace vt::serial
