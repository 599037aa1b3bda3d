// The settings modifier ("QVCONN::SettingsModifier"): makes the product's
// local settings of a section carry what the section's policy enforces, by
// writing the section back in its effective form. Failures are logged, never
// reported to the agent.
#pragma once

#include <memory>

#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN {

class SettingsModifier : public QVCONN::SettingsModifier, public TracerProvider {
 public:
  SettingsModifier(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                   std::shared_ptr<Facade::SettingsManager> settings);
  ~SettingsModifier() override = default;
  SettingsModifier(const SettingsModifier&) = delete;
  SettingsModifier& operator=(const SettingsModifier&) = delete;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void ModifySettings(const wchar_t* policy_section) override;

 private:
  QVSTD::QVBaseQI& owner_;
  std::shared_ptr<Facade::SettingsManager> settings_;
};

}  // namespace VELTA::CVN
