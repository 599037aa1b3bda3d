// The socket layer's log channel "wpx".
#pragma once

#include "logging/logger.h"

namespace web {

logging::logger& wpx_log();

}  // namespace web

#define WPX_LOG(level) LOGGING_STREAM(::web::wpx_log(), level)
