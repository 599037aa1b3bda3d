#include "velta/handlers/create_process_notification.h"

#include "logging/logger.h"
#include "tool/etw/provider_list.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/handlers/handler_support.h"

namespace VELTA::BL {

GUID ProcessNotificationHost::FindProvider(const std::wstring& name) {
  return etw::provider_list::instance().find_provider_uuid(name);
}

CreateProcessNotification::CreateProcessNotification(ProcessNotificationHost& host)
    : CreateProcessNotification(host, std::make_shared<CreateProcessHandler>(host)) {}

CreateProcessNotification::CreateProcessNotification(ProcessNotificationHost& host,
                                                     std::shared_ptr<CreateProcessHandler> handler)
    : host_(host), handler_(std::move(handler)) {}

CreateProcessNotification::~CreateProcessNotification() {
  connection_.Disconnect();
}

void CreateProcessNotification::Start() {
  etw::subscription subscription(host_.FindProvider(kProviderName));
  subscription.level = 5;
  subscription.MatchAnyKeyword = kKeywords;
  subscription.MatchAllKeyword = 0;
  subscription.enable_properties = 0;
  subscription.tag = ToString(ComponentId::CreateProcessNotification);
  subscription.consumers.push_back(handler_);
  host_.KernelLogger().subscribe(subscription);
  connection_ =
      host_.SignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& signal) {
        if (signal.section == ComponentId::CreateProcessNotification) UpdateState();
      });
  UpdateState();
}

void CreateProcessNotification::Stop() {
  connection_.Disconnect();
}

void CreateProcessNotification::UpdateState() {
  Settings::CreateProcessNotificationSettings settings;
  if (!host_.GetSettings(settings)) {
    HANDLER_LOG(200) << "Message Filter failed: unabled to load CreateProcessNotificationSettings";
    return;
  }
  const bool active = host_.MessageBrokerProxy().IsActive();
  const std::uint8_t state = active && settings.Enable.Get() ? 1 : 0;
  state_.exchange(state);
  auto& logger = host_.KernelLogger();
  logger.set_provider_enabled(kTag, state != 0);
  HANDLER_LOG(400) << "CreateProcessNotification capture state";
  logger.request_capture_state(host_.FindProvider(kProviderName));
  HANDLER_LOG(400) << "CreateProcessNotification " << (state_.load() ? "started" : "stopped");
}

}  // namespace VELTA::BL
