// Settings section ids as the features name them.
#pragma once

#include <cstdint>

namespace VELTA::BL {

enum ComponentId : std::uint32_t {
  Unknown = 0,
  Application = 1,
  CreateProcessNotification = 2,
  QelService = 3,
  MessageBroker = 4,
  WindowsRegistryOperationNotification = 5,
  LoadImageNotification = 6,
  NetworkConnectionNotification = 7,
  WindowsEventLogNotification = 8,
  ProductPermission = 10,
  Password = 11,
  Maintenance = 12,
  SandBox = 13,
  Connection = 14,
  QelProxy = 15,
  Quarantine = 16,
  AccountLogon = 17,
  WMIActivity = 18,
  FileChangeNotification = 19,
  NetworkIsolation = 20,
  ThreatsNotification = 21,
  Prevention = 22,
  SelfDefence = 23,
  CodeInjection = 24,
  NetworkIsolationProfiles = 26,
  AutoStartEntriesNotification = 27,
  MdrService = 28,
  InteractiveInputNotification = 29,
  ThreatDetectNotification = 30,
  ProxyProvider = 31,
};

// The section's text name: file names, root elements and logs; "Invalid
// Settings Section" for an id the table does not name.
const char* ToString(ComponentId id);

}  // namespace VELTA::BL
