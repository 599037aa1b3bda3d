// The Windows Installer's product information, as far as the service asks for
// it: MsiGetProductInfoW.
//
// Each installed product keeps its properties in a table under the host root,
//   <root>/msi/products/{PRODUCT-CODE}.txt   (upper-case code in braces)
// which the installer host and tests write: UTF-8 "Name=Value" lines. A
// product without such a file is not installed. A table that does not have
// this shape, is larger than 64 KiB or could have been written by another
// account gives ERROR_BAD_CONFIGURATION. The folder and the files are
// owner-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::msi {

// Property names of MsiGetProductInfo.
inline constexpr const wchar_t* INSTALLPROPERTY_INSTALLEDPRODUCTNAME = L"InstalledProductName";
inline constexpr const wchar_t* INSTALLPROPERTY_VERSIONSTRING = L"VersionString";
inline constexpr const wchar_t* INSTALLPROPERTY_PUBLISHER = L"Publisher";
inline constexpr const wchar_t* INSTALLPROPERTY_INSTALLLOCATION = L"InstallLocation";

// MsiGetProductInfoW: the property's value copied with its terminator;
// *size is the buffer's length in characters and becomes the value's length
// without the terminator. A null buffer asks for the length only. A buffer
// too short gives ERROR_MORE_DATA with the length. A product code that is
// not a GUID in braces, a null property or a null size with a buffer gives
// ERROR_INVALID_PARAMETER; a product not installed ERROR_UNKNOWN_PRODUCT; a
// property the product did not record is empty when the installer knows its
// name, else ERROR_UNKNOWN_PROPERTY.
UINT MsiGetProductInfoW(const wchar_t* product_code, const wchar_t* property, wchar_t* buffer,
                        DWORD* size);

// MsiEnumRelatedProductsW: the index-th installed product (in the order of
// the product codes) whose table records the upgrade code as its
// "UpgradeCode" property, written in braces and upper case into
// `product_buffer` (39 characters with the terminator). ERROR_NO_MORE_ITEMS
// past the last one; ERROR_INVALID_PARAMETER for an upgrade code that is not
// a GUID in braces, a reserved value other than 0 or a null buffer.
UINT MsiEnumRelatedProductsW(const wchar_t* upgrade_code, DWORD reserved, DWORD index,
                             wchar_t* product_buffer);

// Test and installer-host control: the product's properties.
namespace testing {

std::filesystem::path ProductTablePath(std::wstring_view product_code);
// Writes the product's table (atomically, owner-only): the product is
// installed. Throws std::invalid_argument for a code that is not a GUID or a
// name or value the table cannot hold, std::system_error when it cannot be
// written.
void SetProductInfo(std::wstring_view product_code,
                    const std::vector<std::pair<std::wstring, std::wstring>>& properties);
// The product is no longer installed.
void RemoveProductInfo(std::wstring_view product_code);

}  // namespace testing

}  // namespace platform::msi
