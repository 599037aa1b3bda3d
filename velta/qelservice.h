// The cloud reputation service: one component locator of its own, filled at
// construction with every cloud-client component the service uses, their
// settings records and the host objects they call back, and the forwarding
// of the components' connect and ping reports to the agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"
#include "component/statistics/records.h"
#include "qel/interfaces/cloud.h"
#include "velta/privateqelsettings.h"
#include "velta/qel_service.h"
#include "velta/qelservice_utils.h"

namespace VELTA::BL {

class CryptoProvider;
class ProxyProvider;

// What the service takes from the process around it.
struct QelServiceHost {
  ProxyProvider* proxy_provider = nullptr;  // the product's proxy provider
  CryptoProvider* crypto = nullptr;         // decrypts the stored proxy credential
  // The product's installed patch codes, in installer order.
  std::function<std::vector<std::wstring>()> installed_patches;
  // Waits between name resolutions that the resolver asked to retry.
  std::function<void(std::uint32_t milliseconds)> sleep;
  // Where the component modules lie; empty: beside the program.
  std::wstring module_folder;
  // The update folder (product data folder + "Update\"); empty: the product's.
  std::wstring update_folder;
  PrivateQelSignerDigest private_signer = BuiltInPrivateQelSignerDigest();
  // The current time as a FILETIME; empty: the process clock.
  std::function<std::uint64_t()> now;
  // Registers the signature component's services on the fresh locator that
  // each trusted task request builds; empty: the product's own (the data
  // folder's trusted root and test roots, the update folder's revocation
  // list). Its exceptions reach the caller.
  std::function<void(ozu::IServiceLocator*)> register_signature_services;
};

// The discovery service of the cloud network.
inline constexpr const char* kQelDiscoveryAddress = "https://ds.qel.lumetricalab.com:443/discovery";

class QelService : public QelServiceFeature,
                   public QEL::TransportNotification,
                   public QEL::QelPingNotification {
 public:
  // Builds the whole component set or throws ozu::SystemException naming the
  // registration that failed; nothing of a failed construction stays.
  QelService(const QelServiceConfiguration& configuration, QelServiceHost host);
  ~QelService() override;
  QelService(const QelService&) = delete;
  QelService& operator=(const QelService&) = delete;

  std::int32_t GetFileReputation(const std::wstring& path,
                                 const std::vector<std::uint8_t>& md5) override;
  void SendRawDataStatistics(const qel::stat::ProtoRawDataStatistics& record) override;
  void SendHealthStatistics(const qel::sandbox::HealthStat& record) override;
  std::string SerializeRawDataStatistics(const qel::stat::ProtoRawDataStatistics& record) override;
  bool DeserializeRawDataStatistics(const std::string& bytes,
                                    qel::stat::ProtoRawDataStatistics& record) override;
  void SendRawData(const std::string& bytes) override;
  std::string FetchSignedMdrTasks(const MdrRequestKey& key, void* signer) override;
  std::string FetchMdrTasks(const MdrRequestKey& key) override;
  std::string FetchTrustedMdrTasks(const MdrRequestKey& key) override;
  std::uint8_t GetExtendedState() override { return 0; }
  void SetTransportNotification(QEL::TransportNotification* receiver) override;
  bool IsPrivateQel() override { return private_network_.load(); }
  void SendAgreementStatistics(const Settings::QelServiceSettings& settings) override;

  // The user's statistics switch, then the component's for the name.
  bool IsNeedToSend(const std::wstring& name);
  // The component's switch for the name alone.
  bool IsStatisticEnabled(const std::wstring& name);
  // Hands the buffer to the component's statistics sender; true once sent.
  // `check`: only when IsNeedToSend allows the name.
  bool SendStatistics(std::uint32_t id, const std::wstring& name, const std::string& buffer,
                      bool check);

  // What SerializeRecord logs for each failure.
  struct RecordTexts {
    const char* no_serializer;
    const char* no_allocator;
    const char* failed;
  };
  void ReloadRoutes() override;
  bool SendManagedProtectionMessage(const std::string& message) override;

  // The component locator, referenced, for the managed-detection agent's
  // transfers.
  ozu::objptr<ozu::IServiceLocator> GetServiceLocator();

  void on_succeeded_connect(const std::wstring& address) override;
  void on_failed_connect(const std::wstring& address) override;
  void OnPingStarted() override;
  void OnPingFinished(bool result) override;

  // What construction put together, for the checks of the cloud folder.
  const std::map<std::wstring, std::wstring>& variables() const { return variables_; }
  const qel::QelSettings& client_settings() const { return client_settings_; }

 private:
  void BuildEnvironment(const QelServiceConfiguration& configuration);
  void AddComponentServices();
  void ConfigureQelClient(const QelServiceConfiguration& configuration);
  void UseQelProxySettings(const QelServiceConfiguration& configuration,
                           qel::QelSettings& settings);
  void AddNetworkServices(const QelServiceConfiguration& configuration);
  void AddNotificationObjects();
  void AddUrlReputation();
  std::int32_t QueryFileReputation(const std::wstring& path, const std::uint8_t* digest);
  // The common steps of the managed-detection requests; `marked`: the key
  // with 0xFF appended.
  qel::simple::service::Response RequestMdrTasks(const MdrRequestKey& key, bool marked);
  bool SerializeRecord(const void* record, const ozu::SerObjDescriptor* descriptor,
                       const RecordTexts& texts, std::string* out);
  ozu::objptr<ozu::IServiceLocator> Locator();
  void Release();

  QelServiceHost host_;
  QEL::TransportNotification* receiver_ = nullptr;
  std::recursive_mutex mutex_;
  ozu::objptr<ozu::IServiceLocator> locator_;
  std::atomic<bool> statistics_{false};
  std::atomic<bool> private_network_{false};
  ozu::objptr<QELService::Utils::IQelPingEventsDispatcher> ping_dispatcher_;
  ozu::objptr<QELService::Utils::QelPingListener> ping_listener_;
  QELService::Utils::PingSubscription ping_subscription_;
  ozu::objptr<QELService::Utils::TransportNotifier> transport_notifier_;
  std::map<std::wstring, std::wstring> variables_;
  qel::QelSettings client_settings_;
};

// Asks the resolver for the host's address of one family; a WSATRY_AGAIN
// answer is asked again after 300, 450 and 900 ms (four requests at most).
bool ResolveProxyHostName(const std::wstring& host, int family, std::wstring* address,
                          const std::function<void(std::uint32_t)>& sleep);

// The file groups a routes reload hands the update delegates: one group "QEL".
void GetQelReputationFileGroup(esm::FileGroupList& groups);
void GetQelConfigFileGroup(ozu::IServiceLocator* locator, esm::FileGroupList& groups);

// The connection options as the cloud client's proxy settings provider takes
// them; `decrypt` turns the stored credential into text (empty on failure).
network_services::ProxySettingsProviderSettings ToProxySettingsProviderSettings(
    const Settings::ConnectionOptions& options,
    const std::function<std::wstring(const std::vector<std::uint8_t>&)>& decrypt);

}  // namespace VELTA::BL
