#include "job/PortFilter.h"

#include <cctype>

namespace vt::job {

namespace {

// 1 to 4 hex digits with an optional 0x, as a canonical text ("403").
std::optional<std::string> hexId(std::string v) {
  // A bare "0x" is not stripped, as nothing would remain; its x then fails the digit test.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v = v.substr(2);
  // Counted after the prefix but with leading zeros: "0x0403" passes, "00403" has five digits and
  // is refused.
  if (v.empty() || v.size() > 4) return std::nullopt;
  std::string out;
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips zeros only while no other digit was kept: "0403" becomes "403", "6001" keeps its inner
    // zeros, and "0000" ends up empty and is returned as "0".
    if (out.empty() && lower == '0') continue;
    out += lower;
  }
  return out.empty() ? std::string("0") : out;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string shownFilter(const std::string& text) {
  constexpr std::size_t kLongest = 200, kShown = 60;
  if (text.size() <= kLongest) return text;
  // Cut where a character begins, not inside one.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::optional<PortFilter> parsePortFilter(const std::string& text, std::string& error) {
  const auto bad = [&](const std::string& why) {
    error = "--port-filter " + shownFilter(text) + ": " + why;
    return std::nullopt;
  };
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) return bad("give vid=HEX, pid=HEX, serial=TEXT or name=GLOB");
  const std::string key = text.substr(0, eq), value = text.substr(eq + 1);
  PortFilter f;
  f.text = text;
  if (key == "vid" || key == "pid") {
    const auto id = hexId(value);
    if (!id) return bad("a USB " + std::string(key == "vid" ? "vendor" : "product") + " ID is 1 to 4 hex digits (0403)");
    f.kind = key == "vid" ? PortFilter::Kind::VendorId : PortFilter::Kind::ProductId;
    f.value = *id;
  } else if (key == "serial" || key == "name") {
    if (value.empty()) return bad("the " + key + " is empty");
    f.kind = key == "serial" ? PortFilter::Kind::Serial : PortFilter::Kind::Name;
    f.value = value;
  } else {
    return bad("'" + shownFilter(key) + "' is not one of vid, pid, serial, name");
  }
  return f;
}

std::vector<std::string> namesOf(const link::PortEntry& port) {
  std::vector<std::string> names{"COM" + std::to_string(port.com)};
  if (!port.device.empty()) names.insert(names.end(), {port.device, baseName(port.device)});
  if (port.stableName) names.insert(names.end(), {*port.stableName, baseName(*port.stableName)});
  return names;
}

namespace {

// The set [...] at glob[g] against c: whether c is in it, and where the set
// ends (next). A '[' without its ']' is no set (nullopt): a plain character.
std::optional<bool> inSet(const std::string& glob, std::size_t g, char c, std::size_t& next) {
  std::size_t i = g + 1;
  const bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negate) ++i;
  bool found = false;
  // A ']' in first place is a member, not the end: "[]a]" is the set of ']' and 'a'.
  for (bool first = true; i < glob.size() && (first || glob[i] != ']'); first = false) {
    char lo = glob[i], hi = lo;
    // A '-' makes a range only with a character other than ']' after it; in "[a-]" it is a plain
    // member.
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      hi = glob[i + 2];
      i += 3;
    } else {
      ++i;
    }
    if (lo <= c && c <= hi) found = true;
  }
  if (i >= glob.size()) return std::nullopt;
  next = i + 1;
  return found != negate;
}

}  // namespace

bool globMatch(const std::string& glob, const std::string& text) {
  // Iterative match with one back-track point: the last '*' seen.
  std::size_t g = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    std::size_t next = 0;
    std::optional<bool> set;
    if (g < glob.size() && glob[g] == '[') set = inSet(glob, g, text[t], next);
    // Three cases: the set holds the character and both sides advance; it does not, and only an
    // earlier '*' can help; or there is no set, and the next branch compares plainly. The !set
    // there stops a failed set from matching a literal '['.
    if (set && *set) {
      g = next;
      ++t;
    } else if (!set && g < glob.size() && (glob[g] == '?' || glob[g] == text[t]) && glob[g] != '*') {
      ++g;
      ++t;
    } else if (g < glob.size() && glob[g] == '*') {
      // A star first takes nothing; its place and the text position are kept for a retry.
      star = g++;
      resume = t;
    } else if (star != std::string::npos) {
      // Gives the last star one more character and tries again behind it. "*USB0" on "ttyUSB0"
      // does this three times, for t, t and y, then matches to the end.
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  // The text is used up, so only trailing stars may be left of the pattern.
  return g == glob.size();
}

bool matches(const PortFilter& f, const link::PortEntry& port) {
  switch (f.kind) {
    case PortFilter::Kind::VendorId:
      return port.vendorId && hexId(*port.vendorId) == f.value;
    case PortFilter::Kind::ProductId:
      return port.productId && hexId(*port.productId) == f.value;
    case PortFilter::Kind::Serial:
      return port.serialNumber && *port.serialNumber == f.value;
    case PortFilter::Kind::Name:
      for (const std::string& n : namesOf(port))
        if (globMatch(f.value, n)) return true;
      return false;
  }
  return false;
}

bool matchesAll(const std::vector<PortFilter>& filters, const link::PortEntry& port) {
  for (const PortFilter& f : filters)
    if (!matches(f, port)) return false;
  return true;
}

std::vector<PortSpec> filterPorts(const std::vector<PortSpec>& ports, const std::vector<PortFilter>& filters,
                                  const std::vector<link::PortEntry>& listing) {
  if (filters.empty()) return ports;
  std::vector<PortSpec> out;
  for (const PortSpec& p : ports) {
    if (!p.com) continue;
    for (const link::PortEntry& e : listing)
      if (e.com == p.com && matchesAll(filters, e)) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

std::vector<PortSpec> filterPorts(const std::vector<PortSpec>& ports, const std::vector<PortFilter>& filters) {
  if (filters.empty()) return ports;
  return filterPorts(ports, filters, link::listComPorts());
}

std::string filtersText(const std::vector<PortFilter>& filters) {
  std::string text;
  for (const PortFilter& f : filters) text += (text.empty() ? "" : " ") + shownFilter(f.text);
  return text;
}

}  // namespace vt::job
