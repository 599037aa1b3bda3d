/*
 * Answers attribute questions about one registry value from a record taken at construction. The
 * constructor splits the path into hive and key path once, so the accessors and the attribute
 * method only read the results. An attribute path is turned into its index in a table, and that
 * index picks the field; raw bytes become text through static helpers that use nothing but the
 * data and its type number.
 */
#include "tool/system_audit/ioc/terms/registry_item.h"

#include <cstring>
#include <utility>

#include "platform/base/text.h"
#include "tool/bl_util/find_no_case.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc::terms {

namespace {

// The position of a path here is its case number in attribute(), so an entry inserted in the
// middle shifts the meaning of those after it. New paths go at the end, with a matching case.
constexpr std::wstring_view kRegistryPaths[] = {
    L"RegistryItem/Path",
    L"RegistryItem/KeyPath",
    L"RegistryItem/Hive",
    L"RegistryItem/ValueName",
    L"RegistryItem/Value",
    L"RegistryItem/Text",
    L"RegistryItem/Type",
    L"RegistryItem/Modified",
    L"RegistryItem/NumSubKeys",
    L"RegistryItem/NumValues",
    L"RegistryItem/ReportedLengthInBytes",
    L"RegistryItem/Username",
    L"RegistryItem/SecurityID",
    L"RegistryItem/pid",
    L"RegistryItem/upid",
};

// The hives a path is split after, in the order they are looked for.
constexpr const wchar_t* kHives[] = {
    L"HKEY_LOCAL_MACHINE\\HARDWARE",
    L"HKEY_LOCAL_MACHINE\\BCD00000000",
    L"HKEY_LOCAL_MACHINE\\SYSTEM",
    L"HKEY_LOCAL_MACHINE\\SOFTWARE",
    L"HKEY_LOCAL_MACHINE\\SECURITY",
    L"HKEY_LOCAL_MACHINE\\SAM",
    L"HKEY_USERS\\.DEFAULT",
    L"HKEY_USERS\\S-1-5-18",
    L"HKEY_USERS\\S-1-5-19",
    L"HKEY_USERS\\S-1-5-20",
    L"HKEY_CLASSES_ROOT",
    L"HKEY_CURRENT_USER",
};

// A number of up to `width` bytes, little-endian: a shorter value (any writer
// can store one) is read as the bytes it has, zero-extended.
std::uint64_t little_endian(const std::vector<std::uint8_t>& data, std::size_t width) {
  // The bytes 34 12 give 0x1234, and no bytes at all give 0. The cast to 64 bits comes before the
  // shift because a promoted int could not be shifted by 32 or more; width must stay at 8 or below
  // for the same reason.
  std::uint64_t value = 0;
  const std::size_t n = data.size() < width ? data.size() : width;
  for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{data[i]} << (8 * i);
  return value;
}

std::wstring utf16_text(const std::vector<std::uint8_t>& data) {
  // Clearing the lowest bit of the size drops an odd last byte, so 5 bytes are decoded as 4 and
  // the decoder gets whole UTF-16 units.
  return platform::Utf16LeDecode(data.data(), data.size() & ~std::size_t{1});
}

}  // namespace

// key_path_ is read from info_, not from the moved-from parameter, which relies on info_ being
// declared first. It starts as the whole path and stays so when no hive matches, as with a user
// key under HKEY_USERS\S-1-5-21.
registry_item::registry_item(system_audit::registry_key_info info)
    : info_(std::move(info)), key_path_(info_.path) {
  try {
    for (const wchar_t* hive : kHives) {
      const std::size_t at = VELTA::BL::FindNoCase(info_.path, hive);
      if (at == std::wstring::npos) continue;
      const std::size_t end = at + std::wcslen(hive);
      // HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\App splits into HKEY_LOCAL_MACHINE\SOFTWARE and
      // Vendor\App, the separator being skipped by end + 1. A path that ends with the hive name is
      // not split, since substr(end + 1) would then start past the end and throw.
      if (end < info_.path.size()) {
        hive_ = info_.path.substr(0, end);
        key_path_ = info_.path.substr(end + 1);
      }
      break;
    }
  } catch (const std::exception& e) {
    logger().stream(200) << "registry_item unable to get hive '" << info_.path << "': " << e.what();
  }
}

