// The event-log message: one Windows event-log record as text, XML and its
// numbers, with the consumers it is meant for (1 the telemetry producers,
// 2 the managed-detection channel, 3 both).
#pragma once

#include <cstdint>
#include <string>

#include "velta/messages/event.h"

namespace VELTA::Messages {

class WelEvent : public telemetry::events::Event<WelEvent> {
 public:
  static constexpr std::int32_t kTelemetry = 1;
  static constexpr std::int32_t kManagedDetection = 2;

  std::wstring SourceName;  // the provider (or classic source) name
  std::wstring RuleName;    // the predefined rule that accepted the record
  std::string Text;         // "LogEvent(...);", UTF-8
  std::string Xml;          // UTF-8
  std::uint16_t EventId = 0;
  std::uint16_t EventType = 0;  // 1 error, 2 warning, 4 information; classic: as stored
  std::wstring Channel;
  std::int32_t Producers = 0;
};

}  // namespace VELTA::Messages
