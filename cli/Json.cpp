/*
 * Builds a JSON object as text: the add overloads turn a value into JSON and hand it to raw(),
 * which appends it to body_, and str() puts the braces round the result.
 */
#include "cli/Json.h"

#include <cmath>
#include <cstdio>

#include "util/Utf8.h"

namespace vt::cli {

std::string JsonObject::quote(const std::string& bytes) {
  // A file name need not be UTF-8; JSON must be.
  const std::string text = util::displayText(bytes);
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;  // UTF-8 passes as it is
        }
    }
  }
  return out + "\"";
}

// The value must already be valid JSON, since only the key is quoted here. Repeated keys are not
// detected.
JsonObject& JsonObject::raw(const char* key, const std::string& json) {
  if (!body_.empty()) body_ += ',';
  body_ += quote(key) + ':' + json;
  return *this;
}

JsonObject& JsonObject::add(const char* key, const std::string& value) { return raw(key, quote(value)); }
JsonObject& JsonObject::add(const char* key, std::int64_t value) { return raw(key, std::to_string(value)); }
JsonObject& JsonObject::add(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
JsonObject& JsonObject::addNull(const char* key) { return raw(key, "null"); }

// Three decimals, so 1.5 is written as 1.500. JSON has no NaN or infinity; both become null.
JsonObject& JsonObject::add(const char* key, double value) {
  if (!std::isfinite(value)) return addNull(key);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return raw(key, buf);
}

}  // namespace vt::cli
