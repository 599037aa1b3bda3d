#include "ipcclient/client_log.h"

#include "logging/channel.h"

namespace VELTA::ipcclient {

namespace {
constexpr char kChannel[] = "ipcclnt";
}  // namespace

bool LogEnabled(int level) {
  return logging::channel_enabled<kChannel>(level);
}

void Log(int level, const std::string& text) {
  logging::channel_log<kChannel>(level, text);
}

}  // namespace VELTA::ipcclient
