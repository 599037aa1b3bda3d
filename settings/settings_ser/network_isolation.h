// Network isolation data: port range, rule and profile. A section locks or
// enforces a whole list of profiles; these records carry no locks.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

enum class NetworkDirection : std::int32_t {
  Unknown = 0,
  Inbound = 1,
  Outbound = 2,
  Both = 3,
};

// "Unknown", "Inbound", "Outbound", "Both"; "Invalid Network Direction Type" otherwise.
const wchar_t* NetworkDirectionToString(NetworkDirection direction);

// Inclusive; nothing checks that MinPort does not exceed MaxPort.
struct PortRange {
  std::uint32_t MinPort = 0;
  std::uint32_t MaxPort = 0;

  PortRange() = default;
  PortRange(std::uint32_t min_port, std::uint32_t max_port)
      : MinPort(min_port), MaxPort(max_port) {}
};

struct NetworkRule {
  std::wstring AppProtocolName;
  NetworkDirection Direction = NetworkDirection::Unknown;
  bool UseProtocol = false;
  std::uint32_t Protocol = 0;
  bool UseLocalPort = false;
  PortRange LocalPort;
  bool UseRemotePort = false;
  PortRange RemotePort;
  bool UseLocalAddress = false;
  std::wstring LocalAddress;
  bool UseRemoteAddress = false;
  std::wstring RemoteAddress;
  bool UseApplications = false;
  // Full executable paths (environment variables between % allowed) or "SYSTEM".
  std::vector<std::wstring> Applications;
  bool Enable = true;

  NetworkRule() = default;
  NetworkRule(std::wstring name, NetworkDirection direction, bool use_protocol,
              std::uint32_t protocol)
      : AppProtocolName(std::move(name)),
        Direction(direction),
        UseProtocol(use_protocol),
        Protocol(protocol) {}
  NetworkRule(std::wstring name, NetworkDirection direction, bool use_protocol,
              std::uint32_t protocol, bool use_local_port, PortRange local_port)
      : NetworkRule(std::move(name), direction, use_protocol, protocol) {
    UseLocalPort = use_local_port;
    LocalPort = local_port;
  }
  NetworkRule(std::wstring name, NetworkDirection direction, bool use_protocol,
              std::uint32_t protocol, bool use_local_port, PortRange local_port,
              bool use_remote_port, PortRange remote_port)
      : NetworkRule(std::move(name), direction, use_protocol, protocol, use_local_port,
                    local_port) {
    UseRemotePort = use_remote_port;
    RemotePort = remote_port;
  }
};

struct NetworkProfile {
  std::wstring Name;
  std::wstring Description;
  RecordList<NetworkRule> Rules;

  NetworkProfile() = default;
  NetworkProfile(std::wstring name, std::wstring description, RecordList<NetworkRule> rules)
      : Name(std::move(name)), Description(std::move(description)), Rules(std::move(rules)) {}
};

using NetworkProfileList = RecordList<NetworkProfile>;

template <>
struct Schema<PortRange> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"MinPort", 0, &PortRange::MinPort),
                      MakeField(2, L"MaxPort", 0, &PortRange::MaxPort)};
  }
};

template <>
struct Schema<NetworkRule> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 1;
  static constexpr auto Fields() {
    using S = NetworkRule;
    return std::tuple{MakeField(1, L"AppProtocolName", 0, &S::AppProtocolName),
                      MakeField(2, L"Direction", 0, &S::Direction),
                      MakeField(3, L"UseProtocol", 0, &S::UseProtocol),
                      MakeField(4, L"Protocol", 0, &S::Protocol),
                      MakeField(5, L"UseLocalPort", 0, &S::UseLocalPort),
                      MakeField(6, L"LocalPort", 0, &S::LocalPort),
                      MakeField(7, L"UseRemotePort", 0, &S::UseRemotePort),
                      MakeField(8, L"RemotePort", 0, &S::RemotePort),
                      MakeField(9, L"UseLocalAddress", 0, &S::UseLocalAddress),
                      MakeField(10, L"LocalAddress", 0, &S::LocalAddress),
                      MakeField(11, L"UseRemoteAddress", 0, &S::UseRemoteAddress),
                      MakeField(12, L"RemoteAddress", 0, &S::RemoteAddress),
                      MakeField(13, L"UseApplications", 0, &S::UseApplications),
                      MakeField(14, L"Applications", 0, &S::Applications),
                      MakeField(15, L"Enable", 1, &S::Enable)};
  }
};

template <>
struct Schema<NetworkProfile> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    return std::tuple{MakeField(1, L"Name", 0, &NetworkProfile::Name),
                      MakeField(2, L"Description", 0, &NetworkProfile::Description),
                      MakeField(3, L"Rules", 0, &NetworkProfile::Rules)};
  }
};

VELTA_SETTINGS_RECORD_FORMS(extern, PortRange);
VELTA_SETTINGS_RECORD_FORMS(extern, NetworkRule);
VELTA_SETTINGS_RECORD_FORMS(extern, NetworkProfile);

}  // namespace VELTA::Settings
