// Task files for the tests: the fixtures of tests/data and the store's encoding.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/text.h"

namespace platform::taskschd::fixtures {

inline std::string Fixture(const char* name) {
  std::ifstream in(std::string(std::getenv("VELTA_TEST_DATA")) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The store's form: UTF-16LE with its byte-order mark.
inline std::string StoreBytes(const std::string& utf8) {
  const auto text = Utf16LeEncode(Utf8ToWide(utf8));
  return std::string("\xFF\xFE") + std::string(text.begin(), text.end());
}

}  // namespace platform::taskschd::fixtures
