// What the settings manager needs of the agent that owns it: the service's
// own access token, the signal commutator, the work queue that delivers
// signals and the event notifier. The agent implements this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class WorkQueue;

namespace VELTA::BL {

class SettingsSignalCommutator;

// What the product events of a change carry.
struct SettingsChangeRecord {
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC, when the change was stored
  std::wstring user;      // DOMAIN\account of the caller; empty when unknown
  std::uint32_t section = 0;

  bool operator==(const SettingsChangeRecord&) const = default;
};

// The event notifier's part that the settings manager calls: product events 3
// (settings changed), 5 and 6 (policy activated, activation failed), 7 and 8
// (policy deactivated, deactivation failed). None of them throws for a failed
// event write.
class SettingsEventNotifier {
 public:
  virtual ~SettingsEventNotifier() = default;
  virtual void WriteSettingsChangedEvent(const SettingsChangeRecord& record) = 0;
  virtual void WritePolicyActivatedEvent(const SettingsChangeRecord& record) = 0;
  virtual void WritePolicyActivationFailedEvent(const SettingsChangeRecord& record) = 0;
  virtual void WritePolicyDeactivatedEvent(const SettingsChangeRecord& record) = 0;
  virtual void WritePolicyDeactivationFailedEvent(const SettingsChangeRecord& record) = 0;
};

// Ends an impersonation when destroyed, restoring the thread's former token.
class ImpersonationScope {
 public:
  virtual ~ImpersonationScope() = default;
};

class SettingsManagerAgent {
 public:
  virtual ~SettingsManagerAgent() = default;
  // Impersonates the service's own token on the calling thread until the scope
  // ends. VELTA::ProductError 17 "Service Access Token not initialized" when
  // the agent has no token.
  virtual std::unique_ptr<ImpersonationScope> ImpersonateServiceToken() = 0;
  // Settings changes go through the application signal hub and its queue.
  virtual SettingsSignalCommutator& GetSignalCommutator() = 0;
  virtual WorkQueue& GetWorkQueue() = 0;
  // Task changes go through the task signal hub; an owner with one hub gives
  // the same one for both.
  virtual SettingsSignalCommutator& GetTaskSignalCommutator() { return GetSignalCommutator(); }
  virtual WorkQueue& GetTaskWorkQueue() { return GetWorkQueue(); }
  // VELTA::ProductError 17 "Event Notifier not initialized" when absent.
  virtual SettingsEventNotifier& GetEventNotifier() = 0;
};

}  // namespace VELTA::BL
