#include "platform/security/well_known_sid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::security {
namespace {

// The SID of every WELL_KNOWN_SID_TYPE, by index. "D-" stands for this
// machine's account domain (S-1-5-21-a-b-c); the logon SID stands for the whole
// S-1-5-5-X-Y family.
const wchar_t* const kExpected[] = {
    L"S-1-0-0",       L"S-1-1-0",      L"S-1-2-0",
    L"S-1-3-0",       L"S-1-3-1",      L"S-1-3-2",
    L"S-1-3-3",       L"S-1-5",        L"S-1-5-1",
    L"S-1-5-2",       L"S-1-5-3",      L"S-1-5-4",
    L"S-1-5-6",       L"S-1-5-7",      L"S-1-5-8",
    L"S-1-5-9",       L"S-1-5-10",     L"S-1-5-11",
    L"S-1-5-12",      L"S-1-5-13",     L"S-1-5-14",
    L"S-1-5-5-0-999", L"S-1-5-18",     L"S-1-5-19",
    L"S-1-5-20",      L"S-1-5-32",     L"S-1-5-32-544",
    L"S-1-5-32-545",  L"S-1-5-32-546", L"S-1-5-32-547",
    L"S-1-5-32-548",  L"S-1-5-32-549", L"S-1-5-32-550",
    L"S-1-5-32-551",  L"S-1-5-32-552", L"S-1-5-32-554",
    L"S-1-5-32-555",  L"S-1-5-32-556", L"D-500",
    L"D-501",         L"D-502",        L"D-512",
    L"D-513",         L"D-514",        L"D-515",
    L"D-516",         L"D-517",        L"D-518",
    L"D-519",         L"D-520",        L"D-553",
    L"S-1-5-64-10",   L"S-1-5-64-21",  L"S-1-5-64-14",
    L"S-1-5-15",      L"S-1-5-1000",   L"S-1-5-32-557",
    L"S-1-5-32-558",  L"S-1-5-32-559", L"S-1-5-32-560",
    L"S-1-5-32-561",  L"S-1-5-32-562", L"S-1-5-32-568",
    L"S-1-5-17",      L"S-1-5-32-569", L"S-1-16-0",
    L"S-1-16-4096",   L"S-1-16-8192",  L"S-1-16-12288",
    L"S-1-16-16384",  L"S-1-5-33",     L"S-1-3-4",
    L"D-571",         L"D-572",        L"D-498",
    L"D-521",         L"S-1-5-32-573", L"D-498",
    L"S-1-5-32-574",  L"S-1-16-8448",  L"S-1-2-1",
    L"S-1-2-1",       L"S-1-5-65-1",   L"S-1-15-2",
    L"S-1-15-2-1",    L"S-1-15-3-1",   L"S-1-15-3-2",
    L"S-1-15-3-3",    L"S-1-15-3-4",   L"S-1-15-3-5",
    L"S-1-15-3-6",    L"S-1-15-3-7",   L"S-1-15-3-9",
    L"S-1-15-3-8",    L"S-1-15-3-10",  L"S-1-5-32-575",
    L"S-1-5-32-576",  L"S-1-5-32-577", L"S-1-5-84-0-0-0-0-0",
    L"S-1-5-32-578",  L"D-522",        L"S-1-5-32-579",
    L"S-1-5-32-580",  L"S-1-18-1",     L"S-1-18-2",
    L"S-1-5-113",     L"S-1-5-114",    L"D-525",
};
static_assert(std::size(kExpected) == 108);

Sid Parse(const std::wstring& text) {
  std::wstring full = text;
  if (text.starts_with(L"D-")) full = ConvertSidToStringSid(MachineDomainSid()) + text.substr(1);
  Sid sid;
  EXPECT_EQ(ConvertStringSidToSid(full, &sid), ERROR_SUCCESS) << full;
  return sid;
}

TEST(WellKnownSid, EveryTypeKnowsItsOwnSidAndNoOther) {
  std::vector<Sid> sids;
  for (const wchar_t* text : kExpected) sids.push_back(Parse(text));
  for (int type = 0; type < 108; ++type) {
    for (std::size_t i = 0; i < sids.size(); ++i) {
      BOOL expected = sids[i] == sids[static_cast<std::size_t>(type)] ? 1 : 0;
      EXPECT_EQ(IsWellKnownSid(sids[i], type), expected)
          << "type " << type << " sid " << ConvertSidToStringSid(sids[i]);
    }
  }
}

TEST(WellKnownSid, NamedTypesMatchThePlatformAccounts) {
  EXPECT_EQ(IsWellKnownSid(BuiltinAdministratorsSid(), WinBuiltinAdministratorsSid), 1);
  EXPECT_EQ(IsWellKnownSid(BuiltinUsersSid(), WinBuiltinUsersSid), 1);
  EXPECT_EQ(IsWellKnownSid(LocalSystemSid(), WinLocalSystemSid), 1);
  EXPECT_EQ(IsWellKnownSid(EveryoneSid(), WinWorldSid), 1);
  Sid admin = MachineDomainSid();
  admin.sub_authorities.push_back(500);
  EXPECT_EQ(IsWellKnownSid(admin, WinAccountAdministratorSid), 1);
}

TEST(WellKnownSid, RejectsUnknownTypesForeignDomainsAndNearMisses) {
  struct Case {
    const wchar_t* sid;
    WELL_KNOWN_SID_TYPE type;
  } cases[] = {
      {L"S-1-5-32-544", 108},                               // past the table
      {L"S-1-5-32-544", -1},                                // negative
      {L"S-1-5-21-1-2-3-500", WinAccountAdministratorSid},  // another domain
      {L"D-1001", WinAccountAdministratorSid},              // a user, not the administrator
      {L"S-1-5-32-544-1", WinBuiltinAdministratorsSid},     // one sub-authority too many
      {L"S-1-5-32", WinBuiltinAdministratorsSid},           // one too few
      {L"S-1-15-32-544", WinBuiltinAdministratorsSid},      // another authority
      {L"S-1-5-5-1", 21},                                   // logon SIDs have two ids
      {L"S-1-5-6-0-999", 21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWellKnownSid(Parse(c.sid), c.type), 0) << c.sid << " type " << c.type;
  }
  EXPECT_EQ(IsWellKnownSid(Parse(L"S-1-5-5-7-123456"), 21), 1);
}

}  // namespace
}  // namespace platform::security
