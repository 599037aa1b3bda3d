#include "settings/settings_ser/exec_image_info.h"
#include "settings/settings_ser/network_isolation.h"

namespace VELTA {

const wchar_t* EventTransferModeToString(EventTransferMode mode) {
  switch (mode) {
    case EventTransferMode::Undefined:
      return L"Undefined";
    case EventTransferMode::All:
      return L"All";
    case EventTransferMode::Filtered:
      return L"Filtered";
  }
  return L"Invalid Event Transfer Mode";
}

namespace Settings {

const wchar_t* NetworkDirectionToString(NetworkDirection direction) {
  switch (direction) {
    case NetworkDirection::Unknown:
      return L"Unknown";
    case NetworkDirection::Inbound:
      return L"Inbound";
    case NetworkDirection::Outbound:
      return L"Outbound";
    case NetworkDirection::Both:
      return L"Both";
  }
  return L"Invalid Network Direction Type";
}

}  // namespace Settings
}  // namespace VELTA
