/*
 * Checks and takes apart port names as plain text: nothing is looked up, opened or connected. A
 * COM name turns into its number or 0, while a socket name goes through three steps in order: the
 * scheme, the host, then the port. The first step that fails writes its reason to error and
 * returns nullopt; on success error is left untouched.
 */
#include "link/PortNames.h"

#include <cctype>
#include <charconv>

namespace vt::link {

std::string comName(int n) { return "COM" + std::to_string(n); }

int comNumber(const std::string& name) {
  // "COM" and one to three digits. This keeps name[3] in range and the number at 999 or less, so
  // it cannot overflow an int.
  if (name.size() < 4 || name.size() > 6) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[static_cast<std::size_t>(i)])) != "COM"[i]) return 0;
  // No leading zero: "COM03" gives 0, not 3, so a number has one spelling apart from case.
  if (name[3] == '0') return 0;
  int n = 0;
  const auto [p, ec] = std::from_chars(name.data() + 3, name.data() + name.size(), n);
  // from_chars stops at the first character that is no digit, so "COM1x" parses as 1 and is
  // refused only because p is short of the end.
  if (ec != std::errc() || p != name.data() + name.size()) return 0;
  return n >= 1 && n <= kMaxComPort ? n : 0;
}

bool isSocketName(const std::string& name) {
  const std::string scheme = kSocketScheme;
  if (name.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != scheme[i]) return false;
  return true;
}

std::optional<SocketAddress> parseSocketName(const std::string& name, std::string& error) {
  const std::string usage = ": a network port is socket://HOST:PORT (HOST a name, an IPv4 address or [IPv6])";
  if (!isSocketName(name)) {
    error = name + usage;
    return std::nullopt;
  }
  SocketAddress a;
  a.hostPort = name.substr(std::string(kSocketScheme).size());
  const std::string& hp = a.hostPort;
  std::size_t portAt;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      error = name + usage;
      return std::nullopt;
    }
    a.host = hp.substr(1, close - 1);
    // In "[::1]:4001" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    portAt = close + 2;
    if (a.host.empty() || a.host.find(':') == std::string::npos ||
        a.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      error = name + ": [" + a.host + "] is no IPv6 address";
      return std::nullopt;
    }
  } else {
    // The last colon, so that "::1:4001" leaves "::1" as the host and gets the hint about brackets
    // below.
    const std::size_t colon = hp.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      error = name + usage;
      return std::nullopt;
    }
    a.host = hp.substr(0, colon);
    portAt = colon + 1;
    if (a.host.find(':') != std::string::npos) {
      error = name + ": an IPv6 address is written in brackets: socket://[" + a.host + "]:PORT";
      return std::nullopt;
    }
    for (const char c : a.host) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') {
        error = name + ": " + a.host + " is no host name or address";
        return std::nullopt;
      }
    }
  }
  // portAt may equal the length of hp ("host:"); substr then gives an empty string, which is
  // refused below.
  const std::string digits = hp.substr(portAt);
  int port = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || port < 1 || port > 65535) {
    error = name + ": the TCP port is a number from 1 to 65535";
    return std::nullopt;
  }
  a.port = port;
  return a;
}

}  // namespace vt::link
