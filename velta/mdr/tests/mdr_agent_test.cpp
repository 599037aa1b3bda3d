// One synchronisation pass: the list's form, the decision per task and the
// failures that end the pass.
#include "velta/mdr/tests/mdr_agent_fixture.h"

#include <cstring>

namespace VELTA::BL::testing {
namespace {

using Names = std::vector<std::string>;

// A reveal_host task needs no parameters and no outside part: it stands for
// any task whose run reaches an outcome.
std::string Reveal(const std::string& id, const std::string& extra = "") {
  return "{\"task_id\":\"" + id + "\",\"task_type\":3" + extra + "}";
}

TEST_F(MdrAgentTest, ANewTaskIsAcceptedRunOnceAndThenRecognised) {
  Pass("[" + Reveal("r1") + "]");
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::not_isolated"}));
  EXPECT_EQ(qel_.keys, std::vector<MdrRequestKey>{kMachine});
  EXPECT_TRUE(Logged(400, "Task accepted: id = r1, type = 3"));
  EXPECT_TRUE(mdr_->store().IsProcessed("r1"));
  EXPECT_TRUE(std::filesystem::exists(TaskFile("r1")));

  broker_.Clear();
  Pass("[" + Reveal("r1") + "]");
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(Logged(500, "Task already processed: id = r1"));

  // The same after a restart of the agent: the record on disk answers.
  mdr_.reset();
  mdr_ = std::make_unique<MdrAgent>(broker_, kTasks, *host_);
  Pass("[" + Reveal("r1") + "]");
  EXPECT_TRUE(Published().empty());
}

TEST_F(MdrAgentTest, TheSameIdTwiceInOneListRunsOnce) {
  Pass("[" + Reveal("r1") + "," + Reveal("r1") + "]");
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::not_isolated"}));
  EXPECT_EQ(Lines("Task already processed: id = r1").size(), 1u);
}

TEST_F(MdrAgentTest, ElementsWithoutTypeOrIdAreLoggedAndPassedOver) {
  Pass("[{}, {\"task_type\":3}, {\"task_id\":\"x\"}, 5, " + Reveal("ok") + "]");
  EXPECT_EQ(Lines("Task type is missing.").size(), 3u);  // {}, "x" and 5
  EXPECT_EQ(Lines("Task ID is missing.").size(), 1u);
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::not_isolated"}));
}

TEST_F(MdrAgentTest, TheListMustBeAJsonArray) {
  Pass("[]");
  EXPECT_TRUE(Published().empty());
  for (const char* text : {"{\"task_id\":\"a\"}", "not json", "[1,"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Pass(text), web::json::json_exception);
    EXPECT_TRUE(Logged(300, "Ill formed JSON."));
  }
  EXPECT_TRUE(Published().empty());
}

// A mistyped type or id is passed over as a missing one; the rest of the
// list runs.
TEST_F(MdrAgentTest, AWrongTypeOfTheTypeOrIdIsPassedOverAndTheRestRuns) {
  Pass(
      "[{\"task_id\":\"a\",\"task_type\":\"3\"}, {\"task_id\":7,\"task_type\":3}, "
      "{\"task_id\":\"b\",\"task_type\":3.5}, {\"task_id\":\"c\",\"task_type\":4294967299}, " +
      Reveal("later") + "]");
  EXPECT_EQ(Lines("Task type is not an integer.").size(), 3u);
  EXPECT_EQ(Lines("Task ID is not a string.").size(), 1u);
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::not_isolated"}));
  EXPECT_TRUE(mdr_->store().IsProcessed("later"));
  EXPECT_FALSE(mdr_->store().Contains("a"));
}

TEST_F(MdrAgentTest, ATaskListNestedTooDeeplyIsIllFormed) {
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  EXPECT_THROW(Pass(deep), web::json::json_exception);
  EXPECT_TRUE(Logged(300, "Ill formed JSON."));
  // Brackets inside texts are no nesting.
  Pass("[" + Reveal("r1", ",\"note\":\"" + std::string(40, '[') + "\"") + "]");
  EXPECT_TRUE(mdr_->store().IsProcessed("r1"));
}

TEST_F(MdrAgentTest, ATimeoutOutOfRangeGivesInvalidParameters) {
  for (const char* timeout : {"-1", "4294967296", "1e300"}) {
    SCOPED_TRACE(timeout);
    broker_.Clear();
    const std::string id = std::string("t") + std::to_string(std::strlen(timeout));
    Pass("[" + Reveal(id, std::string(",\"task_timeout\":") + timeout) + "]");
    EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::invalid_parameters"}));
  }
}

TEST_F(MdrAgentTest, AnUntrustedListPublishesOneResultAndRunsNothing) {
  const lumetrica::MDR::untrusted::Md5 md5{9, 8, 7};
  qel_.fail = [&] { throw lumetrica::MDR::untrusted("cannot verify object", md5); };
  EXPECT_THROW(Pass("[" + Reveal("r1") + "]"), lumetrica::MDR::untrusted);
  EXPECT_EQ(Published(), Names{"untrusted"});
  auto event = Last<task::untrusted>();
  EXPECT_EQ(event->md5, md5);
  EXPECT_EQ(event->error, std::optional<std::string>("cannot verify object"));
  EXPECT_EQ(event->status, 1);
  EXPECT_TRUE(Logged(300, "Untrusted response."));
  EXPECT_FALSE(mdr_->store().Contains("r1"));
}

TEST_F(MdrAgentTest, NoActiveTasksEndsThePassWithoutResult) {
  qel_.fail = [] { throw ProductError(10, __FILE__, __LINE__, "no active MDR tasks"); };
  EXPECT_THROW(Pass("[]"), ProductError);
  EXPECT_TRUE(Published().empty());
}

TEST_F(MdrAgentTest, TheTimeToLiveIsTheTaskTimeoutInWholeSecondsOrAWeek) {
  struct Case {
    const char* extra;
    std::int64_t ttl;
  };
  const Case cases[] = {{"", 604800},
                        {",\"task_timeout\":0", 604800},
                        {",\"task_timeout\":2.9", 2},
                        {",\"task_timeout\":30", 30}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    SCOPED_TRACE(c.extra);
    Pass("[" + Reveal(id, c.extra) + "]");
    ASSERT_NE(mdr_->store().Find(id), nullptr);
    EXPECT_EQ(mdr_->store().Find(id)->ttl, c.ttl);
    EXPECT_FALSE(
        Lines("Run task: id = " + id + ", TTL = " + std::to_string(c.ttl) + " seconds").empty());
  }
}

TEST_F(MdrAgentTest, ABadTimeoutGivesInvalidParametersAfterTheAcceptance) {
  Pass("[" + Reveal("bad", ",\"task_timeout\":\"soon\"") + "]");
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::invalid_parameters"}));
  EXPECT_TRUE(mdr_->store().IsProcessed("bad"));
  EXPECT_FALSE(Lines("Task failed: id = bad, invalid parameters: ").empty());
}

TEST_F(MdrAgentTest, AnUnfinishedTaskListedAfterItsTimeToLiveTimesOut) {
  // A get_file of a locked file stays retrying.
  WriteFile(L"C:\\data\\locked.bin", "abc");
  DWORD error = 0;
  auto holder = platform::fs::File::Open(L"C:\\data\\locked.bin",
                                         platform::fs::GENERIC_READ | platform::fs::GENERIC_WRITE,
                                         0, platform::fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(holder.valid());
  const std::string list =
      "[" +
      TaskJson("g", 1, "{\"file_path\":\"C:\\\\data\\\\locked.bin\",\"p2p_verdict\":\"v\"}",
               ",\"task_timeout\":60") +
      "]";
  Pass(list);
  EXPECT_EQ(Published(), Names{"get_file::accepted"});
  Advance(60);  // exactly the time to live: not yet expired
  Pass(list);
  EXPECT_EQ(Published(), Names{"get_file::accepted"});
  Advance(1);
  Pass(list);
  EXPECT_EQ(Published(), (Names{"get_file::accepted", "get_file::timeout"}));
  EXPECT_TRUE(Logged(400, "Task expired: id = g"));
  EXPECT_TRUE(mdr_->store().IsProcessed("g"));
  Pass(list);
  EXPECT_EQ(Published().size(), 2u);
}

TEST_F(MdrAgentTest, ANewTaskOfAnUnknownTypeEndsThePassAndIsOnlyLoggedLater) {
  const std::string list = "[{\"task_id\":\"u\",\"task_type\":7}," + Reveal("after") + "]";
  try {
    Pass(list);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "accepted: unsupported task type");
  }
  EXPECT_TRUE(mdr_->store().Contains("u"));
  EXPECT_FALSE(mdr_->store().Contains("after"));  // waits for the next pass
  Pass(list);
  EXPECT_TRUE(Logged(300, "Task type 7 unsupported: id = u"));
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::not_isolated"}));
}

TEST_F(MdrAgentTest, AnIdThatIsNoPlainFileNameIsRefusedBeforeAnythingIsStored) {
  for (const char* id : {"..\\\\..\\\\evil", "a/b", "C:x", "..", "", "x.", "name:stream"}) {
    SCOPED_TRACE(id);
    Pass(std::string("[{\"task_id\":\"") + id + "\",\"task_type\":3}]");
  }
  EXPECT_EQ(Lines("Task ID is invalid: id = ").size(), 7u);
  EXPECT_TRUE(Logged(300, "Task ID is invalid: id = ..\\..\\evil"));
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(std::filesystem::is_empty(TaskFile("")));
  EXPECT_TRUE(IsValidTaskId("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_TRUE(IsValidTaskId("task 1.v2"));
}

TEST_F(MdrAgentTest, DiscardingRemovesOldRecords) {
  Pass("[" + Reveal("old", ",\"task_timeout\":10") + "]");
  EXPECT_EQ(mdr_->DiscardExpiredTasks(), 0u);
  Advance(86401);
  EXPECT_EQ(mdr_->DiscardExpiredTasks(), 1u);
  EXPECT_FALSE(std::filesystem::exists(TaskFile("old")));
}

}  // namespace
}  // namespace VELTA::BL::testing
