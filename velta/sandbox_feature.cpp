// The sandbox service as a feature of the agent: the agent seen through the
// sandbox's narrow view, and the service offered to the control interface
// and the product status.
#include <cstring>
#include <memory>

#include "component/statistics/records.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/secure_buffer.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/records/verdict_records.h"
#include "velta/registry_const_provider.h"
#include "velta/sandbox/sandbox_service.h"

namespace VELTA::BL {

namespace {

// The decrypted bytes are read as UTF-16LE text. An empty cipher means no password is stored and
// gives an empty string without asking the crypto provider.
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

// wchar_t is wider than 16 bits on Linux, so the text is converted instead of cast. The length is
// passed explicitly rather than found by a terminator.
ozu::types::wstring_t Utf16(const std::wstring& text) {
  const std::u16string utf16 = platform::ToUtf16(text);
  return ozu::types::wstring_t(utf16.data(), utf16.size());
}

// Narrows the agent to what the sandbox service needs; most methods only forward. It holds a plain
// reference, so the agent must outlive it, and also outlive the callbacks MakeProxy hands out.
class AgentForSandbox final : public SandboxAgent {
 public:
  explicit AgentForSandbox(SystemMonitorAgent& agent) : agent_(agent) {}

  bool IsShuttingDown() const override { return agent_.IsShuttingDown(); }
  bool ReadSandboxSettings(Settings::SandBoxServerSettings& out) override {
    return agent_.GetSettingsManager().GetSettings(out);
  }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  void PostToAgentQueue(std::function<void()> job) override {
    // The job goes to the agent's work queue, whereas the test agent runs it at once; code that
    // posts a job should rely on neither timing.
    agent_.GetWorkQueue().Post(std::move(job));
  }
  ProductEventWriter& GetEventNotifier() override { return agent_.GetEventNotifier(); }
  http::proxy_choice MakeProxy(bool use_proxy) override {
    http::proxy_choice choice;
    Settings::ConnectionSettings connection;
    // Settings that cannot be read are treated like a proxy that is switched off: the default
    // choice is returned.
    if (!use_proxy || !agent_.ReadSettings(connection)) return choice;
    const Settings::ConnectionOptions& options = connection.Options.Get();
    const Settings::AccountCredentials& account = options.ProxySettings.Authentication;
    // The callbacks below capture this local reference and so refer to the agent itself. Using
    // agent_ inside them would capture this and tie them to the adapter's lifetime.
    SystemMonitorAgent& agent = agent_;
    switch (options.ProxyUsage) {
      case Settings::ProxyUsageType::Manual:
        choice.mode = http::proxy_choice::kind::given;
        // In manual mode the address is fixed now, from the settings just read; later changes need
        // another MakeProxy call.
        choice.uri = ProxyUri(options.ProxySettings.Server, options.ProxySettings.Port);
        // Account type 0 means no account is configured, so no credentials are attached and the
        // password is not decrypted. The log gets the user name only.
        if (account.Type != 0)
          choice.credentials.emplace(account.User, DecryptPassword(agent_, account.Password));
        VELTA_BL_LOG(400) << "SandboxService using proxy: uri=" << choice.uri
                          << ", username=" << (account.Type != 0 ? account.User : L"");
        break;
      case Settings::ProxyUsageType::AutoDetect:
        VELTA_BL_LOG(400) << "SandboxService using auto detect proxy";
        // With auto detection nothing is looked up here; the answer comes from the resolve
        // callback when a request needs it.
        choice.mode = http::proxy_choice::kind::per_request;
        choice.resolve = [&agent](const std::wstring& url, http::proxy_answer& answer) {
          return ResolveProxy(agent, url, answer);
        };
        // A configured account takes precedence. Only without one is the ask callback installed,
        // which looks up stored credentials by proxy at the time they are wanted.
        if (account.Type != 0) {
          choice.credentials.emplace(account.User, DecryptPassword(agent_, account.Password));
          VELTA_BL_LOG(400) << "SandboxService used proxy with specified credentionals, user: "
                            << account.User;
        } else {
          choice.ask = [&agent](const std::wstring& target, const std::wstring& proxy) {
            return ResolveCredentials(agent, target, proxy);
          };
          VELTA_BL_LOG(400) << "SandboxService used proxy without specified credentionals";
        }
        break;
      // Other usage values keep the default choice, the same result as with the proxy switched
      // off.
      default:
        break;
    }
    return choice;
  }
  void ClearProxyCache() override {
    // Clearing the cache is best effort: a standard exception is logged and does not reach the
    // service.
    try {
      agent_.GetProxyProvider().ClearCache();
    } catch (const std::exception& e) {
      VELTA_BL_LOG(300) << "SandboxService cannot clear the proxy cache: " << e.what();
    }
  }
  // Translates the service's own record into the component's types, so the service needs no
  // knowledge of them.
  void SendHealthStatistics(const SandboxHealthStat& stat) override {
    qel::sandbox::HealthStat record;
    for (const auto& md5 : stat.fileInfos) {
      qel::sandbox::FileInfo info;
      // The length comes from the source, so the two MD5 fields must stay the same size if either
      // type changes.
      std::memcpy(info.md5, md5.data(), md5.size());
      record.fileInfos.push_back(info);
    }
    for (const auto& error : stat.errors) record.errors.push_back(Utf16(error));
    record.vmId = Utf16(stat.vmId);
    record.lastBaseUpdateDate = stat.lastBaseUpdateDate;
    agent_.GetQelService()->SendHealthStatistics(record);
  }
  std::wstring InstallationIdText() override {
    // An identifier that cannot be read becomes an empty string, so callers must be ready for one.
    try {
      return platform::FormatGuid(RegistryConstProvider::GetInstallId(),
                                  platform::GuidFormat::kPlainLower);
    } catch (const std::exception&) {
      return {};
    }
  }
  std::wstring ProductDataFolder() override { return GetProductDataFolder(); }

