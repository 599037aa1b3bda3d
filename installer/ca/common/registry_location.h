// The one record in which the registry actions carry a key or value: root,
// key path, value name and text, registry view, and the text that shows it.
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace utility::registry_helper {

class RegistryKeyLocation {
 public:
  // The root by its long name, short name or Registry-table number; throws
  // setup::Exception 0x8007000D for any other text.
  RegistryKeyLocation(const std::wstring& root, const std::wstring& key, bool x64);
  RegistryKeyLocation(const std::wstring& root, const std::wstring& key,
                      const std::wstring& value_name, const std::wstring& value_text, bool x64);

  HKEY root() const { return root_; }
  const std::wstring& root_name() const { return root_name_; }
  const std::wstring& root_number() const { return root_number_; }
  const std::wstring& key() const { return key_; }
  const std::wstring& value_name() const { return value_name_; }
  const std::wstring& value_text() const { return value_text_; }
  bool x64() const { return x64_; }
  // "x64:[HKEY_LOCAL_MACHINE\SOFTWARE\A]:Name".
  const std::wstring& display() const { return display_; }
  // KEY_WOW64_64KEY or KEY_WOW64_32KEY.
  REGSAM view() const;

 private:
  HKEY root_;
  std::wstring root_name_;
  std::wstring root_number_;
  std::wstring key_;
  std::wstring value_name_;
  std::wstring value_text_;
  bool x64_;
  std::wstring display_;
};

}  // namespace utility::registry_helper
