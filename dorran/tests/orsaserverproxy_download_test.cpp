// The files of scan tasks against the fake central server's file endpoint:
// downloaded once and read from the Tasks folder after, ids that cannot
// name a cache file downloaded every time, and the statuses that fail.
#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dorran/agent_folders.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/tests/central_server_fixture.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {
namespace {

using web::json::value;
using Bytes = std::vector<std::uint8_t>;

// Tests here script a file on the fake server, ask the proxy for it with GetTaskFile, and then
// compare three things: the bytes or error that come back, the downloads the server recorded, and
// the names left in the Tasks folder. The record tells a cache hit from a second download, which
// the returned bytes alone cannot show. A file has to be scripted before it is requested, because
// an id without a script is answered as not found.
class DownloadTest : public OrsaServerProxyWireTest {
 protected:
  // The folder is created up front so that a test can plant an entry or an obstacle in it before
  // the first download. Make precedes ApplySettings, which is called through proxy_.
  void SetUp() override {
    OrsaServerProxyWireTest::SetUp();
    tasks_ = platform::fs::ToHostPath(GetTasksFolder());
    std::filesystem::create_directories(tasks_);
    Make();
    proxy_->ApplySettings(Broker(), nullptr, nullptr);
  }
  // The member argument is a JSON fragment without its braces, for example "text":"abc". The id is
  // set through the JSON value instead of being pasted in, so an id with a backslash is escaped
  // correctly.
  void Script(const std::string& id, const std::string& member) {
    value file = value::parse("{" + member + "}");
    file["id"] = value::string(id);
    Control("/files", file.serialize());
  }
  // Returned by value because at() refers into the parsed temporary, which is gone after this
  // statement.
  value Downloads() { return value::parse(Control("/records")).at("downloads"); }
  std::string Entry(const std::string& name) { return ReadFile((tasks_ / name).string()); }
  // The subcode and text of the product error the call throws.
  template <class F>
  std::string Failure(F&& call) {
    // Only ProductError is turned into text, such as "104 bad file"; another exception type
    // escapes and fails the test. A call that does not throw gives "none", which matches no
    // expected failure.
    try {
      call();
    } catch (const ProductError& e) {
      return std::to_string(e.code()) + " " + e.context()->description();
    }
    return "none";
  }

  std::filesystem::path tasks_;
};

// The iterator pair keeps embedded zero bytes, and converting to an unsigned byte turns '\xff'
// into 255 even where char is signed.
Bytes AsBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

TEST_F(DownloadTest, AFileIsDownloadedOnceAndThenReadFromTheTasksFolder) {
  std::string content = "rule r { condition: true }";
  // The length 3 is needed: without it the string would end at the leading zero and add nothing.
  content += std::string("\0\x01\xff", 3);  // the bytes as they are, not text
  // Sent as base64 because a lone 0xff byte is not valid UTF-8 and could not travel in a JSON
  // string.
  Script("ioc-1", R"("base64":")" + utility::conversions::to_base64(AsBytes(content)) + "\"");
  logging::testing::ScopedCapture log("dorran");
  EXPECT_EQ(proxy_->GetTaskFile(L"t-1", L"ioc-1"), AsBytes(content));
  EXPECT_EQ(TasksFiles(), std::vector<std::string>{"ioc-1"}) << "no side file stays";
  EXPECT_EQ(Entry("ioc-1"), content);
  // Another task asks for the same file: the entry answers.
  EXPECT_EQ(proxy_->GetTaskFile(L"t-2", L"ioc-1"), AsBytes(content));
  const value downloads = Downloads();
  // One record after two calls shows that the second was answered from the folder; the task id t-1
  // below confirms which call went out.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads.at(0).at("task").as_string(), "t-1");
  EXPECT_EQ(downloads.at(0).at("file").as_string(), "ioc-1");
  const value& headers = downloads.at(0).at("headers");
  EXPECT_FALSE(headers.has_field("Content-Type")) << "a GET without a body";
  // The header may be absent on a download, but if present it must not carry the OrsaServer
  // product name that synchronisation requests send.
  if (headers.has_field("User-Agent")) {
    EXPECT_EQ(headers.at("User-Agent").as_string().find("OrsaServer/"), std::string::npos);
  }
  // The id is appended without a separator, so the folder text has to end in one for the logged
  // path to match.
  const std::string cache = platform::WideToUtf8(GetTasksFolder()) + "ioc-1";
  EXPECT_EQ(log->Count("500 Downloading file from ORSA server: ptid = t-1, id = ioc-1"), 1u);
  EXPECT_EQ(log->Count("400 GET orsa/agent/v1/sensors/sensor-1/tasks/t-1/files/ioc-1 HTTP/1.1, "
                       "status = 200"),
            1u);
  EXPECT_EQ(log->Count("500 Add to downloads: ptid = t-1, id = ioc-1, cache = " + cache), 1u);
  EXPECT_EQ(log->Count("500 Get from downloads: ptid = t-2, id = ioc-1, cache = " + cache), 1u);
}

TEST_F(DownloadTest, AnEmptyFileIsCachedEmpty) {
  Script("empty", R"("text":"")");
  EXPECT_TRUE(proxy_->GetTaskFile(L"t", L"empty").empty());
  // The second call must treat a zero-length entry as a hit; taking empty for missing would make
  // the download count 2.
  EXPECT_TRUE(proxy_->GetTaskFile(L"t", L"empty").empty());
  EXPECT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(TasksFiles(), std::vector<std::string>{"empty"});
}

