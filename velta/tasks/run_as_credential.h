// A task's 'Run As' identity as stored: the account and the encrypted
// password, with the function that decrypts it. The clear password exists only
// for a logon call, in a buffer wiped on release, and never reaches a log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "tool/crypt/secure_buffer.h"

namespace platform::security {
class Token;
}

namespace VELTA::BL {

// Wide text wiped when released.
class SecureWideText {
 public:
  SecureWideText() = default;
  explicit SecureWideText(std::vector<wchar_t> text) : text_(std::move(text)) {}
  SecureWideText(SecureWideText&& other) noexcept : text_(std::move(other.text_)) {}
  SecureWideText& operator=(SecureWideText&& other) noexcept;
  SecureWideText(const SecureWideText&) = delete;
  SecureWideText& operator=(const SecureWideText&) = delete;
  ~SecureWideText() { Wipe(); }
  // NUL-terminated.
  const wchar_t* c_str() const;
  std::size_t size() const { return text_.empty() ? 0 : text_.size() - 1; }

 private:
  void Wipe() noexcept;
  std::vector<wchar_t> text_;  // with its terminator
};

class RunAsCredential {
 public:
  // Decrypts the stored bytes into the clear password (UTF-16LE bytes).
  using Decryptor = std::function<tool::secure_buffer(const std::vector<std::uint8_t>&)>;
  RunAsCredential(std::wstring account, std::vector<std::uint8_t> encrypted_password,
                  Decryptor decrypt);
  const std::wstring& GetAccount() const { return account_; }
  // The clear password.
  SecureWideText DecryptPassword() const;

 private:
  std::wstring account_;
  std::vector<std::uint8_t> encrypted_;
  Decryptor decrypt_;
};

// Logs the account on with a network clear-text logon (type 8) and the
// default provider: "domain\user" is split, a name with "@" goes whole with no
// domain, any other name logs on in the domain ".". On Windows 2000 the call
// runs with SeTcbPrivilege enabled. A failure throws error::win32exception
// (the last error) "unable to logon user" from "velta/task", line 16.
platform::security::Token LogonUserAccount(const std::wstring& account,
                                           const SecureWideText& password);

}  // namespace VELTA::BL
