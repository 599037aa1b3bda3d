// Recording of the kernel logger's session: when switched on in the registry,
// a relogger copies the whole real-time session into a compressed ETL file and
// the service adds its own view of console input (event 101), account logons
// (103), Windows event log records (104) and file changes (105) as events of
// a private provider. Events offered before the relogger runs wait in a
// bounded queue and are written first once it starts.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/time.h"

namespace telemetry::broker {
class Event;
}
namespace VELTA::Messages {
class ConsoleKeyboardInput;
class AccountLogon;
class FileChanged;
}  // namespace VELTA::Messages

namespace VELTA::BL {

inline constexpr GUID kReloggerProviderGuid{
    0xDDED73B5, 0x672A, 0x4186, {0xBF, 0xC7, 0xA4, 0xF2, 0xF7, 0x9E, 0x83, 0xEE}};

// The payloads of the injected events: fields concatenated without padding,
// integers little-endian, texts UTF-16 with their terminating zero.
std::vector<std::uint8_t> ReloggerPayload(const Messages::ConsoleKeyboardInput& message);
std::vector<std::uint8_t> ReloggerPayload(const Messages::AccountLogon& message);
std::vector<std::uint8_t> ReloggerPayload(const Messages::FileChanged& message);
// time: 100-ns units since 1970.
std::vector<std::uint8_t> ReloggerEventLogPayload(std::uint64_t time, std::uint32_t value,
                                                  const std::wstring& first,
                                                  const std::wstring& second);

class EtwRelogger {
 public:
  static constexpr std::uint16_t kConsoleInputEvent = 101;
  static constexpr std::uint16_t kAccountLogonEvent = 103;
  static constexpr std::uint16_t kEventLogEvent = 104;
  static constexpr std::uint16_t kFileChangeEvent = 105;
  // Events waiting for the start beyond this drop the oldest.
  static constexpr std::size_t kDelayedQueueLimit = 10000;
  static constexpr std::uint32_t kStopWaitMs = 1000;

  // The switches "EnableRelogging" and "ReloggingPath" of the Environment key,
  // read once here; `session_name` is the real-time session relogged.
  explicit EtwRelogger(std::wstring session_name);
  ~EtwRelogger();
  EtwRelogger(const EtwRelogger&) = delete;
  EtwRelogger& operator=(const EtwRelogger&) = delete;

  bool is_relogging_enabled() const;
  // Every event the broker proxy processes; only the three kinds above are
  // written. Never throws.
  void inject(const std::shared_ptr<telemetry::broker::Event>& event);
  void inject_event_log_record(std::uint32_t value, const std::wstring& first,
                               const std::wstring& second);
  // Called after the session started and before it stops. Never throw.
  void start_relogging();
  void stop_relogging();

  // "<folder>[\]events-YYYY-MM-DDThh-mm-ss.ffffZ.etl".
  static std::wstring OutputPath(const std::wstring& folder, const SYSTEMTIME& utc);
  // The file of the last start; empty before.
  std::wstring output_path() const;
  std::size_t delayed_count() const;

 private:
  struct Session;
  // Builds and injects one event; raises the failing HRESULT.
  void InjectEvent(Session& session, std::uint16_t id, std::uint64_t time_since_1970,
                   const std::vector<std::uint8_t>& payload);
  void InjectMessage(const std::shared_ptr<telemetry::broker::Event>& event);

  const std::wstring session_name_;
  mutable std::mutex mutex_;  // the session pointer, the flag and the delayed queue
  // Serialises injections so that a start writes the queued events before
  // any later one.
  std::recursive_mutex inject_mutex_;
  bool enabled_ = false;
  std::shared_ptr<Session> session_;
  std::deque<std::shared_ptr<telemetry::broker::Event>> delayed_;
  std::wstring output_path_;
};

}  // namespace VELTA::BL
