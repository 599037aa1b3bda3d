// The walk of a registry subtree: one record per value of every key (one for a
// key without values), a key's records before its subkeys, depth first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "tool/system_audit/registry_key_info.h"

namespace system_audit {

class registry_enumerator {
 public:
  // Windows refuses keys nested deeper than this; the walk does not descend
  // below it either.
  static constexpr std::size_t max_depth = 512;

  using callback = std::function<bool(const registry_key_info&)>;

  // Walks the key at `root` (a full path such as "HKEY_LOCAL_MACHINE\SOFTWARE")
  // and hands every record to `on_record`; a false answer ends the walk.
  // Never raises: failures are logged on "saudit" and the walk goes on where
  // it can.
  static void enumerate(const std::wstring& root, const callback& on_record);
};

}  // namespace system_audit
