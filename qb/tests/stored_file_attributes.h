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

#include "platform/security/file_security.h"
#include "platform/security/security_descriptor.h"

namespace VELTA::QB::testing {

inline void SetAttr(const std::filesystem::path& file, const std::string& key,
                    const std::string& value) {
  ASSERT_EQ(::setxattr(file.c_str(), key.c_str(), value.data(), value.size(), 0), 0);
}

// A file as the store meets it: an extended attribute, two named streams and
// a security descriptor (owner Everyone, group LocalSystem, two grants).
inline void GiveStreamsAndSecurity(const std::filesystem::path& file) {
  namespace sec = platform::security;
  SetAttr(file, "user.comment", "kept as is");
  SetAttr(file, "user.velta.stream.Zone.Identifier", "[ZoneTransfer]\nZoneId=3");
  SetAttr(file, "user.velta.stream.second", "second stream");
  sec::SecurityDescriptor descriptor;
  descriptor.owner = sec::EveryoneSid();
  descriptor.group = sec::LocalSystemSid();
  descriptor.dacl =
      std::vector<sec::Ace>{{sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x120089, sec::EveryoneSid()},
                            {sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sec::LocalSystemSid()}};
  const auto sd = sec::ToSelfRelative(descriptor);
  SetAttr(file, sec::kSecurityAttribute, std::string(sd.begin(), sd.end()));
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
