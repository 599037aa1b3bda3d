// A registry value (or a key without values) as an indicator item.
#pragma once

#include <string>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/registry_key_info.h"

namespace system_audit::ioc::terms {

class registry_item : public term {
 public:
  explicit registry_item(system_audit::registry_key_info info);

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

  const std::wstring& hive() const { return hive_; }
  const std::wstring& key_path() const { return key_path_; }

  // The data as text by type, and the type's name ("REG_SZ"; "REG_NONE" for
  // an unknown type).
  static std::wstring data_text(const std::vector<std::uint8_t>& data, std::int32_t type);
  static std::wstring type_name(std::int32_t type);

 private:
  system_audit::registry_key_info info_;
  std::wstring hive_;
  std::wstring key_path_;
  cached_user_name user_name_{"registry_item"};
};

}  // namespace system_audit::ioc::terms
