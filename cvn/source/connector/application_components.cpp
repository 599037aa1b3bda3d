#include "connector/application_components.h"

#include "connector/display_texts.h"
#include "platform/base/hex.h"

namespace VELTA::CVN {
namespace {

// The two server integrations: switched on and started, then connected and sound.
long IntegrationStatus(const Settings::IntegrationStatus& s) {
  if (!s.Installed) return ComponentStatus::kNotInstalled;
  if (!s.Enabled || !s.IntegrationStarted) return ComponentStatus::kNotEnabled;
  if (!s.Connected || s.Malfunctioned) return ComponentStatus::kMalfunctioning;
  return ComponentStatus::kWorking;
}

}  // namespace

long GetComponentStatus(const Settings::ProductAggregatedStatus& status, ComponentKind kind) {
  switch (kind) {
    case ComponentKind::kSandbox:
      return IntegrationStatus(status.SandboxStatus);
    case ComponentKind::kEdr:
      return IntegrationStatus(status.EdrStatus);
    case ComponentKind::kEdrTelemetry: {
      const auto& s = status.EdrBrevaneStatus;
      if (!s.ComponentInstalled) return ComponentStatus::kNotInstalled;
      if (!s.TelemetryCollected || !s.KillChainEnabled) return ComponentStatus::kNotEnabled;
      if (s.Malfunctioned) return ComponentStatus::kMalfunctioning;
      return ComponentStatus::kWorking;
    }
    case ComponentKind::kMdr: {
      const auto& s = status.MdrStatus;
      if (!s.Installed) return ComponentStatus::kNotInstalled;
      if (!s.Enabled) return ComponentStatus::kNotEnabled;
      if (s.Malfunctioned) return ComponentStatus::kMalfunctioning;
      return ComponentStatus::kWorking;
    }
  }
  return ComponentStatus::kNotInstalled;
}

// The names are messages of the same resource library as the event display
// texts, found the same way: the installation language's folder beside the
// loaded connector library (beside the host program when none is loaded),
// loaded and freed for each name.
std::wstring LoadComponentName(DWORD message_id) {
  return LoadDisplayText(message_id);
}

bool GetComponentsList(const Settings::ProductAggregatedStatus& status,
                       std::vector<QVSTD::AutoPtr<QVPAR::Value>>& components) {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  for (const ComponentDescription& component : kComponents) {
    const long code = GetComponentStatus(status, component.kind);
    const std::vector<std::uint8_t> id = platform::HexToBytes(std::string_view(component.id));
    const std::wstring name = LoadComponentName(component.name_message_id);

    QVSTD::AutoPtr<QVPAR::Params> entry;
    QVPAR_CreateParams(entry.out());
    QVSTD::AutoPtr<QVPAR::BinaryValue> id_value;
    factory->MakeBinaryValue(id_value.out());
    id_value->SetValue(id.data(), id.size());
    entry->AddValue(L"QVCONN_PRCST_COMPONENT_ID", id_value.get());
    QVSTD::AutoPtr<QVPAR::IntValue> status_value;
    factory->MakeIntValue(status_value.out());
    status_value->SetValue(code);
    entry->AddValue(L"QVCONN_PRCST_COMPONENT_STATUS", status_value.get());
    QVSTD::AutoPtr<QVPAR::LongValue> version_value;
    factory->MakeLongValue(version_value.out());
    version_value->SetValue(kComponentVersion);
    entry->AddValue(L"QVCONN_PRCST_COMPONENT_VERSION", version_value.get());
    QVSTD::AutoPtr<QVPAR::StringValue> name_value;
    factory->MakeStringValue(name_value.out());
    name_value->SetValue(name.c_str());
    entry->AddValue(L"QVCONN_PRCST_COMPONENT_DN", name_value.get());

    QVSTD::AutoPtr<QVPAR::ParamsValue> value;
    QVPAR::CreateValue(entry.get(), value.out());
    components.emplace_back(value.release());
  }
  return true;
}

}  // namespace VELTA::CVN
