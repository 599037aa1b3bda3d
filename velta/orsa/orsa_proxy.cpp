#include "velta/orsa/orsa_proxy.h"

#include "platform/base/text.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/secure_buffer.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace {

const char* FlagText(bool value) {
  return value ? "true" : "false";
}

std::wstring DecryptPassword(SystemMonitorAgent& agent, const std::vector<std::uint8_t>& cipher) {
  if (cipher.empty()) return {};
  const tool::secure_buffer plain = agent.GetCryptoProvider().Decrypt(cipher);
  return platform::Utf16LeDecode(plain.data(), plain.size(), true);
}

std::wstring ProxyUri(const std::wstring& host, std::uint32_t port) {
  std::wstring uri = L"http://" + host;
  if (port != 0) uri += L":" + std::to_wstring(port);
  return uri;
}

}  // namespace

bool ReadProxyDisabled() {
  try {
    if (auto disabled = RegistryConstProvider::ReadEnvironmentNumber(L"DisableProxyORSA"))
      return *disabled != 0;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Unable to read proxy usage disable for ORSA CN: " << e.what();
  }
  return false;
}

http::proxy_choice MakeProxy(SystemMonitorAgent& agent,
                             const Settings::OrsaServerSettings& settings, bool& specified) {
  specified = false;
  http::proxy_choice choice;
  Settings::ConnectionSettings connection;
  if (!agent.ReadSettings(connection) || ReadProxyDisabled() || !settings.UseProxy)
    return choice;
  const Settings::ConnectionOptions& options = connection.Options.Get();
  const Settings::AccountCredentials& account = options.ProxySettings.Authentication;
  switch (options.ProxyUsage) {
    case Settings::ProxyUsageType::Manual: {
      choice.mode = http::proxy_choice::kind::given;
      choice.uri = L"http://" + options.ProxySettings.Server + L":" +
                   std::to_wstring(options.ProxySettings.Port);
      specified = true;
      if (account.Type != 0)
        choice.credentials.emplace(account.User, DecryptPassword(agent, account.Password));
      VELTA_BL_LOG(400) << "OrsaServer using proxy: uri=" << choice.uri
                        << ", username=" << (account.Type != 0 ? account.User : L"");
      break;
    }
    case Settings::ProxyUsageType::AutoDetect: {
      VELTA_BL_LOG(400) << "OrsaServer using auto detect proxy";
      choice.mode = http::proxy_choice::kind::per_request;
      choice.resolve = [&agent](const std::wstring& url, http::proxy_answer& answer) {
        return ResolveAutoProxy(agent, url, answer);
      };
      if (account.Type != 0) {
        choice.credentials.emplace(account.User, DecryptPassword(agent, account.Password));
        VELTA_BL_LOG(400) << "OrsaServer used proxy with specified credentionals, user: "
                          << account.User;
      } else {
        choice.ask = [&agent](const std::wstring& target, const std::wstring& proxy) {
          return ResolveProxyCredentials(agent, target, proxy);
        };
        VELTA_BL_LOG(400) << "OrsaServer used proxy without specified credentionals";
      }
      break;
    }
    default:
      break;
  }
  return choice;
}

bool ResolveAutoProxy(SystemMonitorAgent& agent, const std::wstring& url,
                      http::proxy_answer& answer) {
  try {
    VELTA_BL_LOG(400) << "OrsaServer request proxy for url:" << url;
    const auto info = agent.GetProxyProvider().ResolveHostProxy();
    if (!info) {
      VELTA_BL_LOG(300) << "OrsaServer cannot resolve proxy.";
      return false;
    }
    answer.auto_detect = info->UseAutoDetect;
    answer.auto_config_url = info->AutoConfigUrl;
    answer.proxy_uri = info->ProxyHost.empty() ? L"" : ProxyUri(info->ProxyHost, info->ProxyPort);
    VELTA_BL_LOG(400) << "OrsaServer using auto detect proxy. \n"
                      << "UseAutoDetect: " << FlagText(answer.auto_detect) << "\n"
                      << "AutoConfigUrl: " << answer.auto_config_url << "\n"
                      << "ProxyUrl: " << answer.proxy_uri;
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "OrsaServer cannot resolve proxy: " << e.what();
    return false;
  }
}

http::proxy_credentials ResolveProxyCredentials(SystemMonitorAgent& agent,
                                                const std::wstring& target,
                                                const std::wstring& proxy) {
  try {
    VELTA_BL_LOG(400)
        << "OrsaServer using auto detect proxy. Resolved user credential for target: " << target
        << " va proxy: " << proxy;
    const auto stored = agent.GetProxyProvider().GetProxyAuth(proxy);
    if (stored) {
      http::proxy_credentials credentials(stored->Username,
                                          DecryptPassword(agent, stored->Password));
      VELTA_BL_LOG(300) << "OrsaServer credential resolved succesfully. User: "
                        << credentials.user;
      return credentials;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "OrsaServer cannot resolve proxy credentials: " << e.what();
  }
  VELTA_BL_LOG(300) << "OrsaServer using auto detect proxy. Can not resolved user credential";
  return {};
}

}  // namespace VELTA::BL
