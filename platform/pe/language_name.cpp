/*
 * Looks a language id up in a constant table by binary search and copies its English name into the
 * caller's buffer. Row 0 of the table serves twice, as the entry for id 0 and as the answer for
 * ids that are not listed. Nothing is kept between calls, and a name that does not fit is cut
 * rather than refused.
 */
#include "platform/pe/language_name.h"

#include <algorithm>
#include <cwchar>

namespace platform::pe {

namespace {

// One table row. Rows must stay in ascending id order for the binary search, and the neutral entry
// must stay first because the fallback reads row 0.
struct language_entry {
  DWORD id;
  const wchar_t* name;
};

// Sorted by id.
constexpr language_entry kLanguages[] = {
    {0x0000, L"Language Neutral"},
    {0x0401, L"Arabic (Saudi Arabia)"},
    {0x0402, L"Bulgarian (Bulgaria)"},
    {0x0403, L"Catalan (Catalan)"},
    {0x0404, L"Chinese (Traditional, Taiwan)"},
    {0x0405, L"Czech (Czech Republic)"},
    {0x0406, L"Danish (Denmark)"},
    {0x0407, L"German (Germany)"},
    {0x0408, L"Greek (Greece)"},
    {0x0409, L"English (United States)"},
    {0x040A, L"Spanish (Spain, Traditional Sort)"},
    {0x040B, L"Finnish (Finland)"},
    {0x040C, L"French (France)"},
    {0x040D, L"Hebrew (Israel)"},
    {0x040E, L"Hungarian (Hungary)"},
    {0x040F, L"Icelandic (Iceland)"},
    {0x0410, L"Italian (Italy)"},
    {0x0411, L"Japanese (Japan)"},
    {0x0412, L"Korean (Korea)"},
    {0x0413, L"Dutch (Netherlands)"},
    {0x0414, L"Norwegian, Bokm\u00e5l (Norway)"},
    {0x0415, L"Polish (Poland)"},
    {0x0416, L"Portuguese (Brazil)"},
    {0x0418, L"Romanian (Romania)"},
    {0x0419, L"Russian (Russia)"},
    {0x041A, L"Croatian (Croatia)"},
    {0x041B, L"Slovak (Slovakia)"},
    {0x041D, L"Swedish (Sweden)"},
    {0x041E, L"Thai (Thailand)"},
    {0x041F, L"Turkish (Turkey)"},
    {0x0421, L"Indonesian (Indonesia)"},
    {0x0422, L"Ukrainian (Ukraine)"},
    {0x0423, L"Belarusian (Belarus)"},
    {0x0424, L"Slovenian (Slovenia)"},
    {0x0425, L"Estonian (Estonia)"},
    {0x0426, L"Latvian (Latvia)"},
    {0x0427, L"Lithuanian (Lithuania)"},
    {0x0429, L"Persian"},
    {0x042A, L"Vietnamese (Vietnam)"},
    {0x042D, L"Basque (Basque)"},
    {0x0439, L"Hindi (India)"},
    {0x043F, L"Kazakh (Kazakhstan)"},
    {0x0804, L"Chinese (Simplified, PRC)"},
    {0x0807, L"German (Switzerland)"},
    {0x0809, L"English (United Kingdom)"},
    {0x080A, L"Spanish (Mexico)"},
    {0x080C, L"French (Belgium)"},
    {0x0810, L"Italian (Switzerland)"},
    {0x0813, L"Dutch (Belgium)"},
    {0x0816, L"Portuguese (Portugal)"},
    {0x0C04, L"Chinese (Traditional, Hong Kong S.A.R.)"},
    {0x0C07, L"German (Austria)"},
    {0x0C09, L"English (Australia)"},
    {0x0C0A, L"Spanish (Spain, International Sort)"},
    {0x0C0C, L"French (Canada)"},
    {0x1009, L"English (Canada)"},
    {0x100C, L"French (Switzerland)"},
    {0x1409, L"English (New Zealand)"},
    {0x1809, L"English (Ireland)"},
};

}  // namespace

DWORD VerLanguageNameW(DWORD language, wchar_t* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  // The high half is dropped before the search, so 0x12340409 is looked up as 0x0409.
  const DWORD id = language & 0xFFFFu;
  // This finds the first row whose id is not below the wanted one, which need not be a match:
  // 0x0417 is not listed and lands on 0x0418, and 0x7FFF lands on the end. Hence the two tests
  // that follow, with the end test first.
  const auto* it = std::lower_bound(std::begin(kLanguages), std::end(kLanguages), id,
                                    [](const language_entry& e, DWORD v) { return e.id < v; });
  const wchar_t* name =
      it != std::end(kLanguages) && it->id == id ? it->name : kLanguages[0].name;
  // One element is kept for the NUL. The subtraction cannot wrap because size 0 has already
  // returned; with size 8, "English (United States)" is cut to its first 7 characters.
  const std::size_t length = std::min<std::size_t>(std::wcslen(name), size - 1);
  std::wmemcpy(buffer, name, length);
  buffer[length] = L'\0';
  return static_cast<DWORD>(length);
}

}  // namespace platform::pe
