#include "velta/tasks/run_as_credential.h"

#include <algorithm>

#include "platform/base/error.h"
#include "platform/security/logon.h"
#include "platform/security/token.h"
#include "tool/system/error.h"
#include "tool/system/logon_user.h"

namespace VELTA::BL {

SecureWideText& SecureWideText::operator=(SecureWideText&& other) noexcept {
  if (this != &other) {
    Wipe();
    text_ = std::move(other.text_);
  }
  return *this;
}

const wchar_t* SecureWideText::c_str() const {
  static const wchar_t kEmpty[] = L"";
  return text_.empty() ? kEmpty : text_.data();
}

void SecureWideText::Wipe() noexcept {
  volatile wchar_t* p = text_.data();
  for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
}

RunAsCredential::RunAsCredential(std::wstring account, std::vector<std::uint8_t> encrypted_password,
                                 Decryptor decrypt)
    : account_(std::move(account)),
      encrypted_(std::move(encrypted_password)),
      decrypt_(std::move(decrypt)) {}

SecureWideText RunAsCredential::DecryptPassword() const {
  const tool::secure_buffer clear = decrypt_(encrypted_);
  // UTF-16LE code units; the password stops at a terminator if one is there.
  std::vector<wchar_t> text;
  text.reserve(clear.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < clear.size(); i += 2) {
    wchar_t unit = static_cast<wchar_t>(clear[i] | (clear[i + 1] << 8));
    if (unit == 0) break;
    // A surrogate pair is one character here.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < clear.size()) {
      const wchar_t low = static_cast<wchar_t>(clear[i + 2] | (clear[i + 3] << 8));
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    text.push_back(unit);
  }
  text.push_back(0);
  return SecureWideText(std::move(text));
}

}  // namespace VELTA::BL

namespace VELTA::BL {

platform::security::Token LogonUserAccount(const std::wstring& account,
                                           const SecureWideText& password) {
  std::wstring user = account;
  std::wstring domain;
  if (const auto slash = account.find(L'\\'); slash != std::wstring::npos) {
    domain = account.substr(0, slash);
    user = account.substr(slash + 1);
  } else if (account.find(L'@') == std::wstring::npos) {
    domain = L".";
  }
  platform::security::Token token;
  if (!winapi::logon_user_in_domain(&token, user, domain, password.c_str(),
                                    platform::security::LOGON32_LOGON_NETWORK_CLEARTEXT,
                                    platform::security::LOGON32_PROVIDER_DEFAULT, true))
    throw error::win32exception(platform::GetLastError(), "velta/task", 16,
                                "unable to logon user");
  return token;
}

}  // namespace VELTA::BL
