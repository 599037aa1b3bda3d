// The product's components as the management server lists them with the
// application properties: an id, a status, a version and a localized display
// name each, from the aggregated status the main service reports and the
// names of the resource library "veltares.dll".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/mgmtsdk/qvpar.h"
#include "settings/status/product_status.h"

namespace VELTA::CVN {

// The components in the order they are listed.
enum class ComponentKind : int {
  kSandbox = 1,
  kEdr = 2,
  kEdrTelemetry = 3,
  kMdr = 4,
};

struct ComponentDescription {
  ComponentKind kind;
  const char* id;  // 32 hexadecimal digits
  DWORD name_message_id;
};

inline constexpr std::array<ComponentDescription, 4> kComponents = {{
    {ComponentKind::kSandbox, "E4740020F4FA405F832B7BC95D561D74", 3000},
    {ComponentKind::kEdr, "7275439F21EE4C799A1A6EF02CF53920", 3001},
    {ComponentKind::kEdrTelemetry, "9342DF3126ED4B938321F407FD74E523", 3002},
    {ComponentKind::kMdr, "58FAB00E29E14B20BE43FA7D41A41E2B", 3003},
}};

// Status codes of a component.
namespace ComponentStatus {
inline constexpr long kWorking = 4;
inline constexpr long kNotEnabled = 1;
inline constexpr long kMalfunctioning = 9;
inline constexpr long kNotInstalled = 10;
}  // namespace ComponentStatus

// Every component carries the version 3.12.0.0: four 16-bit parts, most
// significant first.
inline constexpr std::int64_t kComponentVersion =
    (std::int64_t{3} << 48) | (std::int64_t{12} << 32);

long GetComponentStatus(const Settings::ProductAggregatedStatus& status, ComponentKind kind);

// The display name of a component in the installation's language; empty when
// the registry, the locale, the library or the message is missing.
std::wstring LoadComponentName(DWORD message_id);

// Appends one container value per component, in table order; returns true.
bool GetComponentsList(const Settings::ProductAggregatedStatus& status,
                       std::vector<QVSTD::AutoPtr<QVPAR::Value>>& components);

}  // namespace VELTA::CVN
