// get_file and the file sending that dump_memory shares.
#include <openssl/evp.h>

#include "velta/mdr/tests/mdr_agent_fixture.h"

namespace VELTA::BL::testing {
namespace {

using Names = std::vector<std::string>;

task::Md5 Md5Of(const std::string& data) {
  task::Md5 md5{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), md5.data(), &size, EVP_md5(), nullptr);
  return md5;
}

std::string GetFile(const std::string& id, const std::string& path, const std::string& more = "") {
  return TaskJson(
      id, 1, "{\"file_path\":\"" + path + "\",\"p2p_verdict\":\"verdict-" + id + "\"" + more + "}");
}

class MdrGetFileTest : public MdrAgentTest {};

TEST_F(MdrGetFileTest, FilesUpToHalfAMegabyteGoSynchronouslyLargerOnesWithTheirDigest) {
  struct Case {
    std::size_t size;
    bool async;
  };
  int n = 0;
  for (const Case& c :
       {Case{0, false}, Case{524288, false}, Case{524289, true}, Case{3 * 1048575 + 5, true}}) {
    SCOPED_TRACE(c.size);
    const std::string id = "g" + std::to_string(n++);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    WriteFile(L"C:\\data\\" + platform::Utf8ToWide(id), content);
    host_->transfers.clear();
    broker_.Clear();
    Pass("[" + GetFile(id, "C:\\\\data\\\\" + id) + "]");
    ASSERT_EQ(host_->transfers.size(), 1u);
    const auto& sent = host_->transfers[0];
    EXPECT_EQ(sent.path, "C:\\data\\" + id);
    EXPECT_EQ(sent.verdict, "verdict-" + id);
    EXPECT_EQ(sent.async, c.async);
    if (c.async) {
      EXPECT_EQ(sent.md5, Md5Of(content));
    }
    ASSERT_EQ(Published(), (Names{"get_file::accepted", "get_file::completed"}));
    auto done = Last<task::get_file::completed>();
    EXPECT_EQ(done->task_id, id);
    EXPECT_EQ(done->size, c.size);
    EXPECT_EQ(done->md5, Md5Of(content));
    EXPECT_FALSE(done->error);
    EXPECT_TRUE(Logged(
        400, "Task completed: id = " + id + ", size = " + std::to_string(c.size) + " bytes."));
  }
}

TEST_F(MdrGetFileTest, TheSizeLimitAllowsAFileOfExactlyTheLimit) {
  WriteFile(L"C:\\data\\f", std::string(100, 'x'));
  Pass("[" + GetFile("at", "C:\\\\data\\\\f", ",\"file_size_limit\":100") + "," +
       GetFile("zero", "C:\\\\data\\\\f", ",\"file_size_limit\":0") + "," +
       GetFile("over", "C:\\\\data\\\\f", ",\"file_size_limit\":99") + "]");
  EXPECT_EQ(Published(),
            (Names{"get_file::accepted", "get_file::completed", "get_file::accepted",
                   "get_file::completed", "get_file::accepted", "get_file::file_too_large"}));
  EXPECT_EQ(host_->transfers.size(), 2u);
  auto large = Last<task::get_file::file_too_large>();
  EXPECT_EQ(large->size, 100u);
  EXPECT_FALSE(large->md5);
  EXPECT_TRUE(Logged(400, "Task completed: id = over, error = file size limit exceeded"));
  EXPECT_FALSE(Lines("path = C:\\data\\f, size limit = 100").empty());
  EXPECT_FALSE(Lines("path = C:\\data\\f, size limit = <none>").empty());
  EXPECT_TRUE(mdr_->store().IsProcessed("over"));
}

TEST_F(MdrGetFileTest, AMissingFileOrFolderIsNotFound) {
  WriteFile(L"C:\\data\\present", "x");
  Pass("[" + GetFile("nofile", "C:\\\\data\\\\absent") + "," +
       GetFile("nofolder", "C:\\\\nowhere\\\\absent") + "]");
  EXPECT_EQ(broker_.Of<task::get_file::file_not_found>().size(), 2u);
  EXPECT_TRUE(Logged(400, "Task completed: id = nofolder, error = file not found"));
  EXPECT_TRUE(host_->transfers.empty());
}

TEST_F(MdrGetFileTest, ALockedFileIsTriedAgainAtEveryPassUntilItCanBeRead) {
  WriteFile(L"C:\\data\\locked", "content");
  DWORD error = 0;
  auto holder = platform::fs::File::Open(L"C:\\data\\locked", platform::fs::GENERIC_WRITE, 0,
                                         platform::fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(holder.valid());
  const std::string list = "[" + GetFile("l", "C:\\\\data\\\\locked") + "]";
  Pass(list);
  Pass(list);
  EXPECT_EQ(Published(), Names{"get_file::accepted"});
  EXPECT_TRUE(mdr_->store().IsRetrying("l"));
  EXPECT_TRUE(Logged(400, "Task failed: id = l, error = sharing violation"));
  EXPECT_TRUE(Logged(500, "Task failed: id = l, error = sharing violation"));
  holder.Close();
  Pass(list);
  EXPECT_EQ(Published(), (Names{"get_file::accepted", "get_file::completed"}));
}

TEST_F(MdrGetFileTest, TransferFailuresMapByTheirResultCodes) {
  WriteFile(L"C:\\data\\f", "abc");
  struct Case {
    std::uint32_t code;
    const char* result;  // empty: retried
    const char* text;
  };
  const Case cases[] = {{0x80000045, "get_file::failed", "ozu::access denied"},
                        {0x8000004C, "get_file::file_not_found", "ozu::file not found"},
                        {0x80010102, "get_file::file_not_found", "ozu::file not found"},
                        {0x80010103, "get_file::file_not_found", "ozu::file not found"},
                        {0x80000221, "", "ozu::timeout"},
                        {0x80010104, "", "ozu::sharing violation"},
                        {0x80000040, "get_file::failed", "ResultCodeException"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string id = "c" + std::to_string(n++);
    host_->transfer_fails = [&] {
      throw ozu::ResultCodeException(__FILE__, __LINE__, c.code, std::wstring_view(L"failed"));
    };
    broker_.Clear();
    Pass("[" + GetFile(id, "C:\\\\data\\\\f") + "]");
    const auto names = Published();
    if (*c.result) {
      EXPECT_EQ(names, (Names{"get_file::accepted", c.result}));
      EXPECT_TRUE(mdr_->store().IsProcessed(id));
    } else {
      EXPECT_EQ(names, Names{"get_file::accepted"});
      EXPECT_TRUE(mdr_->store().IsRetrying(id));
    }
    EXPECT_FALSE(Lines(std::string("error = ") + c.text).empty());
  }
  EXPECT_EQ(Last<task::get_file::failed>()->error, "ResultCodeException");
}

TEST_F(MdrGetFileTest, AShortTransferStillCompletesWithTheLocalSize) {
  WriteFile(L"C:\\data\\f", std::string(10, 'a'));
  host_->transfer_shortfall = 4;
  Pass("[" + GetFile("s", "C:\\\\data\\\\f") + "]");
  EXPECT_TRUE(Logged(300, "Task: id = s, actual file size = 10, bytes sent = 6"));
  EXPECT_EQ(Last<task::get_file::completed>()->size, 10u);
}

TEST_F(MdrGetFileTest, MissingOrMistypedParametersAreInvalid) {
  const char* parameters[] = {"", "{\"p2p_verdict\":\"v\"}", "{\"file_path\":\"C:\\\\f\"}",
                              "{\"file_path\":1,\"p2p_verdict\":\"v\"}",
                              "{\"file_path\":\"C:\\\\f\",\"p2p_verdict\":\"v\","
                              "\"file_size_limit\":\"big\"}",
                              // A count below zero wraps to none: out of range.
                              "{\"file_path\":\"C:\\\\f\",\"p2p_verdict\":\"v\","
                              "\"file_size_limit\":-5}"};
  int n = 0;
  for (const char* p : parameters) {
    SCOPED_TRACE(p);
    const std::string id = "p" + std::to_string(n++);
    broker_.Clear();
    Pass("[" + TaskJson(id, 1, p) + "]");
    EXPECT_EQ(Published(), (Names{"get_file::accepted", "get_file::invalid_parameters"}));
    EXPECT_TRUE(Last<task::get_file::invalid_parameters>()->error.has_value());
    EXPECT_FALSE(Lines("Task failed: id = " + id + ", invalid parameters: ").empty());
  }
}

}  // namespace
}  // namespace VELTA::BL::testing
