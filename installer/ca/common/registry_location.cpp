#include "installer/ca/common/registry_location.h"

#include <map>

#include "installer/ca/common/setup.h"

namespace utility::registry_helper {

namespace {

struct Root {
  HKEY handle;
  const wchar_t* name;
  const wchar_t* number;
};

const Root& FindRoot(const std::wstring& text) {
  static const Root kRoots[] = {
      {HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT", L"0"},
      {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER", L"1"},
      {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE", L"2"},
      {HKEY_USERS, L"HKEY_USERS", L"3"},
  };
  static const std::map<std::wstring, const Root*> kByName = {
      {L"HKEY_CLASSES_ROOT", &kRoots[0]},  {L"HKCR", &kRoots[0]}, {L"0", &kRoots[0]},
      {L"HKEY_CURRENT_USER", &kRoots[1]},  {L"HKCU", &kRoots[1]}, {L"1", &kRoots[1]},
      {L"HKEY_LOCAL_MACHINE", &kRoots[2]}, {L"HKLM", &kRoots[2]}, {L"2", &kRoots[2]},
      {L"HKEY_USERS", &kRoots[3]},         {L"HKU", &kRoots[3]},  {L"3", &kRoots[3]},
  };
  auto it = kByName.find(text);
  if (it == kByName.end())
    throw setup::Exception(setup::kInvalidDataCode, L"Unknown registry root '" + text + L"'!");
  return *it->second;
}

}  // namespace

RegistryKeyLocation::RegistryKeyLocation(const std::wstring& root, const std::wstring& key,
                                         bool x64)
    : RegistryKeyLocation(root, key, std::wstring(), std::wstring(), x64) {}

RegistryKeyLocation::RegistryKeyLocation(const std::wstring& root, const std::wstring& key,
                                         const std::wstring& value_name,
                                         const std::wstring& value_text, bool x64)
    : key_(key), value_name_(value_name), value_text_(value_text), x64_(x64) {
  const Root& found = FindRoot(root);
  root_ = found.handle;
  root_name_ = found.name;
  root_number_ = found.number;
  display_ = std::wstring(x64_ ? L"x64" : L"x86") + L":[" + root_name_ + L"\\" + key_ + L"]";
  if (!value_name_.empty()) display_ += L":" + value_name_;
}

REGSAM RegistryKeyLocation::view() const {
  return x64_ ? platform::registry::KEY_WOW64_64KEY : platform::registry::KEY_WOW64_32KEY;
}

}  // namespace utility::registry_helper
