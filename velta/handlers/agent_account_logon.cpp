#include "velta/handlers/agent_account_logon.h"

#include "velta/detail/settings_manager.h"
#include "velta/handlers/agent_queued_events.h"

namespace VELTA::BL {

telemetry::broker::EventProcessor& AgentAccountLogonHost::MessageBrokerProxy() {
  return AgentBrokerProxy(agent_);
}

bool AgentAccountLogonHost::GetSettings(Settings::AccountLogonSettings& out) {
  return agent_.GetSettingsManager().GetSettings(out);
}

}  // namespace VELTA::BL
