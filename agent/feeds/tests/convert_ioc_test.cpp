/*
 * Runs the whole command on feeds laid down in a host folder that stands for drive C, then checks
 * the exit code, the printed message or the documents left in the output folder. The fixture pins
 * the time zone and the clock, so the dates in a document are known beforehand, and copies the
 * schemas to the folder the command is given. A test writes its feeds first, passes its arguments
 * through a real option parser and reads the results back. Random identifiers are masked before a
 * document is compared with the stored one.
 */
#include "agent/feeds/convert_ioc.h"

#include <gtest/gtest.h>

#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <boost/program_options.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "tool/system_audit/ioc/msxml.h"

namespace po = boost::program_options;

namespace {

constexpr char kHeader[] =
    "ReportDate,InfoSource,MalwareClass,Filesize,Filename,MD5,MalwareDownloadResources,"
    "MalwareConnectionResources\n";

// Binary mode keeps the bytes as written; a file that cannot be opened gives an empty string.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The canonical form (XML C14N 1.0) of a document: what it says, whatever
// serialiser wrote it (attribute order, empty-element form, quotes in text).
std::string Canonical(const std::string& text) {
  // XML_PARSE_NONET keeps the parser from fetching anything over the network.
  xmlDocPtr doc =
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
  // Failures come back as marker texts, so they show up in the output of the failed comparison.
  if (doc == nullptr) return "<not XML>";
  xmlChar* out = nullptr;
  const int size = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 0, &out);
  std::string canonical =
      size < 0 ? "<no C14N>" : std::string(reinterpret_cast<const char*>(out), size);
  xmlFree(out);
  xmlFreeDoc(doc);
  return canonical;
}

// Identifiers are random: each is replaced by "{ID}" after its form is checked.
std::string MaskIds(const std::string& text) {
  static const std::regex kId(
      R"(id="[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")");
  return std::regex_replace(text, kId, "id=\"{ID}\"");
}

// The time zone and the clock are process-wide, so SetUp's changes to both are undone in TearDown
// for the tests that follow.
class ConvertIocTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // A zone west of UTC with daylight saving: the report date must ignore it.
    ::setenv("TZ", "EST5EDT", 1);
    ::tzset();
    using namespace std::chrono;
    // 03:04:05 UTC on 2 January 2026, the conversion time that the tests look for in documents
    // whose report date does not parse.
    const auto now = sys_days{year{2026} / January / 2} + hours{3} + minutes{4} + seconds{5};
    // The clock counts in units of 100 ns, so the Unix seconds are multiplied by ten million and
    // added to the offset of 1970.
    platform::SetClock(std::make_shared<platform::ManualClock>(
        platform::kFileTimeUnixEpoch +
        static_cast<std::uint64_t>(duration_cast<seconds>(now.time_since_epoch()).count()) *
            10000000ull));
    std::filesystem::copy(IOC_SCHEMA_DIR, drive_c() / "Program",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(drive_c() / "out");
    std::filesystem::create_directories(drive_c() / "feeds");
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    // An empty saved value stands for a TZ that was not set, so the variable is removed rather
    // than set to an empty text.
    if (saved_tz_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", saved_tz_.c_str(), 1);
    ::tzset();
    HostRootTest::TearDown();
  }

  // The name may hold a subfolder, as in "other/feed.csv", which the test has to create first.
  // Binary mode leaves the line ends as given.
  void WriteFeed(const std::string& name, const std::string& content) {
    std::ofstream(drive_c() / "feeds" / name, std::ios::binary) << content;
  }

  // The command line as the utility parses it for convert-ioc: the free
  // tokens go to "input-params".
  static po::variables_map Parse(std::vector<std::wstring> args) {
    po::options_description available("Available options");
    // The value types must match what the handler asks of as<>(): a narrow string for convert-ioc,
    // wide strings for the paths. Another type would make as<>() throw.
    available.add_options()("convert-ioc", po::value<std::string>(), "convert");
    po::options_description hidden("Hidden options");
    hidden.add_options()("input-params", po::wvalue<std::vector<std::wstring>>(), "Input params");
    available.add(agent::ConvertIocOptions()).add(hidden);
    po::positional_options_description positional;
    // -1 sets no limit, so any number of free tokens is gathered as feed paths.
    positional.add("input-params", -1);
    po::variables_map map;
    po::store(po::wcommand_line_parser(args).options(available).positional(positional).run(), map);
    po::notify(map);
    return map;
  }

  // The schema folder ends in a separator because the command appends the schema names to it
  // directly. `output` may be null when a test has no interest in the messages.
  int Run(std::vector<std::wstring> args, std::string* output = nullptr) {
    std::ostringstream out;
    const int code = agent::ConvertIocCommand(Parse(std::move(args)), out, L"C:\\Program\\");
    if (output) *output = out.str();
    return code;
  }

  std::vector<std::string> OutputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(drive_c() / "out"))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string saved_tz_;
};

