// What the service reports about itself over the control interface: the
// aggregated product status (integrations, installation, bases) and the
// telemetry statistics of the central-server producer. The service writes
// them as BLOBs; the console utility and the management connector read them
// with the same tables, so a reader of an older or newer service sees the
// fields its minor carries and keeps the defaults of the others.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "settings/serialization/conventions.h"

namespace VELTA::Settings {

// One integration with a server (the sandbox, the EDR connection).
struct IntegrationStatus {
  bool Connected = false;
  bool Enabled = false;
  std::wstring Node;
  bool Malfunctioned = false;
  bool IntegrationStarted = false;
  bool Installed = false;
};

struct IsolationStatus {
  bool Enabled = false;
  bool Malfunctioned = false;
  bool Installed = false;
};

struct MdrStatus {
  bool Enabled = false;
  std::wstring Node;
  bool Malfunctioned = false;
  bool Installed = false;
};

// The second EDR component: kill chain and telemetry collection.
struct EdrBrevaneStatus {
  bool KillChainEnabled = false;
  bool TelemetryCollected = false;
  bool ComponentInstalled = false;
  bool Malfunctioned = false;
};

// The industrial-security server integration.
struct JorvStatus {
  bool TelemetryCollected = false;
  bool ComponentInstalled = false;
  bool Malfunctioned = false;
};

// The installer's state code of a patch that is applied to the product.
inline constexpr std::int32_t kPatchStateInstalled = 2;

// One patch of the product, installed or offered by the update source.
struct Nelmor {
  std::wstring PatchCode;  // GUID text
  std::int32_t State = 0;
  std::wstring Name;             // as the updater reports it
  std::wstring DisplayName;      // the installer's DisplayName
  std::wstring MoreInfoUrl;      // the installer's MoreInfoURL
  std::int64_t InstallDate = 0;  // YYYYMMDD as a number

  Nelmor() = default;
  explicit Nelmor(std::wstring patch_code) : PatchCode(std::move(patch_code)) {}
};

// Installation and bases. Stored with major 2: readers of the first layout
// must not take it for theirs.
struct ProductInfo {
  std::wstring Version;
  std::int64_t InstallDate = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t InstallLcid = 0;
  std::wstring InstalledPlatform;
  RecordList<Nelmor> InstalledPatches;
  RecordList<Nelmor> AvailablePatches;
  std::wstring InstallId;
  std::wstring MachineId;
  std::wstring SensorId;
  std::int64_t AvBasesDateTime = 0;  // seconds since 1970-01-01 UTC
  std::uint64_t AvBasesRecordCount = 0;
  std::int64_t ModulesUpdateTime = 0;
  std::int64_t BasesUpdateTime = 0;
};

// Members are named after their keys; the qualified type names keep the
// member names from hiding the types inside the structure.
struct ProductAggregatedStatus {
  Settings::IntegrationStatus SandboxStatus;
  Settings::IsolationStatus IsolationStatus;
  Settings::ProductInfo ProductInfo;
  Settings::IntegrationStatus EdrStatus;
  Settings::MdrStatus MdrStatus;
  Settings::EdrBrevaneStatus EdrBrevaneStatus;
  Settings::JorvStatus JorvStatus;
};

// Per telemetry event kind a 32-bit counter and a 64-bit total ("Num...").
// The two misspelt "ProcessTokenChnaged" keys are what the readers expect.
struct MessageBrokerStatistics {
  std::uint32_t AccountLogon = 0;
  std::uint32_t CodeInjection = 0;
  std::uint32_t ConsoleInput = 0;
  std::uint32_t FileChanged = 0;
  std::uint32_t HttpRequest = 0;
  std::uint32_t HttpResponse = 0;
  std::uint32_t ListenPort = 0;
  std::uint32_t LoadImage = 0;
  std::uint32_t NetworkConnection = 0;
  std::uint32_t ProcessCreation = 0;
  std::uint32_t ProcessExit = 0;
  std::uint32_t ProcessTokenChanged = 0;
  std::uint32_t ProductStart = 0;
  std::uint32_t AllThreatDetected = 0;
  std::uint32_t WindowsEventLog = 0;
  std::uint32_t WindowsRegistry = 0;
  std::uint32_t WmiActivity = 0;
  std::uint32_t Average = 0;
  std::uint32_t Throttled = 0;
  std::uint64_t NumAccountLogon = 0;
  std::uint64_t NumCodeInjection = 0;
  std::uint64_t NumConsoleInput = 0;
  std::uint64_t NumFileChanged = 0;
  std::uint64_t NumHttpRequest = 0;
  std::uint64_t NumHttpResponse = 0;
  std::uint64_t NumListenPort = 0;
  std::uint64_t NumLoadImage = 0;
  std::uint64_t NumNetworkConnection = 0;
  std::uint64_t NumProcessCreation = 0;
  std::uint64_t NumProcessExit = 0;
  std::uint64_t NumProcessTokenChanged = 0;
  std::uint64_t NumProductStart = 0;
  std::uint64_t NumAllThreatDetected = 0;
  std::uint64_t NumWindowsEventLog = 0;
  std::uint64_t NumWindowsRegistry = 0;
  std::uint64_t NumWmiActivity = 0;
  std::uint64_t NumSummary = 0;
  std::uint64_t NumThrottled = 0;
  std::int64_t StartTime = 0;  // seconds since 1970-01-01 UTC
  std::uint64_t Duration = 0;
  std::uint32_t OpenLsass = 0;
  std::uint64_t NumOpenLsass = 0;
  std::uint32_t ProcessBlocked = 0;
  std::uint64_t NumProcessBlocked = 0;
};

// ---- key tables ------------------------------------------------------------------------------

template <>
struct Schema<IntegrationStatus> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = IntegrationStatus;
    return std::tuple{MakeField(1, L"Connected", 0, &S::Connected),
                      MakeField(2, L"Enabled", 0, &S::Enabled),
                      MakeField(4, L"Node", 0, &S::Node),
                      MakeField(5, L"Malfunctioned", 0, &S::Malfunctioned),
                      MakeField(6, L"IntegrationStarted", 0, &S::IntegrationStarted),
                      MakeField(7, L"Installed", 0, &S::Installed)};
  }
};

