// Key tables of the notification sections, their policies and rule records.
#include <gtest/gtest.h>

#include "settings/settings_ser/event_log_settings.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings {
namespace {

using namespace testing;  // NOLINT
using K = Kind;

constexpr auto kSection = StructKind::Section;
constexpr auto kPolicy = StructKind::Policy;
constexpr auto kRecord = StructKind::Record;

// ---- process criteria and sections 2 and 6 ----

TEST(NotificationRecords, ExecImageInfo) {
  std::vector<KeySpec> keys;
  const wchar_t* names[] = {L"Id",
                            L"Path",
                            L"CmdLine",
                            L"ProductName",
                            L"FileDescription",
                            L"OriginalFileName",
                            L"FileVersion",
                            L"Subject",
                            L"Issuer"};
  for (std::uint32_t i = 0; i < 9; ++i) keys.push_back({i, names[i], K::WString, 0, W(L"")});
  keys.push_back({9, L"MD5", K::WString, 1, W(L"")});
  keys.push_back({10, L"SHA256", K::WString, 1, W(L"")});
  keys.push_back({11, L"AccountType", K::Int32, 2, I(0)});
  keys.push_back({12, L"LogonType", K::Int32, 2, I(0)});
  keys.push_back({13, L"UserSid", K::WString, 2, W(L"")});
  keys.push_back({14, L"TelemetryFilters", K::UInt64, 3, U(0)});
  keys.push_back({15, L"ParentPath", K::WString, 3, W(L"")});
  keys.push_back({16, L"ParentCmdLine", K::WString, 3, W(L"")});
  keys.push_back({17, L"GrandParentPath", K::WString, 3, W(L"")});
  keys.push_back({18, L"GrandParentCmdLine", K::WString, 3, W(L"")});
  RunAllChecks<ExecImageInfo>({kRecord, 1, 3, keys});
}

TEST(NotificationRecords, ExecImageMatchRule) {
  RunAllChecks<ExecImageMatchRule>({kRecord,
                                    1,
                                    1,
                                    {{1, L"Inclusion", K::Record, 0},
                                     {2, L"Exclusion", K::Record, 0},
                                     {3, L"Process", K::Record, 1},
                                     {4, L"ParentProcess", K::Record, 1}}});
}

TEST(NotificationRecords, LoadImageInfo) {
  RunAllChecks<LoadImageInfo>(
      {kRecord, 1, 0, {{1, L"Module", K::Record, 0}, {2, L"Process", K::Record, 0}}});
}

TEST(NotificationRecords, LoadImageMatchRule) {
  RunAllChecks<LoadImageMatchRule>({kRecord,
                                    1,
                                    1,
                                    {{1, L"Id", K::WString, 0, W(L"")},
                                     {2, L"Inclusion", K::Record, 0},
                                     {3, L"Exclusion", K::Record, 0},
                                     {4, L"Exclusions", K::RecordArray, 1}}});
}

TableSpec ProcessNotificationTable(StructKind kind, bool use_qel, bool use_include) {
  return {kind,
          1,
          1,
          {{1, L"Enable", K::Bool, 0, true},
           {2, L"UseQel", K::Bool, 0, use_qel},
           {3, L"TransferMode", K::Int32, 0, I(1)},
           {4, L"UseExcludeFilter", K::Bool, 0, false},
           {5, L"ExcludeFilterRules", K::RecordArray, 0},
           {6, L"UseIncludeFilter", K::Bool, 0, use_include},
           {7, L"IncludeFilterRules", K::RecordArray, 0},
           {8, L"BaseSettings", K::Header, 1}}};
}

TEST(NotificationSections, CreateProcess) {
  RunAllChecks<CreateProcessNotificationSettings>(ProcessNotificationTable(kSection, false, false));
  RunAllChecks<CreateProcessNotificationPolicy>(ProcessNotificationTable(kPolicy, true, false));
}
TEST(NotificationSections, LoadImage) {
  RunAllChecks<LoadImageNotificationSettings>(ProcessNotificationTable(kSection, true, true));
  RunAllChecks<LoadImageNotificationPolicy>(ProcessNotificationTable(kPolicy, true, false));
}

// ---- sections 19, 29, 30 (and 8) ----

TableSpec NotificationTable(StructKind kind, bool use_include) {
  return {kind,
          1,
          0,
          {{1, L"BaseSettings", K::Header, 0},
           {2, L"Enable", K::Bool, 0, true},
           {3, L"TransferMode", K::Int32, 0, I(1)},
           {4, L"UseExcludeFilter", K::Bool, 0, false},
           {5, L"ExcludeFilterRules", K::RecordArray, 0},
           {6, L"UseIncludeFilter", K::Bool, 0, use_include},
           {7, L"IncludeFilterRules", K::RecordArray, 0}}};
}

TEST(NotificationSections, FileChangeInteractiveInputThreatDetectEventLog) {
  RunAllChecks<FileChangeNotificationSettings>(NotificationTable(kSection, true));
  RunAllChecks<FileChangeNotificationPolicy>(NotificationTable(kPolicy, false));
  RunAllChecks<InteractiveInputNotificationSettings>(NotificationTable(kSection, false));
  RunAllChecks<InteractiveInputNotificationPolicy>(NotificationTable(kPolicy, false));
  RunAllChecks<ThreatDetectNotificationSettings>(NotificationTable(kSection, false));
  RunAllChecks<ThreatDetectNotificationPolicy>(NotificationTable(kPolicy, false));
  RunAllChecks<WindowsEventLogNotificationSettings>(NotificationTable(kSection, true));
  RunAllChecks<WindowsEventLogNotificationPolicy>(NotificationTable(kPolicy, false));
}

TEST(NotificationRecords, FileChangeMatchRule) {
  RunAllChecks<FileChangeMatchRule>({kRecord,
                                     1,
                                     1,
                                     {{1, L"Id", K::WString, 0, W(L"")},
                                      {2, L"FilePath", K::WString, 0, W(L"")},
                                      {3, L"FileHeader", K::WString, 0, W(L"")},
                                      {4, L"Process", K::Record, 0},
                                      {5, L"PrevFilePath", K::WString, 1, W(L"")},
                                      {6, L"OperationType", K::UInt32, 1, U(0)},
                                      {7, L"DeleteAfterReboot", K::Bool, 1, false},
                                      {8, L"OpenFlagsMask", K::UInt32, 1, U(4294967295u)}}});
}

TEST(NotificationRecords, InteractiveInputMatchRule) {
  // Key 7 carries its own name "TextSizeBelow": under the shared name
  // "TextSizeAbove" the upper bound read back from XML as the lower one.
  RunAllChecks<InteractiveInputMatchRule>({kRecord,
                                           1,
                                           1,
                                           {{1, L"Id", K::WString, 0, W(L"")},
                                            {2, L"Process", K::Record, 0},
                                            {3, L"Source", K::Int32, 1, I(0)},
                                            {4, L"Text", K::WString, 1, W(L"")},
                                            {5, L"RxText", K::WString, 1, W(L"")},
                                            {6, L"TextSizeAbove", K::UInt32, 1, U(1)},
                                            {7, L"TextSizeBelow", K::UInt32, 1, U(4294967295u)}}});
}

TEST(NotificationRecords, ThreatDetectMatchRule) {
  RunAllChecks<ThreatDetectMatchRule>({kRecord,
                                       1,
                                       0,
                                       {{1, L"Id", K::WString, 0, W(L"")},
                                        {2, L"Process", K::Record, 0},
                                        {3, L"ObjectContentSize", K::UInt32, 0, U(0)},
                                        {4, L"ObjectContentType", K::UInt32, 0, U(0)},
                                        {5, L"ObjectContent", K::WString, 0, W(L"")}}});
}

// ---- sections 5 and 7 ----

TableSpec RegistryTable(StructKind kind) {
  return {kind,
          1,
          1,
          {{1, L"Enable", K::Bool, 0, true},
           {2, L"TransferMode", K::Int32, 0, I(1)},
           {3, L"UseExcludeFilter", K::Bool, 0, false},
           {4, L"ExcludeFilterRules", K::RecordArray, 0},
           {5, L"UseIncludeFilter", K::Bool, 0, false},
           {6, L"IncludeFilterRules", K::RecordArray, 0},
           {7, L"BaseSettings", K::Header, 1}}};
}
TEST(NotificationSections, WindowsRegistryOperation) {
  RunAllChecks<WindowsRegistryOperationNotificationSettings>(RegistryTable(kSection));
  RunAllChecks<WindowsRegistryOperationNotificationPolicy>(RegistryTable(kPolicy));
}

TEST(NotificationRecords, WinRegistryMatchRule) {
  RunAllChecks<WinRegistryMatchRule>({kRecord,
                                      1,
                                      2,
                                      {{0, L"Id", K::WString, 0, W(L"")},
                                       {1, L"KeyPath", K::WString, 0, W(L"")},
                                       {2, L"KeyName", K::WString, 0, W(L"")},
                                       {3, L"KeyValue", K::WString, 0, W(L"")},
                                       {4, L"Process", K::Record, 1},
                                       {5, L"KeyPrevPath", K::WString, 2, W(L"")},
                                       {6, L"KeyPrevValue", K::WString, 2, W(L"")},
                                       {7, L"KeyType", K::UInt32, 2, U(0)},
                                       {8, L"KeyPrevType", K::UInt32, 2, U(0)},
                                       {9, L"Operation", K::Int32, 2, I(-1)}}});
}

TableSpec NetworkConnectionTable(StructKind kind) {
  return {kind,
          1,
          0,
          {{1, L"BaseSettings", K::Header, 0},
           {2, L"Enable", K::Bool, 0, true},
           {3, L"AggregateTimeout", K::UInt32, 0, U(60000)},
           {4, L"CollectActivty", K::Bool, 0, false},
           {5, L"TransferMode", K::Int32, 0, I(1)},
           {6, L"UseExcludeFilter", K::Bool, 0, false},
           {7, L"ExcludeFilterRules", K::RecordArray, 0},
           {8, L"UseIncludeFilter", K::Bool, 0, false},
           {9, L"IncludeFilterRules", K::RecordArray, 0}}};
}
TEST(NotificationSections, NetworkConnection) {
  RunAllChecks<NetworkConnectionNotificationSettings>(NetworkConnectionTable(kSection));
  RunAllChecks<NetworkConnectionNotificationPolicy>(NetworkConnectionTable(kPolicy));
}

TEST(NotificationRecords, NetworkConnectionMatchRule) {
  RunAllChecks<NetworkConnectionMatchRule>({kRecord,
                                            1,
                                            0,
                                            {{1, L"Id", K::WString, 0, W(L"")},
                                             {2, L"Direction", K::Int32, 0, I(0)},
                                             {3, L"LocalPort", K::Record, 0},
                                             {4, L"RemotePort", K::Record, 0},
                                             {5, L"LocalAddressRange", K::WStringArray, 0},
                                             {6, L"RemoteAddressRange", K::WStringArray, 0},
                                             {7, L"HttpUrl", K::WString, 0, W(L"")},
                                             {8, L"Process", K::Record, 0}}});
}

// ---- section 8 records and the reading context ----

TEST(NotificationRecords, EventLogRecords) {
  RunAllChecks<WindowsEventLogMatchRule>({kRecord,
                                          1,
                                          0,
                                          {{1, L"Id", K::WString, 0, W(L"")},
                                           {2, L"EventId", K::UInt32, 0, U(0)},
                                           {3, L"ProviderName", K::WString, 0, W(L"")},
                                           {4, L"FieldFilters", K::RecordArray, 0}}});
  RunAllChecks<LogicOperation>({kRecord,
                                1,
                                0,
                                {{1, L"Field", K::WString, 0, W(L"")},
                                 {2, L"Operand", K::Int32, 0, I(1)},
                                 {3, L"Value", K::WString, 0, W(L"")}}});
  RunAllChecks<WindowsEventLogContext::CheckPoint>({kRecord,
                                                    1,
                                                    0,
                                                    {{1, L"Source", K::WString, 0, W(L"")},
                                                     {2, L"Time", K::UInt64, 0, U(0)},
                                                     {3, L"RecordNumber", K::UInt64, 0, U(0)}}});
  RunAllChecks<WindowsEventLogContext>({kRecord, 1, 0, {{1, L"CheckPoints", K::RecordArray, 0}}});
}

}  // namespace
}  // namespace VELTA::Settings
