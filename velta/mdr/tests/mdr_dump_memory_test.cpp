// dump_memory: choosing processes, writing and packing the dumps, sending the
// archive.
#include "tool/zip/minizipper.h"
#include "velta/mdr/tests/mdr_agent_fixture.h"

namespace VELTA::BL::testing {
namespace {

using Names = std::vector<std::string>;

std::string Dump(const std::string& id, const std::string& process, const std::string& more = "") {
  return TaskJson(id, 5, "{\"process\":" + process + ",\"p2p_verdict\":\"dump\"" + more + "}");
}

class MdrDumpMemoryTest : public MdrAgentTest {
 protected:
  void SetUp() override {
    MdrAgentTest::SetUp();
    host_->processes[100] = {"C:\\Apps\\tool.exe", 1100, "aa11", "bb11"};
    host_->processes[200] = {"C:\\Apps\\Tool.exe", 1200, "aa22", "BB22"};
    host_->processes[300] = {"C:\\Apps\\tool.exe", 1300, "aa33", "bb33"};
    host_->processes[400] = {"C:\\Other\\noext", 1400, "aa44", "bb44"};
  }
  // The entry names of the one archive sent.
  std::vector<std::string> SentEntries() {
    EXPECT_EQ(host_->transfers.size(), 1u);
    if (host_->transfers.empty()) return {};
    const auto& sent = host_->transfers[0];
    // The archive is gone once the task ended: unpack the copy the transfer saw.
    std::filesystem::remove_all(platform::fs::ToHostPath(L"C:\\check\\"));
    WriteFile(L"C:\\check\\sent.zip", sent.content);
    zip::minizipper reader(L"C:\\check\\sent.zip");
    reader.ExtractAll(L"C:\\check\\out\\");
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(platform::fs::ToHostPath(L"C:\\check\\out\\")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool TempFolderEmpty() {
    return std::filesystem::is_empty(platform::fs::ToHostPath(host_->GetTempFolder()));
  }
};

TEST_F(MdrDumpMemoryTest, AUniqueIdDumpsThatCachedProcessAndIgnoresTheImage) {
  host_->cached[1100] = {100, L"C:\\Apps\\tool.exe"};
  Pass("[" +
       Dump("u", "{\"unique_id\":1100,\"image\":{\"path\":\"C:\\\\Apps\\\\tool.exe\"}}",
            ",\"process_count_limit\":7") +
       "]");
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::completed"}));
  EXPECT_TRUE(host_->enumerated_paths.empty());
  EXPECT_EQ(SentEntries(), Names{"tool.exe.100.1100.dmp"});
  EXPECT_EQ(host_->dump_types, std::vector<DWORD>{0x1826});
  const auto& sent = host_->transfers[0];
  EXPECT_EQ(sent.verdict, "dump");
  EXPECT_EQ(sent.path.substr(0, 26), "C:\\ProgramData\\Velta\\Temp\\");
  EXPECT_EQ(sent.path.size(), 26u + 36u + 4u);  // a UUID and ".zip"
  auto done = Last<task::dump_memory::completed>();
  EXPECT_EQ(done->size, sent.content.size());
  EXPECT_TRUE(TempFolderEmpty());
  EXPECT_TRUE(Logged(500, "Searching process: uid = 1100"));
}

TEST_F(MdrDumpMemoryTest, AnUnknownUniqueIdFailsTheTask) {
  Pass("[" + Dump("u", "{\"unique_id\":9}") + "]");
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::failed"}));
  EXPECT_EQ(Last<task::dump_memory::failed>()->error,
            "process not found in runtime cache: unique_pid=9");
}

TEST_F(MdrDumpMemoryTest, AnImagePathChoosesItsProcessesUpToTheLimitInTheSensorsOrder) {
  Pass(
      "[" +
      Dump("p", "{\"image\":{\"path\":\"C:\\\\APPS\\\\TOOL.EXE\"}}", ",\"process_count_limit\":2") +
      "]");
  EXPECT_EQ(SentEntries(), (Names{"Tool.exe.200.1200.dmp", "tool.exe.100.1100.dmp"}));
  ASSERT_EQ(host_->enumerated_paths.size(), 1u);
  EXPECT_EQ(host_->enumerated_paths[0], std::optional<std::wstring>(L"C:\\APPS\\TOOL.EXE"));
  EXPECT_TRUE(Logged(500, "3 processes found."));
  EXPECT_TRUE(Logged(500, "Filtering: hash = <none>, limit = 2"));
}

TEST_F(MdrDumpMemoryTest, AHashFiltersWithoutRegardToCaseAndSha256WinsOverMd5) {
  Pass("[" + Dump("h", "{\"image\":{\"sha256\":\"bb22\",\"md5\":\"aa11\"}}") + "]");
  EXPECT_EQ(SentEntries(), Names{"Tool.exe.200.1200.dmp"});
  EXPECT_TRUE(Logged(500, "Enumerating processes..."));
  host_->transfers.clear();
  Pass("[" + Dump("m", "{\"image\":{\"md5\":\"AA44\"}}") + "]");
  EXPECT_EQ(SentEntries(), Names{"noext..400.1400.dmp"});
}

TEST_F(MdrDumpMemoryTest, AnImageWithoutPathOrHashIsInvalidAndNotRunAgain) {
  const std::string list = "[" + Dump("e", "{\"image\":{}}") + "]";
  Pass(list);
  Pass(list);
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::invalid_parameters"}));
  EXPECT_EQ(Last<task::dump_memory::invalid_parameters>()->error,
            std::optional<std::string>("none of path/md5/sha256 provided"));
  EXPECT_TRUE(host_->dumps.empty());
}

TEST_F(MdrDumpMemoryTest, NoMatchingProcessIsProcessNotFound) {
  Pass("[" + Dump("n", "{\"image\":{\"path\":\"C:\\\\none.exe\"}}") + "]");
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::process_not_found"}));
  EXPECT_TRUE(Logged(400, "Task completed: id = n, error = no process(es) to dump"));
}

TEST_F(MdrDumpMemoryTest, OnlyUserModeDumpsAreSupported) {
  struct Case {
    const char* type;
    const char* error;
  };
  int n = 0;
  for (const Case& c :
       {Case{"1", "kernel mode dump not supported"}, Case{"7", "unsupported dump type"}}) {
    const std::string id = "t" + std::to_string(n++);
    Pass("[" +
         Dump(id, "{\"image\":{\"path\":\"C:\\\\Apps\\\\tool.exe\"}}",
              std::string(",\"dump_type\":") + c.type) +
         "]");
    EXPECT_EQ(Last<task::dump_memory::failed>()->error, c.error);
  }
  EXPECT_TRUE(host_->dumps.empty());
  EXPECT_TRUE(host_->transfers.empty());
}

TEST_F(MdrDumpMemoryTest, AProcessThatCannotBeQueriedOrDumpedIsSkipped) {
  host_->gone.insert(100);
  host_->dump_fails.insert(200);
  Pass("[" + Dump("s", "{\"image\":{\"path\":\"C:\\\\Apps\\\\tool.exe\"}}") + "]");
  EXPECT_EQ(SentEntries(), Names{"tool.exe.300.1300.dmp"});
  EXPECT_TRUE(Logged(400, "Skipped: pid = 100, reason = cannot create sensor connection"));
  EXPECT_TRUE(Logged(400, "Skipped: pid = 200, reason = process has exited"));
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::completed"}));
  EXPECT_TRUE(TempFolderEmpty());
}

// Without a single dump there is nothing to send: the task fails.
TEST_F(MdrDumpMemoryTest, NoDumpWrittenFailsTheTaskAndSendsNothing) {
  host_->dump_fails = {100, 200, 300};
  Pass("[" + Dump("none", "{\"image\":{\"path\":\"C:\\\\Apps\\\\tool.exe\"}}") + "]");
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::failed"}));
  EXPECT_TRUE(host_->transfers.empty());
  EXPECT_TRUE(mdr_->store().IsProcessed("none"));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(MdrDumpMemoryTest, NegativeCountsAreInvalid) {
  Pass("[" +
       Dump("neg", "{\"image\":{\"path\":\"C:\\\\Apps\\\\tool.exe\"}}",
            ",\"process_count_limit\":-1") +
       "]");
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::invalid_parameters"}));
  EXPECT_TRUE(host_->transfers.empty());
}

TEST_F(MdrDumpMemoryTest, AnArchiveOverTheLimitIsRemovedUnsent) {
  host_->dump_size = 200000;
  Pass("[" +
       Dump("big", "{\"image\":{\"path\":\"C:\\\\Apps\\\\tool.exe\"}}", ",\"file_size_limit\":10") +
       "]");
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::file_too_large"}));
  EXPECT_GT(Last<task::dump_memory::file_too_large>()->size, 10u);
  EXPECT_TRUE(host_->transfers.empty());
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(MdrDumpMemoryTest, AMissingVerdictIsInvalidAndLeavesNoFiles) {
  Pass("[" + TaskJson("v", 5, "{\"process\":{\"image\":{\"path\":\"C:\\\\Apps\\\\tool.exe\"}}}") +
       "]");
  EXPECT_EQ(Published(), (Names{"dump_memory::accepted", "dump_memory::invalid_parameters"}));
  EXPECT_TRUE(TempFolderEmpty());
}

}  // namespace
}  // namespace VELTA::BL::testing
