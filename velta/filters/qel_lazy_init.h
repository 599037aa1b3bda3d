// The cloud reputation service as the filters hold it: every call asks the
// agent for its current cloud service and forwards to it, so a filter built
// before the cloud feature started (or across its replacement) reaches the
// service in force, and a missing service surfaces as the agent's product error.
#pragma once

#include <functional>
#include <memory>

#include "velta/qel_service.h"

namespace VELTA::BL {

class QelServiceLazyInit : public IQelService {
 public:
  // `service` gives the agent's service (SystemMonitorAgent::GetQelService) or throws.
  explicit QelServiceLazyInit(std::function<std::shared_ptr<IQelService>()> service)
      : service_(std::move(service)) {}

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
  std::uint8_t GetExtendedState() override;
  void SetTransportNotification(QEL::TransportNotification* receiver) override;
  // Not forwarded: holders of this class never run on the private network.
  bool IsPrivateQel() override { return false; }

 private:
  std::function<std::shared_ptr<IQelService>()> service_;
};

}  // namespace VELTA::BL