template <>
struct Schema<IsolationStatus> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = IsolationStatus;
    return std::tuple{MakeField(1, L"Enabled", 0, &S::Enabled),
                      MakeField(3, L"Malfunctioned", 0, &S::Malfunctioned),
                      MakeField(4, L"Installed", 0, &S::Installed)};
  }
};

template <>
struct Schema<MdrStatus> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = MdrStatus;
    return std::tuple{MakeField(1, L"Enabled", 0, &S::Enabled), MakeField(3, L"Node", 0, &S::Node),
                      MakeField(4, L"Malfunctioned", 0, &S::Malfunctioned),
                      MakeField(5, L"Installed", 0, &S::Installed)};
  }
};

template <>
struct Schema<EdrBrevaneStatus> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = EdrBrevaneStatus;
    return std::tuple{MakeField(2, L"KillChainEnabled", 0, &S::KillChainEnabled),
                      MakeField(3, L"TelemetryCollected", 0, &S::TelemetryCollected),
                      MakeField(4, L"ComponentInstalled", 0, &S::ComponentInstalled),
                      MakeField(5, L"Malfunctioned", 0, &S::Malfunctioned)};
  }
};

template <>
struct Schema<JorvStatus> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = JorvStatus;
    return std::tuple{MakeField(2, L"TelemetryCollected", 0, &S::TelemetryCollected),
                      MakeField(3, L"ComponentInstalled", 0, &S::ComponentInstalled),
                      MakeField(4, L"Malfunctioned", 0, &S::Malfunctioned)};
  }
};

template <>
struct Schema<Nelmor> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = Nelmor;
    return std::tuple{
        MakeField(1, L"1", 0, &S::PatchCode),   MakeField(2, L"2", 0, &S::State),
        MakeField(3, L"3", 0, &S::Name),        MakeField(4, L"4", 0, &S::DisplayName),
        MakeField(5, L"5", 0, &S::MoreInfoUrl), MakeField(6, L"6", 0, &S::InstallDate)};
  }
};

template <>
struct Schema<ProductInfo> : SchemaDefaults {
  static constexpr std::uint16_t kMajor = 2;
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = ProductInfo;
    return std::tuple{MakeField(1, L"Version", 0, &S::Version),
                      MakeField(2, L"InstallDate", 0, &S::InstallDate),
                      MakeField(3, L"InstallLcid", 0, &S::InstallLcid),
                      MakeField(4, L"InstalledPlatform", 0, &S::InstalledPlatform),
                      MakeField(5, L"InstalledPatches", 0, &S::InstalledPatches),
                      MakeField(6, L"AvailablePatches", 0, &S::AvailablePatches),
                      MakeField(10, L"InstallId", 0, &S::InstallId),
                      MakeField(11, L"MachineId", 0, &S::MachineId),
                      MakeField(12, L"SensorId", 0, &S::SensorId),
                      MakeField(16, L"AvBasesDateTime", 0, &S::AvBasesDateTime),
                      MakeField(17, L"AvBasesRecordCount", 0, &S::AvBasesRecordCount),
                      MakeField(18, L"ModulesUpdateTime", 0, &S::ModulesUpdateTime),
                      MakeField(19, L"BasesUpdateTime", 0, &S::BasesUpdateTime)};
  }
};

template <>
struct Schema<ProductAggregatedStatus> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 4;
  static constexpr auto Fields() {
    using S = ProductAggregatedStatus;
    return std::tuple{MakeField(1, L"SandboxStatus", 0, &S::SandboxStatus),
                      MakeField(2, L"IsolationStatus", 1, &S::IsolationStatus),
                      MakeField(3, L"ProductInfo", 2, &S::ProductInfo),
                      MakeField(4, L"EdrStatus", 2, &S::EdrStatus),
                      MakeField(5, L"MdrStatus", 3, &S::MdrStatus),
                      MakeField(6, L"EdrBrevaneStatus", 3, &S::EdrBrevaneStatus),
                      MakeField(7, L"JorvStatus", 4, &S::JorvStatus)};
  }
};

