/*
 * Answers product queries from one "Name=Value" table per product, reading the file again on each
 * call. LookUp is the shared core: MsiGetProductInfoW copies its result into a caller's buffer,
 * and MsiEnumRelatedProductsW runs it over every table in the folder to find those with a given
 * upgrade code. The functions in `testing` create and delete the tables, and a table's presence is
 * what makes a product installed.
 */
#include "platform/msi/products.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/msi/product_code.h"

namespace platform::msi {
namespace {

using detail::ParseBracedGuid;
using detail::RequireGuid;

constexpr std::size_t kMaxTableBytes = 64 * 1024;

// The properties an installed product answers, empty when not recorded.
constexpr const wchar_t* kKnownProperties[] = {
    INSTALLPROPERTY_INSTALLEDPRODUCTNAME,
    INSTALLPROPERTY_VERSIONSTRING,
    INSTALLPROPERTY_PUBLISHER,
    INSTALLPROPERTY_INSTALLLOCATION,
    L"HelpLink",
    L"HelpTelephone",
    L"InstallDate",
    L"InstallSource",
    L"LocalPackage",
    L"URLInfoAbout",
    L"URLUpdateInfo",
    L"VersionMinor",
    L"VersionMajor",
    L"ProductID",
    L"RegCompany",
    L"RegOwner",
    L"Language",
    L"Version",
};

std::filesystem::path TablePath(const GUID& product) {
  return HostRoot() / "msi" / "products" / (FormatGuidA(product) + ".txt");
}

// ERROR_SUCCESS with the value, ERROR_UNKNOWN_PRODUCT, ERROR_UNKNOWN_PROPERTY
// or ERROR_BAD_CONFIGURATION.
UINT LookUp(const GUID& product, std::wstring_view property, std::wstring* value) {
  // The table is read to its end even after a match, so a malformed line anywhere spoils every
  // lookup in it. Unlike the patch lists, it has no comment lines and trims no blanks: apart from
  // a closing CR, each character counts, and names match by exact case.
  std::string bytes;
  if (!ReadStateFile(TablePath(product), kMaxTableBytes, &bytes))
    return errno == ENOENT ? ERROR_UNKNOWN_PRODUCT : ERROR_BAD_CONFIGURATION;
  const std::optional<std::wstring> text = TryUtf8ToWide(bytes);
  if (!text) return ERROR_BAD_CONFIGURATION;
  std::wstringstream lines(*text);
  std::wstring line;
  std::optional<std::wstring> found;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t equals = line.find(L'=');
    if (equals == std::wstring::npos || equals == 0) return ERROR_BAD_CONFIGURATION;
    // The first of several lines with the same name wins. The split is at the first '=', so
    // "HelpLink=a=b" gives "a=b".
    if (!found && line.compare(0, equals, property) == 0 && equals == property.size())
      found = line.substr(equals + 1);
  }
  if (found) {
    *value = *found;
    return ERROR_SUCCESS;
  }
  // Reached only when the table has no such line. "UpgradeCode" is not in the known list, so a
  // product without one gives ERROR_UNKNOWN_PROPERTY, and the enumeration below passes over it.
  for (const wchar_t* known : kKnownProperties) {
    if (property == known) {
      value->clear();
      return ERROR_SUCCESS;
    }
  }
  return ERROR_UNKNOWN_PROPERTY;
}

}  // namespace

