// The broker client's log channel "kafka".
#pragma once

#include "logging/logger.h"

namespace kafka {

logging::logger& kafka_log();

}  // namespace kafka

#define KAFKA_LOG(level) LOGGING_STREAM(::kafka::kafka_log(), level)
