/*
 * Creates the "killchain" logger on first use and shares it afterwards.
 */
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain {

logging::logger& logger() {
  static logging::logger channel = logging::log_manager::default_manager().get_logger("killchain");
  return channel;
}

}  // namespace VELTA::kill_chain
