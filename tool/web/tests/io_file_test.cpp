/*
 * Runs the file-backed body store against a host directory that plays the part of drive C. The
 * fixture makes C:\bodies for each test and afterwards clears the two hooks, which hold state
 * shared by the whole process. Tests that fix the unique name foresee the full file name as that
 * name, '#' and next_sequence(), so no other store may be created between asking for the number
 * and the constructor under test. Failures are compared by the place and code the exception
 * carries.
 */
#include "tool/web/io_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/system/error.h"

namespace web {
namespace {

namespace fs = platform::fs;

// Writes that would make a file larger than this fail for the whole process,
// as on a full volume, while the object lives.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first, because its default action ends the process; ignored, a write past
  // the limit fails with an error that the store can report.
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starting from the old values keeps the hard limit as it was, so the destructor may raise the
    // soft limit again without privileges.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // The limit is lifted before the signal handler returns, so no write can meet the limit with the
  // default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  void (*handler_)(int);
  rlimit old_{};
};

// Where the failure of a call was raised, or "none".
std::string RaisedAt(const std::function<void()>& call) {
  // Catches just win32exception; an exception of another type leaves the function and fails the
  // test. A result reads like "tool\web\io_file:69 code 5".
  try {
    call();
  } catch (const error::win32exception& e) {
    return std::string(e.file()) + ":" + std::to_string(e.line()) + " code " +
           std::to_string(e.code());
  }
  return "none";
}

// What the hook below puts in place of a new file before its name is opened again.
std::filesystem::path g_link_target;

// The hook gets nothing but the path, so the link's target comes from the global. The new file is
// renamed first because create_symlink fails on a name that exists.
void SwapInALink(const std::wstring& path) {
  const std::filesystem::path host = fs::ToHostPath(path);
  std::filesystem::rename(host, host.string() + ".moved");
  std::filesystem::create_symlink(g_link_target, host);
}

class IoFileTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // A fatal failure here keeps the test body from running without its folder.
    ASSERT_EQ(fs::CreateDirectories(L"C:\\bodies\\"), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Without this the next test would go on with a fixed name or a link swapped in.
    io_file_testing::set_unique_name(nullptr);
    io_file_testing::set_before_reopen(nullptr);
    HostRootTest::TearDown();
  }
  // Gives the host's own path, so that a test can plant links and files without going through the
  // store or the fs layer.
  std::filesystem::path Host(const std::wstring& name) const {
    return drive_c() / "bodies" / platform::WideToUtf8(name);
  }
  static std::wstring Path(const io_file& file) {
    std::wstring path;
    EXPECT_TRUE(file.file_name(&path));
    return path;
  }
};

TEST_F(IoFileTest, NamesTheFileInTheFolderWithASequenceAndDeletesItWhenDestroyed) {
  std::wstring path;
  {
    io_file file(L"C:\\bodies");  // a backslash is added
    path = Path(file);
    EXPECT_EQ(file.folder(), L"C:\\bodies\\");
    EXPECT_EQ(path.rfind(L"C:\\bodies\\", 0), 0u);
    EXPECT_NE(path.find(L'#'), std::wstring::npos);
    EXPECT_TRUE(fs::PathExists(path));
    EXPECT_EQ(file.kind(), io_property::kFile);
    EXPECT_FALSE(file.memory(nullptr, nullptr));
  }
  EXPECT_FALSE(fs::PathExists(path));
  // A folder that ends in a forward slash is kept as given, with no backslash added.
  io_file slash(L"C:/bodies/");
  EXPECT_EQ(slash.folder(), L"C:/bodies/");
  // For an empty name the store picks a folder itself; which one depends on the machine, so the
  // test asks just that there is one.
  io_file temp(L"");
  EXPECT_FALSE(temp.folder().empty());
}

TEST_F(IoFileTest, FilesOfOneMomentGetApartBySequence) {
  // With the name fixed, the sequence after '#' is all that can tell the two files apart.
  io_file_testing::set_unique_name([] { return std::wstring(L"same.moment"); });
  io_file a(L"C:\\bodies\\"), b(L"C:\\bodies\\");
  EXPECT_NE(Path(a), Path(b));
  EXPECT_EQ(Path(a).substr(0, Path(a).find(L'#')), Path(b).substr(0, Path(b).find(L'#')));
}

TEST_F(IoFileTest, WritesReadsSizesAndSwaps) {
  io_file file(L"C:\\bodies\\");
  EXPECT_EQ(file.append("hello", 5), 5u);
  EXPECT_EQ(file.append(" world", 6), 6u);
  // Overwriting the first byte leaves the length at 5 + 6 = 11.
  EXPECT_EQ(file.write(0, "J", 1), 1u);
  EXPECT_EQ(file.size(), 11u);
  char buffer[32] = {};
  EXPECT_EQ(file.read(0, buffer, 32), 11u);
  EXPECT_EQ(std::string(buffer, 11), "Jello world");
  EXPECT_EQ(file.read(6, buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "wor");
  file.size(5);
  EXPECT_EQ(file.size(), 5u);
  const io_view view = file.map();
  ASSERT_EQ(view.size, 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(view.view), 5), "Jello");

  io_file other(L"C:\\bodies\\");
  other.append("x", 1);
  const std::wstring other_path = Path(other);
  // The contents change places, sizes 5 and 1 included, but each object keeps its own path.
  file.swap(other);
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(other.size(), 5u);
  EXPECT_EQ(Path(other), other_path);  // paths stay
}

