// WriteX64RegistryValues, RemoveX64RegistryValues and their deferred twins:
// the package's RegistryX64 table, written to and removed from the 64-bit
// registry view.
#include <memory>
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
#include "installer/ca/pindra/registry_delete.h"
#include "platform/msi/install.h"
#include "tool/system/codepage.h"

namespace utility::registry_helper::detail {

namespace reg = platform::registry;

// One registry key or value as text, as in Key=SOFTWARE\X|Root=2. The constructor taking a
// location writes the fields, the one taking text parses them, and GetLocation rebuilds the
// location.
class X64RegistryValueActionData : public setup::CustomActionData {
 public:
  explicit X64RegistryValueActionData(const RegistryKeyLocation& location)
      : CustomActionData(L'|', L'=') {
    Add(L"Root", location.root_number());
    Add(L"Key", location.key());
    // Name and Value are left out when empty; an entry without a Value is later read as a key.
    if (!location.value_name().empty()) Add(L"Name", location.value_name());
    if (!location.value_text().empty()) Add(L"Value", location.value_text());
  }
  explicit X64RegistryValueActionData(const std::wstring& text)
      : CustomActionData(text, L'|', L'=') {}
  RegistryKeyLocation GetLocation() const {
    return RegistryKeyLocation(Get(L"Root"), Get(L"Key"), Get(L"Name"), Get(L"Value"), true);
  }
};

// The list that the immediate actions hand to the deferred ones, as in
// Entry0*Key=SOFTWARE\X|Root=2. The outer ';' and '*' differ from the inner '|' and '=', so a
// packed location can stand as one field.
class X64RegistryValuesActionData : public setup::CustomActionData {
 public:
  explicit X64RegistryValuesActionData(const std::vector<RegistryKeyLocation>& locations)
      : CustomActionData(L';', L'*') {
    std::vector<std::wstring> entries;
    for (const auto& location : locations)
      entries.push_back(X64RegistryValueActionData(location).ToString());
    AddArray(L"Entry", entries);
  }
  explicit X64RegistryValuesActionData(const std::wstring& text)
      : CustomActionData(text, L';', L'*') {
    for (const std::wstring& entry : GetArray(L"Entry")) {
      RegistryKeyLocation location = X64RegistryValueActionData(entry).GetLocation();
      (location.value_text().empty() ? keys : values).push_back(location);
    }
  }
  // Both lists are filled only by the constructor that parses text; the one taking locations
  // leaves them empty.
  std::vector<RegistryKeyLocation> keys;
  std::vector<RegistryKeyLocation> values;
};

class RegistryValueBase {
 public:
  explicit RegistryValueBase(logging::ILog& log) : log_(L"", log) {}
  virtual ~RegistryValueBase() = default;
  // Returns false when the write fails and throws when the text cannot be turned into the type.
  // The extra access flags go to the opening of the key and choose the registry view.
  virtual bool Add(HKEY root, const std::wstring& key, const std::wstring& name,
                   const std::wstring& text, REGSAM extra) = 0;
  virtual DWORD GetType() const { return reg::REG_NONE; }