 private:
  // Returns false when the provider has no answer or throws, and fills the answer only on success.
  // The url is used for the log alone: the provider is asked for the host's proxy, whatever the
  // target.
  static bool ResolveProxy(SystemMonitorAgent& agent, const std::wstring& url,
                           http::proxy_answer& answer) {
    try {
      VELTA_BL_LOG(400) << "SandboxService request proxy for url:" << url;
      const auto info = agent.GetProxyProvider().ResolveHostProxy();
      if (!info) {
        VELTA_BL_LOG(300) << "SandboxService cannot resolve proxy.";
        return false;
      }
      answer.auto_detect = info->UseAutoDetect;
      answer.auto_config_url = info->AutoConfigUrl;
      answer.proxy_uri = info->ProxyHost.empty() ? L"" : ProxyUri(info->ProxyHost, info->ProxyPort);
      VELTA_BL_LOG(400) << "SandboxService using auto detect proxy. \n"
                        << "UseAutoDetect: " << (answer.auto_detect ? "true" : "false") << "\n"
                        << "AutoConfigUrl: " << answer.auto_config_url << "\n"
                        << "ProxyUrl: " << answer.proxy_uri;
      return true;
    } catch (const std::exception& e) {
      VELTA_BL_LOG(300) << "SandboxService cannot resolve proxy.";
      return false;
    }
  }
  // Looks up the credentials stored for this proxy; the target only appears in the log. The
  // password is decrypted at this moment, not when the callback is installed.
  static http::proxy_credentials ResolveCredentials(SystemMonitorAgent& agent,
                                                    const std::wstring& target,
                                                    const std::wstring& proxy) {
    try {
      VELTA_BL_LOG(400)
          << "SandboxService using auto detect proxy. Resolved user credential for target: "
          << target << " va proxy: " << proxy;
      if (const auto stored = agent.GetProxyProvider().GetProxyAuth(proxy)) {
        http::proxy_credentials credentials(stored->Username,
                                            DecryptPassword(agent, stored->Password));
        VELTA_BL_LOG(300) << "SandboxService credential resolved succesfully. User: "
                          << credentials.user;
        return credentials;
      }
    } catch (const std::exception&) {
    }
    // Reached when nothing is stored and also when the lookup or the decryption threw. Both give
    // empty credentials instead of an error.
    VELTA_BL_LOG(300) << "SandboxService using auto detect proxy. Can not resolved user credential";
    return {};
  }