TEST_F(DownloadTest, IdsThatCannotNameACacheFileAreDownloadedEachTimeAndNeverStored) {
  // Each travels as one path segment and arrives as it was.
  const char* ids[] = {"..\\x",
                       "a/b",
                       "c:d",
                       "..",
                       "n.json",
                       "r.task.report",
                       "p.PARTIAL",
                       "z.gz",
                       "q.damaged",
                       "b.body",
                       "AAAAAAAA-0000-0000-0000-000000000001",
                       "CON",
                       "nul.txt",
                       "dot.",
                       "h\xc3\xa9"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    // The reset makes the count start at zero for each id, so exactly two records mean that both
    // calls below reached the server.
    Control("/reset", "{}");
    Script(id, R"("text":"served")");
    const std::wstring wide = platform::Utf8ToWide(id);
    EXPECT_FALSE(OrsaServerProxy::IsCacheableFileId(wide));
    if (std::string(id) == "..") {
      // Not even a path segment: refused before any request.
      EXPECT_THROW(proxy_->GetTaskFile(L"t", wide), std::invalid_argument);
      continue;
    }
    EXPECT_EQ(proxy_->GetTaskFile(L"t", wide), AsBytes("served"));
    EXPECT_EQ(proxy_->GetTaskFile(L"t", wide), AsBytes("served"));
    const value downloads = Downloads();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads.at(0).at("file").as_string(), id);
    EXPECT_TRUE(TasksFiles().empty());
  }
  // The counterpart: inner dots, digits, underscores and capitals are all allowed. A.B.C being
  // accepted shows that p.PARTIAL is refused for its suffix in another letter case, not for having
  // capitals.
  for (const char* id : {"ioc-1", "f.ioc", "rules_2.yar", "A.B.C"})
    EXPECT_TRUE(OrsaServerProxy::IsCacheableFileId(platform::Utf8ToWide(id))) << id;
}

TEST_F(DownloadTest, RefusedDownloadsFailWithTheirSubcodesAndStoreNothing) {
  // A null script leaves the id unknown to the server. For 400 the server's own text becomes the
  // error text, while 410 and 500 share a fixed message and their body "no" does not appear in it.
  const struct {
    const char* id;
    const char* script;
    const char* failure;
  } cases[] = {
      {"missing", nullptr, "10 file download retry needed"},
      {"bad", R"("status":400,"text":"bad file")", "104 bad file"},
      {"gone", R"("status":410,"text":"no")", "4 file download: retry is not implemented"},
      {"error", R"("status":500,"text":"no")", "4 file download: retry is not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.script) Script(c.id, c.script);
    // A 404 is no cache miss: it reaches the caller.
    EXPECT_EQ(Failure([&] { proxy_->GetTaskFile(L"t", platform::Utf8ToWide(c.id)); }), c.failure);
  }
  // One check after the loop is enough, as a file left by any of the cases would still be listed.
  EXPECT_TRUE(TasksFiles().empty());
}

TEST_F(DownloadTest, AFileAbove64MiBIsRefused) {
  // One byte over the limit is the smallest size that must be refused; for 64 MiB, 67108864 bytes,
  // that is 67108865.
  Script("huge", R"("size":)" + std::to_string(OrsaServerProxy::kMaxDownloadSize + 1));
  EXPECT_EQ(Failure([&] { proxy_->GetTaskFile(L"t", L"huge"); }),
            "4 file download: the file is larger than 64 MiB");
  EXPECT_TRUE(TasksFiles().empty());
}

TEST_F(DownloadTest, ACacheThatCannotBeWrittenStillGivesTheFile) {
  Script("f", R"("text":"abc")");
  // The side file's name is taken by a folder: the entry cannot be written.
  std::filesystem::create_directory(tasks_ / "f.partial");
  logging::testing::ScopedCapture log("dorran");
  // Storing is best effort: the failure is only logged and the downloaded bytes are still
  // returned.
  EXPECT_EQ(proxy_->GetTaskFile(L"t", L"f"), AsBytes("abc"));
  EXPECT_EQ(log->Count("300 File has not added to the cache: ptid = t, id = f, reason = cannot "
                       "create an IoC cache file"),
            1u);
  EXPECT_EQ(proxy_->GetTaskFile(L"t", L"f"), AsBytes("abc"));
  EXPECT_EQ(Downloads().size(), 2u) << "fetched again next time";
  EXPECT_EQ(TasksFiles(), std::vector<std::string>{"f.partial"});
}

TEST_F(DownloadTest, ASideFileLeftByACrashIsNoEntry) {
  Script("f", R"("text":"the whole document")");
  // The temporary stream closes at the end of this statement, so the cut-off text is on disk
  // before the download starts. Being a prefix of the real document, it would show up below if it
  // were served or appended to.
  std::ofstream(tasks_ / "f.partial") << "the who";
  EXPECT_EQ(proxy_->GetTaskFile(L"t", L"f"), AsBytes("the whole document"));
  EXPECT_EQ(Entry("f"), "the whole document");
  EXPECT_EQ(TasksFiles(), std::vector<std::string>{"f"});
}

TEST_F(DownloadTest, AServerThatIsOffFailsTheDownloadWithSubcode30) {
  // Null settings replace the broker applied in SetUp. No file is scripted, so a request that got
  // through would fail with subcode 10 instead of 30.
  proxy_->ApplySettings(nullptr, nullptr, nullptr);
  EXPECT_EQ(Failure([&] { proxy_->GetTaskFile(L"t", L"f"); }),
            "30 ORSA is disabled or not configured");
}

}  // namespace
}  // namespace VELTA::Agents
