/*
 * Sends log lines to one fixed channel and turns exceptions into their text.
 */
#include "dorran/dorran_log.h"

#include "extlib/cctool/include/cctool/error.h"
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

std::string ErrorText(const std::exception& e) {
  // The pointer cast gives null for other exception types, which then use what(), as does an error
  // without a context.
  const auto* error = dynamic_cast<const cctool::Error*>(&e);
  if (error && error->context()) return error->context()->description();
  return e.what();
}

}  // namespace VELTA::dorran
