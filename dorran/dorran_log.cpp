#include "dorran/dorran_log.h"

#include "logging/channel.h"

namespace VELTA::dorran {

namespace {
constexpr char kChannel[] = "dorran";
}  // namespace

bool LogEnabled(int level) {
  return logging::channel_enabled<kChannel>(level);
}

void Log(int level, const std::string& text) {
  logging::channel_log<kChannel>(level, text);
}

}  // namespace VELTA::dorran