std::wstring registry_item::data_text(const std::vector<std::uint8_t>& data, std::int32_t type) {
  switch (type) {
    case 1:  // REG_SZ
    case 2:  // REG_EXPAND_SZ
    case 6:  // REG_LINK
      return utf16_text(data);
    case 3:  // REG_BINARY
    case 8:
    case 9:
    case 10:
      return convertor::to_hex_wstring(data);
    case 4:  // REG_DWORD
      return std::to_wstring(static_cast<std::uint32_t>(little_endian(data, 4)));
    case 5: {  // REG_DWORD_BIG_ENDIAN
      const auto v = static_cast<std::uint32_t>(little_endian(data, 4));
      // Reverses the four bytes: 00 00 01 02 is first read as 0x02010000 and comes out as 0x0102,
      // the text 258.
      return std::to_wstring(((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) |
                             (v >> 24));
    }
    case 7: {  // REG_MULTI_SZ
      std::wstring text = utf16_text(data);
      // Each NUL in the decoded text becomes a bar, the terminators included, so a NUL b NUL NUL
      // reads a|b||.
      for (wchar_t& c : text)
        if (c == L'\0') c = L'|';
      return text;
    }
    case 11:  // REG_QWORD
      // Printed as signed, unlike the 32-bit types: eight FF bytes give -1, while four FF bytes as
      // REG_DWORD give 4294967295.
      return std::to_wstring(static_cast<std::int64_t>(little_endian(data, 8)));
    case system_audit::REG_HUMAN:
      return std::wstring(data.begin(), data.end());
    default:
      return std::wstring();
  }
}

std::wstring registry_item::type_name(std::int32_t type) {
  static constexpr const wchar_t* kNames[] = {
      L"REG_NONE",
      L"REG_SZ",
      L"REG_EXPAND_SZ",
      L"REG_BINARY",
      L"REG_DWORD",
      L"REG_DWORD_BIG_ENDIAN",
      L"REG_LINK",
      L"REG_MULTI_SZ",
      L"REG_RESOURCE_LIST",
      L"REG_FULL_RESOURCE_DESCRIPTOR",
      L"REG_RESOURCE_REQUIREMENTS_LIST",
      L"REG_QWORD",
  };
  if (type == system_audit::REG_HUMAN) return L"REG_HUMAN";
  // Keeps the index inside the table, whose positions are the type numbers 0 to 11. A longer table
  // needs this bound raised too.
  if (type < 0 || type > 11) return L"REG_NONE";
  return kNames[type];
}

std::wstring registry_item::name() const {
  return L"RegistryItem";
}

term_value registry_item::attribute(const std::wstring& path) const {
  // An unmatched path becomes the largest size_t, which no case uses, so it reaches the default
  // branch.
  switch (find_path(path, kRegistryPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_text_value(info_.value_name.empty() ? info_.path
                                                      : info_.path + L"\\" + info_.value_name);
    case 1:
      return make_text_value(key_path_);
    case 2:
      return make_text_value(hive_);
    case 3:
      return make_text_value(info_.value_name);
    case 4:
      // Value carries the raw bytes in base64 whatever the type, while Text below is the same data
      // read according to its type.
      return make_text_value(convertor::to_base64_wstring(info_.data));
    case 5:
      return make_text_value(data_text(info_.data, info_.type));
    case 6:
      return make_text_value(type_name(info_.type));
    case 7:
      return make_int64_value(convertor::filetime_to_unix_time(info_.last_write_time));
    case 8:
      return make_uint32_value(info_.subkey_count);
    case 9:
      return make_uint32_value(info_.value_count);
    case 10:
      return make_uint32_value(static_cast<std::uint32_t>(info_.data.size()));
    case 11:
      return make_text_value(user_name_.get(info_.owner_sid));
    case 12:
      return make_text_value(info_.owner_sid);
    case 13:
      return make_uint32_value(info_.pid);
    case 14:
      return make_uint64_value(info_.upid);
    default:
      throw_unknown_attribute();
  }
}

bool registry_item::exists(const std::wstring& path) const {
  return find_path(path, kRegistryPaths).has_value();
}

}  // namespace system_audit::ioc::terms