 protected:
  // Writes the bytes into the key, created when missing; a failed write is logged.
  bool Write(const wchar_t* scope, HKEY root, const std::wstring& key, const std::wstring& name,
             DWORD type, const BYTE* data, DWORD size, REGSAM extra) {
    logging::ScopedLogger log(scope, log_);
    HKEY handle = MakeKeyAccess(1)->Open(root, key, extra);
    const LONG result = reg::RegSetValueEx(handle, name, type, data, size);
    // Closed before the result is looked at, so that a failed write does not leak the handle.
    reg::RegCloseKey(handle);
    if (result == ERROR_SUCCESS) return true;
    setup::LogError(static_cast<DWORD>(result), L"Error: RegSetValueExW failed.", log);
    return false;
  }
  logging::ScopedLogger log_;
};

// Low byte first, with a two-byte terminator that counts towards the size, as registry strings
// expect: "A" gives 41 00 00 00, empty text gives 00 00.
std::vector<BYTE> Utf16Bytes(const std::wstring& text) {
  std::vector<BYTE> bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

class StringRegistryValue : public RegistryValueBase {
 public:
  using RegistryValueBase::RegistryValueBase;
  bool Add(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& text,
           REGSAM extra) override {
    std::wstring stored = text;
    // A doubled # stands for a literal one: "##5" is stored as "#5".
    if (stored.rfind(L"##", 0) == 0) stored.erase(0, 1);
    // The type test keeps this step off plain strings: "##%A" has just become "#%A" and must stay
    // so. For the expandable type, "#%%WINDIR%" becomes "%WINDIR%".
    if (GetType() == reg::REG_EXPAND_SZ && stored.rfind(L"#%", 0) == 0) stored.erase(0, 2);
    const std::vector<BYTE> bytes = Utf16Bytes(stored);
    return Write(GetType() == reg::REG_EXPAND_SZ
                     ? L"utility::registry_helper::detail::ExpandRegistryValue::Add"
                     : L"utility::registry_helper::detail::StringRegistryValue::Add",
                 root, key, name, GetType(), bytes.data(), static_cast<DWORD>(bytes.size()), extra);
  }
  DWORD GetType() const override { return reg::REG_SZ; }
};

// Add is inherited; overriding GetType alone switches the stored type, the prefix that is cut and
// the scope name in the log.
class ExpandRegistryValue : public StringRegistryValue {
 public:
  using StringRegistryValue::StringRegistryValue;
  DWORD GetType() const override { return reg::REG_EXPAND_SZ; }
};

class DwordRegistryValue : public RegistryValueBase {
 public:
  using RegistryValueBase::RegistryValueBase;
  bool Add(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& text,
           REGSAM extra) override {
    const std::wstring digits = text.empty() || text[0] != L'#' ? text : text.substr(1);
    std::size_t used = 0;
    long long number = 0;
    try {
      number = std::stoll(digits, &used, 10);
    } catch (const std::exception&) {
      // Reached for text that is no number or overflows long long. Zero never equals the length of
      // nonempty digits, so the check below throws.
      used = 0;
    }
    // The whole text must be consumed, which refuses "12ab" (2 of 4 characters). Signed and
    // unsigned 32-bit spellings both pass: -1 and 4294967295 are each stored as FFFFFFFF, while
    // 4294967296 is refused.
    if (digits.empty() || used != digits.size() || number < INT32_MIN || number > UINT32_MAX)
      throw std::runtime_error("ston(): conversion failed");
    const DWORD value = static_cast<DWORD>(number);
    // REG_DWORD is little-endian: 258 becomes 02 01 00 00.
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                           static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    return Write(L"utility::registry_helper::detail::DwordRegistryValue::Add", root, key, name,
                 reg::REG_DWORD, bytes, 4, extra);
  }
};

constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001u);

class BinaryRegistryValue : public RegistryValueBase {
 public:
  using RegistryValueBase::RegistryValueBase;
  bool Add(HKEY, const std::wstring&, const std::wstring&, const std::wstring&, REGSAM) override {
    throw setup::Exception(kNotImplemented, L"Binary RegistryValue not implemented!");
  }
};

class MultiStringRegistryValue : public RegistryValueBase {
 public:
  using RegistryValueBase::RegistryValueBase;
  bool Add(HKEY, const std::wstring&, const std::wstring&, const std::wstring&, REGSAM) override {
    throw setup::Exception(kNotImplemented, L"MultiString RegistryValue not implemented!");
  }
};

// Picks the writer from the text's prefix. The order counts: "##", "#x" and "#%" must be tried
// before the bare "#", which would take them for numbers. So "#10" is a DWORD, "##10" the string
// "#10", and "a[~]b" a multi-string.
std::shared_ptr<RegistryValueBase> MakeRegistryValue(const std::wstring& text, logging::ILog& log) {
  if (text.empty() || text.rfind(L"##", 0) == 0) return std::make_shared<StringRegistryValue>(log);
  if (text.rfind(L"#x", 0) == 0) return std::make_shared<BinaryRegistryValue>(log);
  if (text.rfind(L"#%", 0) == 0) return std::make_shared<ExpandRegistryValue>(log);
  if (text.rfind(L"#", 0) == 0) return std::make_shared<DwordRegistryValue>(log);
  if (text.find(L"[~]") != std::wstring::npos)
    return std::make_shared<MultiStringRegistryValue>(log);
  return std::make_shared<StringRegistryValue>(log);
}

int ComponentClass(pindra::MSIHANDLE install, const std::wstring& component) {
  return setup::tables::GetComponentActionClass(install, component);
}

}  // namespace utility::registry_helper::detail

