// Key tables of the logon, WMI activity and autostart sections with their
// policies, the expression records, the key pair and network isolation records.
#include <gtest/gtest.h>

#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/crypt_key_pair.h"
#include "settings/settings_ser/network_isolation.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings {
namespace {

using namespace testing;  // NOLINT
using K = Kind;

constexpr auto kSection = StructKind::Section;
constexpr auto kPolicy = StructKind::Policy;
constexpr auto kRecord = StructKind::Record;

// ---- sections 17 and 18 ----

TableSpec WmiTable(StructKind kind) {
  return {kind,
          1,
          1,
          {{1, L"Enable", K::Bool, 0, true},
           {2, L"UseFilter", K::Bool, 0, false},
           {3, L"Include", K::RecordArray, 0},
           {4, L"Exclude", K::RecordArray, 0},
           {5, L"ExcludeConjunction", K::RecordArray, 0},
           {6, L"BaseSettings", K::Header, 1}}};
}
TableSpec AccountLogonTable(StructKind kind) {
  TableSpec spec = WmiTable(kind);
  spec.minor = 2;
  spec.keys.push_back({7, L"IncludeFilter", K::RecordArray, 2});
  spec.keys.push_back({8, L"ExcludeFilter", K::RecordArray, 2});
  return spec;
}
TEST(LogonSections, AccountLogonAndWmiActivity) {
  RunAllChecks<AccountLogonSettings>(AccountLogonTable(kSection));
  RunAllChecks<AccountLogonPolicy>(AccountLogonTable(kPolicy));
  RunAllChecks<WMIActivitySettings>(WmiTable(kSection));
  RunAllChecks<WMIActivityPolicy>(WmiTable(kPolicy));
}
TEST(LogonSections, Expressions) {
  RunAllChecks<ArithmeticExpression>({kRecord,
                                      1,
                                      0,
                                      {{1, L"Field", K::WString, 0, W(L"")},
                                       {2, L"Operand", K::Int32, 0, I(1)},
                                       {3, L"Value", K::WString, 0, W(L"")}}});
  RunAllChecks<ConjunctionExpression>({kRecord,
                                       1,
                                       0,
                                       {{1, L"Id", K::WString, 0, W(L"")},
                                        {2, L"Name", K::WString, 0, W(L"")},
                                        {3, L"Conjunctions", K::RecordArray, 0}}});
}

// ---- sections 27 and 24 ----

TEST(AutostartSections, AutoStartEntriesAndCodeInjection) {
  const std::vector<KeySpec> autostart{{1, L"BaseSettings", K::Header, 0},
                                       {2, L"Enable", K::Bool, 0, true}};
  RunAllChecks<AutoStartEntriesNotificationSettings>({kSection, 1, 0, autostart});
  RunAllChecks<AutoStartEntriesNotificationPolicy>({kPolicy, 1, 0, autostart});
  const std::vector<KeySpec> injection{{1, L"BaseSettings", K::Header, 0},
                                       {2, L"Enable", K::Bool, 0, true},
                                       {3, L"UseExcludeFilter", K::Bool, 0, false},
                                       {4, L"ExcludeFilterRules", K::RecordArray, 0}};
  RunAllChecks<UserModeApiMonitorServiceSettings>({kSection, 1, 0, injection});
  RunAllChecks<UserModeApiMonitorServicePolicy>({kPolicy, 1, 0, injection});
}

// ---- key pair and network isolation records ----

TEST(StoreRecords, CryptKeyPair) {
  RunAllChecks<CryptKeyPairSettings>(
      {kRecord,
       1,
       0,
       {{1, L"PublicKey", K::Binary, 0, U(0)}, {2, L"PrivateKey", K::Binary, 0, U(0)}}});
}

TEST(NetworkIsolationRecords, PortRuleProfile) {
  RunAllChecks<PortRange>(
      {kRecord, 1, 0, {{1, L"MinPort", K::UInt32, 0, U(0)}, {2, L"MaxPort", K::UInt32, 0, U(0)}}});
  RunAllChecks<NetworkRule>({kRecord,
                             1,
                             1,
                             {{1, L"AppProtocolName", K::WString, 0, W(L"")},
                              {2, L"Direction", K::Int32, 0, I(0)},
                              {3, L"UseProtocol", K::Bool, 0, false},
                              {4, L"Protocol", K::UInt32, 0, U(0)},
                              {5, L"UseLocalPort", K::Bool, 0, false},
                              {6, L"LocalPort", K::Record, 0},
                              {7, L"UseRemotePort", K::Bool, 0, false},
                              {8, L"RemotePort", K::Record, 0},
                              {9, L"UseLocalAddress", K::Bool, 0, false},
                              {10, L"LocalAddress", K::WString, 0, W(L"")},
                              {11, L"UseRemoteAddress", K::Bool, 0, false},
                              {12, L"RemoteAddress", K::WString, 0, W(L"")},
                              {13, L"UseApplications", K::Bool, 0, false},
                              {14, L"Applications", K::WStringArray, 0},
                              {15, L"Enable", K::Bool, 1, true}}});
  RunAllChecks<NetworkProfile>({kRecord,
                                1,
                                0,
                                {{1, L"Name", K::WString, 0, W(L"")},
                                 {2, L"Description", K::WString, 0, W(L"")},
                                 {3, L"Rules", K::RecordArray, 0}}});
}

}  // namespace
}  // namespace VELTA::Settings
