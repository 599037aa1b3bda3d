#include "settings/task_store/task_secret_dpapi.h"

#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/crypto/dpapi.h"

namespace VELTA::BL::detail {
namespace {

[[noreturn]] void Fail(const char* what) {
  const DWORD code = platform::GetLastError();
  throw std::runtime_error(std::string(what) + ": " +
                           platform::WideToUtf8(platform::Win32MessageText(code)));
}

constexpr DWORD kFlags =
    platform::crypto::CRYPTPROTECT_UI_FORBIDDEN | platform::crypto::CRYPTPROTECT_LOCAL_MACHINE;

}  // namespace

Settings::ByteVector DpapiTaskSecretProtector::Protect(const Settings::ByteVector& clear) const {
  std::vector<BYTE> out;
  if (!platform::crypto::CryptProtectData(std::vector<BYTE>(clear.begin(), clear.end()), L"",
                                          nullptr, kFlags, &out))
    Fail("unable to protect a task secret");
  return Settings::ByteVector(out.begin(), out.end());
}

Settings::ByteVector DpapiTaskSecretProtector::Unprotect(const Settings::ByteVector& stored) const {
  if (stored.empty()) return {};
  std::vector<BYTE> out;
  if (!platform::crypto::CryptUnprotectData(std::vector<BYTE>(stored.begin(), stored.end()),
                                            nullptr, nullptr, kFlags, &out))
    Fail("unable to unprotect a task secret");
  return Settings::ByteVector(out.begin(), out.end());
}

void BindTaskSecretProtection() {
  Settings::SetTaskSecretProtector(std::make_shared<const DpapiTaskSecretProtector>());
}

std::optional<std::wstring> TaskFolderName(std::wstring_view task_id) {
  const auto guid = platform::ParseGuid(task_id);
  if (!guid) return std::nullopt;
  return platform::FormatGuid(*guid, platform::GuidFormat::kBracesUpper);
}

}  // namespace VELTA::BL::detail