UINT MsiEnumRelatedProductsW(const wchar_t* upgrade_code, DWORD reserved, DWORD index,
                             wchar_t* product_buffer) {
  if (!upgrade_code || reserved != 0 || !product_buffer) return ERROR_INVALID_PARAMETER;
  const auto upgrade = ParseBracedGuid(upgrade_code);
  if (!upgrade) return ERROR_INVALID_PARAMETER;
  std::vector<GUID> products;
  std::error_code error;
  // With an error code given, a folder that cannot be opened yields an empty range, so a root
  // without any products ends in ERROR_NO_MORE_ITEMS.
  for (const auto& entry :
       std::filesystem::directory_iterator(HostRoot() / "msi" / "products", error)) {
    const std::string name = entry.path().filename().string();
    // 42 is the 38 characters of a braced GUID plus the 4 of ".txt"; other files in the folder are
    // skipped.
    if (name.size() != 42 || entry.path().extension() != ".txt") continue;
    const auto product = ParseBracedGuid(Utf8ToWide(name.substr(0, 38)));
    if (!product) continue;
    std::wstring value;
    // A damaged table drops only its own product from the enumeration and does not fail the call.
    if (LookUp(*product, L"UpgradeCode", &value) != ERROR_SUCCESS) continue;
    const auto recorded = ParseBracedGuid(value);
    // Both codes are formatted anew, so a difference in the case of the recorded digits does not
    // hide a match.
    if (recorded && FormatGuid(*recorded) == FormatGuid(*upgrade)) products.push_back(*product);
  }
  // Directory order is unspecified, and each call scans again; sorting lets a caller who counts
  // the index up meet each product once, as long as the set does not change in between.
  std::sort(products.begin(), products.end(),
            [](const GUID& a, const GUID& b) { return FormatGuid(a) < FormatGuid(b); });
  if (index >= products.size()) return ERROR_NO_MORE_ITEMS;
  const std::wstring code = FormatGuid(products[index]);
  // The copy includes the terminator, 39 characters in all. No size is passed in, so the caller
  // must provide that much room.
  std::wmemcpy(product_buffer, code.c_str(), code.size() + 1);
  return ERROR_SUCCESS;
}

UINT MsiGetProductInfoW(const wchar_t* product_code, const wchar_t* property, wchar_t* buffer,
                        DWORD* size) {
  if (!product_code || !property || !*property || (buffer && !size)) return ERROR_INVALID_PARAMETER;
  const auto product = ParseBracedGuid(product_code);
  if (!product) return ERROR_INVALID_PARAMETER;
  std::wstring value;
  if (const UINT status = LookUp(*product, property, &value); status != ERROR_SUCCESS)
    return status;
  // With neither buffer nor size, the call only tells whether the property can be answered.
  if (!size) return ERROR_SUCCESS;
  const DWORD length = static_cast<DWORD>(value.size());
  if (!buffer) {
    *size = length;
    return ERROR_SUCCESS;
  }
  // The terminator needs a place of its own: "1.2.3" does not fit a size of 5 but fits 6, and
  // `*size` becomes 5 either way.
  if (*size <= length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(buffer, value.data(), value.size());
  buffer[length] = L'\0';
  *size = length;
  return ERROR_SUCCESS;
}

namespace testing {

std::filesystem::path ProductTablePath(std::wstring_view product_code) {
  return TablePath(RequireGuid(product_code));
}

void SetProductInfo(std::wstring_view product_code,
                    const std::vector<std::pair<std::wstring, std::wstring>>& properties) {
  const std::filesystem::path path = ProductTablePath(product_code);
  std::string text;
  for (const auto& [name, value] : properties) {
    // '=' is barred from names only, because the reader ends the name at the first one. All
    // entries are checked before the write, so a refused one leaves the old table as it was.
    if (name.empty() || name.find_first_of(L"=\r\n") != std::wstring::npos ||
        value.find_first_of(L"\r\n") != std::wstring::npos)
      throw std::invalid_argument("product property cannot be stored: " + WideToUtf8(name));
    text += WideToUtf8(name) + "=" + WideToUtf8(value) + "\n";
  }
  detail::WriteOwnerOnlyTable(path, text);
}

void RemoveProductInfo(std::wstring_view product_code) {
  std::error_code ec;
  std::filesystem::remove(ProductTablePath(product_code), ec);
}

}  // namespace testing

}  // namespace platform::msi
