#include "util/Conversions.h"

#include <algorithm>

#include "util/Hex.h"

namespace vt::util {

std::array<int, 4> listTabStops() { return {80, 48, 200, 216}; }

// --- Kept conversions that no program calls (see Conversions.h) -------------

std::optional<double> bin2dec(const std::string& key) {
  if (key.empty()) return std::nullopt;
  // Every character is checked before any is converted.
  if (!std::all_of(key.begin(), key.end(), [](char c) { return c == '0' || c == '1'; })) return std::nullopt;
  double value = 0;
  for (char c : key) value = value * 2 + (c == '1' ? 1 : 0);
  return value;
}

std::string bin2hex(const std::string& key) {
  std::string out;
  for (std::size_t pos = 0; pos < key.size(); pos += 4) {
    const auto group = bin2dec(key.substr(pos, 4));
    const int v = group ? static_cast<int>(*group) : 0;  // at most 15
    out.push_back(hexDigit(static_cast<unsigned>(v)));
  }
  return out;
}

std::optional<double> AHex(std::string& a) {
  for (char& c : a)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (a.empty()) return std::nullopt;
  double value = 0;
  for (char c : a) {
    value *= 16;
    if (c >= '0' && c <= '9')
      value += c - '0';
    else if (c >= 'A' && c <= 'F')
      value += c - 55;
  }
  return value;
}

std::string dec2bin(std::int32_t& n) {
  std::string out;
  if (n <= 0) return out;
  // G = smallest whole number with 2^G > n; then digits from 2^(G-1) down.
  int g = 0;
  while ((std::int64_t{1} << g) <= n) ++g;
  std::int64_t rest = n;
  for (int d = g - 1; d >= 0; --d) {
    const std::int64_t p = std::int64_t{1} << d;
    if (p > rest) {
      out.push_back('0');
    } else {
      out.push_back('1');
      rest -= p;
    }
  }
  n = static_cast<std::int32_t>(rest);
  return out;
}

}  // namespace vt::util
