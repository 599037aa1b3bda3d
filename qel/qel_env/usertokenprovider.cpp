#include <exception>

#include "component/ozu/exception.h"
#include "platform/base/error.h"
#include "platform/security/logon.h"
#include "platform/security/thread_token.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/service_locator.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/system/logon_user.h"

namespace REZI::QEL {

namespace {

namespace security = platform::security;
using qel_env::result_t;

constexpr char kTokenSource[] = "qel\\qel_env\\usertokenprovider";
constexpr result_t kWin32Flag = 0xA0000000u;

[[noreturn]] void ThrowToken(int line, result_t code, const wchar_t* text) {
  ozu::throw_system_exception(kTokenSource, line, code, text);
}

// The calling thread's token, or the process token duplicated for
// impersonation; every handle taken closes with its holder.
security::Token CurrentToken() {
  security::Token token;
  if (security::OpenThreadToken(security::TOKEN_QUERY | security::TOKEN_IMPERSONATE, true,
                                &token) == 0) {
    return token;
  }
  security::Token process;
  if (const DWORD error = security::OpenCurrentProcessToken(
          security::TOKEN_QUERY | security::TOKEN_IMPERSONATE | security::TOKEN_DUPLICATE,
          &process);
      error != 0) {
    ThrowToken(170, error, L"could not get security token");
  }
  security::Token duplicate;
  if (const DWORD error =
          security::DuplicateToken(process, security::SecurityImpersonation, &duplicate);
      error != 0) {
    ThrowToken(179, error, L"could not duplicate token");
  }
  return duplicate;
}

void WrapToken(ozu::IServiceLocator* locator, security::Token handle, int create_line,
               token::IToken** out) {
  UserToken* made = nullptr;
  if (const result_t code = qel_env::CreateOverLocator(locator, &made, std::move(handle));
      ozu::Failed(code)) {
    ThrowToken(create_line, code, L"Can not create REZI::QEL::UserToken");
  }
  auto held = qel_env::objptr<UserToken>::Attach(made);
  if (const result_t code =
          held->QueryInterface(token::IToken::kIid, reinterpret_cast<void**>(out));
      ozu::Failed(code)) {
    ThrowToken(create_line + 2, code, L"QueryInterface failed: token::IToken");
  }
}

// What the provider's operations return for the exception in flight.
result_t CaughtResult() {
  try {
    throw;
  } catch (const ozu::SystemException& e) {
    return e.GetResultCode() | kWin32Flag;
  } catch (...) {
    return ozu::result::kUnspecified;
  }
}

// The password as wide text in a buffer wiped when it goes, terminated.
tool::secure_buffer WidePassword(const ozu::types::wstring_t& password) {
  tool::secure_buffer wide((password.size() + 1) * sizeof(wchar_t));
  auto* out = reinterpret_cast<wchar_t*>(wide.data());
  std::size_t n = 0;
  for (std::size_t i = 0; i < password.size(); ++i) {
    char32_t c = password[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < password.size() && password[i + 1] >= 0xDC00 &&
        password[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (password[i + 1] - 0xDC00);
      ++i;
    }
    out[n++] = static_cast<wchar_t>(c);
  }
  out[n] = 0;
  return wide;
}

}  // namespace

UserToken::UserToken(ozu::IServiceLocator* locator, platform::security::Token handle)
    : LocatorObject(locator), handle_(std::move(handle)) {}

result_t UserToken::Impersonate() {
  if (const DWORD error = security::SetThreadToken(&handle_); error != 0) {
    return error | kWin32Flag;
  }
  return ozu::result::kOk;
}

result_t RevertToSelfUserToken::Impersonate() {
  if (const DWORD error = security::RevertToSelf(); error != 0) return error | kWin32Flag;
  return ozu::result::kOk;
}

result_t UserTokenProvider::GetCurrentToken(token::IToken** out) {
  if (out == nullptr) return ozu::result::kUnspecified;
  try {
    WrapToken(locator(), CurrentToken(), 81, out);
    return ozu::result::kOk;
  } catch (...) {
    return CaughtResult();
  }
}

result_t UserTokenProvider::GetImpersonationToken(token::IToken** out) {
  if (out == nullptr) return ozu::result::kUnspecified;
  try {
    WrapToken(locator(), CurrentToken(), 130, out);
    return ozu::result::kOk;
  } catch (...) {
    return CaughtResult();
  }
}

result_t UserTokenProvider::LogonUser(const ozu::types::wstring_t& user,
                                      const ozu::types::wstring_t& password, token::IToken** out) {
  if (out == nullptr) return ozu::result::kUnspecified;
  try {
    const std::wstring name = platform::FromUtf16(user.view());
    const tool::secure_buffer secret = WidePassword(password);
    security::Token handle;
    if (!winapi::logon_user(&handle, name, reinterpret_cast<const wchar_t*>(secret.data()),
                            security::LOGON32_LOGON_NETWORK_CLEARTEXT,
                            security::LOGON32_PROVIDER_DEFAULT, true)) {
      ThrowToken(106, platform::GetLastError(), L"logon_user failed");
    }
    WrapToken(locator(), std::move(handle), 110, out);
    return ozu::result::kOk;
  } catch (...) {
    return CaughtResult();
  }
}

result_t UserTokenProvider::GetRevertToSelfToken(token::IToken** out) {
  if (out == nullptr) return ozu::result::kUnspecified;
  try {
    RevertToSelfUserToken* made = nullptr;
    if (const result_t code = qel_env::CreateOverLocator(locator(), &made); ozu::Failed(code)) {
      ThrowToken(152, code, L"Can not create REZI::QEL::RevertToSelfUserToken");
    }
    auto held = qel_env::objptr<RevertToSelfUserToken>::Attach(made);
    if (ozu::Failed(held->QueryInterface(token::IToken::kIid, reinterpret_cast<void**>(out)))) {
      return ozu::result::kUnspecified;
    }
    return ozu::result::kOk;
  } catch (...) {
    return ozu::result::kUnspecified;
  }
}

}  // namespace REZI::QEL

namespace qel_env {

result_t GetTokenProviderFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                 ozu::IObjectFactory** out) {
  return GetFactoryOf<REZI::QEL::UserTokenProvider, qel::ids::kTokenProviderClass>(locator,
                                                                                   class_id, out);
}

objptr<token::ITokenProvider> CreateUserTokenProvider(ozu::IServiceLocator* locator) {
  result_t code = ozu::result::kOk;
  auto provider = MakeOverLocator<REZI::QEL::UserTokenProvider, token::ITokenProvider>(
      ozu_utils::WeakView(locator), &code);
  if (!provider) {
    ozu::throw_system_exception("qel\\qel_env\\usertokenprovider", 0, code,
                                L"Can not create REZI::QEL::UserTokenProvider");
  }
  return provider;
}

}  // namespace qel_env
