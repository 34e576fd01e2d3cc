#include "link/LineSettings.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace vt::link {

namespace {

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool toInt(const std::string& s, int& v) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string settingsText(const LineSettings& s) {
  std::string stop = s.stopBits == 1.5 ? "1.5" : s.stopBits == 2 ? "2" : "1";
  return std::to_string(s.baud) + "," + s.parity + "," + std::to_string(s.dataBits) + "," + stop;
}

bool parseSettings(const std::string& text, LineSettings& out) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    parts.push_back(trimmed(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (parts.size() != 4) return false;
  LineSettings s;
  if (!toInt(parts[0], s.baud) || s.baud <= 0) return false;
  if (parts[1].size() != 1) return false;
  const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(parts[1][0])));
  if (std::string("neoms").find(p) == std::string::npos) return false;
  s.parity = p;
  if (!toInt(parts[2], s.dataBits) || s.dataBits < 5 || s.dataBits > 8) return false;
  if (parts[3] == "1") s.stopBits = 1;
  else if (parts[3] == "1.5") s.stopBits = 1.5;
  else if (parts[3] == "2") s.stopBits = 2;
  else return false;
  out = s;
  return true;
}

}  // namespace vt::link
