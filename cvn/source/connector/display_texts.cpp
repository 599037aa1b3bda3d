/*
 * Finds the texts shown for product events. LoadDisplayText reads the installed language from the
 * registry, turns it into a folder name such as en-US beside the connector's own module, loads the
 * text library from there and formats one message with its inserts. The lower helpers throw when
 * the registry or the module cannot be read; LoadDisplayText turns such exceptions into an empty
 * text, so its callers need not handle them. TaskDisplayName stands apart and uses fixed names.
 */
#include "connector/display_texts.h"

#include <array>
#include <exception>
#include <stdexcept>

#include "platform/base/locale.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace VELTA::CVN {
namespace {

constexpr wchar_t kInstallKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install";
constexpr DWORD kMinimumBuffer = 0x4000;

// The returned count includes the terminating null: "en" gives 3 and yields 2 characters. A count
// of 0 is a failure and 1 an empty name, and both give an empty string.
std::wstring LocaleName(DWORD lcid, platform::LCTYPE type) {
  std::array<wchar_t, 16> buffer{};
  const int written =
      platform::GetLocaleInfo(lcid, type, buffer.data(), static_cast<int>(buffer.size()));
  if (written <= 1) return {};
  return std::wstring(buffer.data(), static_cast<std::size_t>(written - 1));
}

constexpr DWORD kModuleNameSize = 260;
// A byte of the connector's own image, to find the module that holds it.
const char kConnectorAnchor = 0;

// A missing InstallLCID value is accepted and gives 0, which later means no language folder. A
// missing key, another read error or more than 4 bytes throws.
DWORD InstallLcid() {
  using namespace platform::registry;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    throw std::runtime_error("no install key");
  }
  DWORD type = 0;
  std::array<BYTE, 8> data{};
  DWORD size = static_cast<DWORD>(data.size());
  const LONG rc = RegQueryValueEx(key, L"InstallLCID", &type, data.data(), &size);
  // Closed before the result is checked, so the throw below does not leak the key.
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS || size > 4) throw std::runtime_error("InstallLCID unreadable");
  DWORD lcid = 0;
  // Puts the bytes together lowest first: 09 04 00 00 becomes 0x0409. A value shorter than 4 bytes
  // leaves the upper bits zero.
  for (DWORD i = 0; i < size; ++i) lcid |= static_cast<DWORD>(data[i]) << (8 * i);
  return lcid;
}

}  // namespace

std::wstring ConnectorFolder() {
  // Found by an address of its own code: a module of another name holding
  // the connector is found as well, and a missing one is a failure rather
  // than the host program's folder, where anything may lie.
  platform::HMODULE holder = nullptr;
  // The UNCHANGED_REFCOUNT flag means the handle carries no reference, so it must not be freed
  // here.
  if (!platform::GetModuleHandleEx(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<const wchar_t*>(&kConnectorAnchor), &holder) ||
      holder == nullptr) {
    throw std::runtime_error("connector module not found");
  }
  std::array<wchar_t, kModuleNameSize> buffer{};
  const DWORD length = platform::GetModuleFileName(holder, buffer.data(), kModuleNameSize);
  // A length equal to the buffer size means the name was cut off, and a shortened path would name
  // a wrong folder.
  if (length == 0 || length >= kModuleNameSize) {
    throw std::runtime_error("connector module name unreadable");
  }
  const std::wstring path(buffer.data(), length);
  const std::size_t slash = path.find_last_of(L"\\/");
  // The trailing separator is kept, so callers append a name directly; a path without one gives an
  // empty string.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Numbers outside the list, such as 6, get the "Invalid Task Name" text instead of an error.
std::wstring TaskDisplayName(std::uint16_t task) {
  switch (task) {
    case 1:
      return L"Quarantine";
    case 3:
      return L"Sandbox";
    case 5:
      return L"Settings";
    case 8:
      return L"Prevention";
    case 9:
      return L"TaskAudit";
    case 12:
      return L"Update";
    case 13:
      return L"Telemetry";
    default:
      return L"Invalid Task Name";
  }
}

// 0x0409 gives en-US. If either half is missing the result is empty, so no half name like "en-" is
// built.
std::wstring LanguageFolderName(DWORD lcid) {
  if (lcid == 0) return {};
  const std::wstring language = LocaleName(lcid, platform::LOCALE_SISO639LANGNAME);
  const std::wstring country = LocaleName(lcid, platform::LOCALE_SISO3166CTRYNAME);
  if (language.empty() || country.empty()) return {};
  return language + L"-" + country;
}

std::wstring DisplayTextLibraryPath(DWORD lcid) {
  return ConnectorFolder() + LanguageFolderName(lcid) + L"\\veltares.dll";
}

std::wstring LoadDisplayText(DWORD message_id, const std::vector<std::wstring>& inserts) {
  try {
    const std::wstring path = DisplayTextLibraryPath(InstallLcid());
    platform::HMODULE module = platform::LoadLibrary(path);
    std::vector<const wchar_t*> arguments;
    // These pointers borrow from inserts, which must stay unchanged until the message is
    // formatted.
    for (const auto& insert : inserts) arguments.push_back(insert.c_str());
    // A message without inserts gets an empty argument array, not none.
    arguments.push_back(nullptr);
    std::vector<wchar_t> buffer(kMinimumBuffer);
    const DWORD length = platform::FormatMessageW(
        platform::FORMAT_MESSAGE_FROM_HMODULE | platform::FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
        message_id, 0, buffer.data(), static_cast<DWORD>(buffer.size()), arguments.data(),
        inserts.size());  // a message naming more inserts than given has no text
    // The text is already copied into buffer, so the library can go before the result is built.
    if (module != nullptr) platform::FreeLibrary(module);
    if (length == 0) return {};
    std::wstring text(buffer.data(), length);
    // Message table texts usually end in a line break: "Done\r\n" has length 6 and is cut to 4.
    // One break at most is removed.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0)
      text.resize(text.size() - 2);
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace VELTA::CVN
