// What the agent uses of the cloud reputation service: the service itself
// (the full one, or the stand-by used while the cloud network is not agreed
// to), the configuration it is built from, and the sink through which it
// reports its connection attempts. The full service is built by a factory the
// cloud subsystem supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/qel_settings.h"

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

class IQelService {
 public:
  virtual ~IQelService() = default;
  // The cloud's reputation of a file: 2 trusted, 1 neutral, 0 untrusted,
  // negative without information. An MD5 that is not 16 bytes long is refused
  // (logged) with 1.
  virtual std::int32_t GetFileReputation(const std::wstring& path,
                                         const std::vector<std::uint8_t>& md5) = 0;
};

// The full cloud service as the agent holds it (VELTA::BL::QelService).
class QelServiceFeature : public IQelService {
 public:
  // nullptr: report nothing any more.
  virtual void SetTransportNotification(QEL::TransportNotification* sink) = 0;
  // Reports the (changed) agreement state of the section to the cloud.
  virtual void SendAgreementState(const Settings::QelServiceSettings& settings) = 0;
  virtual void ReloadRoutes() = 0;
};

// Stands in while the cloud network is off or not agreed to: it sends nothing.
// It answers every reputation question with "no information".
class QelServiceWithOutAgreement : public IQelService {
 public:
  std::int32_t GetFileReputation(const std::wstring& path,
                                 const std::vector<std::uint8_t>& md5) override;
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
// it the agent uses the stand-by.
class QelServiceFactory {
 public:
  virtual ~QelServiceFactory() = default;
  virtual std::shared_ptr<QelServiceFeature> CreateQelService(
      const QelServiceConfiguration& configuration) = 0;
};

// The cloud-network folder: product data folder + "Qel\".
std::wstring GetQelFolder();

}  // namespace VELTA::BL
