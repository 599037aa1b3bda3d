// ProtectRegistry and its deferred twin: the owner and DACL that the
// package's RegistryPermissions table gives registry keys.
#include <algorithm>
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/registry_helper.h"
#include "installer/ca/common/registry_location.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/common/tables.h"
#include "installer/ca/pindra/export.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/file_security.h"
#include "platform/security/sddl.h"
#include "tool/system/codepage.h"

namespace security {

namespace reg = platform::registry;
namespace sec = platform::security;

struct RegistryPermission {
  RegistryPermission(const std::wstring& root_text, const std::wstring& key_path,
                     const std::wstring& x64_text, std::wstring sddl_text,
                     const std::wstring& recursive_text)
      : key(key_path),
        x64(x64_text == L"1"),
        sddl(std::move(sddl_text)),
        recursive(recursive_text == L"1") {
    if (key.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"Registry key cannot be empty!");
    const utility::registry_helper::RegistryKeyLocation where(root_text, key, x64);
    root = where.root();
    root_name = where.root_name();
    root_number = where.root_number();
  }
  HKEY root = nullptr;
  std::wstring root_name, root_number, key;
  bool x64 = false;
  std::wstring sddl;
  bool recursive = false;
};

// One rule: ';' between pairs, '=' inside.
std::wstring RegistryPermissionActionData(const RegistryPermission& rule) {
  setup::CustomActionData data(L';', L'=');
  data.Add(L"Root", rule.root_number);
  data.Add(L"Key", rule.key);
  data.Add(L"X64", rule.x64 ? L"1" : L"0");
  data.Add(L"Sddl", rule.sddl);
  data.Add(L"Recursive", rule.recursive ? L"1" : L"0");
  return data.ToString();
}

// The whole list: '|' between pairs, '*' inside, the rules as Registry0, Registry1, ...
class RegistryPermissionsActionData {
 public:
  explicit RegistryPermissionsActionData(std::wstring text) : text_(std::move(text)) {}
  static std::wstring Write(const std::vector<RegistryPermission>& rules) {
    std::vector<std::wstring> entries;
    for (const auto& rule : rules) entries.push_back(RegistryPermissionActionData(rule));
    setup::CustomActionData list(L'|', L'*');
    list.AddArray(L"Registry", entries);
    return list.ToString();
  }
  const std::vector<RegistryPermission>& recursive() {
    Parse();
    return recursive_;
  }
  const std::vector<RegistryPermission>& nonrecursive() {
    Parse();
    return nonrecursive_;
  }

 private:
  void Parse() {
    if (parsed_) return;
    parsed_ = true;
    for (const auto& element : setup::CustomActionData(text_, L'|', L'*').GetArray(L"Registry")) {
      const setup::CustomActionData rule(element, L';', L'=');
      RegistryPermission permission(rule.Get(L"Root"), rule.Get(L"Key"), rule.Get(L"X64"),
                                    rule.Get(L"Sddl"), rule.Get(L"Recursive"));
      (permission.recursive ? recursive_ : nonrecursive_).push_back(std::move(permission));
    }
  }
  std::wstring text_;
  bool parsed_ = false;
  std::vector<RegistryPermission> recursive_, nonrecursive_;
};

class RegistryKeyProtector {
 public:
  RegistryKeyProtector(HKEY parent, const std::wstring& path, bool x64) : x64_(x64) {
    info_ = utility::registry_helper::KeyInfo(parent, path, x64);
    code_ = static_cast<DWORD>(info_.result);
    if (code_ != 0) return;
    const REGSAM view = x64 ? reg::KEY_WOW64_64KEY : reg::KEY_WOW64_32KEY;
    try {
      key_ = utility::registry_helper::MakeKeyAccess(0)->Open(parent, path,
                                                              reg::KEY_ALL_ACCESS | view);
      if (key_ == nullptr) code_ = ERROR_FILE_NOT_FOUND;
    } catch (const setup::Exception& error) {
      code_ = static_cast<DWORD>(error.code());
    }
  }
  ~RegistryKeyProtector() {
    if (key_) reg::RegCloseKey(key_);
  }
  RegistryKeyProtector(const RegistryKeyProtector&) = delete;
  RegistryKeyProtector& operator=(const RegistryKeyProtector&) = delete;

  // `depth` is how many keys below its hive the key lies; a recursive rule
  // goes no deeper than the registry's own limit.
  DWORD Apply(bool recursive, const std::wstring& sddl, std::size_t depth) {
    if (code_ != 0) return code_;
    if (recursive) {
      for (DWORD index = 0; index < info_.subkeys && code_ == 0; ++index) {
        if (depth >= utility::kMaxRegistryDepth) return code_ = ERROR_FILENAME_EXCED_RANGE;
        std::wstring name;
        if (const LONG rc = reg::RegEnumKeyEx(key_, index, &name); rc != ERROR_SUCCESS) {
          code_ = static_cast<DWORD>(rc);
          break;
        }
        RegistryKeyProtector child(key_, name, x64_);
        code_ = child.Apply(true, sddl, depth + 1);
      }
      if (code_ != 0) return code_;
    }
    sec::SecurityDescriptor descriptor;
    if (const DWORD rc = sec::ParseSddl(platform::WideToUtf8(sddl), &descriptor); rc != 0)
      return code_ = static_cast<DWORD>(setup::CodeFromResult(rc));
    const auto bytes = sec::ToSelfRelative(descriptor);
    code_ = static_cast<DWORD>(reg::RegSetKeySecurity(key_,
                                                      sec::OWNER_SECURITY_INFORMATION |
                                                          sec::DACL_SECURITY_INFORMATION |
                                                          sec::PROTECTED_DACL_SECURITY_INFORMATION,
                                                      bytes.data()));
    return code_;
  }

