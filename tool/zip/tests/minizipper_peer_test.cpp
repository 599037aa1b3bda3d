// The other side of the archives: Python's zipfile and the zip program make
// the archives the reader extracts (unzip -l shows what they hold), and
// zipfile and unzip -t read back the writer's archives.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tool/system/error.h"
#include "tool/zip/minizipper.h"
#include "tool/zip/tests/zip_bytes.h"
#include "tool/zip/tests/zip_fixture.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testing::FolderContents;
using testing::kInvalidNameText;
using testing::kNothing;
using testing::RaisedText;
using testing::ReadAll;
using testing::TreeBelow;
using testing::WriteAll;

// The status stays -1 when the command could not be started or ended by a signal, so a comparison
// with 0 fails in those cases too.
struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs the command through the shell and collects its output until it ends. The appended
// redirection binds to the last command of a chain: in "cd x && zip y" the messages of zip are
// captured, while those of cd go to the test's own standard error.
CommandResult RunShell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  // Reading up to the end of the stream comes before pclose: a command with more output than the
  // pipe holds would otherwise block or be cut off.
  for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // pclose returns a wait status, not the exit code, so the code has to be taken out of it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep the shell from expanding spaces, '$' or '*'. The text must not hold a single
// quote itself, since that would end the quoting.
std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

std::string Script(const char* name) {
  return Quoted(std::string(TOOL_ZIP_TEST_DATA) + "/" + name);
}

// The names `unzip -l` lists, in archive order: the text after the time
// column of every line between the two rules.
std::vector<std::string> UnzipListing(const fs::path& archive) {
  // EXPECT instead of ASSERT, because an ASSERT can only stand in a function returning void. After
  // a failure the parsing goes on with whatever was printed.
  const CommandResult listed = RunShell("unzip -l " + Quoted(archive.string()));
  EXPECT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> names;
  bool inside = false;
  std::size_t name_column = 0;
  std::size_t at = 0;
  while (at < listed.output.size()) {
    const std::size_t end = listed.output.find('\n', at);
    const std::string line =
        listed.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a line feed is taken whole, and moving to the end of the output then
    // stops the loop.
    at = end == std::string::npos ? listed.output.size() : end + 1;
    if (line.rfind("---------", 0) == 0) {
      // The second rule ends the entries, which keeps the line with the totals out of the names.
      if (inside) break;
      inside = true;
      name_column = line.rfind(' ') + 1;  // the rule above the names starts where they start
      continue;
    }
    // Shorter lines have no name column. The check also keeps substr from throwing for a start
    // beyond the end of the line.
    if (inside && line.size() > name_column) names.push_back(line.substr(name_column));
  }
  return names;
}

class ZipPeerTest : public testing::ZipFixture {
 protected:
  // Has the script write the archive at input(), with each item passed as a separate quoted
  // argument in the given order. A failed ASSERT leaves only this helper, so the calling test
  // still goes on to its own checks.
  void MakeWithPython(const std::vector<std::string>& items) {
    fs::create_directories(input().parent_path());
    std::string command = "python3 " + Script("make_zip.py") + " " + Quoted(input().string());
    for (const std::string& item : items) command += " " + Quoted(item);
    const CommandResult made = RunShell(command);
    ASSERT_EQ(made.status, 0) << made.output;
  }
};

// For the bomb, `extracted` stays empty and is not compared: its branch checks sizes and leaves
// the loop body first.
struct PythonCase {
  const char* what;
  std::vector<std::string> items;
  std::vector<std::string> listed;  // what unzip -l shows the archive holds
  std::map<std::string, std::string> extracted;
  const char* raised;
};