// Immediate half of the write: it selects rows and schedules the work, leaving the registry itself
// to the deferred action.
PINDRA_EXPORT UINT WriteX64RegistryValues(pindra::MSIHANDLE install) {
  namespace rh = utility::registry_helper;
  namespace tables = setup::tables;
  setup::Session session(install, L"WriteX64RegistryValues");
  try {
    const tables::Registry table(session, L"RegistryX64");
    std::vector<rh::RegistryKeyLocation> locations;
    for (const auto& row : table.rows()) {
      const int state = rh::detail::ComponentClass(install, row.Component_);
      if (state != tables::kInstall && state != tables::kReinstall) continue;
      session.log.Log(L"Component '" + row.Component_ + L"' is to be installed.");
      if (!row.Value.empty()) {
        // Properties in the value are resolved now because a deferred action cannot read them; it
        // works from its CustomActionData.
        const rh::RegistryKeyLocation location(row.Root, row.Key, row.Name,
                                               session.Format(row.Value), true);
        session.log.Log(L"The value " + location.display() + L" is to be created.");
        locations.push_back(location);
      } else if (row.Name == L"+" || row.Name == L"*") {
        // With an empty Value, Name is a marker: + creates the key at installation, - deletes it
        // at removal, * does both. A row with neither a Value nor a fitting marker is passed over.
        const rh::RegistryKeyLocation location(row.Root, row.Key, true);
        session.log.Log(L"The key " + location.display() + L" is to be created.");
        locations.push_back(location);
      }
    }
    const std::wstring data = rh::detail::X64RegistryValuesActionData(locations).ToString();
    // The rollback action has to come first: on failure Windows Installer runs only the rollback
    // actions already met in the script. Scheduled second, it would not cover a failure of the
    // deferred action itself.
    setup::ScheduleDeferredAction(session, L"WriteX64RegistryValuesRollback", data);
    setup::ScheduleDeferredAction(session, L"WriteX64RegistryValuesDeferred", data);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT RemoveX64RegistryValues(pindra::MSIHANDLE install) {
  namespace rh = utility::registry_helper;
  namespace tables = setup::tables;
  setup::Session session(install, L"RemoveX64RegistryValues");
  try {
    const tables::Registry table(session, L"RegistryX64");
    std::vector<rh::RegistryKeyLocation> locations;
    for (const auto& row : table.rows()) {
      if (rh::detail::ComponentClass(install, row.Component_) != tables::kRemove) continue;
      session.log.Log(L"Component '" + row.Component_ + L"' is to be uninstalled.");
      if (!row.Value.empty()) {
        // The text is not formatted here. Being nonempty, it makes the deferred action sort the
        // entry under values.
        const rh::RegistryKeyLocation location(row.Root, row.Key, row.Name, row.Value, true);
        session.log.Log(L"The value " + location.display() + L" is to be deleted.");
        locations.push_back(location);
      } else if (row.Name == L"-" || row.Name == L"*") {
        locations.emplace_back(row.Root, row.Key, true);
        session.log.Log(L"The key " + row.Text() + L" is to be deleted.");
      }
    }
    const std::wstring data = rh::detail::X64RegistryValuesActionData(locations).ToString();
    // Rollback goes first for the same reason as in WriteX64RegistryValues.
    setup::ScheduleDeferredAction(session, L"RemoveX64RegistryValuesRollback", data);
    setup::ScheduleDeferredAction(session, L"RemoveX64RegistryValuesDeferred", data);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT WriteX64RegistryValuesDeferred(pindra::MSIHANDLE install) {
  namespace rh = utility::registry_helper;
  setup::Session session(install, L"WriteX64RegistryValuesDeferred");
  try {
    const rh::detail::X64RegistryValuesActionData data(session.GetCustomActionData());
    // Both lists are checked before the first change, so an exception over the last path still
    // leaves the registry untouched.
    for (const auto* list : {&data.keys, &data.values})
      for (const auto& location : *list) utility::CheckRegistryPath(location);
    for (const auto& location : data.keys) {
      // Open creates a missing key, so opening and closing it is the whole job. The flag selects
      // the 64-bit view even in a 32-bit process.
      HKEY key = rh::MakeKeyAccess(1)->Open(location.root(), location.key(),
                                            platform::registry::KEY_WOW64_64KEY);
      platform::registry::RegCloseKey(key);
    }
    // Every value is tried; one that is not written fails the action.
    bool all = true;
    for (const auto& location : data.values) {
      // Add stands left of && so that it still runs after an earlier value has failed. An
      // exception from Add, unlike false, ends the loop.
      all = rh::detail::MakeRegistryValue(location.value_text(), session.log)
                ->Add(location.root(), location.key(), location.value_name(), location.value_text(),
                      platform::registry::KEY_WOW64_64KEY) &&
            all;
    }
    return all ? pindra::kSuccess : pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT RemoveX64RegistryValuesDeferred(pindra::MSIHANDLE install) {
  namespace rh = utility::registry_helper;
  setup::Session session(install, L"RemoveX64RegistryValuesDeferred");
  try {
    const rh::detail::X64RegistryValuesActionData data(session.GetCustomActionData());
    for (const auto* list : {&data.keys, &data.values})
      for (const auto& location : *list) utility::CheckRegistryPath(location);
    bool all = true;
    // Values go before keys, since a key deleted first could take listed values with it. Here too
    // the call stands left of &&, so one failed deletion does not skip the rest.
    for (const auto& location : data.values)
      all = rh::DeleteEntryFactory(location, session.log)->DeleteValue() && all;
    for (const auto& location : data.keys)
      all = rh::DeleteEntryFactory(location, session.log)->DeleteKey(false) && all;
    // A single failed deletion fails the action, although the other entries have been tried by
    // then.
    return all ? pindra::kSuccess : pindra::kFailure;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
