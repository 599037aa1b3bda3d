// Replay of the service's own recorded events (console input 101, account
// logon 103, event-log record 104, file change 105 of the relogger's
// provider): each flat payload is read back into its event message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tool/etw/tracer.h"

namespace telemetry::broker {
class EventProcessor;
}
namespace system_audit::caches {
class image_info_cache;
}

namespace VELTA::Shell::Playback {

// Front-to-back reader of a payload: little-endian numbers and UTF-16 texts
// ending in a 0 character. Each read fails (nullopt) without moving when the
// rest is too short.
class PayloadCursor {
 public:
  PayloadCursor(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  std::optional<std::uint32_t> U32();
  std::optional<std::uint64_t> U64();
  // A last line feed before the 0 is dropped.
  std::optional<std::wstring> Text();

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

class CustomHandler : public etw::consumer {
 public:
  CustomHandler(std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                telemetry::broker::EventProcessor& processor)
      : image_cache_(std::move(image_cache)), processor_(processor) {}

  void OnEvent(const EVENT_RECORD& record) override;

 private:
  void ConsoleKeyboardInput(PayloadCursor& cursor);
  void AccountLogon(PayloadCursor& cursor);
  void WindowsEventLog(PayloadCursor& cursor);
  void FileChanged(PayloadCursor& cursor);

  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
  telemetry::broker::EventProcessor& processor_;
};

}  // namespace VELTA::Shell::Playback
