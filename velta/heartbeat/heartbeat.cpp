/*
 * Builds the heartbeat from a newly created product-start message, as a readable text and as the
 * event itself, and registers that builder as the default factory.
 */
#include "velta/heartbeat/heartbeat.h"

#include "platform/base/text.h"
#include "velta/messages/product_start.h"

namespace VELTA::BL {

SystemMonitorAgent::HeartbeatMessage MakeProductStartHeartbeat(std::uint8_t self_defence) {
  auto message = Messages::CreateProductStart(self_defence);
  // The description is a narrow string, so each wide field is converted before it is joined.
  auto text = [](const std::wstring& wide) { return platform::WideToAnsi(wide); };
  SystemMonitorAgent::HeartbeatMessage out;
  out.description =
      "Local IP Config: " + text(GetNetworkAdaptersSignature(message->NetworkAdapters())) +
      "\r\nHot Fixes      : " + text(GetHotFixesText(message->HotFixes())) +
      "\r\nSelf Defense   : " + std::to_string(message->SelfDefenceState()) +
      "\r\nNodrelId       : " + text(message->HostId()) +
      "\r\nModel          : " + text(message->Model()) +
      "\r\nManufacturer   : " + text(message->Manufacturer());
  // The chain takes events as they are; the message is not changed after this.
  out.event = std::const_pointer_cast<Messages::ProductStart>(message);
  return out;
}

void InstallProductStartHeartbeat() {
  // Passes the function rather than a finished message, so the heartbeat can be built with the
  // self-defence state given at the call.
  SystemMonitorAgent::SetDefaultHeartbeatFactory(&MakeProductStartHeartbeat);
}

}  // namespace VELTA::BL
