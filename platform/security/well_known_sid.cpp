#include "platform/security/well_known_sid.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace platform::security {

namespace {

// How a type's SID is formed: a fixed SID, a relative id under the machine's
// account domain, or the logon-session form S-1-5-5-X-Y.
enum class WellKnownForm : BYTE { kFixed, kAccountDomain, kLogonIds };

struct WellKnownEntry {
  WellKnownForm form;
  std::uint64_t authority;
  std::array<DWORD, 6> subs;
  BYTE count;
};

constexpr WellKnownEntry FixedSid(std::uint64_t authority, std::initializer_list<DWORD> subs) {
  WellKnownEntry entry{WellKnownForm::kFixed, authority, {}, static_cast<BYTE>(subs.size())};
  std::copy(subs.begin(), subs.end(), entry.subs.begin());
  return entry;
}
constexpr WellKnownEntry NtSid(std::initializer_list<DWORD> subs) {
  return FixedSid(5, subs);
}
constexpr WellKnownEntry BuiltinAlias(DWORD rid) {
  return FixedSid(5, {32, rid});
}
constexpr WellKnownEntry DomainRid(DWORD rid) {
  return WellKnownEntry{WellKnownForm::kAccountDomain, 5, {rid}, 1};
}
constexpr WellKnownEntry LabelSid(DWORD level) {
  return FixedSid(16, {level});
}
constexpr WellKnownEntry CapabilitySid(DWORD rid) {
  return FixedSid(15, {3, rid});
}

// Indexed by WELL_KNOWN_SID_TYPE.
constexpr WellKnownEntry kWellKnownSidTypes[] = {
    FixedSid(0, {0}),                                     // 0 WinNullSid
    FixedSid(1, {0}),                                     // 1 WinWorldSid
    FixedSid(2, {0}),                                     // 2 WinLocalSid
    FixedSid(3, {0}),                                     // 3 WinCreatorOwnerSid
    FixedSid(3, {1}),                                     // 4 WinCreatorGroupSid
    FixedSid(3, {2}),                                     // 5 WinCreatorOwnerServerSid
    FixedSid(3, {3}),                                     // 6 WinCreatorGroupServerSid
    NtSid({}),                                            // 7 WinNtAuthoritySid
    NtSid({1}),                                           // 8 WinDialupSid
    NtSid({2}),                                           // 9 WinNetworkSid
    NtSid({3}),                                           // 10 WinBatchSid
    NtSid({4}),                                           // 11 WinInteractiveSid
    NtSid({6}),                                           // 12 WinServiceSid
    NtSid({7}),                                           // 13 WinAnonymousSid
    NtSid({8}),                                           // 14 WinProxySid
    NtSid({9}),                                           // 15 WinEnterpriseControllersSid
    NtSid({10}),                                          // 16 WinSelfSid
    NtSid({11}),                                          // 17 WinAuthenticatedUserSid
    NtSid({12}),                                          // 18 WinRestrictedCodeSid
    NtSid({13}),                                          // 19 WinTerminalServerSid
    NtSid({14}),                                          // 20 WinRemoteLogonIdSid
    WellKnownEntry{WellKnownForm::kLogonIds, 5, {5}, 1},  // 21 WinLogonIdsSid
    NtSid({18}),                                          // 22 WinLocalSystemSid
    NtSid({19}),                                          // 23 WinLocalServiceSid
    NtSid({20}),                                          // 24 WinNetworkServiceSid
    NtSid({32}),                                          // 25 WinBuiltinDomainSid
    BuiltinAlias(544),                                    // 26 WinBuiltinAdministratorsSid
    BuiltinAlias(545),                                    // 27 WinBuiltinUsersSid
    BuiltinAlias(546),                                    // 28 WinBuiltinGuestsSid
    BuiltinAlias(547),                                    // 29 WinBuiltinPowerUsersSid
    BuiltinAlias(548),                                    // 30 WinBuiltinAccountOperatorsSid
    BuiltinAlias(549),                                    // 31 WinBuiltinSystemOperatorsSid
    BuiltinAlias(550),                                    // 32 WinBuiltinPrintOperatorsSid
    BuiltinAlias(551),                                    // 33 WinBuiltinBackupOperatorsSid
    BuiltinAlias(552),                                    // 34 WinBuiltinReplicatorSid
    BuiltinAlias(554),           // 35 WinBuiltinPreWindows2000CompatibleAccessSid
    BuiltinAlias(555),           // 36 WinBuiltinRemoteDesktopUsersSid
    BuiltinAlias(556),           // 37 WinBuiltinNetworkConfigurationOperatorsSid
    DomainRid(500),              // 38 WinAccountAdministratorSid
    DomainRid(501),              // 39 WinAccountGuestSid
    DomainRid(502),              // 40 WinAccountKrbtgtSid
    DomainRid(512),              // 41 WinAccountDomainAdminsSid
    DomainRid(513),              // 42 WinAccountDomainUsersSid
    DomainRid(514),              // 43 WinAccountDomainGuestsSid
    DomainRid(515),              // 44 WinAccountComputersSid
    DomainRid(516),              // 45 WinAccountControllersSid
    DomainRid(517),              // 46 WinAccountCertAdminsSid
    DomainRid(518),              // 47 WinAccountSchemaAdminsSid
    DomainRid(519),              // 48 WinAccountEnterpriseAdminsSid
    DomainRid(520),              // 49 WinAccountPolicyAdminsSid
    DomainRid(553),              // 50 WinAccountRasAndIasServersSid
    NtSid({64, 10}),             // 51 WinNTLMAuthenticationSid
    NtSid({64, 21}),             // 52 WinDigestAuthenticationSid
    NtSid({64, 14}),             // 53 WinSChannelAuthenticationSid
    NtSid({15}),                 // 54 WinThisOrganizationSid
    NtSid({1000}),               // 55 WinOtherOrganizationSid
    BuiltinAlias(557),           // 56 WinBuiltinIncomingForestTrustBuildersSid
    BuiltinAlias(558),           // 57 WinBuiltinPerfMonitoringUsersSid
    BuiltinAlias(559),           // 58 WinBuiltinPerfLoggingUsersSid
    BuiltinAlias(560),           // 59 WinBuiltinAuthorizationAccessSid
    BuiltinAlias(561),           // 60 WinBuiltinTerminalServerLicenseServersSid
    BuiltinAlias(562),           // 61 WinBuiltinDCOMUsersSid
    BuiltinAlias(568),           // 62 WinBuiltinIUsersSid
    NtSid({17}),                 // 63 WinIUserSid
    BuiltinAlias(569),           // 64 WinBuiltinCryptoOperatorsSid
    LabelSid(0),                 // 65 WinUntrustedLabelSid
    LabelSid(4096),              // 66 WinLowLabelSid
    LabelSid(8192),              // 67 WinMediumLabelSid
    LabelSid(12288),             // 68 WinHighLabelSid
    LabelSid(16384),             // 69 WinSystemLabelSid
    NtSid({33}),                 // 70 WinWriteRestrictedCodeSid
    FixedSid(3, {4}),            // 71 WinCreatorOwnerRightsSid
    DomainRid(571),              // 72 WinCacheablePrincipalsGroupSid
    DomainRid(572),              // 73 WinNonCacheablePrincipalsGroupSid
    DomainRid(498),              // 74 WinEnterpriseReadonlyControllersSid
    DomainRid(521),              // 75 WinAccountReadonlyControllersSid
    BuiltinAlias(573),           // 76 WinBuiltinEventLogReadersGroup
    DomainRid(498),              // 77 WinNewEnterpriseReadonlyControllersSid
    BuiltinAlias(574),           // 78 WinBuiltinCertSvcDComAccessGroup
    LabelSid(8448),              // 79 WinMediumPlusLabelSid
    FixedSid(2, {1}),            // 80 WinLocalLogonSid
    FixedSid(2, {1}),            // 81 WinConsoleLogonSid
    NtSid({65, 1}),              // 82 WinThisOrganizationCertificateSid
    FixedSid(15, {2}),           // 83 WinApplicationPackageAuthoritySid
    FixedSid(15, {2, 1}),        // 84 WinBuiltinAnyPackageSid
    CapabilitySid(1),            // 85 WinCapabilityInternetClientSid
    CapabilitySid(2),            // 86 WinCapabilityInternetClientServerSid
    CapabilitySid(3),            // 87 WinCapabilityPrivateNetworkClientServerSid
    CapabilitySid(4),            // 88 WinCapabilityPicturesLibrarySid
    CapabilitySid(5),            // 89 WinCapabilityVideosLibrarySid
    CapabilitySid(6),            // 90 WinCapabilityMusicLibrarySid
    CapabilitySid(7),            // 91 WinCapabilityDocumentsLibrarySid
    CapabilitySid(9),            // 92 WinCapabilitySharedUserCertificatesSid
    CapabilitySid(8),            // 93 WinCapabilityEnterpriseAuthenticationSid
    CapabilitySid(10),           // 94 WinCapabilityRemovableStorageSid
    BuiltinAlias(575),           // 95 WinBuiltinRDSRemoteAccessServersSid
    BuiltinAlias(576),           // 96 WinBuiltinRDSEndpointServersSid
    BuiltinAlias(577),           // 97 WinBuiltinRDSManagementServersSid
    NtSid({84, 0, 0, 0, 0, 0}),  // 98 WinUserModeDriversSid
    BuiltinAlias(578),           // 99 WinBuiltinHyperVAdminsSid
    DomainRid(522),              // 100 WinAccountCloneableControllersSid
    BuiltinAlias(579),           // 101 WinBuiltinAccessControlAssistanceOperatorsSid
    BuiltinAlias(580),           // 102 WinBuiltinRemoteManagementUsersSid
    FixedSid(18, {1}),           // 103 WinAuthenticationAuthorityAssertedSid
    FixedSid(18, {2}),           // 104 WinAuthenticationServiceAssertedSid
    NtSid({113}),                // 105 WinLocalAccountSid
    NtSid({114}),                // 106 WinLocalAccountAndAdministratorSid
    DomainRid(525),              // 107 WinAccountProtectedUsersSid
};
static_assert(std::size(kWellKnownSidTypes) == WinAccountProtectedUsersSid + 1);

bool SameSubAuthorities(const Sid& sid, const WellKnownEntry& entry) {
  return sid.sub_authorities.size() == entry.count &&
         std::equal(entry.subs.begin(), entry.subs.begin() + entry.count,
                    sid.sub_authorities.begin());
}

bool MatchesWellKnown(const Sid& sid, WELL_KNOWN_SID_TYPE type) {
  if (type < 0 || static_cast<std::size_t>(type) >= std::size(kWellKnownSidTypes)) return false;
  const WellKnownEntry& entry = kWellKnownSidTypes[type];
  if (sid.revision != 1 || sid.authority != entry.authority) return false;
  switch (entry.form) {
    case WellKnownForm::kFixed:
      return SameSubAuthorities(sid, entry);
    case WellKnownForm::kLogonIds:
      return sid.sub_authorities.size() == 3 && sid.sub_authorities[0] == entry.subs[0];
    case WellKnownForm::kAccountDomain: {
      const auto rid = MachineAccountRid(sid);
      return rid && *rid == entry.subs[0];
    }
  }
  return false;
}

}  // namespace

BOOL IsWellKnownSid(const Sid& sid, WELL_KNOWN_SID_TYPE type) {
  return MatchesWellKnown(sid, type) ? 1 : 0;
}

}  // namespace platform::security
