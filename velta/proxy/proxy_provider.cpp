#include "velta/proxy/proxy_provider.h"

#include <cwctype>
#include <limits>
#include <stdexcept>
#include <utility>

#include "component/network/url.h"
#include "platform/base/global_memory.h"
#include "platform/base/text.h"
#include "platform/net/winhttp.h"
#include "platform/security/thread_token.h"
#include "platform/threading/sync.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/system/error.h"
#include "velta/proxy/proxy_credential_provider_session.h"
#include "velta/proxy/proxy_log.h"

namespace VELTA::BL {

namespace {

namespace net = platform::net;
using Settings::HostProxyInfo;
using Settings::UserCredentials;

// Frees the strings a WinHTTP call handed out, on every path.
class GlobalStrings {
 public:
  explicit GlobalStrings(std::initializer_list<wchar_t*> strings) : strings_(strings) {}
  ~GlobalStrings() {
    for (wchar_t* s : strings_) {
      if (s != nullptr) platform::GlobalFree(s);
    }
  }
  GlobalStrings(const GlobalStrings&) = delete;
  GlobalStrings& operator=(const GlobalStrings&) = delete;

 private:
  std::vector<wchar_t*> strings_;
};

const char* Flag(bool value) {
  return value ? "true" : "false";
}

bool IsPresent(const HostProxyInfo& info) {
  return !info.ProxyHost.empty() && info.ProxyPort != 0;
}

bool IsPresent(const UserCredentials& credentials) {
  return !credentials.Username.empty() && !credentials.Password.empty();
}

bool Same(const HostProxyInfo& a, const HostProxyInfo& b) {
  return a.ProxyHost == b.ProxyHost && a.ProxyPort == b.ProxyPort &&
         a.BypassLocalAddresses == b.BypassLocalAddresses && a.UseAutoDetect == b.UseAutoDetect &&
         a.AutoConfigUrl == b.AutoConfigUrl;
}

bool Same(const Settings::ActiveProxy& a, const Settings::ActiveProxy& b) {
  return Same(a.Info, b.Info) && a.Auth.Username == b.Auth.Username &&
         a.Auth.Password == b.Auth.Password;
}

bool IsDefault(const Settings::ProxyProviderSettings& settings) {
  const Settings::ProxyProviderSettings fresh;
  const auto& revision = settings.Base.Revision;
  return revision.Local == fresh.Base.Revision.Local &&
         revision.Enforced == fresh.Base.Revision.Enforced &&
         revision.Locked == fresh.Base.Revision.Locked &&
         Same(settings.ActiveProxy.Local, fresh.ActiveProxy.Local) &&
         Same(settings.ActiveProxy.Enforced, fresh.ActiveProxy.Enforced) &&
         settings.ActiveProxy.Locked == fresh.ActiveProxy.Locked;
}

// std::stol as the product's 32-bit long gives it: leading blanks, a sign,
// decimal digits up to the first other character.
long StolPort(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  const std::size_t first_digit = i;
  long long value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    if (overflow) continue;
    value = value * 10 + (text[i] - L'0');
    overflow = value > static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;
  }
  if (i == first_digit) throw std::invalid_argument("invalid stol argument");
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    throw std::out_of_range("stol argument out of range");
  }
  return static_cast<long>(value);
}

std::string Describe(const HostProxyInfo& info, const char* prefix) {
  std::string text;
  text += platform::WideToUtf8(info.ProxyHost);
  text += "\n";
  text += prefix;
  text += "auto detect: ";
  text += Flag(info.UseAutoDetect);
  text += "\n";
  text += prefix;
  text += "auto config url: ";
  text += platform::WideToUtf8(info.AutoConfigUrl);
  return text;
}

}  // namespace

ProxyProvider::ProxyProvider(const Settings::ProxyProviderSettings& settings, CryptoSource crypto)
    : ProxyProvider(settings, std::move(crypto), PromptOptions{}) {}

