/*
 * Tests what the indicator terms share, and then three small terms built on it. The shared part is
 * the value variant, the path comparison, the cached lookup of account names and the exceptions
 * for unknown paths. The term tests ask for values by full path and check both the value and its
 * type. Where a warning matters, a capture on "saudit" counts the lines written.
 */
#include "tool/system_audit/ioc/term.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"
#include "tool/system_audit/ioc/terms/export_info.h"
#include "tool/system_audit/ioc/terms/imported_module.h"
#include "tool/system_audit/ioc/terms/ip_info_item.h"
#include "tool/system_audit/logger.h"

namespace {

using namespace system_audit::ioc;

// The stream hunting engine takes terms as its items and match objects as they are.
static_assert(std::is_convertible_v<std::shared_ptr<term>, std::shared_ptr<scan_item>>);
static_assert(std::is_convertible_v<std::shared_ptr<term>, std::shared_ptr<match_object>>);

// index() is the position of a type in the variant, so reordering the alternatives of term_value
// fails here.
TEST(TermValue, AlternativesKeepTheirOrder) {
  EXPECT_EQ(make_uint16_value(80).index(), 0u);
  EXPECT_EQ(make_uint32_value(1).index(), 1u);
  EXPECT_EQ(make_int64_value(-1).index(), 2u);
  EXPECT_EQ(make_uint64_value(1).index(), 3u);
  EXPECT_EQ(make_text_value(L"x").index(), 4u);
  EXPECT_EQ(make_text_list_value({L"a", L"b"}).index(), 5u);
  EXPECT_EQ(std::get<text_list_value>(make_text_list_value({L"a", L"b"})).size(), 2u);
}

TEST(TermPaths, CompareIgnoringCase) {
  EXPECT_TRUE(same_path(L"RegistryItem/KeyPath", L"registryitem/keypath"));
  EXPECT_FALSE(same_path(L"RegistryItem/KeyPath", L"RegistryItem/KeyPat"));
  constexpr std::wstring_view paths[] = {L"A/b", L"A/c"};
  // The result is the position in the list, here 1 for the second path. The bare "A" is only a
  // prefix of both entries and finds nothing.
  EXPECT_EQ(find_path(L"a/C", paths), 1u);
  EXPECT_FALSE(find_path(L"A", paths));
}

// Paths compare on a short way for ASCII: it must agree with the full case
// mapping for every pair of characters, also where a non-ASCII character
// folds onto an ASCII letter.
TEST(TermPaths, AgreeWithTheFullCaseMappingOnEveryCharacterPair) {
  std::vector<wchar_t> characters;
  for (wchar_t c = 0; c < 0x80; ++c) characters.push_back(c);
  // Characters with awkward case mappings: U+0130 and U+0131 are the dotted and dotless I, U+017F
  // upper-cases to S, U+212A lower-cases to k and U+212B to U+00E5. U+1F600 as a single character
  // needs a 32-bit wchar_t. With the 128 ASCII characters this makes 139, or 19321 ordered pairs.
  for (wchar_t c : {L'\u00C4', L'\u00E4', L'\u0130', L'\u0131', L'\u017F', L'\u212A', L'\u212B',
                    L'\u00E5', L'\u0394', L'\u03B4', L'\U0001F600'})
    characters.push_back(c);
  for (wchar_t a : characters) {
    for (wchar_t b : characters) {
      // The brace form sets the length to three characters, so the zero character is compared too
      // instead of ending the text. The P and p in front already differ in case, and the slash
      // keeps the tested character from being the last.
      const std::wstring x{L'P', a, L'/'};
      const std::wstring y{L'p', b, L'/'};
      ASSERT_EQ(same_path(x, y), platform::CompareNoCase(x, y) == 0)
          << std::hex << static_cast<unsigned>(a) << " " << static_cast<unsigned>(b);
    }
  }
}

TEST(TermUserName, UnknownSidGivesItsTextAndIsLookedUpOnce) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  // The name given here is the one that appears in the log line.
  const cached_user_name user("registry_item");
  const std::wstring sid = L"S-1-5-21-1-2-3-4242";
  EXPECT_EQ(user.get(sid), sid);
  // The second get() and the sid_type() call must be answered from the first lookup, failed as it
  // was: the count below allows one warning for all three calls.
  EXPECT_EQ(user.get(sid), sid);
  EXPECT_EQ(user.sid_type(sid), 0);
  EXPECT_EQ(capture->Count("200 registry_item unable to get user name: "), 1u);

  // A text that is no SID at all is treated like an unknown one: it comes back unchanged, with one
  // warning.
  const cached_user_name malformed("process_item");
  EXPECT_EQ(malformed.get(L"not a sid"), L"not a sid");
  EXPECT_EQ(capture->Count("200 process_item unable to get user name: "), 1u);
}

TEST(TermUserName, KnownSidGivesDomainAndName) {
  const cached_user_name user("process_item");
  const std::wstring& name = user.get(L"S-1-5-18");
  // The account's name can differ between systems, so only the separator between domain and name
  // is checked, and below that the SID did not come back as its own name.
  EXPECT_NE(name.find(L"\\"), std::wstring::npos) << testing::PrintToString(name);
  EXPECT_NE(name, L"S-1-5-18");
  EXPECT_EQ(user.sid_type(L"S-1-5-18"), 5);  // SidTypeWellKnownGroup
}

