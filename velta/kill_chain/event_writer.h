// The event writer: a visitor with one visit per stored message type, which
// turns each of the agent's telemetry events into rows of events.db. It owns
// the database state and keeps the image information cache the agent hands
// over; it keeps nothing between events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velta/kill_chain/event_database.h"
#include "velta/messages/event.h"
#include "velta/messages/message_classes.h"

namespace system_audit::caches {
class image_info_cache;
}  // namespace system_audit::caches

namespace VELTA::kill_chain {

class EventWriter : public virtual telemetry::events::EventVisitorBase,
                    public telemetry::events::EventVisitor<Messages::ProcessCreation>,
                    public telemetry::events::EventVisitor<Messages::FileChanged>,
                    public telemetry::events::EventVisitor<Messages::NetworkConnection>,
                    public telemetry::events::EventVisitor<Messages::HttpRequest>,
                    public telemetry::events::EventVisitor<Messages::HttpResponse>,
                    public telemetry::events::EventVisitor<Messages::WindowsRegistryOperation>,
                    public telemetry::events::EventVisitor<Messages::CodeInjection>,
                    public telemetry::events::EventVisitor<Messages::ThreatDetectResult>,
                    public telemetry::events::EventVisitor<Messages::ThreatProcessing>,
                    public telemetry::events::EventVisitor<Messages::HXCodeInject>,
                    public telemetry::events::EventVisitor<Messages::HXConnectionOperation>,
                    public telemetry::events::EventVisitor<Messages::HXFileOperation>,
                    public telemetry::events::EventVisitor<Messages::HXProcessCreate>,
                    public telemetry::events::EventVisitor<Messages::HXRegistryOperation>,
                    public telemetry::events::EventVisitor<Messages::HXURLRequest> {
 public:
  EventWriter(const std::string& folder, std::uint32_t timeout_hours,
              std::shared_ptr<system_audit::caches::image_info_cache> image_cache);
  ~EventWriter() override;

  // The event accepts the writer; an event of a type without a visit is
  // discarded (a level-500 record). Exceptions of the visits reach the caller.
  void Write(const std::shared_ptr<telemetry::events::BaseEvent>& event);

  void Visit(const Messages::ProcessCreation& event) override;
  void Visit(const Messages::FileChanged& event) override;
  void Visit(const Messages::NetworkConnection& event) override;
  void Visit(const Messages::HttpRequest& event) override;
  void Visit(const Messages::HttpResponse& event) override;
  void Visit(const Messages::WindowsRegistryOperation& event) override;
  void Visit(const Messages::CodeInjection& event) override;
  // A detect result stores nothing: it ends in a build request (one of the
  // exceptions of build_requests.h) or a std::runtime_error.
  void Visit(const Messages::ThreatDetectResult& event) override;
  void Visit(const Messages::ThreatProcessing& event) override;
  // The protection product's behaviour events, marked "[EPP]" in the log.
  void Visit(const Messages::HXCodeInject& event) override;
  void Visit(const Messages::HXConnectionOperation& event) override;
  void Visit(const Messages::HXFileOperation& event) override;
  void Visit(const Messages::HXProcessCreate& event) override;
  void Visit(const Messages::HXRegistryOperation& event) override;
  void Visit(const Messages::HXURLRequest& event) override;

  // The action codes of every threat_processing row of the threat, in index
  // order.
  std::vector<std::uint32_t> GetThreatActions(const std::string& threat_id);

  EventDatabase& database() { return database_; }

 private:
  EventDatabase database_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
};

// Whether the registry filter drops a change: the services program of the
// system folder writing the LanguageList value two levels below the default
// user's MuiCache key.
bool IsFilteredRegistryChange(const std::wstring& image_path, const std::wstring& key,
                              const std::wstring& value_name);

}  // namespace VELTA::kill_chain
