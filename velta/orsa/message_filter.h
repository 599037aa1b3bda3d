// Whether the central server gets an event: the filters of the notification
// sections, one slot each, and the per-event decision over them. A decision
// copies the slot it needs under the slots' lock, so a reload that replaces
// a filter never frees one in use.
#pragma once

#include <memory>
#include <mutex>

#include "velta/messages/event.h"
#include "velta/messages/message_classes.h"

namespace VELTA::BL::Filters {
// Declarations are enough here: a shared_ptr takes its deleter when it is created, so the slots
// can be copied and emptied without the full classes. Calling a filter needs its own header.
class ProcessCreationFilter;
class ImageLoadFilter;
class WindowsRegistryFilter;
class FileChangedFilter;
class NetworkConnectionFilter;
class LogonSessionFilter;
class InteractiveInputFilter;
class ThreatDetectFilter;
}  // namespace VELTA::BL::Filters

namespace VELTA::BL {

// The eight filters of the central-server producer; an empty slot: the
// section's settings were not available.
class OrsaFilterSlots {
 public:
  // Pointers to const: decisions share one filter object and can only call its const methods. New
  // settings therefore arrive as a new object put into the slot, not as a change to the old one.
  template <class F>
  using Ptr = std::shared_ptr<const F>;

  // Each getter returns an owning copy, null for an empty slot, so callers test it before use and
  // keep it for the whole decision. Two getters are two separate locks: a decision that reads the
  // process slot and then its own may see one from before a reload and one from after.
  Ptr<Filters::ProcessCreationFilter> GetProcessCreationFilter() const { return Get(process_); }
  Ptr<Filters::ImageLoadFilter> GetImageLoadFilter() const { return Get(image_load_); }
  Ptr<Filters::WindowsRegistryFilter> GetWindowsRegistryFilter() const { return Get(registry_); }
  Ptr<Filters::FileChangedFilter> GetFileChangedFilter() const { return Get(file_); }
  Ptr<Filters::NetworkConnectionFilter> GetNetworkConnectionFilter() const { return Get(network_); }
  Ptr<Filters::LogonSessionFilter> GetLogonSessionFilter() const { return Get(logon_); }
  Ptr<Filters::InteractiveInputFilter> GetInteractiveInputFilter() const { return Get(input_); }
  Ptr<Filters::ThreatDetectFilter> GetThreatDetectFilter() const { return Get(threat_); }

  // The overload is chosen by the filter's type, so a filter cannot land in another's slot. A bare
  // nullptr would fit all eight and not compile; emptying a slot takes a typed null pointer.
  void Set(Ptr<Filters::ProcessCreationFilter> f) { Put(process_, std::move(f)); }
  void Set(Ptr<Filters::ImageLoadFilter> f) { Put(image_load_, std::move(f)); }
  void Set(Ptr<Filters::WindowsRegistryFilter> f) { Put(registry_, std::move(f)); }
  void Set(Ptr<Filters::FileChangedFilter> f) { Put(file_, std::move(f)); }
  void Set(Ptr<Filters::NetworkConnectionFilter> f) { Put(network_, std::move(f)); }
  void Set(Ptr<Filters::LogonSessionFilter> f) { Put(logon_, std::move(f)); }
  void Set(Ptr<Filters::InteractiveInputFilter> f) { Put(input_, std::move(f)); }
  void Set(Ptr<Filters::ThreatDetectFilter> f) { Put(threat_, std::move(f)); }
  // Empties every slot.
  void Clear();

 private:
  template <class F>
  Ptr<F> Get(const Ptr<F>& slot) const {
    // The reference count is atomic but the pointer object is not: copying a slot while Put writes
    // it would be a data race. The returned copy is made before the guard unlocks.
    std::lock_guard lock(lock_);
    return slot;
  }
  template <class F>
  void Put(Ptr<F>& slot, Ptr<F> value) {
    // Declared outside the inner block, so it is destroyed after the guard. A filter's destructor
    // then does not run under the lock, where it would hold up the getters and, if it used these
    // slots itself, lock a non-recursive mutex twice.
    Ptr<F> old;
    {
      std::lock_guard lock(lock_);
      // Moved out first: assigning over a filled slot could release the old filter right here,
      // under the lock. If a decision still holds a copy, that copy keeps the filter alive and its
      // last holder frees it.
      old = std::move(slot);
      slot = std::move(value);
    }
    // The old filter goes outside the lock, once no decision holds it.
  }

  // Mutable, because the const getters lock it too. It guards all eight slots and is held for a
  // pointer copy or exchange, not while a filter decides.
  mutable std::mutex lock_;
  // Its absence matters beyond process events: ProcessFirst returns without asking the event's own
  // filter when this slot is empty.
  Ptr<Filters::ProcessCreationFilter> process_;
  Ptr<Filters::ImageLoadFilter> image_load_;
  Ptr<Filters::WindowsRegistryFilter> registry_;
  Ptr<Filters::FileChangedFilter> file_;
  Ptr<Filters::NetworkConnectionFilter> network_;
  Ptr<Filters::LogonSessionFilter> logon_;
  Ptr<Filters::InteractiveInputFilter> input_;
  Ptr<Filters::ThreatDetectFilter> threat_;
};

// One decision: true drops the event for the central server. An event of a
// class without a Visit keeps the initial result. A filter's exception
// leaves IsFiltered.
class MessageFilter : public virtual telemetry::events::EventVisitorBase,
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
  MessageFilter(const OrsaFilterSlots& producer, bool result)
      : producer_(producer), result_(result) {}
  ~MessageFilter() override;

  bool IsFiltered(const telemetry::events::BaseEvent& event);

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
  const OrsaFilterSlots& producer_;
  bool result_;
};

}  // namespace VELTA::BL