 private:
  DWORD code_ = 0;
  bool x64_;
  HKEY key_ = nullptr;
  utility::registry_helper::KeyInfoResult info_;
};

}  // namespace security

namespace setup::tables {

class RegistryPermissions : public Table {
 public:
  explicit RegistryPermissions(Session& session)
      : Table(session, L"RegistryPermissions"), session_(session) {
    while (auto row = Next()) FetchRule(*row);
  }
  const std::vector<security::RegistryPermission>& rules() const { return rules_; }

 private:
  void FetchRule(const Record& row) {
    logging::ScopedLogger log(L"setup::tables::RegistryPermissions::FetchRule", log_);
    const std::wstring key = Text(row, L"Key");
    std::wstring condition = Text(row, L"Condition");
    if (condition.empty()) condition = L"1";
    if (EvaluatesToTrue(condition, key, log)) {
      rules_.emplace_back(Text(row, L"Root"), key, Text(row, L"X64"), Text(row, L"Sddl"),
                          Text(row, L"Recursive"));
    } else {
      log.Log(L"Permission settings for '" + key + L"' will be skipped.");
    }
    log.Log(L"The permission settings details for '" + key + L"' was successfully read.");
  }

  bool EvaluatesToTrue(const std::wstring& condition, const std::wstring& key,
                       logging::ILog& parent) {
    logging::ScopedLogger log(L"setup::tables::RegistryPermissions::EvaluatesToTrue", parent);
    switch (session_.EvaluateCondition(condition)) {
      case platform::msi::MSICONDITION_ERROR:
        throw Exception(
            kInvalidDataCode,
            L"RegistryPermissions validation failed: Bad condition for key '" + key + L"'!");
      case platform::msi::MSICONDITION_TRUE:
        log.Log(L"Permissions for key '" + key + L"': install condition evaluates to true.");
        return true;
      default:
        log.Log(L"Permissions for key '" + key + L"': install condition evaluates to false.");
        return false;
    }
  }

  Session& session_;
  std::vector<security::RegistryPermission> rules_;
};

}  // namespace setup::tables

PINDRA_EXPORT UINT ProtectRegistry(pindra::MSIHANDLE install) {
  setup::Session session(install, L"ProtectRegistry");
  try {
    const setup::tables::RegistryPermissions table(session);
    if (!table.rules().empty())
      setup::ScheduleDeferredAction(session, L"ProtectRegistryDeferred",
                                    security::RegistryPermissionsActionData::Write(table.rules()));
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT ProtectRegistryDeferred(pindra::MSIHANDLE install) {
  setup::Session session(install, L"ProtectRegistryDeferred");
  try {
    security::RegistryPermissionsActionData data(session.GetCustomActionData());
    // Every rule is checked before the first key changes: its key, and a
    // descriptor that parses.
    for (const auto* rules : {&data.recursive(), &data.nonrecursive()}) {
      for (const auto& rule : *rules) {
        utility::CheckRegistryPath(
            utility::registry_helper::RegistryKeyLocation(rule.root_number, rule.key, rule.x64));
        platform::security::SecurityDescriptor descriptor;
        if (const DWORD rc =
                platform::security::ParseSddl(platform::WideToUtf8(rule.sddl), &descriptor);
            rc != 0)
          throw setup::Exception(
              setup::CodeFromResult(rc),
              L"The descriptor '" + rule.sddl + L"' of key '" + rule.key + L"' does not parse!");
      }
    }
    bool failed = false;
    const auto protect = [&](const std::vector<security::RegistryPermission>& rules,
                             bool recursive) {
      session.log.Log(std::wstring(L"Protecting ") + (recursive ? L"recursive" : L"nonrecursive") +
                      L" keys...");
      for (const auto& rule : rules) {
        session.log.Log(L"Protecting key '" + rule.key + L"'...");
        security::RegistryKeyProtector protector(rule.root, rule.key, rule.x64);
        const std::size_t depth =
            static_cast<std::size_t>(std::count(rule.key.begin(), rule.key.end(), L'\\')) + 1;
        const DWORD rc = protector.Apply(recursive, rule.sddl, depth);
        if (rc == ERROR_FILE_NOT_FOUND) {
          // A key the installation did not make has nothing to protect.
          session.log.Log(L"The key '" + rule.key + L"' doesn't exist. Skipped.");
        } else if (rc != 0) {
          setup::LogError(rc, L"Error: Failed to protect key '" + rule.key + L"'", session.log);
          failed = true;
        }
      }
    };
    protect(data.recursive(), true);
    protect(data.nonrecursive(), false);
    return failed ? pindra::kFailure : pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"general error:" + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
