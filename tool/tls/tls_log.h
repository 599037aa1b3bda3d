// The secure channel's log channel "tls".
#pragma once

#include "logging/logger.h"

namespace tls {

logging::logger& tls_log();

}  // namespace tls

#define TLS_LOG(level) LOGGING_STREAM(::tls::tls_log(), level)