  SystemMonitorAgent& agent_;
};

// Created with Init in the regular part, completed after the network
// isolation service, shut down at the stop.
class SandboxFeature final : public Feature, public SandboxControlView, public SandboxStatusView {
 public:
  // The service is built over view_ and not over the agent, so all it wants from the agent passes
  // through the adapter.
  explicit SandboxFeature(SystemMonitorAgent& agent) : view_(agent), service_(view_) {}

  // Init must come before InitComplete, the same two steps the test fixture's StartService
  // performs.
  void Init() override { service_.Initialize(); }
  void InitComplete() override { service_.CompleteInitialization(); }
  void Shutdown() override { service_.Shutdown(); }

  std::string GetConfigJson() override { return service_.GetSandboxConfig(); }
  bool GetVerdictByCache(const std::vector<std::uint8_t>& hash,
                         SandboxVerdictRecord& verdict) override {
    // The three verdict queries differ in key and in the service call they make, but share Fill,
    // so "not found" looks the same for all of them.
    return Fill(service_.QueryDetectsByLocalCache(hash), verdict);
  }
  bool GetVerdictByTaskId(const std::wstring& task_id, SandboxVerdictRecord& verdict) override {
    return Fill(service_.QueryDetectsByTaskId(task_id), verdict);
  }
  bool GetVerdictBySandboxCache(const std::vector<std::uint8_t>& hash,
                                SandboxVerdictRecord& verdict) override {
    return Fill(service_.QueryDetectsBySandboxCache(hash), verdict);
  }
  void SubmitMultitask(std::int32_t session_id, const std::wstring& user,
                       const std::vector<std::uint8_t>& config_hash, HANDLE package,
                       const std::wstring& package_path, bool delete_package) override {
    // Passed on unchanged: the handle is neither checked nor closed here, and the delete flag is
    // left to the service.
    service_.SubmitMultitask(session_id, user, config_hash, package, package_path, delete_package);
  }
  void PurgeLocalCache() override { service_.PurgeLocalCache(); }

  Settings::IntegrationStatus GetSandboxStatus() override {
    // One call supplies all the fields, so the status is built from a single answer of the service
    // rather than from several taken at different times.
    const SandboxStatusInfo info = service_.GetStatus();
    Settings::IntegrationStatus status;
    status.Connected = info.connected;
    status.Enabled = info.enabled;
    status.Node = info.serverUri;
    status.Malfunctioned = info.lastRequestFailed;
    status.IntegrationStarted = info.tiburnRunning;
    status.Installed = info.tiburnInstalled;
    return status;
  }

 private:
  // A null result means no verdict: the method returns false and leaves the caller's record
  // untouched.
  static bool Fill(const std::shared_ptr<SandboxDetects>& detects, SandboxVerdictRecord& verdict) {
    if (!detects) return false;
    verdict = ToVerdictRecord(*detects);
    return true;
  }

  // Must stay above service_: members are built in declaration order and destroyed in reverse, so
  // the view exists for the service's whole life.
  AgentForSandbox view_;
  SandboxService service_;
};

}  // namespace

// The feature keeps a reference to the agent and does not own it, so it must be destroyed before
// the agent.
std::unique_ptr<Feature> MakeSandboxService(SystemMonitorAgent& agent) {
  return std::make_unique<SandboxFeature>(agent);
}

}  // namespace VELTA::BL
