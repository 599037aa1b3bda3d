// The connector's one log channel, "velta", and the base every connector
// class carries to write to it. An object built while logging is off holds no
// channel and stays silent for its whole life.
#pragma once

#include <memory>

#include "logging/logger.h"

namespace VELTA::CVN {

namespace LogLevel {
inline constexpr int kError = 200;
inline constexpr int kWarning = 300;
inline constexpr int kInfo = 400;
inline constexpr int kDebug = 500;
}  // namespace LogLevel

// The channel, looked up once per process; empty while logging is off.
std::shared_ptr<logging::logger> ConnectorLogger();

class TracerProvider {
 public:
  // Takes the connector channel when logging is on now.
  TracerProvider();
  explicit TracerProvider(std::shared_ptr<logging::logger> logger);
  virtual ~TracerProvider() = default;
  TracerProvider(const TracerProvider&) = default;
  TracerProvider& operator=(const TracerProvider&) = default;

  const std::shared_ptr<logging::logger>& logger() const { return logger_; }

 protected:
  // A record of the level; an inactive one when no channel is held.
  logging::log_stream Log(int level) const;

 private:
  std::shared_ptr<logging::logger> logger_;
};

// Result codes are written as signed 16-bit numbers.
inline int AsSigned16(int value) {
  return static_cast<std::int16_t>(value);
}

}  // namespace VELTA::CVN
