/*
 * Builds small tar packages under the test's C: drive and checks what sandboxlib reads from them.
 * The package tests go through Write, which puts an archive on disk and hands back its Windows
 * path; that path then goes to get_package_hashes for digests by member name or to
 * read_package_info for the two description texts. The hash map is in turn the input of
 * make_openioc, whose document carries the %THREAT_NAME% mark until set_threat_name fills it. The
 * ThreatName tests need no archive and start from an empty map.
 */
#include "velta/sandbox/sandbox_package.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/base/hex.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/xml/dom.h"
#include "velta/sandbox/tests/package_writer.h"

namespace {

using sandbox_testing::Members;
using sandbox_testing::WritePackage;

// Digests of a zero-length member and of the three bytes abc, in lower-case hex because they are
// compared as strings with the output of to_hex and with the indicator document.
constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class PackageTest : public platform::testing::HostRootTest {
 protected:
  // Each call writes the same file, so a path returned earlier then names the newer archive; a
  // test has to finish with one package before it writes the next. A failed write is recorded by
  // EXPECT_TRUE, and the path is still returned.
  std::wstring Write(const Members& members, bool gzip = false) {
    EXPECT_TRUE(WritePackage(drive_c() / "pkg" / "package.tar", members, gzip));
    return L"C:\\pkg\\package.tar";
  }
};

TEST_F(PackageTest, HashesEveryMemberCaseSensitiveFirstOfDuplicatesKept) {
  const std::wstring path =
      Write({{"0", "abc"}, {"Sandbox_Config.json", "{}"}, {"empty", ""}, {"0", "second copy"}});
  // Four members go in and three entries come out: the second "0" is dropped, so the digests stay
  // those of "abc" and not of "second copy". In each pair first is the MD5 and second the SHA-256.
  const sandboxlib::package_hashes hashes = sandboxlib::get_package_hashes(path);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(sandboxlib::to_hex(hashes.at("0").first), kAbcMd5);
  EXPECT_EQ(sandboxlib::to_hex(hashes.at("0").second), kAbcSha256);
  EXPECT_EQ(sandboxlib::to_hex(hashes.at("empty").first), kEmptyMd5);
  EXPECT_EQ(sandboxlib::to_hex(hashes.at("empty").second), kEmptySha256);
  EXPECT_EQ(hashes.count("sandbox_config.json"), 0u);
  EXPECT_EQ(hashes.count("Sandbox_Config.json"), 1u);
}

TEST_F(PackageTest, ReadsDescriptionTextsIgnoringCase) {
  // Both extra_info.json and sandbox_extra_info.json feed the second text, joined in archive
  // order: "[1" and ",2]" give "[1,2]". Neither piece is valid JSON alone, so the reader must not
  // parse them one by one.
  const std::wstring path = Write({{"SANDBOX_CONFIG.json", "{\"tasks\":[]}"},
                                   {"0", "object"},
                                   {"extra_info.json", "[1"},
                                   {"sandbox_extra_info.json", ",2]"}});
  const auto [config, extra] = sandboxlib::read_package_info(path);
  EXPECT_EQ(config, L"{\"tasks\":[]}");
  EXPECT_EQ(extra, L"[1,2]");
  // A package without description members is no error; both texts come back empty.
  const auto none = sandboxlib::read_package_info(Write({{"0", "x"}}));
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

TEST_F(PackageTest, UnreadableArchivesFail) {
  EXPECT_THROW(sandboxlib::get_package_hashes(L"C:\\pkg\\missing.tar"), std::runtime_error);
  EXPECT_THROW(sandboxlib::read_package_info(L"C:\\pkg\\missing.tar"), std::runtime_error);
  // The third argument asks for gzip compression. Such an archive is refused like a missing one,
  // with std::runtime_error from both readers.
  const std::wstring gzip = Write({{"sandbox_config.json", "{}"}}, true);
  EXPECT_THROW(sandboxlib::get_package_hashes(gzip), std::runtime_error);
  EXPECT_THROW(sandboxlib::read_package_info(gzip), std::runtime_error);
}

// A package is refused once it holds more members, a longer member name or
// a longer description than the service takes; at the bounds it is read.
TEST_F(PackageTest, PackagesBeyondTheBoundsAreRefused) {
  // Makes members m0, m1 and so on with empty contents. The names are distinct, so no duplicate is
  // dropped and the count alone decides.
  const auto many = [](std::size_t count) {
    Members members;
    for (std::size_t i = 0; i < count; ++i) members.push_back({"m" + std::to_string(i), ""});
    return members;
  };
  const std::string config = "sandbox_config.json";
  struct Case {
    const char* what;
    Members members;
    // Whether both readers must take the package. Each bound is tried at the limit and one past
    // it, so an off-by-one in a comparison shows.
    bool read;
  } cases[] = {
      {"members at the bound", many(sandboxlib::kMaxPackageEntries), true},
      {"one member too many", many(sandboxlib::kMaxPackageEntries + 1), false},
      {"a name at the bound", {{std::string(sandboxlib::kMaxEntryNameBytes, 'n'), "x"}}, true},
      {"a name too long", {{std::string(sandboxlib::kMaxEntryNameBytes + 1, 'n'), "x"}}, false},
      {"a description at the bound",
       {{config, std::string(sandboxlib::kMaxDescriptionBytes, ' ')}},
       true},
      {"a description too long",
       {{config, std::string(sandboxlib::kMaxDescriptionBytes + 1, ' ')}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = Write(c.members);
    if (c.read) {
      EXPECT_NO_THROW(sandboxlib::get_package_hashes(path));
      // The description at the bound is nothing but spaces, which is no JSON; reading it without a
      // throw shows that the text is handed back unparsed.
      EXPECT_NO_THROW(sandboxlib::read_package_info(path));
    } else {
      // Passes as soon as one of the two calls throws, so the refusal may come from either. The
      // check after it asks read_package_info alone, which must therefore apply the three bounds
      // by itself.
      EXPECT_THROW(
          {
            sandboxlib::get_package_hashes(path);
            sandboxlib::read_package_info(path);
          },
          std::runtime_error);
      EXPECT_THROW(sandboxlib::read_package_info(path), std::runtime_error);
    }
  }
}

TEST_F(PackageTest, IndicatorListsEveryFileButTheDescriptions) {
  const std::wstring path = Write({{"sandbox_config.json", "{}"},
                                   {"SANDBOX_EXTRA_INFO.JSON", "{}"},
                                   {"extra_info.json", ""},
                                   {"0", "abc"}});
  // The two sandbox_ descriptions are left out whatever their case, while extra_info.json is
  // listed although read_package_info takes it as description text. Two of the four members
  // remain.
  const std::string document = sandboxlib::make_openioc(sandboxlib::get_package_hashes(path));
  EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ioc ", 0), 0u);
  // Matches one whole item with its exact white space; group 1 captures the MD5. The id is checked
  // for its 8-4-4-4-12 hex form alone, as its value is not known beforehand.
  const std::regex item(
      "\n        <IndicatorItem "
      "id=\"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\" "
      "condition=\"is\">\n"
      "\t\t    <Context document=\"FileItem\" search=\"FileItem/Md5sum\" type=\"mir\"/>\n"
      "\t\t    <Content type=\"md5\">([0-9a-f]{32})</Content>\n"
      "\t\t</IndicatorItem>\n");
  std::vector<std::string> md5s;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), item);
       it != std::sregex_iterator(); ++it) {
    md5s.push_back((*it)[1]);
  }
  // Name order: "0" before "extra_info.json".
  EXPECT_EQ(md5s, (std::vector<std::string>{kAbcMd5, kEmptyMd5}));
  // This mark has to survive for set_threat_name, while the two marks checked at the end must be
  // gone.
  EXPECT_NE(document.find("<short_description>Sandbox detects: %THREAT_NAME%</short_description>"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(
      document, std::regex("last-modified=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")));
  EXPECT_TRUE(std::regex_search(
      document, std::regex("<authored_date>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ<")));
  EXPECT_NE(document.find("</IndicatorItem>\n    </Indicator>"), std::string::npos);
  EXPECT_EQ(document.find("%INDICATOR_ITEMS%"), std::string::npos);
  EXPECT_EQ(document.find("%IOC_ID%"), std::string::npos);
}

TEST_F(PackageTest, DescriptionsOnlyGiveAnIndicatorWithoutItems) {
  const std::wstring path = Write({{"sandbox_config.json", "{}"}, {"sandbox_extra_info.json", ""}});
  const std::string document = sandboxlib::make_openioc(sandboxlib::get_package_hashes(path));
  EXPECT_EQ(document.find("IndicatorItem"), std::string::npos);
  // With no items the closing tag's four spaces follow the opening tag directly; 36 is 32 hex
  // digits and four hyphens.
  EXPECT_TRUE(std::regex_search(document, std::regex("id=\"[0-9a-f-]{36}\">    </Indicator>")));
}

TEST(ThreatName, EscapedInEveryPlace) {
  const std::string document = sandboxlib::make_openioc({});
  // The name lands in element text, in a VN parameter and in a title attribute. The three take the
  // same entity escaping, quotes included, so a quote in the name cannot end an attribute early.
  const std::string named = sandboxlib::set_threat_name(document, "a&b \"<x>\"");
  EXPECT_EQ(named.find("%THREAT_NAME%"), std::string::npos);
  const std::string escaped = "a&amp;b &quot;&lt;x&gt;&quot;";
  EXPECT_NE(named.find("Sandbox detects: " + escaped + "<"), std::string::npos);
  EXPECT_NE(named.find("?VN=" + escaped + "\""), std::string::npos);
  EXPECT_NE(named.find("title=\"" + escaped + "\""), std::string::npos);
}

// A name a document cannot hold as it is keeps the document XML: what XML
// has no place for becomes U+FFFD, byte by byte.
TEST(ThreatName, CharactersXmlCannotHoldAreReplaced) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  // Two literals are split before b because a hex escape would otherwise take b as a further
  // digit. The cut sequence E2 82 gives two replacements, one for each byte. EF BF BF is
  // well-formed UTF-8 for U+FFFF, but XML excludes that character, so it is replaced too.
  const struct {
    const char* what;
    std::string name;
    std::string written;
  } cases[] = {
      {"control character", std::string("a\x01" "b"), "a" + kReplacement + "b"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"invalid byte", "a\xF0" "b", "a" + kReplacement + "b"},
      {"cut sequence at the end", "a\xE2\x82", "a" + kReplacement + kReplacement},
      {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
      {"encoded surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"U+FFFF", "\xEF\xBF\xBF", kReplacement + kReplacement + kReplacement},
      {"letters of other scripts stay", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  const std::string document = sandboxlib::make_openioc({});
  for (const auto& c : cases) {
    const std::string named = sandboxlib::set_threat_name(document, c.name);
    // Compared as raw bytes, since an XML parser would turn a tab or line feed in an attribute
    // into a space. The load that follows shows that the document is still well formed.
    EXPECT_NE(named.find("title=\"" + c.written + "\""), std::string::npos) << c.what;
    auto xml = platform::xml::Document::Create();
    EXPECT_TRUE(xml->LoadBytes(reinterpret_cast<const std::uint8_t*>(named.data()), named.size()))
        << c.what;
  }
}

}  // namespace
