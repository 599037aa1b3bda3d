// Package conditions are outside input: any text evaluates to one of the four
// answers, within its bounds of length and nesting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/text.h"
#include "platform/msi/install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace msi = platform::msi;
  if (size > (1u << 20)) return 0;
  static const msi::MSIHANDLE session = [] {
    const msi::MSIHANDLE handle = msi::host::CreateDeferredSession(L"");
    msi::host::SetProperty(handle, L"VersionNT", L"603");
    msi::host::SetProperty(handle, L"INSTALLDIR", L"C:\\Program Files\\Velta\\");
    msi::host::SetProperty(handle, L"REMOVE", L"ALL");
    return handle;
  }();
  const std::wstring condition =
      platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  const int result = msi::MsiEvaluateConditionW(session, condition.c_str());
  if (result < msi::MSICONDITION_FALSE || result > msi::MSICONDITION_ERROR) __builtin_trap();
  return 0;
}
