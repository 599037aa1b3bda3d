// The syslog record of one telemetry event: named by its wire event type
// (the codes and names the central server's documents use), with the fields
// a receiver of CEF or LEEF looks for under their dictionary names.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "velta/messages/event.h"
#include "velta/messages/message_classes.h"
#include "velta/telemetry/producers/syslog/syslog_format.h"

namespace system_audit {
class runtime_process_info;
}
namespace VELTA::Messages {
struct ThreatRecord;
}

namespace VELTA::BL::Syslog {

class RecordBuilder : public virtual telemetry::events::EventVisitorBase,
                      public telemetry::events::EventVisitor<Messages::ProcessCreation>,
                      public telemetry::events::EventVisitor<Messages::ProcessExit>,
                      public telemetry::events::EventVisitor<Messages::ProcessTokenChanged>,
                      public telemetry::events::EventVisitor<Messages::WindowsRegistryOperation>,
                      public telemetry::events::EventVisitor<Messages::LoadedImage>,
                      public telemetry::events::EventVisitor<Messages::NetworkConnection>,
                      public telemetry::events::EventVisitor<Messages::ListenPort>,
                      public telemetry::events::EventVisitor<Messages::WelEvent>,
                      public telemetry::events::EventVisitor<Messages::AccountLogon>,
                      public telemetry::events::EventVisitor<Messages::FileChanged>,
                      public telemetry::events::EventVisitor<Messages::HttpRequest>,
                      public telemetry::events::EventVisitor<Messages::ThreatDetect>,
                      public telemetry::events::EventVisitor<Messages::ThreatDetectResult>,
                      public telemetry::events::EventVisitor<Messages::SilentDetect>,
                      public telemetry::events::EventVisitor<Messages::CreateProcessBlocked>,
                      public telemetry::events::EventVisitor<Messages::ConsoleKeyboardInput>,
                      public telemetry::events::EventVisitor<Messages::AmsiScan> {
 public:
  ~RecordBuilder() override;

  // False for an event of a class the syslog texts do not carry.
  bool Build(const telemetry::events::BaseEvent& event, Record& record);

  void Visit(const Messages::ProcessCreation& event) override;
  void Visit(const Messages::ProcessExit& event) override;
  void Visit(const Messages::ProcessTokenChanged& event) override;
  void Visit(const Messages::WindowsRegistryOperation& event) override;
  void Visit(const Messages::LoadedImage& event) override;
  void Visit(const Messages::NetworkConnection& event) override;
  void Visit(const Messages::ListenPort& event) override;
  void Visit(const Messages::WelEvent& event) override;
  void Visit(const Messages::AccountLogon& event) override;
  void Visit(const Messages::FileChanged& event) override;
  void Visit(const Messages::HttpRequest& event) override;
  void Visit(const Messages::ThreatDetect& event) override;
  void Visit(const Messages::ThreatDetectResult& event) override;
  void Visit(const Messages::SilentDetect& event) override;
  void Visit(const Messages::CreateProcessBlocked& event) override;
  void Visit(const Messages::ConsoleKeyboardInput& event) override;
  void Visit(const Messages::AmsiScan& event) override;

 private:
  void Begin(const telemetry::events::BaseEvent& event, std::int32_t code, const char* name,
             int severity);
  Field& Next(const char* key, const char* leef_key);
  void Add(const char* key, std::wstring_view value, const char* leef_key = nullptr);
  void AddAscii(const char* key, const char* value, const char* leef_key = nullptr);
  void AddNumber(const char* key, std::int64_t value, const char* leef_key = nullptr);
  // Lower-case hexadecimal, two digits a byte.
  void AddHex(const char* key, const std::vector<std::uint8_t>& bytes);
  // A custom string with its label (cs1Label=... cs1=...).
  void AddLabelled(int slot, const char* label, std::wstring_view value);
  void AddNumberLabelled(int slot, const char* label, std::int64_t value);
  void AddSource(const std::shared_ptr<system_audit::runtime_process_info>& process);
  void AddThreat(const Messages::ThreatRecord& record);

  Record* record_ = nullptr;
  std::size_t count_ = 0;  // fields of the record so far
};

}  // namespace VELTA::BL::Syslog
