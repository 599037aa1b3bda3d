/*
 * Both classes answer by double dispatch: the query passes itself to Accept, the Visit overload
 * for the event's class stores the answer in a member, and the query returns that member. An event
 * class with no overload here leaves the member as it was, which is false in a new object.
 */
#include "velta/filters/message_filters.h"

#include "velta/messages/file_messages.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::BL {

bool HXMessageFilter::IsHxMessage(const telemetry::events::BaseEvent& event) {
  // No code sets matched back to false, so a second event needs a new object.
  event.Accept(*this);
  return matched;
}

void HXMessageFilter::Visit(const Messages::HXCodeInject&) {
  matched = true;
}
void HXMessageFilter::Visit(const Messages::HXConnectionOperation&) {
  matched = true;
}
void HXMessageFilter::Visit(const Messages::HXFileOperation&) {
  matched = true;
}
void HXMessageFilter::Visit(const Messages::HXProcessCreate&) {
  matched = true;
}
void HXMessageFilter::Visit(const Messages::HXRegistryOperation&) {
  matched = true;
}
void HXMessageFilter::Visit(const Messages::HXURLRequest&) {
  matched = true;
}

bool MDRMessageFilter::IsFiltered(const telemetry::events::BaseEvent& event) {
  event.Accept(*this);
  return filtered;
}

void MDRMessageFilter::Visit(const Messages::ProcessCreation&) {
  filtered = skipTelemetry;
}
void MDRMessageFilter::Visit(const Messages::FileChanged&) {
  filtered = skipTelemetry;
}
void MDRMessageFilter::Visit(const Messages::NetworkConnection& event) {
  // With skipTelemetry false, an established connection gives false and any other action gives
  // true; with skipTelemetry true the action no longer matters.
  filtered = skipTelemetry || event.connection().action != Messages::kConnectionEstablished;
}
void MDRMessageFilter::Visit(const Messages::HttpRequest&) {
  filtered = skipTelemetry;
}
void MDRMessageFilter::Visit(const Messages::HttpResponse&) {
  filtered = skipTelemetry;
}
void MDRMessageFilter::Visit(const Messages::WindowsRegistryOperation&) {
  filtered = skipTelemetry;
}
void MDRMessageFilter::Visit(const Messages::CodeInjection&) {
  filtered = skipTelemetry;
}

}  // namespace VELTA::BL
