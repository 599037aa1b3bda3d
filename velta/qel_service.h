// What the agent uses of the cloud reputation service: the service itself
// (the full one, or the stand-by used while the cloud network is not agreed
// to), the configuration it is built from, and the sink through which it
// reports its connection attempts. The full service is built by a factory the
// cloud subsystem supplies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/qel_settings.h"

namespace qel::stat {
struct ProtoRawDataStatistics;
}
namespace qel::sandbox {
struct HealthStat;
}

namespace VELTA::QEL {

// Told by the cloud service, on its own threads, how a connection attempt
// through a proxy went.
class TransportNotification {
 public:
  virtual ~TransportNotification() = default;
  virtual void on_succeeded_connect(const std::wstring& address) = 0;
  virtual void on_failed_connect(const std::wstring& address) = 0;
};

// Told by the cloud service, on the components' threads, when a ping starts
// and how it ended.
class QelPingNotification {
 public:
  virtual ~QelPingNotification() = default;
  virtual void OnPingStarted() = 0;
  virtual void OnPingFinished(bool result) = 0;
};

}  // namespace VELTA::QEL

namespace VELTA::BL {

// The reputation answers of slot 0.
namespace FileReputation {
inline constexpr std::int32_t Untrusted = 0;
inline constexpr std::int32_t Neutral = 1;
inline constexpr std::int32_t Trusted = 2;
// The sign bit: no information (the state log prints it).
inline constexpr std::int32_t NoInfo = static_cast<std::int32_t>(0x80000000u);
}  // namespace FileReputation

// The key of the managed-detection requests: the host's machine identifier.
using MdrRequestKey = std::array<std::uint8_t, 16>;

// The cloud service in its three forms (connected, forwarding, stand-by). The
// slot order is fixed: holders across modules call by slot.
class IQelService {
 public:
  // Slot 0: the cloud's reputation of a file (FileReputation); every failure
  // answers Neutral. `path` only goes into log lines; an MD5 that is not 16
  // bytes long is refused with Neutral.
  virtual std::int32_t GetFileReputation(const std::wstring& path,
                                         const std::vector<std::uint8_t>& md5) = 0;
  // Slots 1-5: statistics; nothing of them throws.
  virtual void SendRawDataStatistics(const qel::stat::ProtoRawDataStatistics& record) = 0;
  virtual void SendHealthStatistics(const qel::sandbox::HealthStat& record) = 0;
  virtual std::string SerializeRawDataStatistics(
      const qel::stat::ProtoRawDataStatistics& record) = 0;
  virtual bool DeserializeRawDataStatistics(const std::string& bytes,
                                            qel::stat::ProtoRawDataStatistics& record) = 0;
  virtual void SendRawData(const std::string& bytes) = 0;
  // Slots 6-8: the managed-detection task list; failures throw.
  // Slot 6: the answer checked as a signed message
  // (ytm::utils::VerifySignedMessage); `signer` goes to the signer-certificate
  // check: a `const PrivateQelSignerDigest*` pinning the signer's key.
  virtual std::string FetchSignedMdrTasks(const MdrRequestKey& key, void* signer) = 0;
  // Slot 7: the answer as it came, unchecked. No caller may act on it:
  // managed detection takes its tasks from slot 8.
  virtual std::string FetchMdrTasks(const MdrRequestKey& key) = 0;
  // Slot 8: the leading part of the answer that the signature component
  // verified; a failed check, or a verified size past the answer, throws
  // lumetrica::MDR::untrusted with the MD5 of the whole answer.
  virtual std::string FetchTrustedMdrTasks(const MdrRequestKey& key) = 0;
  virtual std::uint8_t GetExtendedState() = 0;
  // nullptr: report nothing any more.
  virtual void SetTransportNotification(QEL::TransportNotification* receiver) = 0;
  virtual bool IsPrivateQel() = 0;
  virtual ~IQelService() = default;
};

// The connected service as the agent holds it (VELTA::BL::QelService).
class QelServiceFeature : public IQelService {
 public:
  // Reports the (changed) agreement state of the section to the cloud.
  virtual void SendAgreementStatistics(const Settings::QelServiceSettings& settings) = 0;
  virtual void ReloadRoutes() = 0;
  // One message of the managed-protection channel as a statistics buffer of
  // its own id; true once the cloud acknowledged it. Nothing of it throws.
  virtual bool SendManagedProtectionMessage(const std::string& message) = 0;
  // The channel's statistics id and the largest message it takes.
  static constexpr std::uint32_t kManagedProtectionId = 0x59544D45u;
  static constexpr std::size_t kMaxManagedProtectionMessage = 512 * 1024 - 64;
};

// What the full service is built from, filled in this order.
struct QelServiceConfiguration {
  Settings::QelServiceSettings service;
  Settings::ConnectionOptions connection;
  Settings::QelProxySettings proxy;  // its list possibly reduced to the proxy in use
  std::wstring qel_folder;
  std::wstring qel_folder_again;
  std::wstring product_name;
  std::wstring product_version;
  std::wstring install_id;
  std::wstring machine_guid;
};

// The cloud subsystem's entry in the agent's factory table offers this; without
// it the agent uses the stand-by (QelServiceWithOutAgreement).
class QelServiceFactory {
 public:
  virtual ~QelServiceFactory() = default;
  virtual std::shared_ptr<QelServiceFeature> CreateQelService(
      const QelServiceConfiguration& configuration) = 0;
};

// The cloud-network folder: product data folder + "Qel\" (defined with the
// other bases folders, velta/updates/bases_folders.h).
std::wstring GetQelFolder();

}  // namespace VELTA::BL
