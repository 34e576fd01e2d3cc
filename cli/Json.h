#pragma once
// One JSON object on one line, keys in the order they are added.

#include <cstdint>
#include <optional>
#include <string>

namespace vt::cli {

class JsonObject {
 public:
  JsonObject& add(const char* key, const std::string& value);
  JsonObject& add(const char* key, const char* value) { return add(key, std::string(value)); }
  JsonObject& add(const char* key, std::int64_t value);
  JsonObject& add(const char* key, int value) { return add(key, static_cast<std::int64_t>(value)); }
  JsonObject& add(const char* key, std::uint32_t value) { return add(key, static_cast<std::int64_t>(value)); }
  JsonObject& add(const char* key, double value);
  JsonObject& add(const char* key, bool value);
  JsonObject& addNull(const char* key);
  // null when the value is not known.
  template <typename T>
  JsonObject& add(const char* key, const std::optional<T>& value) {
    return value ? add(key, *value) : addNull(key);
  }
  std::string str() const { return "{" + body_ + "}"; }

  static std::string quote(const std::string& text);

 private:
  JsonObject& raw(const char* key, const std::string& json);
  std::string body_;
};

}  // namespace vt::cli
