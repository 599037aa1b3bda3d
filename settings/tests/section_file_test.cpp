/*
 * Runs settings and policy documents through both XML back ends, Dom and Libxml, and compares the
 * result with stored sample files and with what the other back end wrote. The byte-level tests
 * call ReadSectionDocument and WriteSectionDocument directly, while the tests on the SectionFiles
 * fixture go through a path below kFolder, which has to exist before a file is stored there.
 * Expected values are literals that repeat what GoldenPrevention and the sample files hold, so a
 * change to one of them has to be carried into the others. For secrets the tests look at the
 * stored text as well as at the values read back.
 */
#include "settings/section_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "tool/system/error.h"

namespace VELTA::Settings {
namespace {

using SectionFiles = platform::testing::HostRootTest;

const std::wstring kFolder = L"C:\\ProgramData\\Velta\\Settings";

std::string Golden(const std::string& name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  // Without the environment variable the path is relative to the working directory. A file that
  // cannot be opened gives an empty string instead of an error, so a wrong directory shows up
  // later as a parse or comparison failure. Binary mode keeps the line ends as stored.
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ByteVector GoldenBytes(const std::string& name) {
  const std::string text = Golden(name);
  return ByteVector(text.begin(), text.end());
}

// Layout-insensitive form of a document: no declaration, no white space
// between elements, empty elements in their short form.
std::string Canonical(const std::string& xml) {
  std::string s = xml;
  // The declaration goes first, so that the line break after it meets an empty out and is dropped
  // as well.
  if (s.rfind("<?xml", 0) == 0) s.erase(0, s.find("?>") + 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // White space that only separates two elements.
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      std::size_t j = i;
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      // A run is dropped at the start, between '>' and '<', and at the end after '>'. In "<a>
      // x</a>" the blank is followed by text and stays. An element holding nothing but white space
      // loses it and then counts as empty below.
      if ((out.empty() || out.back() == '>') && (j == s.size() || s[j] == '<')) {
        // The loop's own increment then moves on to j, the first character after the run.
        i = j - 1;
        continue;
      }
    }
    out += s[i];
    // "<a></a>" becomes "<a/>".
    if (out.size() >= 3 && out.compare(out.size() - 2, 2, "</") == 0) {
      // Traced for "<a></a>": when the '/' at index 4 is added, out is "<a></", close is 6 and
      // name is "a". The tail before "</" equals "<a>", so out shrinks to nothing, gets "<a/>",
      // and i jumps to 6.
      const std::size_t close = s.find('>', i + 1);
      const std::string name = s.substr(i + 1, close - i - 1);
      const std::string open = "<" + name + ">";
      // The size check keeps the unsigned offset in compare from wrapping. The match is on the
      // bare tag, so an element with attributes keeps its long form.
      if (out.size() >= open.size() + 2 &&
          out.compare(out.size() - 2 - open.size(), open.size(), open) == 0) {
        out.resize(out.size() - 2 - open.size());
        out += "<" + name + "/>";
        i = close;
      }
    }
  }
  return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty, because an empty string matches at every position and
  // the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string Text(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// In-memory twin of the Prevention sample files: the write test compares its output with them, and
// ExpectGoldenPrevention repeats its values. CaseSensitive and CheckScoObjects are left unset here
// because the samples are expected to read them as false.
PreventionSettings GoldenPrevention() {
  PreventionRule rule;
  rule.Target = PreventionTarget::File;
  rule.UseMd5 = true;
  rule.Md5 = L"0cc175b9c0f1b6a831c399e269772661";
  rule.PathPattern = L"C:\\Users\\*\\Downloads\\a.exe";
  rule.RuleName = L"block a";
  rule.NotifyUser = true;
  PreventionSettings s;
  s.Enable.Local = true;
  s.Mode.Local = PreventionMode::Prevent;
  s.Rules.Local.push_back(std::make_shared<PreventionRule>(rule));
  s.Base.Revision.Local = 7;
  s.NotifyOnPrevent.Local = true;
  return s;
}

// The parameter is the back end under test, so each TEST_P body runs once per back end.
class PreventionDocument : public ::testing::TestWithParam<XmlBackEnd> {};

void ExpectGoldenPrevention(const ByteVector& bytes, XmlBackEnd back_end);

// The DOM writes the version record as two items, the libxml2 container as
// "major.minor" text; each reads both.
const char* GoldenName(XmlBackEnd back_end) {
  return back_end == XmlBackEnd::Dom ? "Prevention.xml" : "Prevention_fast.xml";
}

// Besides the two current layouts, the libxml2 files written before version
// records became two "element" children ("major.minor" text) still read.
TEST_P(PreventionDocument, ReadsTheHandWrittenFiles) {
  // Crosses layouts with readers: two current layouts and the older one for each of two back ends
  // make six reads in all.
  for (XmlBackEnd written : {XmlBackEnd::Dom, XmlBackEnd::Libxml})
    ExpectGoldenPrevention(GoldenBytes(GoldenName(written)), GetParam());
  ExpectGoldenPrevention(GoldenBytes("Prevention_fast_text_versions.xml"), GetParam());
}

void ExpectGoldenPrevention(const ByteVector& bytes, XmlBackEnd back_end) {
  SCOPED_TRACE(GoldenName(back_end));
  PreventionSettings s;
  // False is expected for all the Prevention samples; RootNamesAndMissingFiles shows the true
  // case.
  EXPECT_FALSE(ReadSectionDocument(s, bytes, L"Prevention", back_end));
  // An assertion, because element 0 is dereferenced next. It leaves just this function, so the
  // caller still goes on to its next file.
  ASSERT_EQ(s.Rules.Local.size(), 1u);
  const PreventionRule& rule = *s.Rules.Local[0];
  EXPECT_TRUE(s.Enable.Local);
  EXPECT_EQ(s.Mode.Local, PreventionMode::Prevent);
  EXPECT_EQ(rule.Target, PreventionTarget::File);
  EXPECT_EQ(rule.Md5, L"0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(rule.PathPattern, L"C:\\Users\\*\\Downloads\\a.exe");
  EXPECT_EQ(rule.RuleName, L"block a");
  EXPECT_TRUE(rule.NotifyUser);
  EXPECT_FALSE(rule.CaseSensitive);
  EXPECT_EQ(s.Base.Revision.Local, 7u);
  EXPECT_TRUE(s.NotifyOnPrevent.Local);
  EXPECT_FALSE(s.CheckScoObjects.Local);
}

TEST_P(PreventionDocument, WritesTheHandWrittenLayout) {
  const ByteVector bytes = WriteSectionDocument(GoldenPrevention(), L"Prevention", GetParam());
  // Checked on the raw text, since Canonical strips the declaration and would hide a missing one.
  EXPECT_EQ(Text(bytes).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << Text(bytes);
  // Indentation and the choice between "<a></a>" and "<a/>" do not count here; names, order and
  // values of the elements do.
  EXPECT_EQ(Canonical(Text(bytes)), Canonical(Golden(GoldenName(GetParam()))));
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, PreventionDocument,
                         ::testing::Values(XmlBackEnd::Dom, XmlBackEnd::Libxml),
                         [](const auto& info) {
                           // The text becomes the suffix of the test name, where GoogleTest
                           // accepts only letters, digits and underscores and needs each one to be
                           // unique.
                           return info.param == XmlBackEnd::Dom ? "Dom" : "Libxml";
                         });

TEST_F(SectionFiles, FastPathAndContainerPathReadEachOthersPreventionFiles) {
  ASSERT_EQ(platform::fs::CreateDirectories(kFolder), ERROR_SUCCESS);
  const std::wstring path = kFolder + L"\\Prevention.xml";
  // Pins one argument for each outcome of the choice. The saves and loads below name their back
  // end themselves and do not depend on it.
  EXPECT_EQ(SectionFileBackEnd(22), XmlBackEnd::Libxml);
  EXPECT_EQ(SectionFileBackEnd(28), XmlBackEnd::Dom);
  // One path serves all four saves of the two rounds, so each load has to follow its own save
  // directly.
  for (auto [writer, reader] : {std::pair{XmlBackEnd::Dom, XmlBackEnd::Libxml},
                                std::pair{XmlBackEnd::Libxml, XmlBackEnd::Dom}}) {
    SaveSectionFile(path, GoldenPrevention(), L"Prevention", writer, L"urn:example/settings");
    PreventionSettings read;
    LoadSectionFile(path, read, L"Prevention", reader);
    ASSERT_EQ(read.Rules.Local.size(), 1u);
    EXPECT_EQ(read.Rules.Local[0]->RuleName, L"block a");
    EXPECT_EQ(read.Mode.Local, PreventionMode::Prevent);

    PreventionPolicy policy;
    policy.Rules.Value = GoldenPrevention().Rules.Local;
    policy.Rules.Mandatory = true;
    SavePolicyFile(path, policy, L"Prevention", writer);
    PreventionPolicy policy_read;
    LoadPolicyFile(path, policy_read, L"Prevention", reader);
    EXPECT_TRUE(policy_read.Rules.Mandatory);
    ASSERT_EQ(policy_read.Rules.Value.size(), 1u);
    EXPECT_EQ(policy_read.Rules.Value[0]->Md5, L"0cc175b9c0f1b6a831c399e269772661");
  }
}

TEST_F(SectionFiles, ClearSecretsOfAnOlderFileAreReadAndSavedProtected) {
  ASSERT_EQ(platform::fs::CreateDirectories(kFolder), ERROR_SUCCESS);
  const std::wstring path = kFolder + L"\\MdrService.xml";
  const ByteVector old = GoldenBytes("MdrService_clear.xml");
  // The sample is stored as raw bytes, because going through SaveSectionFile would protect the
  // secrets before the load could meet them in clear.
  ASSERT_EQ(platform::fs::WriteFileBytes(path, old.data(), old.size()), ERROR_SUCCESS);

  MdrServiceSettings s;
  LoadSectionFile(path, s, L"MdrService", XmlBackEnd::Dom);
  const ByteVector primary{0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};
  EXPECT_EQ(s.PrimarySecret.Local, primary);
  EXPECT_EQ(s.SecondarySecret.Local, (ByteVector{0x99, 0x88, 0x77, 0x66}));
  EXPECT_EQ(s.UserId.Local, L"client-42");

  // The load saved the file again: no secret in clear any more, same values on the next load.
  const std::string rewritten = Text(ReadDocumentFile(path));
  EXPECT_EQ(rewritten.find("a1b2c3d4e5f60718"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("99887766"), std::string::npos);
  // The two searches above would also succeed on an empty file; finding the user id, which stays
  // readable, rules that out.
  EXPECT_NE(rewritten.find("<UserId>client-42</UserId>"), std::string::npos);
  MdrServiceSettings again;
  LoadSectionFile(path, again, L"MdrService", XmlBackEnd::Dom);
  EXPECT_EQ(again.PrimarySecret.Local, primary);
  EXPECT_EQ(Text(ReadDocumentFile(path)), rewritten);  // nothing left to protect: not rewritten
}

TEST_F(SectionFiles, PolicyFilesKeepKeyMaterialProtected) {
  ASSERT_EQ(platform::fs::CreateDirectories(kFolder), ERROR_SUCCESS);
  const std::wstring path = kFolder + L"\\QelProxy.xml";
  QelProxyPolicy policy;
  // These bytes and those of the nested key below spell "cafebabe" and "deadbeef" in hex, the two
  // texts searched for in the stored file. The second key sits inside a list inside a list entry,
  // so protection has to reach that depth.
  policy.ProxyInfo.Value.CryptoKey.Data = {0xca, 0xfe, 0xba, 0xbe};
  policy.ProxyInfoList.Value.push_back(std::make_shared<ProxyInfo>());
  policy.ProxyInfoList.Value[0]->CryptoKeys.push_back(
      std::make_shared<CryptoKey>(CryptoKey{1, 2, 3, 4, {0xde, 0xad, 0xbe, 0xef}}));
  policy.ProxyInfoList.Mandatory = true;
  SavePolicyFile(path, policy, L"QelProxy", XmlBackEnd::Dom);
  const std::string stored = Text(ReadDocumentFile(path));
  EXPECT_EQ(stored.find("cafebabe"), std::string::npos);
  EXPECT_EQ(stored.find("deadbeef"), std::string::npos);

  QelProxyPolicy read;
  LoadPolicyFile(path, read, L"QelProxy", XmlBackEnd::Dom);
  // ProxyInfo was not marked Mandatory above, yet its value has to come back.
  EXPECT_EQ(read.ProxyInfo.Value.CryptoKey.Data, (ByteVector{0xca, 0xfe, 0xba, 0xbe}));
  ASSERT_EQ(read.ProxyInfoList.Value.size(), 1u);
  EXPECT_EQ(read.ProxyInfoList.Value[0]->CryptoKeys[0]->Data, (ByteVector{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_TRUE(read.ProxyInfoList.Mandatory);
}

TEST_F(SectionFiles, RootNamesAndMissingFiles) {
  const ByteVector mdr = GoldenBytes("MdrService_clear.xml");
  MdrServiceSettings s;
  // Changes the opening and the closing tag alike, so the document stays well formed and differs
  // from the expected root name in case alone.
  const std::string lower = ReplaceAll(Text(mdr), "MdrService>", "mdrservice>");
  EXPECT_TRUE(ReadSectionDocument(s, ByteVector(lower.begin(), lower.end()), L"MdrService",
                                  XmlBackEnd::Dom));
  try {
    ReadSectionDocument(s, mdr, L"Connection", XmlBackEnd::Dom);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid section name: MdrService, expected: Connection");
  }
  // The Prevention fast path takes any root.
  PreventionSettings p;
  std::string other = ReplaceAll(Golden("Prevention.xml"), "Prevention>", "Other>");
  ReadSectionDocument(p, ByteVector(other.begin(), other.end()), L"Prevention", XmlBackEnd::Libxml);
  EXPECT_TRUE(p.Enable.Local);

  // A document that does not parse and a missing file are errors; the destination is kept.
  const std::string broken = "<MdrService><Enable>yes";
  // s already holds values from the first read, so a fresh marker is needed to make a partial
  // overwrite visible.
  s.UserId.Local = L"kept";
  EXPECT_THROW(ReadSectionDocument(s, ByteVector(broken.begin(), broken.end()), L"MdrService",
                                   XmlBackEnd::Dom),
               std::exception);
  EXPECT_EQ(s.UserId.Local, L"kept");
  try {
    LoadSectionFile(kFolder + L"\\Missing.xml", s, L"MdrService", XmlBackEnd::Dom);
    FAIL();
  } catch (const error::win32exception& e) {
    // This test does not create the folder, so the system may report the missing directory instead
    // of the missing file.
    EXPECT_TRUE(e.code() == ERROR_FILE_NOT_FOUND || e.code() == ERROR_PATH_NOT_FOUND) << e.code();
  }
  EXPECT_EQ(s.UserId.Local, L"kept");
}

}  // namespace
}  // namespace VELTA::Settings
