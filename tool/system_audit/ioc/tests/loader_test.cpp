/*
 * Runs openioc_loader over documents placed under the test's drive C: and checks the hunts it
 * returns, the texts of its exceptions and the lines it logs. Free functions build the XML from
 * small pieces, the fixture's Write stores it under C:\Documents and hands back the path to load,
 * and File makes an item to match the loaded hunt against. A test has one loader and one log
 * capture. The capture keeps collecting until ResetLog replaces it, so a test that counts lines
 * case by case resets it before each case.
 */
#include "tool/system_audit/ioc/openioc_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "logging/testing/capture_sink.h"
#include "tool/system/error.h"
#include "tool/system_audit/ioc/search_result.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/tests/hand_made.h"
#include "tool/system_audit/ioc/tests/ioc_files.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {
namespace {

using Item = testing::HandItem;

// Makes a file item with a single field, the hash. A hunt that asks for another field finds no
// value here, so a match can only come from FileItem/Md5sum.
std::shared_ptr<term> File(const std::wstring& md5) {
  return std::make_shared<Item>(
      L"FileItem", std::map<std::wstring, term_value>{{L"FileItem/Md5sum", make_text_value(md5)}});
}

// An OpenIOC 1.1 document around an Indicator's inner text.
std::string OpenIoc11(const std::string& criteria, const std::string& id = "doc-1") {
  return "<?xml version=\"1.0\"?>\n<OpenIOC xmlns=\"http://openioc.org/schemas/OpenIOC_1.1\" id=\"" +
         id + "\">\n<metadata/>\n<criteria>\n" + criteria + "\n</criteria>\n</OpenIOC>\n";
}

// The document attribute is cut from the search path up to its first slash, so "FileItem/Md5sum"
// gives document "FileItem" and the two cannot disagree. The arguments go into the XML unescaped,
// so they must not hold markup characters or quotes.
std::string ItemXml(const std::string& id, const std::string& search, const std::string& content,
                    const std::string& condition = "is") {
  return "<IndicatorItem id=\"" + id + "\" condition=\"" + condition + "\"><Context document=\"" +
         search.substr(0, search.find('/')) + "\" search=\"" + search +
         "\"/><Content type=\"string\">" + content + "</Content></IndicatorItem>";
}

class LoaderTest : public testing::IocFilesTest {
 protected:
  // The base class must run first, because Schemas() names files under C:\Program that its SetUp
  // copies there. The capture opens before the loader is built, so lines logged during
  // construction would be seen too.
  void SetUp() override {
    IocFilesTest::SetUp();
    system_audit::logger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("saudit");
    loader_ = std::make_unique<openioc_loader>(Schemas());
  }
  void TearDown() override {
    // The capture is released here and not left to the member's destructor, so it is gone before
    // the base class takes its own set-up down.
    capture_.reset();
    IocFilesTest::TearDown();
  }
  // Opening the stream truncates, so a name can be written again with new text, as the script test
  // does with away.xml. The temporary stream closes at the end of its statement, so the file is
  // complete before the path is returned. The name is widened byte by byte, which holds for ASCII
  // names only.
  std::wstring Write(const std::string& name, const std::string& text) {
    std::ofstream(HostDocument(name), std::ios::binary) << text;
    return Document(std::wstring(name.begin(), name.end()));
  }
  // The printed expressions the loader logged, in order.
  std::vector<std::string> Printed() const {
    // Keeps lines that start with "500 (" or "500 NOT (" and drops the four characters "500 ". An
    // expression that is a lone item has no opening parenthesis and is not returned here; tests
    // look for it with Logged.
    std::vector<std::string> out;
    for (const auto& line : (*capture_)->lines())
      if (line.rfind("500 (", 0) == 0 || line.rfind("500 NOT (", 0) == 0) out.push_back(line.substr(4));
    return out;
  }
  void ResetLog() {
    // The old capture must end before the new one starts. Assigning the new pointer directly would
    // construct the second capture while the first is still alive.
    capture_.reset();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("saudit");
  }
  // Callers pass a part of a line, often one cut off before a message whose wording they leave
  // open.
  std::size_t Logged(const std::string& text) const { return (*capture_)->Count(text); }

