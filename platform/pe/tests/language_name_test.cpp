/*
 * Checks VerLanguageNameW against a table of known, unknown and oversized ids, then against short,
 * zero-sized and null buffers.
 */
#include "platform/pe/language_name.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::pe {
namespace {

TEST(VerLanguageName, NamesLanguageIdsAndCutsToTheBuffer) {
  const struct {
    DWORD id;
    const wchar_t* name;
  } cases[] = {
      {0x0409, L"English (United States)"},
      {0x0000, L"Language Neutral"},
      {0x0407, L"German (Germany)"},
      {0x0804, L"Chinese (Simplified, PRC)"},
      {0x0C0A, L"Spanish (Spain, International Sort)"},
      {0x7FFF, L"Language Neutral"},        // unknown
      {0x12340409, L"English (United States)"},  // only the low 16 bits count
  };
  for (const auto& c : cases) {
    wchar_t buffer[260];
    const DWORD n = VerLanguageNameW(c.id, buffer, 260);
    EXPECT_EQ(std::wstring(buffer), c.name) << std::hex << c.id;
    // The returned count leaves out the NUL, so 0x0409 gives 23.
    EXPECT_EQ(n, std::wstring(c.name).size());
  }
  wchar_t small[8];
  // Eight elements hold seven characters and the NUL, which puts the cut exactly after "English".
  EXPECT_EQ(VerLanguageNameW(0x0409, small, 8), 7u);
  EXPECT_EQ(std::wstring(small), L"English");
  EXPECT_EQ(VerLanguageNameW(0x0409, small, 0), 0u);
  EXPECT_EQ(VerLanguageNameW(0x0409, nullptr, 8), 0u);
}

}  // namespace
}  // namespace platform::pe
