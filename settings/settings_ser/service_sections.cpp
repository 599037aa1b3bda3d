// Defines the serializers of the service sections (broker, connection, cloud,
// managed detection, sandbox, quarantine, isolation, prevention) once for the
// whole program, with their display names and load-time corrections.
#include <algorithm>

#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/default_network_profiles.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/settings_ser/sandbox_settings.h"

namespace VELTA::Settings {

// ---- display names --------------------------------------------------------------------------

const wchar_t* SocketPortTypeToString(SocketPortType type) {
  switch (type) {
    case SocketPortType::Tcp:
      return L"Tcp";
    case SocketPortType::Udp:
      return L"Udp";
  }
  return L"Invalid Socket Port Type";
}

const wchar_t* KafkaPartitioningStrategyToString(KafkaPartitioningStrategy strategy) {
  switch (strategy) {
    case KafkaPartitioningStrategy::Undefined:
      return L"Undefined";
    case KafkaPartitioningStrategy::Automatic:
      return L"Automatic";
    case KafkaPartitioningStrategy::UserSpecific:
      return L"UserSpecific";
  }
  return L"Invalid Kafka Patitionig Strategy Type";
}

const wchar_t* SyslogTypeToString(SyslogType type) {
  switch (type) {
    case SyslogType::Unknown:
      return L"Unknown";
    case SyslogType::CEF:
      return L"CEF";
    case SyslogType::LEEF:
      return L"LEEF";
  }
  return L"Invalid Syslog Type";
}

const wchar_t* SandboxActionTypeToString(SandboxActionType type) {
  switch (type) {
    case SandboxActionType::Unknown:
      return L"Unknown";
    case SandboxActionType::ScanCriticalAreas:
      return L"ScanCriticalAreas";
    case SandboxActionType::FindIdicatorOfCompromise:
      return L"FindIdicatorOfCompromise";
    case SandboxActionType::NotifyLocalUser:
      return L"NotifyLocalUser";
    case SandboxActionType::QuarantineObject:
      return L"QuarantineObject";
    case SandboxActionType::ScanCriticalAreasAfterFoundIoC:
      return L"ScanCriticalAreasAfterFoundIoC";
    case SandboxActionType::QuarantineObjectAfterFoundIoC:
      return L"QuarantineObjectAfterFoundIoC";
    case SandboxActionType::IsolateCompromisedHost:
      return L"IsolateCompromisedHost";
  }
  return L"Invalid Sandbox Action Type";
}

const wchar_t* SandboxScanScheduleToString(SandboxScanSchedule schedule) {
  switch (schedule) {
    case SandboxScanSchedule::Manual:
      return L"Manual";
    case SandboxScanSchedule::Immidiatly:
      return L"Immidiatly";
    case SandboxScanSchedule::Postpone:
      return L"Postpone";
  }
  return L"Invalid Sandbox IocScanner Schedule Type";
}

const wchar_t* PreventionModeToString(PreventionMode mode) {
  switch (mode) {
    case PreventionMode::Unknown:
      return L"Unknown";
    case PreventionMode::Audit:
      return L"Audit";
    case PreventionMode::Prevent:
      return L"Prevent";
  }
  return L"Invalid Prevention Mode";
}

const wchar_t* PreventionTargetToString(PreventionTarget target) {
  switch (target) {
    case PreventionTarget::Unknown:
      return L"Unknown";
    case PreventionTarget::File:
      return L"File";
    case PreventionTarget::Process:
      return L"Process";
    case PreventionTarget::Script:
      return L"Script";
    case PreventionTarget::Dll:
      return L"Dll";
    case PreventionTarget::Document:
      return L"Document";
  }
  return L"Invalid Prevention Target";
}

// ---- load-time corrections ------------------------------------------------------------------

namespace {

void ClampPeriod(std::uint32_t& seconds) {
  seconds = std::clamp(seconds, kMinPeriodSeconds, kMaxPeriodSeconds);
}
void ClampTimeout(std::uint32_t& seconds) {
  seconds = std::min(seconds, kMaxIsolationTimeoutSeconds);
}

void ClampServer(TelemetryServerSettings& server) {
  ClampPeriod(server.SynchonizaitionPeriod);
}

}  // namespace

// The enforced copy counts only while locked (unlocked it is 0 by default); a
// later lock sets it from a clamped local value or a clamped policy value.
template <class T, class Clamp>
void ClampInForce(LockableValue<T>& field, Clamp clamp) {
  clamp(field.Local);
  if (field.Locked) clamp(field.Enforced);
}

void ClampPeriods(MessageBrokerSettings& s) {
  ClampInForce(s.SendPacketPeriod, ClampPeriod);
  ClampInForce(s.OrsaServer, ClampServer);
  ClampInForce(s.JorvServer, ClampServer);
}

void ClampPeriods(MessageBrokerPolicy& p) {
  ClampPeriod(p.SendPacketPeriod.Value);
  ClampServer(p.OrsaServer.Value);
  ClampServer(p.JorvServer.Value);
}

void ClampPeriods(NetworkIsolationSettings& s) {
  ClampInForce(s.IsolationTimeout, ClampTimeout);
}
void ClampPeriods(NetworkIsolationPolicy& p) {
  ClampTimeout(p.IsolationTimeout.Value);
}
void ClampPeriods(NetworkIsolationProfilesSettings& s) {
  ClampInForce(s.IsolationTimeout, ClampTimeout);
}
void ClampPeriods(NetworkIsolationProfilesPolicy& p) {
  ClampTimeout(p.IsolationTimeout.Value);
}

NetworkIsolationProfilesSettings CreateInitialNetworkIsolationProfiles() {
  NetworkIsolationProfilesSettings settings;
  settings.Exclusions.Local.push_back(
      CreateDefaultNetworkProfile(DefaultNetworkProfile::DnsServer));
  settings.Exclusions.Local.push_back(CreateDefaultNetworkProfile(DefaultNetworkProfile::Dhcp));
  return settings;
}

// ---- serializers ----------------------------------------------------------------------------

VELTA_SETTINGS_RECORD_FORMS(, ServerAddress);
VELTA_SETTINGS_RECORD_FORMS(, KafkaSettings);
VELTA_SETTINGS_RECORD_FORMS(, OrsaServerSettings);
VELTA_SETTINGS_RECORD_FORMS(, JorvServerSettings);
VELTA_SETTINGS_RECORD_FORMS(, SyslogServerSettings);
VELTA_SETTINGS_RECORD_FORMS(, ThrottlingSettings);
VELTA_SETTINGS_CLAMPED_SECTION_DEFINITIONS(MessageBrokerSettings, MessageBrokerPolicy);

VELTA_SETTINGS_RECORD_FORMS(, AccountCredentials);
VELTA_SETTINGS_RECORD_FORMS(, ProxyServerSettings);
VELTA_SETTINGS_RECORD_FORMS(, ConnectionOptions);
VELTA_SETTINGS_RECORD_FORMS(, HostProxyInfo);
VELTA_SETTINGS_RECORD_FORMS(, UserCredentials);
VELTA_SETTINGS_RECORD_FORMS(, ActiveProxy);
VELTA_SETTINGS_SECTION_FORMS(, ConnectionSettings);
VELTA_SETTINGS_POLICY_FORMS(, ConnectionPolicy);
VELTA_SETTINGS_SECTION_FORMS(, ProxyProviderSettings);

VELTA_SETTINGS_SECTION_FORMS(, QelServiceSettings);
VELTA_SETTINGS_POLICY_FORMS(, QelServicePolicy);
VELTA_SETTINGS_RECORD_FORMS(, CryptoKey);
VELTA_SETTINGS_RECORD_FORMS(, ProxyInfo);
VELTA_SETTINGS_SECTION_FORMS(, QelProxySettings);
VELTA_SETTINGS_POLICY_FORMS(, QelProxyPolicy);

VELTA_SETTINGS_SECTION_FORMS(, MdrServiceSettings);
VELTA_SETTINGS_POLICY_FORMS(, MdrServicePolicy);

VELTA_SETTINGS_RECORD_FORMS(, RemediationSettings);
VELTA_SETTINGS_RECORD_FORMS(, CvnAuthSettings);
VELTA_SETTINGS_RECORD_FORMS(, ScanScheduleOptions);
VELTA_SETTINGS_SECTION_FORMS(, SandBoxServerSettings);
VELTA_SETTINGS_POLICY_FORMS(, SandBoxServerPolicy);

VELTA_SETTINGS_SECTION_FORMS(, QuarantineSettings);
VELTA_SETTINGS_POLICY_FORMS(, QuarantinePolicy);

VELTA_SETTINGS_CLAMPED_SECTION_DEFINITIONS(NetworkIsolationSettings, NetworkIsolationPolicy);
VELTA_SETTINGS_CLAMPED_SECTION_DEFINITIONS(NetworkIsolationProfilesSettings,
                                           NetworkIsolationProfilesPolicy);

VELTA_SETTINGS_RECORD_FORMS(, PreventionRule);
VELTA_SETTINGS_SECTION_FORMS(, PreventionSettings);
VELTA_SETTINGS_POLICY_FORMS(, PreventionPolicy);

}  // namespace VELTA::Settings
