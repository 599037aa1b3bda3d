#include "logging/priority.h"

#include <stdexcept>

namespace logging::priority {

namespace {

constexpr const char* kNames[] = {"fatal", "critical", "error", "warning",
                                  "info",  "debug",    "notset"};

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return i == a.size() && !b[i];
}

}  // namespace

const char* name_of(level_type level) {
  const level_type index = level / 100;
  return index >= 0 && index <= 6 ? kNames[index] : "notset";
}

level_type from_name(const std::string& name) {
  for (int i = 0; i <= 6; ++i) {
    if (EqualsNoCase(name, kNames[i])) return i * 100;
  }
  throw std::invalid_argument("unexpected priority name: '" + name + "'");
}

}  // namespace logging::priority
