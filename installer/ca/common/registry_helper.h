// Key-opening policies, key size summaries and a tolerant string reader over
// the registry, for the custom actions' registry work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace utility::registry_helper {

// Opens a key; the caller closes it with RegCloseKey.
class IRegKeyAccess {
 public:
  virtual ~IRegKeyAccess() = default;
  // Null when the key does not exist (reading policy only).
  virtual HKEY Open(HKEY root, const std::wstring& path, REGSAM extra) = 0;
};

// Opens an existing key with KEY_READ plus the extra rights.
class RegOpenKeyW : public IRegKeyAccess {
 public:
  HKEY Open(HKEY root, const std::wstring& path, REGSAM extra) override;
};

// Opens or creates the key with KEY_WRITE plus the extra rights.
class RegCreateKeyW : public IRegKeyAccess {
 public:
  HKEY Open(HKEY root, const std::wstring& path, REGSAM extra) override;
};

// 0 reading, 1 creating; any other mode throws setup::Exception (0x8007000D).
std::unique_ptr<IRegKeyAccess> MakeKeyAccess(int mode);

struct KeyInfoResult {
  LONG result = 0;
  DWORD max_name_length_plus_one = 0;
  DWORD max_value_data = 0;
  DWORD subkeys = 0;
  DWORD values = 0;
};

// Never throws for a registry failure: the code is in `result`.
KeyInfoResult KeyInfo(HKEY root, const std::wstring& path, bool view64);

// The REG_MULTI_SZ texts, or the one text of any other type; empty on any failure.
std::vector<std::wstring> ReadStrings(HKEY root, const std::wstring& path, const std::wstring& name,
                                      bool view64);

}  // namespace utility::registry_helper