template <>
struct Schema<MessageBrokerStatistics> : SchemaDefaults {
  static constexpr std::uint16_t kMinor = 0;
  static constexpr auto Fields() {
    using S = MessageBrokerStatistics;
    return std::tuple{MakeField(1, L"AccountLogon", 0, &S::AccountLogon),
                      MakeField(2, L"CodeInjection", 0, &S::CodeInjection),
                      MakeField(3, L"ConsoleInput", 0, &S::ConsoleInput),
                      MakeField(4, L"FileChanged", 0, &S::FileChanged),
                      MakeField(5, L"HttpRequest", 0, &S::HttpRequest),
                      MakeField(6, L"HttpResponse", 0, &S::HttpResponse),
                      MakeField(7, L"ListenPort", 0, &S::ListenPort),
                      MakeField(8, L"LoadImage", 0, &S::LoadImage),
                      MakeField(9, L"NetworkConnection", 0, &S::NetworkConnection),
                      MakeField(10, L"ProcessCreation", 0, &S::ProcessCreation),
                      MakeField(11, L"ProcessExit", 0, &S::ProcessExit),
                      MakeField(12, L"ProcessTokenChnaged", 0, &S::ProcessTokenChanged),
                      MakeField(13, L"ProductStart", 0, &S::ProductStart),
                      MakeField(14, L"AllThreatDetected", 0, &S::AllThreatDetected),
                      MakeField(15, L"WindowsEventLog", 0, &S::WindowsEventLog),
                      MakeField(16, L"WindowsRegistry", 0, &S::WindowsRegistry),
                      MakeField(17, L"WmiActivity", 0, &S::WmiActivity),
                      MakeField(18, L"Average", 0, &S::Average),
                      MakeField(19, L"Throttled", 0, &S::Throttled),
                      MakeField(20, L"NumAccountLogon", 0, &S::NumAccountLogon),
                      MakeField(22, L"NumCodeInjection", 0, &S::NumCodeInjection),
                      MakeField(23, L"NumConsoleInput", 0, &S::NumConsoleInput),
                      MakeField(24, L"NumFileChanged", 0, &S::NumFileChanged),
                      MakeField(25, L"NumHttpRequest", 0, &S::NumHttpRequest),
                      MakeField(26, L"NumHttpResponse", 0, &S::NumHttpResponse),
                      MakeField(27, L"NumListenPort", 0, &S::NumListenPort),
                      MakeField(28, L"NumLoadImage", 0, &S::NumLoadImage),
                      MakeField(29, L"NumNetworkConnection", 0, &S::NumNetworkConnection),
                      MakeField(30, L"NumProcessCreation", 0, &S::NumProcessCreation),
                      MakeField(31, L"NumProcessExit", 0, &S::NumProcessExit),
                      MakeField(32, L"NumProcessTokenChnaged", 0, &S::NumProcessTokenChanged),
                      MakeField(33, L"NumProductStart", 0, &S::NumProductStart),
                      MakeField(34, L"NumAllThreatDetected", 0, &S::NumAllThreatDetected),
                      MakeField(35, L"NumWindowsEventLog", 0, &S::NumWindowsEventLog),
                      MakeField(36, L"NumWindowsRegistry", 0, &S::NumWindowsRegistry),
                      MakeField(37, L"NumWmiActivity", 0, &S::NumWmiActivity),
                      MakeField(38, L"NumSummary", 0, &S::NumSummary),
                      MakeField(39, L"NumThrottled", 0, &S::NumThrottled),
                      MakeField(40, L"StartTime", 0, &S::StartTime),
                      MakeField(41, L"Duration", 0, &S::Duration),
                      MakeField(42, L"OpenLsass", 0, &S::OpenLsass),
                      MakeField(43, L"NumOpenLsass", 0, &S::NumOpenLsass),
                      MakeField(44, L"ProcessBlocked", 0, &S::ProcessBlocked),
                      MakeField(45, L"NumProcessBlocked", 0, &S::NumProcessBlocked)};
  }
};

VELTA_SETTINGS_RECORD_FORMS(extern, IntegrationStatus);
VELTA_SETTINGS_RECORD_FORMS(extern, IsolationStatus);
VELTA_SETTINGS_RECORD_FORMS(extern, MdrStatus);
VELTA_SETTINGS_RECORD_FORMS(extern, EdrBrevaneStatus);
VELTA_SETTINGS_RECORD_FORMS(extern, JorvStatus);
VELTA_SETTINGS_RECORD_FORMS(extern, Nelmor);
VELTA_SETTINGS_RECORD_FORMS(extern, ProductInfo);
VELTA_SETTINGS_RECORD_FORMS(extern, ProductAggregatedStatus);
VELTA_SETTINGS_RECORD_FORMS(extern, MessageBrokerStatistics);

}  // namespace VELTA::Settings
