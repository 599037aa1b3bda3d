// FindInstalledKBs: whether one of the listed Windows updates is installed,
// judged by the package keys of the servicing store.
#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "platform/registry/registry.h"
#include "tool/system/codepage.h"

namespace find_installed_kbs {

namespace reg = platform::registry;

// Parses text such as Return=KBFOUND;KBs=KB11|KB22 while it is constructed, and throws if the
// result property is missing or unfit. An object that exists therefore has a usable property name,
// though its list of identifiers may be empty.
class FindInstalledKBsActionData : public setup::CustomActionData {
 public:
  explicit FindInstalledKBsActionData(const std::wstring& text)
      : CustomActionData(text, L';', L'=') {
    result_property_ = Get(L"Return");
    if (result_property_.empty())
      throw setup::Exception(setup::kInvalidDataCode,
                             L"The section with result storing property 'Return' must be set!");
    // The result is set as a property of the session: only a name the
    // installer takes as one (a letter or '_', then letters, digits, '_' or '.').
    const bool name = result_property_.size() <= 72 &&
                      (std::iswalpha(result_property_[0]) || result_property_[0] == L'_') &&
                      std::all_of(result_property_.begin(), result_property_.end(), [](wchar_t c) {
                        // The range test comes first, so letters outside ASCII are refused even
                        // where iswalnum would accept them. This also covers the first character,
                        // which iswalpha alone might let through.
                        return c < 0x80 && (std::iswalnum(c) || c == L'_' || c == L'.');
                      });
    if (!name)
      throw utility::InputRefused(L"result property", result_property_,
                                  L"it is not a property name");
    // For "KB1||KB2" the bars are at 3 and 4: the first pass takes "KB1", the second gets an empty
    // piece and skips it, and the third starts at 5, finds no bar and takes "KB2". An empty list
    // gives no identifiers, and the search then finds nothing.
    const std::wstring list = Get(L"KBs");
    std::size_t start = 0;
    while (true) {
      const std::size_t bar = list.find(L'|', start);
      // An empty identifier is in every key name: it stands for no update.
      if (const std::wstring kb = list.substr(start, bar - start); !kb.empty()) kbs_.push_back(kb);
      if (bar == std::wstring::npos) break;
      start = bar + 1;
    }
  }
  const std::wstring& result_property() const { return result_property_; }
  const std::vector<std::wstring>& kbs() const { return kbs_; }

 private:
  std::wstring result_property_;
  std::vector<std::wstring> kbs_;
};

// Holds the logger by reference, so the logger must outlive the searcher; SearchView uses it as a
// temporary within one expression.
class RegKeySearcher {
 public:
  explicit RegKeySearcher(logging::ILog& log) : log_(log) {}

  // True when a direct subkey name of the key contains one of the identifiers.
  bool HasKeysWithValuesInName(HKEY key, const std::vector<std::wstring>& kbs) {
    logging::ScopedLogger log(L"find_installed_kbs::RegKeySearcher::HasKeysWithValuesInName", log_);
    if (key == nullptr) return false;
    reg::RegKeyInfo info;
    if (reg::RegQueryInfoKey(key, &info) != ERROR_SUCCESS) return false;
    // The subkey count is read once before the loop. If an enumeration call fails, the search
    // ends, and the answer is false because a match would have returned already.
    for (DWORD index = 0; index < info.subkeys; ++index) {
      std::wstring name;
      if (reg::RegEnumKeyEx(key, index, &name) != ERROR_SUCCESS) break;
      for (const std::wstring& kb : kbs) {
        // The comparison is case-sensitive, so an identifier has to be written as it appears in
        // the key name.
        if (name.find(kb) != std::wstring::npos) {
          log.Log(L"Key " + name + L" fits");
          return true;
        }
      }
    }
    return false;
  }

 private:
  logging::ILog& log_;
};

// Searches one registry view, 64-bit or 32-bit as the flag says. A key that cannot be opened
// counts as "not found", not as an error.
bool SearchView(REGSAM view, const std::vector<std::wstring>& kbs, logging::ILog& log) {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based "
                        L"Servicing\\Packages",
                        0, reg::KEY_READ | view, &key) != ERROR_SUCCESS)
    return false;
  // The result is kept in a variable so that the key is closed on both outcomes.
  const bool found = RegKeySearcher(log).HasKeysWithValuesInName(key, kbs);
  reg::RegCloseKey(key);
  return found;
}

}  // namespace find_installed_kbs

PINDRA_EXPORT UINT FindInstalledKBs(pindra::MSIHANDLE install) {
  namespace kbs = find_installed_kbs;
  setup::Session session(install, L"FindInstalledKBs");
  try {
    const kbs::FindInstalledKBsActionData data(session.GetProperty(L"FindInstalledKBs"));
    // Windows Installer sets VersionNT64 only on 64-bit systems. There the 64-bit view is searched
    // first, and the 32-bit view only if that gave no match.
    const bool x64 = !session.GetProperty(L"VersionNT64").empty();
    bool found = false;
    if (x64) {
      found = kbs::SearchView(platform::registry::KEY_WOW64_64KEY, data.kbs(), session.log);
      if (!found)
        found = kbs::SearchView(platform::registry::KEY_WOW64_32KEY, data.kbs(), session.log);
    } else {
      found = kbs::SearchView(platform::registry::KEY_WOW64_32KEY, data.kbs(), session.log);
    }
    session.log.Log(found ? L"Some of specified KBs are installed!"
                          : L"None of specified KBs are installed!");
    // The answer travels in the property, while the action itself succeeds either way. Setting an
    // empty value leaves the property undefined to the installer, so a condition that tests it is
    // false.
    session.SetProperty(data.result_property(), found ? L"1" : L"");
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