  std::unique_ptr<openioc_loader> loader_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

TEST_F(LoaderTest, AFolderOfEachKindLoadsIntoHuntsWithTheirIdentity) {
  // This call makes Scan as well as a folder whose name ends in .ioc, which must not be taken for
  // a document. Of the five files copied next, the upper-case .IOC and the two .xml files become
  // hunts, the .bak file is passed over, and d.ioc is tried and fails.
  std::filesystem::create_directories(drive_c() / "Scan" / "sub.ioc");
  std::filesystem::copy(HostDocument("v10.ioc"), drive_c() / "Scan" / "a.IOC");
  std::filesystem::copy(HostDocument("v10.ioc"), drive_c() / "Scan" / "a.ioc.bak");
  std::filesystem::copy(HostDocument("v11.xml"), drive_c() / "Scan" / "b.xml");
  std::filesystem::copy(HostDocument("hunt.xml"), drive_c() / "Scan" / "c.xml");
  std::filesystem::copy(HostDocument("notxml.ioc"), drive_c() / "Scan" / "d.ioc");
  const std::atomic<bool> cancel{false};
  const auto hunts = loader_->load_folder(L"C:\\Scan", cancel);
  ASSERT_EQ(hunts.size(), 3u);
  std::map<std::wstring, std::shared_ptr<search>> by_id;
  // Indexing by id keeps the checks below independent of the order in which the folder is read.
  for (const auto& h : hunts) by_id[h->uuid()] = h;
  const auto& v10 = by_id.at(L"6d2a1b7f-0a0e-4a3c-9d57-1c1d2a0b0001");
  EXPECT_EQ(v10->name(), L"Dropper and its process");
  EXPECT_EQ(v10->last_modified(), L"2013-02-20T19:02:55");
  EXPECT_EQ(v10->document_kinds(), (std::set<std::wstring>{L"FileItem", L"ProcessItem"}));
  EXPECT_EQ(by_id.at(L"0f4c3c55-5c8a-4f0e-8d0b-3b6a1b1e0011")->name(), L"Large files");
  EXPECT_EQ(by_id.at(L"hunt-0001")->name(), L"Scripted hunt");

  EXPECT_EQ(Logged("500 ioc 'C:\\Scan\\a.IOC' was loaded successfully"), 1u);
  // A document that fails is reported and left out of the result, and the rest of the folder still
  // loads.
  EXPECT_EQ(Logged("500 ioc 'C:\\Scan\\d.ioc' was not loaded: "), 1u);
  EXPECT_EQ(Logged("a.ioc.bak"), 0u);
  EXPECT_EQ(Logged("sub.ioc"), 0u);
  std::vector<std::string> printed = Printed();
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "(FileItem/Md5sum is 0CC175B9C0F1B6A831C399E269772661 OR (ProcessItem/name "
                         "contains Evil.exe AND NOT (ProcessItem/Path is C:\\Windows)))",
                     }));
  // The other two are single items: printed as the item itself.
  EXPECT_EQ(Logged("500 FileItem/SizeInBytes greater-than +4096"), 1u);
  EXPECT_EQ(Logged("500 ProcessItem/path ends-with cmd.exe"), 1u);

  // The hash matches whatever its letter case; the hunt's script says yes.
  EXPECT_EQ(v10->match(File(L"0cc175b9c0f1b6a831c399e269772661"), nullptr).verdict, matched);
}