// One row that fills every column: the size 1024 lets the name and hash in, and the doubled quote
// makes the name a&b".exe, which has a character to escape. The second resource column holds two
// addresses and no URL.
TEST_F(ConvertIocTest, RowBecomesTheDocumentOfTheFormat) {
  WriteFeed("feed.csv",
            std::string(kHeader) +
                "7.3.2021,CERT,Trojan,1024,\"a&b\"\".exe\",d41d8cd98f00b204e9800998ecf8427e,"
                "http://10.1.2.3/load.bin,192.168.0.1;8.8.8.8\n");
  std::string output;
  EXPECT_EQ(
      Run({L"--convert-ioc=fincertcsv", L"C:\\feeds\\feed.csv", L"--output", L"C:\\out"}, &output),
      0);
  EXPECT_EQ(output, "");
  ASSERT_EQ(OutputFiles(), std::vector<std::string>{"feed_00000001.ioc"});
  const std::string document = ReadText(drive_c() / "out" / "feed_00000001.ioc");
  // The document of the format, as the format gives it.
  EXPECT_EQ(Canonical(MaskIds(document)),
            Canonical(ReadText(std::string(FEEDS_TEST_DATA) + "/fincert_row.ioc")));
  // The canonical form leaves out the XML declaration, so it is checked on the raw text.
  EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u);
  // Every identifier is its own.
  std::set<std::string> ids;
  static const std::regex kId(R"re(id="([^"]+)")re");
  for (auto it = std::sregex_iterator(document.begin(), document.end(), kId);
       it != std::sregex_iterator(); ++it)
    ids.insert((*it)[1].str());
  // Two for the root and the indicator, and nine for the items: the name, the hash, three from the
  // URL (DNS address, DNS host, ARP address) and four from the two addresses, each as DNS and ARP.
  // A set drops repeats, so 11 also means that no two are equal.
  EXPECT_EQ(ids.size(), 11u);
  // What the scanner would load: the OpenIOC 1.0 schema accepts the document.
  EXPECT_NO_THROW(system_audit::msxml::load_document(
      L"C:\\out\\feed_00000001.ioc",
      system_audit::msxml::schema_location{L"C:\\Program\\openioc\\1.0\\ioc.xsd",
                                           L"http://schemas.mandiant.com/2010/ioc"}));
}

// The first and third rows have a zero size and no resources, so they give nothing. The second
// yields document 1 through its address and the fourth document 2 through its host: the serial
// follows the documents, not the rows.
TEST_F(ConvertIocTest, RowsWithoutIndicatorsAreSkippedAndSerialsCountDocuments) {
  // No "Filename" or "MD5" column: a zero or empty size never looks them up.
  WriteFeed("list.v2.csv",
            "ReportDate,InfoSource,MalwareClass,Filesize,MalwareDownloadResources,"
            "MalwareConnectionResources\n"
            "1.1.2020,A,B,0,,\n"
            "bad date,A,B,,,1.2.3.4\n"
            "1.1.2020,A,B, 0,,\n"
            "2.1.2020,A,B,,http://example.com/x,\n");
  // Also covers the format as a token of its own and in mixed case, and an output folder that
  // already ends in a separator.
  EXPECT_EQ(
      Run({L"--convert-ioc", L"FincertCSV", L"C:\\feeds\\list.v2.csv", L"--output", L"C:\\out\\"}),
      0);
  ASSERT_EQ(OutputFiles(),
            (std::vector<std::string>{"list.v2_00000001.ioc", "list.v2_00000002.ioc"}));
  const std::string first = ReadText(drive_c() / "out" / "list.v2_00000001.ioc");
  // A date that does not parse gives the conversion time.
  EXPECT_NE(first.find("<authored_date>2026-01-02T03:04:05Z</authored_date>"), std::string::npos);
  EXPECT_NE(first.find("generated from list.v2."), std::string::npos);
  EXPECT_NE(first.find("ArpEntryItem/IPv4Address"), std::string::npos);
  const std::string second = ReadText(drive_c() / "out" / "list.v2_00000002.ioc");
  EXPECT_NE(second.find("<Content type=\"string\">example.com</Content>"), std::string::npos);
  EXPECT_EQ(second.find("IPv4Address"), std::string::npos);
}

// A crafted feed cannot add indicator items of its choosing: each of its texts
// stays the text of the element or attribute it belongs to.
TEST_F(ConvertIocTest, FeedTextsAreEscapedAndCannotAddElements) {
  const std::string injected =
      "x</short_description><definition><Indicator id=\"evil\" operator=\"OR\"/>"
      "</definition><short_description>";
  WriteFeed(
      "feed.csv", std::string(kHeader) + "1.1.2020,\"A<&B" + [&] {
        // Doubles the quotes as the CSV form requires, so that the markup reaches the converter as
        // one field with its quotes intact.
        std::string quoted;
        for (char c : injected) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        return quoted;
      }() + "\",\"C</short_description>\",1,\"evil\"\"/><x>\",,1.2.3.4,\n");
  EXPECT_EQ(Run({L"--convert-ioc=fincertcsv", L"C:\\feeds\\feed.csv", L"--output", L"C:\\out"}), 0);
  const std::string document = ReadText(drive_c() / "out" / "feed_00000001.ioc");
  // Searching the raw text is enough: an escaped "<" is written as "&lt;", so a match could only
  // be a real element.
  EXPECT_EQ(document.find("<Indicator id=\"evil\""), std::string::npos) << document;
  EXPECT_EQ(document.find("<x>"), std::string::npos) << document;
  EXPECT_NE(document.find("Info: A&lt;&amp;B"), std::string::npos) << document;
  // One indicator, and the document is valid OpenIOC.
  const auto xml = system_audit::msxml::load_document(
      L"C:\\out\\feed_00000001.ioc",
      system_audit::msxml::schema_location{L"C:\\Program\\openioc\\1.0\\ioc.xsd",
                                           L"http://schemas.mandiant.com/2010/ioc"});
  ASSERT_NE(xml, nullptr);
  std::size_t indicators = 0;
  // The space after the name keeps "<IndicatorItem " from being counted.
  for (std::size_t at = document.find("<Indicator "); at != std::string::npos;
       at = document.find("<Indicator ", at + 1))
    ++indicators;
  EXPECT_EQ(indicators, 1u);
}

// "aa<b" decodes to at least one byte and so is kept as the feed gives it, and the host holds an
// "&"; both must come out escaped.
TEST_F(ConvertIocTest, HostAndMd5TextsCannotBreakTheDocument) {
  WriteFeed("feed.csv", std::string(kHeader) + "1.1.2020,A,C,1,x.exe,aa<b,http://a&b.example/x,\n");
  EXPECT_EQ(Run({L"--convert-ioc=fincertcsv", L"C:\\feeds\\feed.csv", L"--output", L"C:\\out"}), 0);
  const std::string document = ReadText(drive_c() / "out" / "feed_00000001.ioc");
  EXPECT_NE(document.find("<Content type=\"md5\">aa&lt;b</Content>"), std::string::npos);
  EXPECT_NE(document.find("<Content type=\"string\">a&amp;b.example</Content>"), std::string::npos);
}

// Both files give the feed name "feed" and both start at serial 1, so they share one output name.
// The differing InfoSource texts tell which one was written last.
TEST_F(ConvertIocTest, LaterFeedOfTheSameNameReplacesTheDocuments) {
  std::filesystem::create_directories(drive_c() / "feeds" / "other");
  WriteFeed("feed.csv", std::string(kHeader) + "1.1.2020,First,C,,,,1.2.3.4\n");
  WriteFeed("other/feed.csv", std::string(kHeader) + "1.1.2020,Second,C,,,,1.2.3.4\n");
  EXPECT_EQ(Run({L"--convert-ioc=fincertcsv", L"C:\\feeds\\feed.csv", L"C:\\feeds\\other\\feed.csv",
                 L"--output", L"C:\\out"}),
            0);
  ASSERT_EQ(OutputFiles(), std::vector<std::string>{"feed_00000001.ioc"});
  EXPECT_NE(ReadText(drive_c() / "out" / "feed_00000001.ioc").find("Info: Second"),
            std::string::npos);
}

// The broken feed lacks MalwareClass, so its first row throws before any document is written. It
// stands first on the command line to show that the loop goes on after a failure and that the
// later success does not clear the 11.
TEST_F(ConvertIocTest, FailingFeedGivesElevenAndTheOthersAreConverted) {
  WriteFeed("broken.csv", "ReportDate,InfoSource,Filesize\n1.1.2020,A,0\n");
  WriteFeed("good.csv", std::string(kHeader) + "1.1.2020,A,C,,,,1.2.3.4\n");
  EXPECT_EQ(Run({L"--convert-ioc=fincertcsv", L"C:\\feeds\\broken.csv", L"C:\\feeds\\good.csv",
                 L"--output", L"C:\\out"}),
            11);
  EXPECT_EQ(OutputFiles(), std::vector<std::string>{"good_00000001.ioc"});
}

// `message` is the complete expected output with its line end, and empty where the command should
// print nothing.
struct CommandCase {
  std::vector<std::wstring> args;
  int code;
  const char* message;
};

TEST_F(ConvertIocTest, CommandLineErrors) {
  // Gives the case with "file.txt" an output path that exists but is no folder.
  std::ofstream(drive_c() / "out" / "file.txt") << "x";
  WriteFeed("good.csv", std::string(kHeader));
  // Each error case breaks one thing and leaves what is checked before it valid, so its own
  // message is the one printed. The case with code 5 names a folder and a missing file, both of
  // which are skipped. The last one shows that "--format" is accepted; its feed is a header
  // without rows, which converts to no documents and still gives 0.
  const CommandCase cases[] = {
      {{L"--convert-ioc=csv", L"C:\\feeds\\good.csv", L"--output", L"C:\\out"},
       4,
       "Invalid argument: should be fincertcsv\n"},
      {{L"--convert-ioc=fincertcsv", L"--output", L"C:\\out"},
       1,
       "failed: path or file are required\n"},
      {{L"--convert-ioc=fincertcsv", L"C:\\feeds\\good.csv"},
       1,
       "failed: output path is required\n"},
      {{L"--convert-ioc=fincertcsv", L"C:\\feeds\\good.csv", L"--output", L""},
       4,
       "failed: output is empty\n"},
      {{L"--convert-ioc=fincertcsv", L"C:\\feeds\\good.csv", L"--output", L"C:\\none"},
       4,
       "failed: output is invalid or does not exist\n"},
      {{L"--convert-ioc=fincertcsv", L"C:\\feeds\\good.csv", L"--output", L"C:\\out\\file.txt"},
       4,
       "failed: output sould be a directory\n"},
      {{L"--convert-ioc=fincertcsv", L"C:\\feeds", L"C:\\feeds\\none.csv", L"--output", L"C:\\out"},
       5,
       "failed: required files to converting are not present\n"},
      {{L"--convert-ioc=fincertcsv", L"C:\\feeds\\good.csv", L"--format", L"openioc11", L"--output",
        L"C:\\out"},
       0,
       ""},
  };
  for (const auto& c : cases) {
    std::string output;
    // The message is added to a failure to tell which case of the table it was.
    EXPECT_EQ(Run(c.args, &output), c.code) << c.message;
    EXPECT_EQ(output, c.message);
  }
}

// Covers both kinds of slash, a name with two dots, of which only the last part goes, and a name
// with no extension at all.
TEST(FeedName, DropsFolderAndLastExtension) {
  EXPECT_EQ(agent::feeds::FeedName(L"C:\\a\\b.c.csv"), L"b.c");
  EXPECT_EQ(agent::feeds::FeedName(L"C:/a/feed"), L"feed");
}

}  // namespace
