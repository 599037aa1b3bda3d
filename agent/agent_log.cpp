#include "agent/agent_log.h"

#include "logging/channel.h"

namespace agent {

namespace {
constexpr char kChannel[] = "agent";
}  // namespace

bool LogEnabled(int level) {
  return logging::channel_enabled<kChannel>(level);
}

void Log(int level, const std::string& text) {
  logging::channel_log<kChannel>(level, text);
}

}  // namespace agent
