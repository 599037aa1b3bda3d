#include "velta/eventnotifier/event_catalogue.h"

namespace VELTA::BL::product_events {

namespace {

constexpr auto MakeRowIndex() {
  std::array<std::int16_t, kMaxEventId + 1> index{};
  for (auto& i : index) i = -1;
  for (std::size_t i = 0; i < kEventCount; ++i) index[kEvents[i].id] = static_cast<std::int16_t>(i);
  return index;
}
constexpr auto kRowIndex = MakeRowIndex();

}  // namespace

const EventRow* FindEvent(USHORT id) {
  if (id > kMaxEventId || kRowIndex[id] < 0) return nullptr;
  return &kEvents[kRowIndex[id]];
}

const wchar_t* SourceName(USHORT task) {
  switch (task) {
    case 1:
      return L"Quarantine";
    case 2:
      return L"AnomalyIsDetected";
    case 3:
      return L"Sandbox";
    case 4:
      return L"TaskState";
    case 5:
      return L"Settings";
    case 6:
      return L"Product";
    case 7:
      return L"Remediation";
    case 8:
      return L"Prevention";
    case 9:
      return L"TaskAudit";
    case 11:
      return L"KillChain";
    case 12:
      return L"Update";
    case 13:
      return L"Telemetry";
    default:
      return L"<Unknown>";
  }
}

}  // namespace VELTA::BL::product_events
