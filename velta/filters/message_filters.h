// Two visitors that classify an event by its message class alone, made on the
// stack for one question. HXMessageFilter recognises the protection product's
// behaviour messages, which the message broker keeps away from its topics.
// MDRMessageFilter tells the kill chain which of the agent's own telemetry
// kinds to leave out: all of them when the companion product's data are on the
// host (its behaviour events describe the chain then), and network reports
// other than an established connection in any case.
#pragma once

#include "velta/messages/event.h"
#include "velta/messages/message_classes.h"


namespace VELTA::BL {

class HXMessageFilter : public virtual telemetry::events::EventVisitorBase,
                        public telemetry::events::EventVisitor<Messages::HXCodeInject>,
                        public telemetry::events::EventVisitor<Messages::HXConnectionOperation>,
                        public telemetry::events::EventVisitor<Messages::HXFileOperation>,
                        public telemetry::events::EventVisitor<Messages::HXProcessCreate>,
                        public telemetry::events::EventVisitor<Messages::HXRegistryOperation>,
                        public telemetry::events::EventVisitor<Messages::HXURLRequest> {
 public:
  HXMessageFilter() = default;
  bool IsHxMessage(const telemetry::events::BaseEvent& event);

  void Visit(const Messages::HXCodeInject&) override;
  void Visit(const Messages::HXConnectionOperation&) override;
  void Visit(const Messages::HXFileOperation&) override;
  void Visit(const Messages::HXProcessCreate&) override;
  void Visit(const Messages::HXRegistryOperation&) override;
  void Visit(const Messages::HXURLRequest&) override;

 private:
  bool matched = false;
};

class MDRMessageFilter : public virtual telemetry::events::EventVisitorBase,
                         public telemetry::events::EventVisitor<Messages::ProcessCreation>,
                         public telemetry::events::EventVisitor<Messages::FileChanged>,
                         public telemetry::events::EventVisitor<Messages::NetworkConnection>,
                         public telemetry::events::EventVisitor<Messages::HttpRequest>,
                         public telemetry::events::EventVisitor<Messages::HttpResponse>,
                         public telemetry::events::EventVisitor<Messages::WindowsRegistryOperation>,
                         public telemetry::events::EventVisitor<Messages::CodeInjection> {
 public:
  explicit MDRMessageFilter(bool skipTelemetry) : skipTelemetry(skipTelemetry) {}
  bool IsFiltered(const telemetry::events::BaseEvent& event);

  void Visit(const Messages::ProcessCreation&) override;
  void Visit(const Messages::FileChanged&) override;
  void Visit(const Messages::NetworkConnection& event) override;
  void Visit(const Messages::HttpRequest&) override;
  void Visit(const Messages::HttpResponse&) override;
  void Visit(const Messages::WindowsRegistryOperation&) override;
  void Visit(const Messages::CodeInjection&) override;

 private:
  bool filtered = false;
  bool skipTelemetry;
};

}  // namespace VELTA::BL