// Each case is one broken document, with a part of the exception text and, where the loader logs
// the failure itself, the start of that line. An empty logged text means that no such line may
// appear.
TEST_F(LoaderTest, DocumentsThatFailGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string what;  // a part of the exception's text
    std::string logged;
  };
  // A well-formed item, so that the cases built around it fail for their operator and not for
  // their content.
  const std::string item = ItemXml("x", "FileItem/Md5sum", "a");
  // The name also becomes the file name, so a case whose logged line holds a path must use the
  // same words in both. The prefixed root is in the right namespace and is still refused as an
  // unknown version. An indicator with no child at all ends in the null-pointer error, while one
  // holding only comments gets as far as the missing left operand.
  const Case cases[] = {
      {"prefixed root", "<?xml version=\"1.0\"?><x:OpenIOC xmlns:x=\"http://openioc.org/schemas/OpenIOC_1.1\" "
                        "id=\"p\"><x:metadata/><x:criteria><x:Indicator operator=\"OR\">" +
                            std::string("<x:IndicatorItem id=\"x\" condition=\"is\"><x:Context document=\"FileItem\" "
                                        "search=\"FileItem/Md5sum\"/><x:Content type=\"string\">a</x:Content>"
                                        "</x:IndicatorItem>") +
                            "</x:Indicator></x:criteria></x:OpenIOC>",
       "unknown IOC version", ""},
      {"empty indicator", OpenIoc11("<Indicator operator=\"OR\"/>"), "error 0x80004003: NULL",
       "200 unable load ioc from file: 'C:\\Documents\\empty indicator.xml', hr=0x80004003"},
      {"only comments", OpenIoc11("<Indicator operator=\"OR\"><!-- a --><!-- b --></Indicator>"),
       "left node is null", "200 unable load ioc from file: 'C:\\Documents\\only comments.xml', e: "},
      {"operator", OpenIoc11("<Indicator operator=\"XOR\">" + item + "</Indicator>"),
       "unknown type of operator", ""},
      {"invalid", OpenIoc11("<Indicator/>"), "validation failed:\r\nreason: ",
       "200 unable load ioc from file: 'C:\\Documents\\invalid.xml', e: "},
      {"condition", OpenIoc11("<Indicator operator=\"OR\">" + ItemXml("x", "FileItem/Md5sum", "a", "like") +
                              "</Indicator>"),
       "unknow type of condition: like", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh capture, the lines of earlier cases would count towards this one.
    ResetLog();
    const auto path = Write(std::string(c.name) + ".xml", c.text);
    try {
      loader_->load_file(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
    if (c.logged.empty())
      EXPECT_EQ(Logged("200 unable load ioc"), 0u);
    else
      EXPECT_EQ(Logged(c.logged), 1u);
  }
}

TEST_F(LoaderTest, CommentsNegationsAndSingleChildrenReadAsWritten) {
  // The document mixes comments between elements, a lower-case operator, an upper-case negate
  // value and groups with one child. Comments must not be taken for operands, and a group with one
  // child reads as that child.
  const auto path = Write(
      "shape.xml",
      OpenIoc11("<!-- c --><Indicator operator=\"and\"><!-- c -->" +
                ItemXml("a", "FileItem/Md5sum", "A", "isnot") + "<!-- c -->" +
                "<Indicator operator=\"OR\" negate=\"TRUE\"><!-- c -->" +
                ItemXml("b", "FileItem/FileName", "B", "containsnot") + "</Indicator>" +
                "<Indicator operator=\"OR\">" + ItemXml("c", "FileItem/FullPath", "C") +
                "<!-- c --></Indicator></Indicator>"));
  const auto h = loader_->load_file(path);
  EXPECT_EQ(h->name(), L"doc-1");  // neither description: the id
  // Item a with isnot prints as NOT over is. Item b is negated twice, once by containsnot and once
  // by its group, and comes out as a plain contains. Item c stands alone in its OR and keeps no
  // group. Three operands nest to the right: a AND (b AND c).
  EXPECT_EQ(Printed(), (std::vector<std::string>{
                           // The double negation is gone after the rewrite.
                           "(NOT (FileItem/Md5sum is A) AND (FileItem/FileName contains B AND "
                           "FileItem/FullPath is C))"}));
}

// An element of the same local name in another namespace is not the item's
// own, even where no schema of that document kind is at hand to say so.
TEST_F(LoaderTest, AContextOrContentInAnotherNamespaceIsNotTheItemsOwn) {
  // With an empty schema list the document reaches the loader's own lookup of Context and Content,
  // which has to compare the namespace itself.
  openioc_loader without_schemas({});
  const std::string context =
      "<Context document=\"FileItem\" search=\"FileItem/Md5sum\"/>";
  const std::string content = "<Content type=\"string\">a</Content>";
  const std::string foreign_context =
      "<o:Context xmlns:o=\"urn:other\" document=\"FileItem\" search=\"FileItem/Md5sum\"/>";
  const std::string foreign_content = "<o:Content xmlns:o=\"urn:other\" type=\"string\">a</o:Content>";
  // Each case has one of the two elements in its own namespace and the other in urn:other, so the
  // message tells which lookup failed.
  const struct {
    const char* name;
    std::string item;
    const char* what;
  } cases[] = {
      {"foreign context", foreign_context + content, "unable to get Context"},
      {"foreign content", context + foreign_content, "unable to get Content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = Write(std::string(c.name) + ".xml",
                            OpenIoc11("<Indicator operator=\"OR\"><IndicatorItem id=\"x\" "
                                      "condition=\"is\">" +
                                      c.item + "</IndicatorItem></Indicator>"));
    try {
      without_schemas.load_file(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  // The item's own elements, with a foreign one of the same name beside them, load.
  const auto path = Write("own.xml", OpenIoc11("<Indicator operator=\"OR\"><IndicatorItem id=\"x\" "
                                               "condition=\"is\">" +
                                               context + content + foreign_context +
                                               "</IndicatorItem></Indicator>"));
  // This load uses loader_, which has the schemas, so the extra foreign element has to pass
  // validation as well as the lookup.
  EXPECT_NE(loader_->load_file(path), nullptr);
}

// Loading the same document twice must leave the number of predicates as it was: the second load
// finds its predicates already held by the loader and adds none.
TEST_F(LoaderTest, PredicatesAreSharedAcrossTheLoadersDocuments) {
  loader_->load_file(Document(L"v10.ioc"));
  const auto count = loader_->predicates().size();
  loader_->load_file(Document(L"v10.ioc"));
  EXPECT_EQ(loader_->predicates().size(), count);
}

TEST_F(LoaderTest, ACanceledLoadLoadsNothing) {
  std::filesystem::create_directories(drive_c() / "Scan");
  std::filesystem::copy(HostDocument("v11.xml"), drive_c() / "Scan" / "b.xml");
  // The flag is set before the call, so the load has to notice it before it reports the one
  // document in the folder. Cancellation arrives as an exception and not as an empty list.
  const std::atomic<bool> cancel{true};
  try {
    loader_->load_folder(L"C:\\Scan", cancel);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ioc loading procedure has been canceled");
  }
  EXPECT_EQ(Logged("was loaded"), 0u);
}

// Kind 1 gives the loader. Kind 2 is recognised but refused with its own text, and the values on
// either side, 0 and 3, share the text for an unknown kind.
TEST_F(LoaderTest, TheFactoryMakesOnlyTheOpenIocLoader) {
  EXPECT_NE(std::dynamic_pointer_cast<openioc_loader>(create_loader(1, Schemas())), nullptr);
  for (const auto& [kind, text] : std::vector<std::pair<int, std::string>>{
           {2, "hunt load not implemented"}, {0, "unknow type of ioc loader"}, {3, "unknow type of ioc loader"}}) {
    try {
      create_loader(kind, Schemas());
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

// The indicator asks for the hash abc, so File(L"abc") always satisfies the criteria. The verdict
// then depends on the script alone, which is how the test below tells whether it was loaded.
std::string HuntDocument(const std::string& script) {
  return "<?xml version=\"1.0\"?>\n<Hunt xmlns=\"urn:velta:schemas:hunt:1.0\" id=\"h\">"
         "<Criteria><Indicator operator=\"OR\">" +
         ItemXml("x", "FileItem/Md5sum", "abc") + "</Indicator></Criteria>" + script + "</Hunt>\n";
}

TEST_F(LoaderTest, AScriptFileMustBeAFileBesideTheDocument) {
  // The script answers false whatever it is given: not_matched means it ran, matched means the
  // hunt was loaded without it.
  std::ofstream(HostDocument("no.lua")) << "function main(events) return false end";
  std::filesystem::create_directories(drive_c() / "Other");
  // A second script really exists in C:\Other, so the sources that lead to it are refused for
  // where they point and not because the file is missing.
  std::ofstream(drive_c() / "Other" / "no.lua") << "function main(events) return false end";
  // A file beside the document: its "main" has the last word.
  auto h = loader_->load_file(Write("beside.xml", HuntDocument("<Script source=\"no.lua\"/>")));
  EXPECT_EQ(h->match(File(L"abc"), nullptr).verdict, not_matched);
  // Refused are parent steps with either slash, a full path, a network share, a drive-relative
  // name and a subfolder. The logged path is the document's folder with the source appended as
  // written, even when the source is itself a full path.
  for (const char* source : {"..\\Other\\no.lua", "C:\\Other\\no.lua", "\\\\server\\share\\no.lua",
                             "C:no.lua", "../Other/no.lua", "sub\\no.lua"}) {
    SCOPED_TRACE(source);
    ResetLog();
    h = loader_->load_file(Write("away.xml", HuntDocument("<Script source=\"" + std::string(source) + "\"/>")));
    EXPECT_EQ(Logged("200 unable load lua script from file: 'C:\\Documents\\" + std::string(source) +
                     "', hr=0x80070057"),
              1u);
    // Loaded without the script.
    EXPECT_EQ(h->match(File(L"abc"), nullptr).verdict, matched);
  }
  // Larger than 1 MiB.
  std::ofstream(HostDocument("big.lua")) << std::string(kMaxScriptFile + 1, '-');
  ResetLog();
  h = loader_->load_file(Write("big.xml", HuntDocument("<Script source=\"big.lua\"/>")));
  EXPECT_EQ(Logged("200 unable load lua script from file: 'C:\\Documents\\big.lua', hr=0x80070057"), 1u);
  EXPECT_EQ(h->match(File(L"abc"), nullptr).verdict, matched);
}

// Builds one flat group of count items with ids i0, i1, ... and hashes h0, h1, ..., so that a hash
// identifies the item it must hit.
std::string Alternatives(int count, const std::string& op) {
  std::string items;
  for (int i = 0; i < count; ++i)
    items += ItemXml("i" + std::to_string(i), "FileItem/Md5sum", "h" + std::to_string(i));
  return "<Indicator operator=\"" + op + "\">" + items + "</Indicator>";
}

TEST_F(LoaderTest, LongListsLoadAndMultiplyingConjunctionsAreRefused) {
  // A flat OR of 20000 items has to load and match without trouble from its length. The last hash
  // is looked up, and only the id of its own item may be returned.
  const auto h = loader_->load_file(Write("long.xml", OpenIoc11(Alternatives(20000, "OR"))));
  const auto r = h->match(File(L"h19999"), nullptr);
  EXPECT_EQ(r.verdict, matched);
  EXPECT_EQ(r.indicator_ids, (std::set<std::wstring>{L"i19999"}));

  std::string product = "<Indicator operator=\"AND\">";
  // Spreading AND over 13 groups of two alternatives gives 2 to the 13th, or 8192, combinations,
  // the number in the message. The groups repeat the same two hashes, and the count is still the
  // full product.
  for (int i = 0; i < 13; ++i) product += Alternatives(2, "OR");
  product += "</Indicator>";
  try {
    loader_->load_file(Write("product.xml", OpenIoc11(product)));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "too many productions: 8192");
  }

  std::string deep = ItemXml("d", "FileItem/Md5sum", "d");
  // Wraps a single item in one indicator more than the permitted nesting. With no branching, depth
  // is the only limit this document can exceed.
  for (int i = 0; i < kMaxIndicatorNesting + 1; ++i)
    deep = "<Indicator operator=\"OR\">" + deep + "</Indicator>";
  try {
    loader_->load_file(Write("deep.xml", OpenIoc11(deep)));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("deep"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace system_audit::ioc
