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

 private:
  std::function<std::shared_ptr<IQelService>()> service_;
};

}  // namespace VELTA::BL
