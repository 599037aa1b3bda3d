// Class ids of the cloud environment's services: the default services every
// locator receives from "qv_service", and the environment objects the cloud
// service registers itself.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "component/ozu/object.h"

namespace qel::ids {

using ozu::iid_t;

// The locator's own interfaces.
inline constexpr iid_t kEnvironmentIid = 0x6DD4BCBBu;  // ozu::IEnvironment
inline constexpr iid_t kLocatorControllerIid = 0xBA32EF77u;

// The environment object's class, registered by the locator's users.
inline constexpr std::uint32_t kEnvironmentClass = 0xDADAC663u;

// Default services (the table of qel_env::RegisterDefaultServices).
struct DefaultService {
  std::uint32_t class_id;
  iid_t iids[3];
  std::uint32_t iid_count;  // 0: a factory only, no service holder
};

inline constexpr std::uint32_t kThreadManagerClass = 0x88130F32u;
inline constexpr std::uint32_t kThreadPoolClass = 0x1B494082u;
inline constexpr std::uint32_t kSerializerClass = 0x7BBEDF0Du;

inline constexpr DefaultService kDefaultServices[] = {
    {0x002849BCu, {0xCCD50778u}, 1},
    {0xCFC85774u, {0x4ECB4CA0u}, 1},
    {0x50346620u, {0x8B877874u}, 1},
    {0x79131E29u, {0x16FB48D6u, 0x7CC64BFFu}, 2},
    {kSerializerClass, {0x239FC1DBu}, 1},
    {0xCD270E61u, {0x009EAFABu}, 1},
    {0x6DF6C1D8u, {0x65507D11u}, 1},
    {0x624D978Fu, {0x570372FAu}, 1},
    {0x6332D8FDu, {0x47EAA67Du}, 1},
    {0x0D08A85Cu, {0x2D52630Au}, 1},
    {0x51EFB850u, {0xCFD465F9u}, 1},
    {0xD7F83506u, {0xA53230CBu, 0xFE7DA4E6u, 0x9F0EFFD8u}, 3},
    {0x59E90960u, {0xA96F285Bu, 0x75D05098u, 0x3E301F74u}, 3},
    {0x4887D3F5u, {}, 0},
    {0x81AC2EDFu, {}, 0},
    {kThreadManagerClass, {0x7E948C48u, 0xFE5341D4u, 0x58FA01BFu}, 3},
    {kThreadPoolClass, {0x0BAD44EBu}, 1},
};
static_assert(sizeof(kDefaultServices) / sizeof(kDefaultServices[0]) == 17);

// The row of a class id; null for a class the table does not have.
constexpr const DefaultService* FindDefaultService(std::uint32_t class_id) {
  for (const DefaultService& row : kDefaultServices) {
    if (row.class_id == class_id) return &row;
  }
  return nullptr;
}

// Factory entry points of the environment objects.
inline constexpr std::uint32_t kTokenProviderClass = 0xDF88497Bu;
inline constexpr std::uint32_t kDataCacheClass = 0x3D13DCABu;
inline constexpr std::uint32_t kMachineIdProviderClass = 0xA1D87434u;
inline constexpr std::uint32_t kFileFactoryClass = 0x2077B2FDu;
inline constexpr std::uint32_t kHashMD5Class = 0xC4198457u;
inline constexpr std::uint32_t kObjectsCacheClass = 0x93F2F96Bu;
inline constexpr std::uint32_t kUpdaterStorageClass = 0x1C756242u;

}  // namespace qel::ids