// A file of length 0 cannot be mapped, so the store answers with an empty view instead of an
// error.
TEST_F(IoFileTest, MapOfAnEmptyFileIsAnEmptyView) {
  io_file file(L"C:\\bodies\\");
  const io_view view = file.map();
  EXPECT_EQ(view.size, 0u);
  EXPECT_EQ(view.view, nullptr);
  EXPECT_EQ(view.mapping, nullptr);
}

TEST_F(IoFileTest, AMissingFolderThrowsTheWin32Error) {
  try {
    io_file file(L"C:\\missing\\");
    FAIL() << "created";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_PATH_NOT_FOUND);
    EXPECT_STREQ(e.file(), "tool\\web\\io_file");
  }
}

// If the next sequence is 7, links wait at planted#7 and planted#8, and the body must land in
// planted#9.
TEST_F(IoFileTest, ALinkPlantedAtTheNextNameIsNeitherFollowedNorReplaced) {
  io_file_testing::set_unique_name([] { return std::wstring(L"planted"); });
  const std::uint32_t next = io_file_testing::next_sequence();
  const auto victim = drive_c() / "victim.txt";
  { std::ofstream(victim) << "keep"; }
  const std::wstring link_name = L"planted#" + std::to_wstring(next);
  std::filesystem::create_symlink(victim, Host(link_name));
  const std::wstring dangling_name = L"planted#" + std::to_wstring(next + 1);
  // A dangling link looks free to an existence check that follows links, and an open that follows
  // it would create "not-there".
  std::filesystem::create_symlink(drive_c() / "not-there", Host(dangling_name));
  {
    // The inner scope destroys the store before the checks, so they cover its deletion of the file
    // as well as its creation.
    io_file file(L"C:\\bodies\\");
    file.append("body", 4);
    EXPECT_EQ(Path(file), L"C:\\bodies\\planted#" + std::to_wstring(next + 2));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(Host(link_name)));
  EXPECT_TRUE(std::filesystem::is_symlink(Host(dangling_name)));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "not-there"));
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(IoFileTest, GivesUpAfterBoundedTriesWithTheWin32Error) {
  io_file_testing::set_unique_name([] { return std::wstring(L"taken"); });
  const std::uint32_t next = io_file_testing::next_sequence();
  // Sixteen names in a row are taken, so the constructor has to give up within sixteen tries; one
  // more would find a free name and reach FAIL.
  for (std::uint32_t i = 0; i < 16; ++i) {
    std::ofstream(Host(L"taken#" + std::to_wstring(next + i))) << "x";
  }
  try {
    io_file file(L"C:\\bodies\\");
    FAIL() << "created";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_EXISTS);
  }
}

TEST_F(IoFileTest, TheFileIsItsOwnersAloneAndALinkSwappedInBeforeTheReopenIsRefused) {
  {
    io_file file(L"C:\\bodies\\");
    // 0600 is read and write for the owner and nothing for group or others.
    EXPECT_EQ(platform::testing::ModeOf(fs::ToHostPath(Path(file))), 0600u);
  }
  g_link_target = drive_c() / "victim.txt";
  { std::ofstream(g_link_target) << "keep"; }
  io_file_testing::set_unique_name([] { return std::wstring(L"swapped"); });
  // Worked out before the store exists, since the constructor throws and leaves no object to ask
  // for its path.
  const std::wstring name = L"swapped#" + std::to_wstring(io_file_testing::next_sequence());
  io_file_testing::set_before_reopen(SwapInALink);
  EXPECT_EQ(RaisedAt([] { io_file file(L"C:\\bodies\\"); }),
            "tool\\web\\io_file:214 code " + std::to_string(ERROR_INVALID_NAME));
  // The link is left as it was found, and so is what it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(Host(name)));
  std::ifstream in(g_link_target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(IoFileTest, FailedWritesRaiseTheLineOfTheirOperation) {
  constexpr std::uint32_t kLimit = 4096;
  // With the limit at 4096, write and extend aim at 8192, and append starts at exactly 4096, so
  // its first byte is already too far.
  const struct {
    const char* name;
    std::function<void(io_file&)> call;
    int line;
  } cases[] = {
      {"write", [](io_file& f) { f.write(2 * kLimit, "x", 1); }, 69},
      {"append", [](io_file& f) { f.append("x", 1); }, 79},
      {"extend", [](io_file& f) { f.size(2 * kLimit); }, 116},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io_file file(L"C:\\bodies\\");
    // Brings the file up to the limit while writing is still free, which puts the end of the file
    // where append must fail.
    file.size(kLimit);
    std::string where;
    {
      // The limit holds for the whole process, so it covers just the call and is gone before the
      // test reports anything.
      FileSizeLimit limit(kLimit);
      where = RaisedAt([&] { c.call(file); });
    }
    EXPECT_EQ(where, "tool\\web\\io_file:" + std::to_string(c.line) + " code " +
                         std::to_string(ERROR_ARITHMETIC_OVERFLOW));
    // A failed operation must leave the length as it was.
    EXPECT_EQ(file.size(), kLimit);
  }
}

TEST_F(IoFileTest, ASizeOfFourGibibytesIsRefusedWithCode13) {
  io_file file(L"C:\\bodies\\");
  // The last byte a 32-bit offset reaches makes the file 4 GiB long (sparse).
  EXPECT_EQ(file.write(0xFFFFFFFFu, "x", 1), 1u);
  // Offset 0xFFFFFFFF plus one byte is 0x100000000, one more than a 32-bit size can hold, so
  // size() throws rather than return 0.
  EXPECT_EQ(RaisedAt([&] { file.size(); }), "tool\\web\\io_file:100 code 13");
  EXPECT_EQ(file.map().view, nullptr);
  // Cutting a single byte brings the length back into 32 bits, and size() answers again.
  file.size(0xFFFFFFFFu);
  EXPECT_EQ(file.size(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace web
