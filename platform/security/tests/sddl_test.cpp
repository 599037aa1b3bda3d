/*
 * Checks the SDDL reader and writer from both sides: texts are parsed into descriptors and
 * compared with hand-built ones, bad texts are matched with their exact error codes, and
 * descriptors are turned back into text. ParseSddl returns its error directly, whereas the
 * Windows-style conversion functions return a truth value, set the last error and hand out memory
 * that the caller frees with LocalFree. Parsed descriptors keep the owner, group and DACL, each of
 * which may be absent; mandatory labels are checked and then dropped.
 */
#include "platform/security/sddl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"

namespace platform::security {
namespace {

// Builds the expected SIDs from their numeric form, so the two-letter aliases in the texts are
// compared with something that does not go through the alias lookup.
Sid S(const wchar_t* text) {
  Sid sid;
  EXPECT_EQ(ConvertStringSidToSid(text, &sid), ERROR_SUCCESS) << text;
  return sid;
}

Ace Allow(DWORD mask, Sid sid, BYTE flags = 0) {
  return {ACCESS_ALLOWED_ACE_TYPE, flags, mask, std::move(sid)};
}

TEST(Sddl, ParsesTheProductsDefaultTexts) {
  struct Case {
    const char* text;
    SecurityDescriptor expected;
  };
  // Rights given as letter pairs are ORed together: CCLCSWLOCRRC is 0x1 + 0x4 + 0x8 + 0x80 + 0x100
  // + 0x20000 = 0x2018D. Entry flags work the same way, so IOIDNP is 0x8 + 0x10 + 0x4 = 0x1C. "D:"
  // gives a list without entries and the empty text gives no list at all; the two must stay
  // distinct, as in Windows an empty DACL admits nobody and a missing one restricts nobody.
  const Case cases[] = {
      {"O:SYG:BAD:(A;;0xf07fe;;;SY)(A;;0xf07fe;;;BA)",
       {S(L"S-1-5-18"), S(L"S-1-5-32-544"),
        std::vector<Ace>{Allow(0xF07FE, S(L"S-1-5-18")), Allow(0xF07FE, S(L"S-1-5-32-544"))}}},
      {"O:SYG:SYD:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
       "(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)",
       {S(L"S-1-5-18"), S(L"S-1-5-18"),
        std::vector<Ace>{Allow(0xF01FF, S(L"S-1-5-18")), Allow(0xF01FF, S(L"S-1-5-32-544")),
                         Allow(0x2018D, S(L"S-1-5-4")), Allow(0x2018D, S(L"S-1-5-6"))}}},
      {"D:(A;;CCLCSWLOCRRC;;;S-1-5-32-545)",
       {std::nullopt, std::nullopt, std::vector<Ace>{Allow(0x2018D, S(L"S-1-5-32-545"))}}},
      {"D:P(D;OICI;GAGRGWGX;;;WD)(A;IOIDNP;0x8;;;AU)(A;;0x1;;;LS)(A;;0x1;;;NS)(A;;0x1;;;BU)",
       {std::nullopt, std::nullopt,
        std::vector<Ace>{{ACCESS_DENIED_ACE_TYPE, 0x3, 0xF0000000, S(L"S-1-1-0")},
                         Allow(0x8, S(L"S-1-5-11"), 0x1C),
                         Allow(0x1, S(L"S-1-5-19")),
                         Allow(0x1, S(L"S-1-5-20")),
                         Allow(0x1, S(L"S-1-5-32-545"))}}},
      {"O:S-1-5-21-1-2-3-1001", {S(L"S-1-5-21-1-2-3-1001"), std::nullopt, std::nullopt}},
      // Owner rights: the entry stands for whoever owns the object.
      {"D:(A;;0x1;;;OW)(A;;0xf07fe;;;SY)",
       {std::nullopt, std::nullopt,
        std::vector<Ace>{Allow(0x1, S(L"S-1-3-4")), Allow(0xF07FE, S(L"S-1-5-18"))}}},
      {"D:", {std::nullopt, std::nullopt, std::vector<Ace>{}}},
      {"", {}},
  };
  const SecurityDescriptor pipe_text{S(L"S-1-5-32-544"), S(L"S-1-5-32-544"),
                                     std::vector<Ace>{Allow(0x1FFFFF, S(L"S-1-1-0"))}};
  for (const auto& c : cases) {
    SecurityDescriptor parsed;
    ASSERT_EQ(ParseSddl(c.text, &parsed), ERROR_SUCCESS) << c.text;
    EXPECT_EQ(parsed, c.expected) << c.text;
  }
  // Mandatory labels, as the service's pipes give them, are checked and not kept.
  const std::pair<const char*, SecurityDescriptor> labelled[] = {
      {"O:BAG:BAD:(A;;0x1fffff;;;WD)S:(ML;;NW;;;LW)", pipe_text},
      {"S:(ML;OICI;NWNRNX;;;S-1-16-12288)", {}},
  };
  for (const auto& [text, expected] : labelled) {
    SecurityDescriptor parsed;
    ASSERT_EQ(ParseSddl(text, &parsed), ERROR_SUCCESS) << text;
    EXPECT_EQ(parsed, expected) << text;
  }
}

TEST(Sddl, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    DWORD error;
  };
  // The code tells where parsing failed. A bad entry or text trailing the entries gives
  // ERROR_INVALID_ACL; an unknown, repeated or empty part, a bad owner or an audit entry gives
  // ERROR_INVALID_SECURITY_DESCR. The long SID has 16 sub-authorities, one more than a SID can
  // hold.
  const Case cases[] = {
      {"D:(A;;0x8;;;XX)", ERROR_INVALID_ACL},          // unknown alias
      {"D:(A;;ZZ;;;SY)", ERROR_INVALID_ACL},           // unknown right
      {"D:(OA;;0x8;;;SY)", ERROR_INVALID_ACL},         // object entry type
      {"D:(A;XX;0x8;;;SY)", ERROR_INVALID_ACL},        // unknown entry flag
      {"D:(A;;0x8;;;SY", ERROR_INVALID_ACL},           // unclosed
      {"D:(A;;0x8;;SY)", ERROR_INVALID_ACL},           // five fields
      {"D:(A;;0x8;;;;SY)", ERROR_INVALID_ACL},         // seven fields
      {"D:(A;;0x123456789;;;SY)", ERROR_INVALID_ACL},  // more than 32 bits
      {"D:(A;;0xG;;;SY)", ERROR_INVALID_ACL},
      {"D:(A;;0x8;aa;;SY)", ERROR_INVALID_ACL},  // object GUID
      {"D:(A;;0x8;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)", ERROR_INVALID_ACL},
      {"D:(A;;0x8;;;SY)junk", ERROR_INVALID_ACL},
      {"O:XXG:SY", ERROR_INVALID_SECURITY_DESCR},
      {"O:SYO:SY", ERROR_INVALID_SECURITY_DESCR},
      {"S:(AU;SA;0x8;;;WD)", ERROR_INVALID_SECURITY_DESCR},
      {"S:(ML;;NW;;;WD)", ERROR_INVALID_ACL},  // not an integrity level
      {"S:(ML;;WP;;;LW)", ERROR_INVALID_ACL},  // not a label policy
      {"S:(ML;;NW;;;LW", ERROR_INVALID_ACL},   // unclosed
      {"S:(ML;;NW;;;LW)S:", ERROR_INVALID_SECURITY_DESCR},
      {"X", ERROR_INVALID_SECURITY_DESCR},
      {"O:", ERROR_INVALID_SECURITY_DESCR},
      {"D:(A;;0x8;;;SY)D:", ERROR_INVALID_SECURITY_DESCR},
  };
  for (const auto& c : cases) {
    SecurityDescriptor parsed;
    EXPECT_EQ(ParseSddl(c.text, &parsed), c.error) << c.text;
  }
}

TEST(Sddl, RefusesAnAclBeyondSixtyFourKilobytes) {
  std::string text = "D:";
  // 24 bytes an entry with a two-part SID: 2,730 fit.
  for (int i = 0; i < 2730; ++i) text += "(A;;0x1;;;BA)";
  // An ACL stores its size in 16 bits. With the 8-byte header, 2,730 entries take 8 + 2730 * 24 =
  // 65,528 bytes, which fits below 65,536; one more makes 65,552.
  SecurityDescriptor fits;
  EXPECT_EQ(ParseSddl(text, &fits), ERROR_SUCCESS);
  text += "(A;;0x1;;;BA)";
  SecurityDescriptor parsed;
  EXPECT_EQ(ParseSddl(text, &parsed), ERROR_INVALID_ACL);
}

TEST(Sddl, ConvertsToABlockAndBack) {
  void* block = nullptr;
  ULONG size = 0;
  const char* text = "O:SYG:BAD:(A;;0xf07fe;;;SY)(D;CI;CCDC;;;S-1-5-21-7-8-9-1000)";
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &block, &size));
  EXPECT_TRUE(IsValidSecurityDescriptor(block));
  EXPECT_EQ(size, SelfRelativeLength(block));
  char* back = nullptr;
  ULONG length = 0;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
      block, SDDL_REVISION_1,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &back,
      &length));
  // The DACL comes back in the same spelling because each mask has one written form: 0x3 is fully
  // covered by CC and DC, while 0xf07fe contains bits without a letter code and stays hexadecimal.
  EXPECT_STREQ(back, "O:SYG:BAD:(A;;0xf07fe;;;SY)(D;CI;CCDC;;;S-1-5-21-7-8-9-1000)");
  // The reported length counts the terminating NUL.
  EXPECT_EQ(length, std::strlen(back) + 1);
  EXPECT_EQ(LocalFree(back), nullptr);
  EXPECT_EQ(LocalFree(block), nullptr);
}

