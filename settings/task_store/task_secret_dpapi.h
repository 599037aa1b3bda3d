// Machine data protection for the secrets of task records (the run-as
// password), and the one rule for turning a task id into a folder name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/tasks/task_info.h"

namespace VELTA::BL::detail {

// Protects with CryptProtectData for the local machine; throws
// std::runtime_error when the data cannot be protected or unprotected.
class DpapiTaskSecretProtector : public Settings::TaskSecretProtector {
 public:
  Settings::ByteVector Protect(const Settings::ByteVector& clear) const override;
  Settings::ByteVector Unprotect(const Settings::ByteVector& stored) const override;
};

// Binds DpapiTaskSecretProtector for the whole process.
void BindTaskSecretProtection();

// Task ids arrive over RPC and become folder names: only the GUID form is a
// task id. Gives the folder name ("{XXXXXXXX-...}" upper case) or nothing.
std::optional<std::wstring> TaskFolderName(std::wstring_view task_id);

}  // namespace VELTA::BL::detail