// Every case first proves with unzip what the archive holds, so a wrong result can be put down to
// the reader. Extraction follows archive order: of two x.txt the later one wins, and a refused
// name ends the run. In the '..' case "../../evil.txt" becomes evil.txt inside the destination,
// "../.." leaves the file name "..", which is refused, and "after" is never reached.
TEST_F(ZipPeerTest, ArchivesOfPythonsZipfileExtractAsUnzipListsThem) {
  const PythonCase cases[] = {
      {"folders and a name twice",
       {"a/x.txt=one", "b/x.txt=two", "c/d/e.txt=deep", "c/d/e.txt=again"},
       {"a/x.txt", "b/x.txt", "c/d/e.txt", "c/d/e.txt"},
       {{"x.txt", "two"}, {"e.txt", "again"}},
       kNothing},
      {"UTF-8 names",
       {"\xc3\xbc/\xc3\x84rger.txt=umlaut", "\xe6\x97\xa5\xe6\x9c\xac.txt=kanji"},
       {"\xc3\xbc/\xc3\x84rger.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
       {{"\xc3\x84rger.txt", "umlaut"}, {"\xe6\x97\xa5\xe6\x9c\xac.txt", "kanji"}},
       kNothing},
      {"stored entries",
       {"--stored", "s/one.bin=1111", "two=2"},
       {"s/one.bin", "two"},
       {{"one.bin", "1111"}, {"two", "2"}},
       kNothing},
      {"an explicit folder entry",
       {"top.txt=t", "dir/", "dir/a.txt=a"},
       {"top.txt", "dir/", "dir/a.txt"},
       {{"top.txt", "t"}},
       kInvalidNameText},
      {"'..' names",
       {"../../evil.txt=e", "../..=dots", "after=a"},
       {"../../evil.txt", "../..", "after"},
       {{"evil.txt", "e"}},
       kInvalidNameText},
      {"a bomb",
       {"ok.txt=fine", "bomb.bin@67108864"},
       {"ok.txt", "bomb.bin"},
       {},
       "minizip error occured at source tool/zip/minizipper(310): code=4294967295, zip archive "
       "exceeds the extraction limit"},
  };
  for (const PythonCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by the case before would otherwise appear in the folder comparison below.
    fs::remove_all(drive_c() / "out");
    MakeWithPython(c.items);
    EXPECT_EQ(UnzipListing(input()), c.listed);
    // The 8 MiB bound matters only to the bomb of 67108864 bytes (64 MiB); the other cases hold a
    // few bytes each.
    EXPECT_EQ(RaisedText([&] { ExtractInput({10000, 8 << 20}); }), c.raised);
    if (std::string(c.what) == "a bomb") {
      // The first entry whole, the bomb cut before the chunk that would pass the bound.
      EXPECT_EQ(ReadAll(out() / "ok.txt"), "fine");
      // ok.txt took 4 of the 8388608 bytes allowed. After 2047 chunks of 4096 bytes the total is
      // 8384516, and one more chunk would make it 8388612, so the file ends at 8384512 bytes.
      EXPECT_EQ(fs::file_size(out() / "bomb.bin"), (8u << 20) - 4096);
      EXPECT_EQ(TreeBelow(drive_c() / "out"),
                (std::set<std::string>{"x", "x/ok.txt", "x/bomb.bin"}));
      continue;
    }
    EXPECT_EQ(FolderContents(out()), c.extracted);
    // Nothing anywhere but the archive and the destination.
    std::set<std::string> others;
    for (const std::string& path : TreeBelow(drive_c())) {
      if (path.rfind("in", 0) != 0 && path.rfind("out", 0) != 0) others.insert(path);
    }
    // The streamed part is evaluated only when the check fails, so begin() is not dereferenced for
    // an empty set.
    EXPECT_TRUE(others.empty()) << *others.begin();
  }
}

// 20000 entries stand against the default max_entries of 10000. The count is compared before the
// destination is created, hence the final check that the folder does not exist.
TEST_F(ZipPeerTest, TwentyThousandEntriesOfZipfileAreRefusedByTheDefaultBound) {
  MakeWithPython({"--many=20000"});
  // Shows that the archive really holds all its entries, so the refusal is not caused by a broken
  // one.
  EXPECT_EQ(UnzipListing(input()).size(), 20000u);
  EXPECT_EQ(RaisedText([&] { ExtractInput(); }),
            "minizip error occured at source tool/zip/minizipper(247): code=4294967295, too many "
            "entries in zip archive");
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ZipPeerTest, ArchivesOfTheZipProgramExtractWithTheirFoldersDropped) {
  WriteAll(drive_c() / "src" / "a.txt", "alpha");
  WriteAll(drive_c() / "src" / "sub" / "b.txt", "beta");
  // At 5000 bytes this file does not fit one 4096-byte chunk.
  WriteAll(drive_c() / "src" / "sub" / "deeper" / "c.bin", std::string(5000, 'c'));
  const std::map<std::string, std::string> all = {
      {"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.bin", std::string(5000, 'c')}};
  struct Case {
    const char* options;
    const char* raised;
    std::map<std::string, std::string> extracted;
  };
  // Without -D the zip program writes a folder entry before the folder's files.
  const Case cases[] = {{"-r -D", kNothing, all},
                        {"-r -D -0", kNothing, all},
                        {"-r", kInvalidNameText, {{"a.txt", "alpha"}}}};
  // With plain "-r" the order is a.txt, then the folder entry "sub/". That entry has an empty file
  // name and is refused, so a.txt is the one file left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove_all(drive_c() / "out");
    // The zip program adds to an archive that already exists, so the one of the previous case must
    // go. Its folder is then made again, as zip needs a place to write to.
    fs::remove_all(drive_c() / "in");
    fs::create_directories(drive_c() / "in");
    const CommandResult zipped =
        RunShell("cd " + Quoted((drive_c() / "src").string()) + " && zip -q " + c.options + " " +
                 Quoted(input().string()) + " a.txt sub");
    ASSERT_EQ(zipped.status, 0) << zipped.output;
    EXPECT_EQ(RaisedText([&] { ExtractInput(); }), c.raised);
    EXPECT_EQ(FolderContents(out()), c.extracted);
  }
}