TEST(Sddl, ConversionFailuresSetTheLastError) {
  void* block = nullptr;
  // "D:" is a valid text, as the parsing test shows, so this failure comes from the revision
  // alone.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &block, nullptr));
  EXPECT_EQ(GetLastError(), 1305u);
  EXPECT_FALSE(
      ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x1;;;QQ)", 1, &block, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
  // Neither failed call has touched the output pointer, so there is nothing to free.
  EXPECT_EQ(block, nullptr);
  EXPECT_FALSE(IsValidSecurityDescriptor(nullptr));
  // Not self-relative.
  const BYTE absolute[20] = {1, 0, 0x04, 0x00};
  EXPECT_FALSE(IsValidSecurityDescriptor(absolute));
}

}  // namespace
}  // namespace platform::security

namespace platform::security {
namespace {

TEST(Sddl, ReadsFileAndKeyRightsAndWritesThemBitByBit) {
  SecurityDescriptor d;
  // The letters PAI before the first entry must be accepted without being taken for part of it.
  ASSERT_EQ(ParseSddl("D:PAI(A;OICI;FA;;;SY)(A;;FRFX;;;BU)(A;CI;KA;;;BA)(D;;KW;;;WD)", &d),
            ERROR_SUCCESS);
  ASSERT_TRUE(d.dacl.has_value());
  ASSERT_EQ(d.dacl->size(), 4u);
  EXPECT_EQ((*d.dacl)[0].mask, 0x1F01FFu);
  EXPECT_EQ((*d.dacl)[0].flags, 0x03);
  // Two file codes in one entry are ORed, not added: they share bits, and the result is 0x1200A9.
  EXPECT_EQ((*d.dacl)[1].mask, 0x120089u | 0x1200A0u);
  EXPECT_EQ((*d.dacl)[2].mask, 0xF003Fu);
  EXPECT_EQ((*d.dacl)[3].mask, 0x20006u);
  EXPECT_EQ((*d.dacl)[3].type, ACCESS_DENIED_ACE_TYPE);
  // Written with the generic codes; read back the same.
  SecurityDescriptor again;
  // The round trip compares the entries and not the text, since the writer may spell the same mask
  // differently from the input.
  ASSERT_EQ(ParseSddl(FormatSddl(d, DACL_SECURITY_INFORMATION), &again), ERROR_SUCCESS);
  EXPECT_EQ(again.dacl, d.dacl);
  // A code that merely starts like the file rights is still unknown and must not be taken for one
  // of them.
  EXPECT_EQ(ParseSddl("D:(A;;FZ;;;SY)", &d), ERROR_INVALID_ACL);
}

}  // namespace
}  // namespace platform::security
