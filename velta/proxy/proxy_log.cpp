#include "velta/proxy/proxy_log.h"

namespace VELTA::BL {

logging::logger& ProxyLog() {
  static logging::logger channel = logging::log_manager::default_manager().get_logger("proxy");
  return channel;
}

}  // namespace VELTA::BL