ProxyProvider::ProxyProvider(const Settings::ProxyProviderSettings& settings, CryptoSource crypto,
                             PromptOptions prompt)
    : settings_(settings),
      stop_event_(platform::threading::CreateEvent(false, false)),
      crypto_(std::move(crypto)),
      prompt_(std::move(prompt)) {
  if (stop_event_ == nullptr) throw std::runtime_error("Unable to create the prompt stop event");
}

ProxyProvider::~ProxyProvider() {
  platform::threading::SetEvent(stop_event_);
  // A prompt still running holds the mutex until it has seen the stop.
  std::lock_guard prompt(prompt_mutex_);
  platform::CloseHandle(stop_event_);
}

std::optional<HostProxyInfo> ProxyProvider::ResolveHostProxy(const std::wstring&) {
  return ResolveHostProxy();
}

std::optional<HostProxyInfo> ProxyProvider::ResolveHostProxy() {
  try {
    PROXY_LOG(500) << "resolving proxy start";
    const std::optional<HostProxyInfo> stored = GetStoredProxy();
    if (stored) {
      PROXY_LOG(500) << "found proxy in storage: " << Describe(*stored, "");
    }
    std::optional<HostProxyInfo> detected = DetectHostProxy();
    if (!detected) {
      PROXY_LOG(500) << "no host proxy";
      return std::nullopt;
    }
    if (stored && stored->ProxyHost == detected->ProxyHost &&
        stored->ProxyPort == detected->ProxyPort) {
      return detected;
    }
    PROXY_LOG(500) << "detected host proxy: " << Describe(*detected, "");
    StoreProxy(*detected);
    return detected;
  } catch (const std::exception& e) {
    PROXY_LOG(200) << "unexpected result when detect proxy: " << e.what();
    return std::nullopt;
  }
}

std::optional<HostProxyInfo> ProxyProvider::DetectHostProxy() {
  net::WINHTTP_PROXY_INFO machine{};
  if (net::WinHttpGetDefaultProxyConfiguration(&machine)) {
    GlobalStrings strings{machine.lpszProxy, machine.lpszProxyBypass};
    if (machine.dwAccessType != net::WINHTTP_ACCESS_TYPE_NO_PROXY && machine.lpszProxy != nullptr) {
      const std::wstring list(machine.lpszProxy);
      HostProxyInfo info = ProxyInfoFromUrl(list.substr(0, list.find_first_of(L" ,;")));
      PROXY_LOG(500) << "default host proxy: " << info.ProxyHost;
      return info;
    }
  }

  net::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  BOOL read = net::FALSE;
  {
    platform::security::Token token = GetActiveUserToken();
    const DWORD error = platform::security::ImpersonateLoggedOnUser(token);
    if (error != ERROR_SUCCESS)
      throw error::win32exception(error, "proxyprovider", __LINE__, "Unable to impersonate user");
    read = net::WinHttpGetIEProxyConfigForCurrentUser(&config);
    platform::security::RevertToSelf();
  }
  GlobalStrings strings{config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass};
  if (!read) return std::nullopt;
  HostProxyInfo info;
  if (config.lpszProxy != nullptr) {
    info = ProxyInfoFromUrl(config.lpszProxy);
  } else {
    info.UseAutoDetect = config.fAutoDetect != net::FALSE;
    if (config.lpszAutoConfigUrl != nullptr) info.AutoConfigUrl = config.lpszAutoConfigUrl;
  }
  PROXY_LOG(500) << "ie host proxy: " << Describe(info, "ie ");
  return info;
}

std::optional<UserCredentials> ProxyProvider::GetProxyAuth(const std::wstring& proxy_url) {
  try {
    if (auto stored = GetStoredAuth()) return stored;
    const HostProxyInfo proxy = ProxyInfoFromUrl(proxy_url);
    PROXY_LOG(200) << "Prompt auth for proxy: " << proxy.ProxyHost;
    std::optional<UserCredentials> credentials = AskCredentials(proxy);
    if (!credentials) return std::nullopt;
    StoreAuth(*credentials);
    return credentials;
  } catch (const std::exception& e) {
    PROXY_LOG(200) << "unexpected result when detect proxy auth: " << e.what();
    return std::nullopt;
  }
}