TEST(TermErrors, UnknownPathTexts) {
  // Returns the text of the exception. Only std::invalid_argument is caught, so an exception of
  // another type escapes and fails the test.
  const auto what = [](auto f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(what([] { throw_unknown_attribute(); }), "attribute does not exist");
  EXPECT_EQ(what([] { throw_unknown_attribute(L"FileItem/X"); }),
            "attribute does not exist: FileItem/X");
  EXPECT_EQ(what([] { throw_unknown_network_term(); }), "IoC: Network: term does not exist");
}

const std::wstring kModule = L"ProcessItem/SectionList/MemorySection/PEInfo/ImportedModules/Module";
const std::wstring kExports = L"ProcessItem/SectionList/MemorySection/PEInfo/Exports";
const std::wstring kIp = L"SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo";

TEST(ImportedModuleTerm, PathsAndValues) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  // A module without functions still answers both paths, with an empty list and a count of 0.
  terms::imported_module empty(L"kernel32.dll");
  EXPECT_EQ(empty.name(), kModule);
  EXPECT_TRUE(
      std::get<text_list_value>(empty.attribute(kModule + L"/ImportedFunctions/string")).empty());
  EXPECT_EQ(std::get<uint32_value>(empty.attribute(kModule + L"/NumberOfFunctions")), 0u);

  terms::imported_module module(L"kernel32.dll");
  module.add_function(L"CreateFileW");
  module.add_function(L"kernel32.dll:17");
  EXPECT_EQ(std::get<text_value>(module.attribute(kModule + L"/name")), L"kernel32.dll");
  // The count follows the functions added: two calls of add_function give 2.
  EXPECT_EQ(std::get<uint32_value>(module.attribute(kModule + L"/NumberOfFunctions")), 2u);
  EXPECT_EQ(std::get<text_list_value>(module.attribute(kModule + L"/ImportedFunctions/string")),
            (std::vector<std::wstring>{L"CreateFileW", L"kernel32.dll:17"}));
  EXPECT_TRUE(module.exists(kModule + L"/NAME"));
  // Checked before the refused paths below, to show that an accepted path writes no warning.
  EXPECT_EQ(capture->Count("imported_module unsupported search path"), 0u);
  // The term's own name without a last part is not a path it answers.
  EXPECT_FALSE(module.exists(kModule));
  EXPECT_FALSE(module.exists(L"FileItem/FullPath"));
  // Copying the wide characters one by one into a narrow string works because the path is plain
  // ASCII.
  EXPECT_EQ(capture->Count("200 imported_module unsupported search path: " +
                           std::string(kModule.begin(), kModule.end())),
            1u);
  EXPECT_EQ(capture->Count("200 imported_module unsupported search path: FileItem/FullPath"), 1u);
  EXPECT_THROW(module.attribute(kModule), std::invalid_argument);
  EXPECT_TRUE(module.subterm_paths().empty());
  EXPECT_TRUE(module.subterms(kModule).empty());
}

TEST(ExportInfoTerm, PathsAndValues) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  // The counts 7 and 5 are passed in and do not follow the list: with one function added, the term
  // still answers 7 functions and 5 names.
  terms::export_info exports(L"my.dll", 7, 5, 1600000000);
  exports.add_function(L"Alpha");
  EXPECT_EQ(exports.name(), kExports);
  EXPECT_EQ(std::get<text_list_value>(exports.attribute(kExports + L"/ExportedFunctions/string")),
            std::vector<std::wstring>{L"Alpha"});
  EXPECT_EQ(std::get<text_value>(exports.attribute(kExports + L"/DllName")), L"my.dll");
  EXPECT_EQ(std::get<int64_value>(exports.attribute(kExports + L"/ExportsTimeStamp")), 1600000000);
  EXPECT_EQ(std::get<uint32_value>(exports.attribute(kExports + L"/NumberOfFunctions")), 7u);
  EXPECT_EQ(std::get<uint32_value>(exports.attribute(kExports + L"/numberofnames")), 5u);
  // A time stamp of 0 is answered as 0 and not refused.
  EXPECT_EQ(std::get<int64_value>(
                terms::export_info(L"x", 0, 0, 0).attribute(kExports + L"/ExportsTimeStamp")),
            0);
  EXPECT_FALSE(exports.exists(kExports));
  EXPECT_THROW(exports.attribute(kExports + L"/Other"), std::invalid_argument);
  EXPECT_TRUE(capture->lines().empty());  // only the module term logs
}

TEST(IpInfoTerm, PathsAndValues) {
  const terms::ip_info_item ip(L"10.0.0.2", L"255.255.255.0");
  EXPECT_EQ(ip.name(), kIp);
  // The whole path is in upper case, so the prefix must be compared without case as well as the
  // last part.
  EXPECT_EQ(std::get<text_value>(
                ip.attribute(L"SYSTEMINFOITEM/NETWORKARRAY/NETWORKINFO/IPARRAY/IPINFO/IPADDRESS")),
            L"10.0.0.2");
  EXPECT_EQ(std::get<text_value>(ip.attribute(kIp + L"/subnetMask")), L"255.255.255.0");
  EXPECT_TRUE(ip.exists(kIp + L"/ipaddress"));
  EXPECT_FALSE(ip.exists(kIp));
  EXPECT_THROW(ip.attribute(kIp), std::invalid_argument);
}

}  // namespace
