// The proxy provider's log channel "proxy".
#pragma once

#include "logging/logger.h"

namespace VELTA::BL {

logging::logger& ProxyLog();

}  // namespace VELTA::BL

#define PROXY_LOG(level) LOGGING_STREAM(::VELTA::BL::ProxyLog(), level)