std::optional<UserCredentials> ProxyProvider::AskCredentials(const HostProxyInfo& proxy) {
  try {
    platform::security::Token token = GetActiveUserToken();
    std::lock_guard prompt(prompt_mutex_);
    const std::wstring uuid = platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
    ProxyCredentialProviderSession session(stop_event_, token, uuid, prompt_.timeout_seconds,
                                           prompt_.program_folder, prompt_.pause_ms);
    PROXY_LOG(500) << "Aks credit process created";
    const PromptAnswer answer = session.ask(proxy.ProxyHost);
    if (answer.user.empty() || answer.password.empty()) {
      PROXY_LOG(200) << "Ask credential failed";
      return std::nullopt;
    }
    // The password's UTF-16LE bytes, in a buffer wiped when it goes.
    tool::secure_buffer plaintext(answer.password.size() * 2);
    for (std::size_t i = 0; i < answer.password.size(); ++i) {
      plaintext[2 * i] = static_cast<std::uint8_t>(answer.password[i] & 0xFF);
      plaintext[2 * i + 1] = static_cast<std::uint8_t>(answer.password[i] >> 8);
    }
    UserCredentials credentials;
    credentials.Username = platform::FromUtf16(answer.user);
    credentials.Password = crypto_().Encrypt(std::move(plaintext));
    PROXY_LOG(500) << "aks credit process finished. user: " << credentials.Username
                   << ", paswordlength: " << answer.password.size();
    return credentials;
  } catch (const std::exception& e) {
    PROXY_LOG(200) << "Cannot get proxy auth:" << e.what();
    return std::nullopt;
  }
}

void ProxyProvider::ClearCache() {
  std::lock_guard lock(settings_mutex_);
  if (IsDefault(settings_)) return;
  settings_ = Settings::ProxyProviderSettings{};
  PROXY_LOG(200) << "Proxy cache were erased";
}

std::optional<HostProxyInfo> ProxyProvider::GetStoredProxy() const {
  std::lock_guard lock(settings_mutex_);
  const HostProxyInfo& info = settings_.ActiveProxy.Get().Info;
  if (!IsPresent(info)) return std::nullopt;
  return info;
}

std::optional<UserCredentials> ProxyProvider::GetStoredAuth() const {
  std::lock_guard lock(settings_mutex_);
  const UserCredentials& credentials = settings_.ActiveProxy.Get().Auth;
  if (!IsPresent(credentials)) return std::nullopt;
  return credentials;
}

void ProxyProvider::StoreProxy(const HostProxyInfo& info) {
  Store([&](Settings::ActiveProxy& active) { active.Info = info; });
}

void ProxyProvider::StoreAuth(const UserCredentials& credentials) {
  Store([&](Settings::ActiveProxy& active) { active.Auth = credentials; });
}

void ProxyProvider::Store(const std::function<void(Settings::ActiveProxy&)>& change) {
  Settings::ProxyProviderSettings copy;
  {
    std::lock_guard lock(settings_mutex_);
    change(settings_.ActiveProxy.Local);
    copy = settings_;
  }
  signal_(copy);
}

HostProxyInfo ProxyProvider::ProxyInfoFromUrl(const std::wstring& url) {
  std::wstring text = url;
  if (text.size() >= 4 && platform::EqualsNoCase(std::wstring_view(text).substr(0, 4), L"URL:"))
    text.erase(0, 4);
  const ozu::network::UrlParts parts = ozu::network::ParseUrl(text);
  HostProxyInfo info;
  info.ProxyHost = parts.host.str();
  if (!parts.port.empty()) info.ProxyPort = static_cast<std::uint32_t>(StolPort(parts.port.str()));
  return info;
}

}  // namespace VELTA::BL
