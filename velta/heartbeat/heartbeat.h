// The agent's hourly heartbeat is the product-start message; this library
// joins the two (the message library builds on the agent's library).
#pragma once

#include <cstdint>

#include "velta/agent.h"

namespace VELTA::BL {

// The heartbeat for the self-defence state, with its log text.
SystemMonitorAgent::HeartbeatMessage MakeProductStartHeartbeat(std::uint8_t self_defence);

// Makes it every agent's heartbeat.
void InstallProductStartHeartbeat();

}  // namespace VELTA::BL
