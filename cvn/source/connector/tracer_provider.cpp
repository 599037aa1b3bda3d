#include "connector/tracer_provider.h"

#include <mutex>

namespace VELTA::CVN {

std::shared_ptr<logging::logger> ConnectorLogger() {
  static std::once_flag once;
  static std::shared_ptr<logging::logger> channel;
  std::call_once(once, [] {
    channel = std::make_shared<logging::logger>(
        logging::log_manager::default_manager().get_logger("velta"));
  });
  if (!logging::log_manager::enabled()) return nullptr;
  return channel;
}

TracerProvider::TracerProvider() : logger_(ConnectorLogger()) {}

TracerProvider::TracerProvider(std::shared_ptr<logging::logger> logger)
    : logger_(std::move(logger)) {}

logging::log_stream TracerProvider::Log(int level) const {
  if (!logger_ || !logging::log_manager::enabled())
    return logging::log_stream(logging::priority::notset, nullptr);
  return logger_->stream(level);
}

}  // namespace VELTA::CVN
