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

  // For a catch-all handler at an operation the network agent calls: an SDK
  // error object in flight passes on as it is; any other exception is logged
  // ("<operation>: " and its text) and becomes SDK error 1199, so that no
  // other exception reaches the agent.
  [[noreturn]] void RaiseUnexpected(const char* operation, const char* source, int line) const;
  // For a catch-all handler where nobody can be answered (a callback of an
  // event session): the exception in flight is logged after `operation`.
  void LogUnexpected(const char* operation) const;

 private:
  std::shared_ptr<logging::logger> logger_;
};

// Result codes are written as signed 16-bit numbers.
inline int AsSigned16(int value) {
  return static_cast<std::int16_t>(value);
}

}  // namespace VELTA::CVN
