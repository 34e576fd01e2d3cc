#include "image/Formats.h"

#include <algorithm>
#include <cctype>

namespace vt::image {

namespace {

// A raw binary: its bytes from --start on.
Pieces readRaw(std::span<const std::uint8_t> bytes, std::uint32_t start) {
  Pieces p;
  if (!bytes.empty()) {
    HexRecord r;
    r.address = start;
    r.data.assign(bytes.begin(), bytes.end());
    p.records.push_back(std::move(r));
  }
  return p;
}

Pieces readHex(std::span<const std::uint8_t> bytes, std::uint32_t) {
  IntelHex hex = parseIntelHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return Pieces{std::move(hex.records), std::move(hex.error), hex.errorLine};
}

// An Intel HEX text of the whole address space is about 45 MiB; anything far
// beyond that is not one.
constexpr std::uint64_t kMaxHexText = 256ULL * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The extension of the path's last name, lower case ("" without one).
std::string extensionOf(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
}

std::string joined(const std::vector<std::string>& items, std::string_view sep, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last : sep;
    out += items[i];
  }
  return out;
}

}  // namespace

const std::vector<FileFormat>& fileFormats() {
  static const std::vector<FileFormat> formats = {
      {"image", "an image file with its header", {"bin"}, nullptr, false, 0, true},
      {"raw", "a raw binary", {}, readRaw, false, 0, false},
      {"hex", "an Intel HEX file", {"hex", "ihx", "ihex"}, readHex, true, kMaxHexText, false},
  };
  return formats;
}

const FileFormat* fileFormatNamed(std::string_view name) {
  for (const FileFormat& f : fileFormats())
    if (f.name == name) return &f;
  return nullptr;
}

const FileFormat& autoFormatFor(std::string_view path) {
  const std::string ext = extensionOf(path);
  const FileFormat* fallback = nullptr;
  for (const FileFormat& f : fileFormats()) {
    if (!f.takesFields()) continue;
    if (f.extensions.empty() && !fallback) fallback = &f;
    if (!ext.empty() && std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end()) return f;
  }
  return *fallback;
}

std::string formatNameList(bool withImage, std::string_view sep, std::string_view last) {
  std::vector<std::string> names;
  for (const FileFormat& f : fileFormats())
    if (withImage || f.takesFields()) names.emplace_back(f.name);
  names.emplace_back("auto");
  return joined(names, sep, last);
}

std::string formatOptionHelp() {
  std::string out = "IMAGE is ";
  std::vector<std::string> byName, withFields;
  std::string fallback;
  bool first = true;
  for (const FileFormat& f : fileFormats()) {
    out += std::string(f.what) + " (" + std::string(f.name) + (first ? ", the default" : "") + "), ";
    first = false;
    if (!f.takesFields()) continue;
    withFields.emplace_back(f.name);
    if (f.extensions.empty()) {
      if (fallback.empty()) fallback = f.name;
      continue;
    }
    std::vector<std::string> exts;
    for (std::string_view e : f.extensions) exts.push_back("." + std::string(e));
    byName.push_back(std::string(f.name) + " for " + joined(exts, ", ", " and ") + " files");
  }
  out += "or auto (" + joined(byName, ", ", ", ") + ", else " + fallback + "); " + joined(withFields, ", ", " and ") +
         " are made into the image once, with the options below, as pack makes it.";
  return out;
}

std::string windowDialogFilter() {
  std::string out;
  for (const FileFormat& f : fileFormats())
    if (f.window && !f.takesFields())
      for (std::string_view e : f.extensions) out += std::string(e) + " Files(*." + std::string(e) + ")|*." + std::string(e) + "|";
  return out + "All Files(*.*)|*.*";
}

}  // namespace vt::image
