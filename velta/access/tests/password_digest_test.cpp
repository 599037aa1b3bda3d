// The stored password forms against digests made with `openssl kdf`
// (PBKDF2, SHA512, the UTF-16LE bytes of "secret", salt 0A0B0C0D).
#include "velta/access/password_digest.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace VELTA::BL {
namespace {

const std::vector<std::uint8_t> kSalt = {0x0A, 0x0B, 0x0C, 0x0D};
// Fixed digests, so a changed text encoding, iteration count or digit case is caught even when
// making and verifying change together.
constexpr const wchar_t* kLegacy =
    L"B8A48014D36F3F2F9D784D25B258734C084BD8C3BE7044EE300704A46AACC2E9"
    L"0524238F270B4591857348D641666EF11A18F6280DCE4AFB0237438DAE3A250B";
constexpr const wchar_t* kNew =
    L"PBKDF2-SHA512$210000$"
    L"F48880A94A08C6AD6AB5A39354EA338504309EFB88549A85E4DF4B34A3D7F6C6"
    L"1CDA90CB41A64BC4A53F6B949306C5403664078E17428207F1F237D9AE05B8A7";

TEST(PasswordDigest, MakesBothFormsAsOpenSslDerivesThem) {
  EXPECT_EQ(PasswordDigest::MakeLegacy(L"secret", kSalt), kLegacy);
  EXPECT_EQ(PasswordDigest::Make(L"secret", kSalt), kNew);
}

TEST(PasswordDigest, VerifiesEitherFormOnlyForThePasswordAndSalt) {
  struct Case {
    std::wstring stored;
    std::wstring password;
    std::vector<std::uint8_t> salt;
    bool accepted;
  };
  // Stored digits may be in lower case; the password itself stays case-sensitive, as the "Secret"
  // case shows.
  std::wstring lower_legacy = kLegacy;
  for (auto& c : lower_legacy) c = static_cast<wchar_t>(std::towlower(c));
  // In the last case, "PBKDF2-SHA512$" is 14 characters long, so replace(14, 6) swaps the count
  // 210000 for 1000. The text stays well formed, but its digits come from 210000 rounds and no
  // longer match, which shows that the stored count is the one used.
  const Case cases[] = {
      {kLegacy, L"secret", kSalt, true},
      {kNew, L"secret", kSalt, true},
      {lower_legacy, L"secret", kSalt, true},
      {kLegacy, L"Secret", kSalt, false},
      {kNew, L"secret", {0x0A, 0x0B, 0x0C}, false},
      {L"", L"secret", kSalt, false},
      {L"", L"", kSalt, false},
      {std::wstring(kNew).replace(14, 6, L"1000"), L"secret", kSalt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordDigest::Verify(c.stored, c.password, c.salt), c.accepted)
        << std::string(c.stored.begin(), c.stored.end());
  }
  // A character outside ASCII, checked as a round trip.
  const std::wstring own = PasswordDigest::Make(L"p\u00e4ss", kSalt);
  EXPECT_TRUE(PasswordDigest::Verify(own, L"p\u00e4ss", kSalt));
}

TEST(PasswordDigest, WellFormedDigestsOnly) {
  const std::wstring digits(128, L'A');
  struct Case {
    std::wstring stored;
    bool well_formed;
  };
  // The count's limits are inclusive: 1000 and 10000000 pass, 999 and 10000001 don't. 99999999999
  // doesn't fit in 32 bits and has to be refused rather than wrapped. An empty count, a sign,
  // another hash name, 127 digits and a G among the digits fail too.
  const Case cases[] = {
      {digits, true},
      {L"PBKDF2-SHA512$1000$" + digits, true},
      {L"PBKDF2-SHA512$10000000$" + digits, true},
      {L"PBKDF2-SHA512$999$" + digits, false},
      {L"PBKDF2-SHA512$10000001$" + digits, false},
      {L"PBKDF2-SHA512$99999999999$" + digits, false},
      {L"PBKDF2-SHA512$$" + digits, false},
      {L"PBKDF2-SHA512$-1000$" + digits, false},
      {L"PBKDF2-SHA256$1000$" + digits, false},
      {L"PBKDF2-SHA512$1000$" + digits.substr(1), false},
      {digits.substr(1) + L"G", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordDigest::IsWellFormed(c.stored), c.well_formed)
        << std::string(c.stored.begin(), c.stored.end());
  }
}

}  // namespace
}  // namespace VELTA::BL
