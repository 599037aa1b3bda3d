// Record templates come from packages and custom-action data: any template
// formats within its bounds, or is refused, and the length protocol holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/msi/install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace msi = platform::msi;
  if (size > (1u << 20)) return 0;
  static const msi::MSIHANDLE session = [] {
    const msi::MSIHANDLE handle = msi::host::CreateDeferredSession(L"Key=Value");
    msi::host::SetProperty(handle, L"P", L"[P]");
    msi::host::SetProperty(handle, L"N", L"P");
    return handle;
  }();
  const std::wstring text =
      platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  const msi::MSIHANDLE record = msi::MsiCreateRecord(3);
  msi::MsiRecordSetStringW(record, 0, text.c_str());
  msi::MsiRecordSetStringW(record, 1, L"[1]");
  msi::MsiRecordSetInteger(record, 2, 7);
  DWORD length = 0;
  wchar_t empty[1];
  if (msi::MsiFormatRecordW(session, record, empty, &length) == ERROR_MORE_DATA) {
    std::vector<wchar_t> buffer(length + 1);
    DWORD room = length + 1;
    if (msi::MsiFormatRecordW(session, record, buffer.data(), &room) != ERROR_SUCCESS ||
        room != length)
      __builtin_trap();
  }
  msi::MsiProcessMessage(session, msi::INSTALLMESSAGE_INFO, record);
  msi::MsiCloseHandle(record);
  return 0;
}
