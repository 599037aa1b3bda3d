/*
 * Builds sandbox packages from sample files and checks them down to the byte. The packages are
 * read back with libarchive and the digests computed with OpenSSL, so the expected values do not
 * come from the code under test. Task spells out the expected configuration text, into which each
 * test puts its machine, times, type, guest name and MD5. The package reader, read_multitask, is
 * then checked against those same results. The fixture has to make the writer take its log channel
 * before it starts the capture.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>

#include "agent/sandbox_package.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/crypto/testing/signing.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "tool/system/error.h"

namespace agent::testing {
namespace {

namespace st = platform::crypto::signing_testing;
using Bytes = std::vector<std::uint8_t>;

// One entry of a tar read back with the archive library itself.
struct Entry {
  std::string name;
  Bytes content;
  int perm = 0;
  bool regular = false;
  // The size stated in the tar header, kept apart from the content so that the two can be
  // compared.
  std::int64_t size = 0;
};

// Returns the entries in archive order. *format is written once per entry, because the library
// knows the format only after it has read a header; an archive without entries leaves it
// untouched.
std::vector<Entry> ReadTar(const std::filesystem::path& host_path, int* format = nullptr) {
  std::vector<Entry> entries;
  struct archive* a = archive_read_new();
  // Enables archive formats but no compression filters, so the package has to be a plain tar.
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_filename(a, host_path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  // Stops at the end of the archive and equally at an error or a warning. A damaged package
  // therefore shows up as too few entries, which is why callers check the count first.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    Entry e;
    // The entry belongs to the archive and is reused for the next header, so everything needed is
    // copied out here.
    e.name = archive_entry_pathname(entry);
    e.perm = archive_entry_perm(entry);
    e.regular = archive_entry_filetype(entry) == AE_IFREG;
    e.size = archive_entry_size(entry);
    char buffer[4096];
    // Content comes in pieces of up to 4096 bytes. 0 means the end of the entry and a negative
    // value an error; both end the loop.
    for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof buffer)) > 0;)
      e.content.insert(e.content.end(), buffer, buffer + n);
    if (format != nullptr) *format = archive_format(a);
    entries.push_back(std::move(e));
  }
  archive_read_free(a);
  return entries;
}

// Gives 32 lower-case hex digits for the 16 digest bytes. Empty data is valid and gives the MD5 of
// no bytes, which the "empty.txt" case relies on.
std::string Md5Hex(const Bytes& data) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    // Two digits and the terminating zero that snprintf writes.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The document holds two tasks that differ in just the processing time and the tracing mode:
// internal goes with internal_events, all with all_events. The texts are pasted in without JSON
// escaping, so this works only for names free of quotes, backslashes and control characters.
std::string Task(const std::string& vm, const std::string& internal, const std::string& all,
                 const std::string& type, const std::string& guest, const std::string& md5) {
  // The part both tasks share. It ends inside the opened string of sb_tracing, and the return
  // statement completes it with the mode and the closing quote.
  const std::string run =
      R"("sb_clicker":true,"sb_filetype":")" + type +
      R"(","sb_screenshots":true,"sb_goat_processes":true,"sb_priority":1,"sb_files":[{"file_name_local":"1","file_name_guest":")" +
      guest + R"(","file_md5":")" + md5 + R"("}],"quest_name":"1","sb_tracing":")";
  return R"({"sb_tasks_config_version":1,"tasks":[{"sb_vm_id":")" + vm + R"(","sb_proc_time":)" +
         internal + "," + run + R"(internal_events","pack_all_results":true},{"sb_vm_id":")" + vm +
         R"(","sb_proc_time":)" + all + "," + run + R"(all_events","pack_all_results":true}]})";
}

class SandboxPackageTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The writer takes its channel before the capture is made (taking a
    // channel configures it again): a failed read takes it.
    EXPECT_THROW(sandboxlib::read_multitask(L"C:\\none.tar"), std::runtime_error);
    log_ = std::make_unique<logging::testing::ScopedCapture>("sblib");
    std::filesystem::create_directories(platform::fs::ToHostPath(L"C:\\samples"));
  }
  void TearDown() override {
    // The capture ends before the base class clears up, in the reverse order of SetUp.
    log_.reset();
    HostRootTest::TearDown();
  }
  // Returns the Windows form of the path, which create_multitask takes; the file itself is written
  // at the matching host path.
  std::wstring Sample(const std::string& name, const Bytes& content) {
    const std::wstring path = L"C:\\samples\\" + platform::Utf8ToWide(name);
    st::WriteFile(platform::fs::ToHostPath(path), content);
    return path;
  }
  std::unique_ptr<logging::testing::ScopedCapture> log_;
};

TEST_F(SandboxPackageTest, PackageHoldsTheSampleAndBothDocumentsInATar) {
  const Bytes image = st::BuildPe(true, 0x90);
  // The capitals matter: the short times 25 and 50 expected below show that the extension is
  // matched without regard to case, while the guest name keeps its spelling.
  const std::wstring sample = Sample("setup.EXE", image);
  const std::wstring package = sandboxlib::create_multitask(sample, "vm-7");
  const std::wstring temp = platform::fs::GetTempPath();
  // Fatal, since the searches below start at the length of this prefix.
  ASSERT_EQ(package.rfind(temp, 0), 0u) << platform::WideToUtf8(package);
  EXPECT_EQ(package.substr(package.size() - 4), L".tar");
  // The first dot after the folder must not be the one before "tar". In a name like "12.34.tar"
  // the first is at index 2 and the last at 5.
  EXPECT_NE(package.find(L'.', temp.size()), package.size() - 4);  // high.low.tar

  int format = 0;
  const auto entries = ReadTar(platform::fs::ToHostPath(package), &format);
  EXPECT_EQ(format, ARCHIVE_FORMAT_TAR_GNUTAR);
  ASSERT_EQ(entries.size(), 3u);
  // The sample travels under the fixed name "1". Its real name appears only in the two documents.
  EXPECT_EQ(entries[0].name, "1");
  EXPECT_EQ(entries[0].content, image);
  EXPECT_EQ(entries[1].name, "sandbox_config.json");
  EXPECT_EQ(entries[2].name, "sandbox_extra_info.json");
  for (const Entry& e : entries) {
    EXPECT_TRUE(e.regular) << e.name;
    EXPECT_EQ(e.perm, 0777) << e.name;
    EXPECT_EQ(e.size, static_cast<std::int64_t>(e.content.size())) << e.name;
  }
  const std::string config(entries[1].content.begin(), entries[1].content.end());
  EXPECT_EQ(config, Task("vm-7", "25", "50", "pe64_exe", "setup.EXE", Md5Hex(image)));
  const std::string extra(entries[2].content.begin(), entries[2].content.end());
  // In a raw literal the doubled backslashes are two real characters each, the JSON escape for one
  // backslash of the path.
  EXPECT_EQ(
      extra,
      R"({"sb_file_extra_infos":[{"file_name_local":"1","file_name_path":"C:\\samples\\setup.EXE"}]})");

  // The reader gives the digests of each entry; the task hash is that of the config.
  const auto digests = sandboxlib::read_multitask(package);
  // The map is keyed by entry name. Each value is a pair: the MD5 first, a 32-byte digest second.
  ASSERT_EQ(digests.count("sandbox_config.json"), 1u);
  const Bytes& md5 = digests.at("sandbox_config.json").first;
  std::string hex;
  for (std::uint8_t b : md5) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  EXPECT_EQ(hex, Md5Hex(entries[1].content));
  EXPECT_EQ(digests.at("1").second.size(), 32u);
  EXPECT_EQ(digests.size(), 3u);
}

// A VM id, guest name or path that holds quotes, backslashes or control
// characters stays one JSON string: it cannot add members of its own.
TEST(SandboxDocuments, TextsAreJsonStringsThatCannotAddMembers) {
  // Pasted in without escaping, this id would close its own string and bring in a second
  // sb_priority of 9. The last two characters are a backslash and a newline, which need escapes as
  // well.
  const std::string vm = "vm\",\"sb_priority\":9,\"x\":\"\\\n";
  const std::wstring sample = L"C:\\in\"ject\\a\",\"b.bin";
  // The type and the MD5 are handed in directly, so no sample file has to exist. The times come
  // out as 50 and 100, as for the other names that do not end in a program extension.
  const std::string config = sandboxlib::detail::task_document(vm, sample, "00", "unknown");
  const std::string vm_json = R"("vm\",\"sb_priority\":9,\"x\":\"\\\n")";
  // The guest name is what follows the last backslash of the path, quotes and comma included.
  const std::string guest_json = R"("a\",\"b.bin")";
  EXPECT_EQ(
      config,
      R"({"sb_tasks_config_version":1,"tasks":[{"sb_vm_id":)" + vm_json +
          R"(,"sb_proc_time":50,"sb_clicker":true,"sb_filetype":"unknown","sb_screenshots":true,)"
          R"("sb_goat_processes":true,"sb_priority":1,"sb_files":[{"file_name_local":"1",)"
          R"("file_name_guest":)" +
          guest_json +
          R"(,"file_md5":"00"}],"quest_name":"1","sb_tracing":"internal_events",)"
          R"("pack_all_results":true},{"sb_vm_id":)" +
          vm_json +
          R"(,"sb_proc_time":100,"sb_clicker":true,"sb_filetype":"unknown",)"
          R"("sb_screenshots":true,"sb_goat_processes":true,"sb_priority":1,"sb_files":[{)"
          R"("file_name_local":"1","file_name_guest":)" +
          guest_json +
          R"(,"file_md5":"00"}],"quest_name":"1","sb_tracing":"all_events",)"
          R"("pack_all_results":true}]})");
  EXPECT_EQ(sandboxlib::detail::extra_info_document(sample),
            R"({"sb_file_extra_infos":[{"file_name_local":"1","file_name_path":)"
            R"("C:\\in\"ject\\a\",\"b.bin"}]})");
}

TEST_F(SandboxPackageTest, FileTypeTimeoutsAndGuestNameFollowTheSample) {
  // An image gets its type from its content: "packed.exe.bin" is still pe_exe. Other files take it
  // from the extension, as the empty "empty.txt" shows, and a name without one gives an empty
  // type. The times follow the last extension alone, so "packed.exe.bin" gets 50 and 100 where
  // "tool.dll" gets 25 and 50.
  struct Case {
    const char* name;
    Bytes content;
    const char* type;
    const char* internal;
    const char* all;
  } cases[] = {
      {"tool.dll", st::BuildPe(false, 0x11), "pe_exe", "25", "50"},
      {"driver.Sys", st::BuildPe(true, 0x12), "pe64_exe", "25", "50"},
      {"report.pdf", {'%', 'P', 'D', 'F'}, "pdf", "50", "100"},
      {"noext", {'x'}, "", "50", "100"},
      {"packed.exe.bin", st::BuildPe(false, 0x13), "pe_exe", "50", "100"},
      {"empty.txt", {}, "txt", "50", "100"},
  };
  for (const Case& c : cases) {
    const std::wstring package = sandboxlib::create_multitask(Sample(c.name, c.content), "vm");
    const auto entries = ReadTar(platform::fs::ToHostPath(package));
    ASSERT_EQ(entries.size(), 3u) << c.name;
    // A sample of no bytes must still have its entry, with size 0.
    EXPECT_EQ(entries[0].size, static_cast<std::int64_t>(c.content.size())) << c.name;
    EXPECT_EQ(std::string(entries[1].content.begin(), entries[1].content.end()),
              Task("vm", c.internal, c.all, c.type, c.name, Md5Hex(c.content)))
        << c.name;
  }
}

TEST_F(SandboxPackageTest, SamePackageTwiceHasOneTaskHashAndTwoPaths) {
  const std::wstring sample = Sample("x.bin", {1, 2, 3});
  const std::wstring first = sandboxlib::create_multitask(sample, "vm");
  const std::wstring second = sandboxlib::create_multitask(sample, "vm");
  // Each package gets a file name of its own, even for the same sample and machine.
  EXPECT_NE(first, second);
  // The configuration holds nothing that changes from run to run, such as a time or the package
  // name. The service's verdict cache depends on this, as its key is the hash of this document.
  EXPECT_EQ(sandboxlib::read_multitask(first).at("sandbox_config.json"),
            sandboxlib::read_multitask(second).at("sandbox_config.json"));
  // A verdict belongs to one machine: another id changes the document and with it the hash.
  EXPECT_NE(sandboxlib::read_multitask(first).at("sandbox_config.json"),
            sandboxlib::read_multitask(sandboxlib::create_multitask(sample, "vm2"))
                .at("sandbox_config.json"));
}

TEST_F(SandboxPackageTest, MissingSampleAndUnreadablePackageRaise) {
  try {
    sandboxlib::create_multitask(L"C:\\samples\\absent.bin", "vm");
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    // 2 is the Windows code for a file that was not found, the same value the log line below
    // prints as 0x2.
    EXPECT_EQ(e.code(), 2u);
    EXPECT_EQ(e.line(), 258);
  }
  // Other lines may be logged as well, so one exact match among them is enough.
  bool logged = false;
  for (const std::string& line : (*log_)->lines())
    logged = logged || line == "200 unable to open: path='C:\\samples\\absent.bin', status=0x2";
  EXPECT_TRUE(logged);
  // The package begun is not left in the temporary folder.
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::fs::ToHostPath(platform::fs::GetTempPath())))
    EXPECT_NE(entry.path().extension(), ".tar") << entry.path();
  EXPECT_THROW(sandboxlib::read_multitask(L"C:\\samples\\absent.tar"), std::runtime_error);
}

}  // namespace
}  // namespace agent::testing
