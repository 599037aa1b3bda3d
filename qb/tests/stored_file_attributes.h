// What the store keeps of a file beside its data, as the tests read it: the
// "user." extended attributes the platform keeps streams, EAs and security in.
#pragma once

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace VELTA::QB::testing {

inline void SetAttr(const std::filesystem::path& file, const std::string& key,
                    const std::string& value) {
  ASSERT_EQ(::setxattr(file.c_str(), key.c_str(), value.data(), value.size(), 0), 0);
}

// Every "user." attribute but the platform's attribute word and the names in
// `skipped`: what `getfattr -d -m user.` shows of streams, EAs and security.
inline std::map<std::string, std::string> DumpAttrs(const std::filesystem::path& file,
                                                    const std::vector<std::string>& skipped = {}) {
  std::map<std::string, std::string> dump;
  char names[8192];
  const ssize_t size = ::listxattr(file.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size;) {
    const std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name == "user.velta.attributes" ||
        std::find(skipped.begin(), skipped.end(), name) != skipped.end())
      continue;
    char value[8192];
    const ssize_t got = ::getxattr(file.c_str(), name.c_str(), value, sizeof value);
    dump[name] = std::string(value, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  }
  return dump;
}

}  // namespace VELTA::QB::testing