TEST_F(ZipPeerTest, ZipfileAndUnzipReadTheWritersArchivesBack) {
  std::string binary;
  // The product stays below 2^31 (69999 * 7919 is 554322081), so the int does not overflow.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
  WriteAll(drive_c() / "work" / "a.bin", binary);
  WriteAll(drive_c() / "work" / "sub" / "b.txt", std::string(3000, 'b'));
  WriteAll(drive_c() / "work" / "\xc3\x84rger.txt", "umlaut");
  char crc[16];
  // Builds the line expected from the reading script: method, size, checksum as eight hex digits,
  // and name. The text "umlaut" at level 0 gives "0 6 <checksum>" followed by the name. The buffer
  // is shared by all calls, which is fine because each call copies it into its result.
  auto line = [&](int method, const std::string& data, const std::string& name) {
    std::snprintf(crc, sizeof crc, "%08x", testing::Crc32(data));
    return std::to_string(method) + " " + std::to_string(data.size()) + " " + crc + " " + name +
           "\n";
  };
  for (const int level : {0, 9}) {
    SCOPED_TRACE(level);
    {
      // The writer lives in its own scope because its destructor writes the central directory;
      // before that neither tool could read the archive.
      minizipper archive(L"C:\\out\\w.zip", false, level);
      archive.AddFile(L"C:\\work\\a.bin");
      archive.AddFile(L"C:\\work\\sub\\b.txt");
      archive.AddFile(L"C:\\work\\\u00c4rger.txt");
    }
    const fs::path written = drive_c() / "out" / "w.zip";
    // Method 0 means stored and 8 means deflated in the ZIP format.
    const int method = level == 0 ? 0 : 8;
    const CommandResult read =
        RunShell("python3 " + Script("read_zip.py") + " " + Quoted(written.string()));
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output, line(method, binary, "a.bin") +
                               line(method, std::string(3000, 'b'), "b.txt") +
                               line(method, "umlaut", "\xc3\x84rger.txt"));
    const CommandResult tested = RunShell("unzip -t " + Quoted(written.string()));
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected in compressed data"), std::string::npos)
        << tested.output;
    EXPECT_EQ(UnzipListing(written),
              (std::vector<std::string>{"a.bin", "b.txt", "\xc3\x84rger.txt"}));
  }

  // Without entries: zipfile reads an empty archive, unzip calls it one.
  { minizipper archive(L"C:\\out\\empty.zip", false, 9); }
  const fs::path empty = drive_c() / "out" / "empty.zip";
  const CommandResult read =
      RunShell("python3 " + Script("read_zip.py") + " " + Quoted(empty.string()));
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.output, "");
  const CommandResult tested = RunShell("unzip -t " + Quoted(empty.string()));
  // Only the message is checked, not the status, since unzip ends with a warning code for an
  // archive without entries. UnzipListing, which expects status 0, would fail here.
  EXPECT_NE(tested.output.find("zipfile is empty"), std::string::npos) << tested.output;
}

}  // namespace
}  // namespace zip
