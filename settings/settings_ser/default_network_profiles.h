// The built-in network isolation exclusion profiles: one per server role or
// service whose traffic must go on while the host is isolated. The store
// seeds a new NetworkIsolationProfiles section with DnsServer and Dhcp, and
// the isolation service adds both to every isolation.
#pragma once

#include <cstdint>
#include <memory>

#include "settings/settings_ser/network_isolation.h"

namespace VELTA::Settings {

enum class DefaultNetworkProfile : std::uint32_t {
  DnsServer = 0,
  DnsClient = 1,
  Dhcp = 2,
  ActiveDirectoryDomainServices = 3,
  ActiveDirectoryCertificateServices = 4,
  ActiveDirectoryFederationServices = 5,
  ActiveDirectoryLightweightDirectoryServices = 6,
  SqlServer = 7,
  HyperV = 8,
  FileTransferProtocol = 9,
  RemoteDesktopServices = 10,
  RemoteAccess = 11,
  KerberosKeyDistributionCenter = 12,
  GroupPolicyObject = 13,
  WindowsEventLog = 14,
  RemoteProcedureCall = 15,
  WindowsSystemComponents = 16,
  ActiveDirectoryRightsManagementServices = 17,
};

inline constexpr std::uint32_t kDefaultNetworkProfileCount = 18;

// A new profile with new rules for ids 0 to 17, so that the caller may change
// what it gets; an empty pointer for any other id.
std::shared_ptr<NetworkProfile> CreateDefaultNetworkProfile(std::uint32_t id);

inline std::shared_ptr<NetworkProfile> CreateDefaultNetworkProfile(DefaultNetworkProfile id) {
  return CreateDefaultNetworkProfile(static_cast<std::uint32_t>(id));
}

}  // namespace VELTA::Settings
