/*
 * Drives the running sandbox service against a test server and its own database. A submitted
 * package becomes a queue file plus a QueuedRequest, is posted, and then lives as a SubmittedTask
 * until a poll brings its result, which fills the CachedVerdict table and goes out as signals and
 * numbered events. Posting happens in the background, so tests wait for rows, files or events
 * before they check; RetrievePendingMultitasks does its work before it returns, so its effects are
 * checked at once. Control sets the server's replies, and agent_ collects events and health
 * reports. Once the service runs, a call to Configure is followed by an
 * ApplicationSettingsChangedSignal.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "platform/esent/test_control.h"
#include "platform/fs/path.h"
#include "tool/system/velta_error.h"
#include "velta/sandbox/sandbox_package.h"
#include "velta/sandbox/tests/service_fixture.h"

namespace sandbox_testing {
namespace {

using VELTA::BL::Sandbox::Db::CachedVerdict;
using VELTA::BL::Sandbox::Db::QueuedRequest;
using VELTA::BL::Sandbox::Db::SubmittedTask;
namespace db = VELTA::BL::sandbox_db;

using Bytes = std::vector<std::uint8_t>;

// Returns the 16 raw digest bytes, the form in which hashes are stored in the rows; Hex turns them
// into the text used in file names, URLs and events.
Bytes Md5(const std::string& data) {
  Bytes digest(16);
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

std::string Hex(const Bytes& bytes) {
  return sandboxlib::to_hex(bytes);
}

// Opened in binary mode so that the bytes are exactly those of the file and their MD5 can be
// compared with that of the posted body.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names stand here in the reverse of the order in which they are reported: the tests expect
// "C:\a.dll;C:\x\evil.exe", so they also check the sorting.
constexpr char kConfig[] =
    R"({"tasks": [{"sb_files": [{"file_name_guest": "C:\\x\\evil.exe"}, {"file_name_guest": "C:\\a.dll"}]}]})";
// Content of member "0" in the packages WriteIn makes; its MD5 is the object hash expected in rows
// and events.
constexpr char kObject[] = "MZ object";

// A verdict document as the server writes it.
std::string Detect(const std::string& name, int confidence, const char* severity = "10") {
  // Name and severity are pasted into the JSON unescaped: a name with quotes must arrive already
  // escaped, and a severity of "null" becomes a JSON null. The RecordID does not fit in 32 bits
  // (12345678901 is above 4294967295), so reading it back would expose a truncation.
  return std::string(R"({"ZORRecordCount": 7, "ZORBaseVersion": "zor-1", "SandboxRecordCount": 9,)"
                     R"( "SandboxBaseVersion": "sb-1", "ScannerVersion": "sc-1", "Verdicts": [)"
                     R"({"Behavior": 1, "Confidence": )") +
         std::to_string(confidence) + R"(, "Curability": 0, "Danger": 0, "QelOnly": 0, "Name": ")" +
         name +
         R"(", "RecordID": 12345678901, "RecordType": 2, "RecordVersion": "rv", "Severity": )" +
         severity + R"(, "Type": 2}]})";
}

class SandboxFlowTest : public SandboxServiceTest {
 protected:
  void SetUp() override {
    SandboxServiceTest::SetUp();
    // A fatal failure inside StartServer only returns from that function; the macro ends SetUp
    // too, so no service is started without its server.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Configure();
    StartService();
  }
  // A package at C:\in\<name>.tar; its package hash.
  Bytes WriteIn(const std::string& name, const std::string& config = kConfig) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_TRUE(WritePackage(drive_c() / "in" / (name + ".tar"),
                             {{"sandbox_config.json", config}, {"0", kObject}}));
    // A package is identified by the MD5 of its configuration member, not of the archive. Two
    // packages with the same configuration therefore share a hash and count as the same request,
    // so tests that need separate requests pass different configurations.
    return Md5(config);
  }
  std::wstring In(const std::string& name) {
    return L"C:\\in\\" + platform::Utf8ToWide(name) + L".tar";
  }
  // The package handed over as the control interface does: through an open
  // of it, to be deleted once queued.
  void Submit(std::int32_t session, const std::wstring& user, const Bytes& hash,
              const std::string& name) {
    // The handle stays open for the whole call and is closed on return, also when the submission
    // throws, which the refusal tests rely on.
    const PackageHandle package(In(name));
    service_->SubmitMultitask(session, user, hash, package.get(), In(name), true);
  }
  // A queued package is stored under the hex form of its hash, without an extension, so the hash
  // alone leads from a request to its file.
  std::filesystem::path QueueFile(const Bytes& hash) {
    return drive_c() / "data" / "Sandbox" / "Queue" / Hex(hash);
  }
  // Inserts a pending row as if the server had accepted a package, so polling can be tested
  // without an upload. Name and MD5 derive from the id: "mt-9" gives "C:\mt-9.exe" and
  // Md5("mt-9"). Later checks depend on these values and on session 4.
  void AddSubmitted(const std::string& id, const Bytes& hash) {
    SubmittedTask task;
    task.taskId = id;
    task.state = 1;
    task.hash = hash;
    task.sessionId = 4;
    task.userId = "S-1-5-21-9";
    task.objectName = "C:\\" + id + ".exe";
    task.md5 = Md5(id);
    task.openioc = sandboxlib::make_openioc({});
    // The service is already running on this database, so the insert is made under the lock that
    // the database hands out.
    std::lock_guard<std::recursive_mutex> guard(service_->database().lock());
    service_->database().WithTable<SubmittedTask>([&](auto& t) { t.Insert(task); });
  }
  // Reads the row anew on each call, which lets Wait poll it. No row gives nullopt, so a caller
  // that uses the result with -> must know that the row exists.
  std::optional<SubmittedTask> Submitted(const std::string& id) {
    SubmittedTask row;
    bool found = false;
    service_->database().ReadOnly<SubmittedTask>(
        [&](auto& t) { found = db::Find(t, "taskId_idx", id, row); });
    return found ? std::optional<SubmittedTask>(row) : std::nullopt;
  }
  // Verdicts are looked up by package hash here, while the taskId in the row names the multitask
  // the verdict came from.
  std::optional<CachedVerdict> Cached(const Bytes& hash) {
    CachedVerdict row;
    bool found = false;
    service_->database().ReadOnly<CachedVerdict>(
        [&](auto& t) { found = db::Find(t, "hash_idx", hash, row); });
    return found ? std::optional<CachedVerdict>(row) : std::nullopt;
  }
  std::optional<QueuedRequest> Queued(const Bytes& hash) {
    QueuedRequest row;
    bool found = false;
    service_->database().ReadOnly<QueuedRequest>(
        [&](auto& t) { found = db::Find(t, "hash_idx", hash, row); });
    return found ? std::optional<QueuedRequest>(row) : std::nullopt;
  }
  // Gives up after 30 seconds and returns false, so callers wrap it in ASSERT_TRUE to keep a stuck
  // worker from hanging the test or letting it run on.
  bool Wait(const std::function<bool()>& condition) {
    return platform::testing::WaitUntil(condition, std::chrono::seconds(30));
  }
};

TEST_F(SandboxFlowTest, APackageIsQueuedPostedAndRecordedAsSubmitted) {
  std::vector<VELTA::BL::SandboxSubmitTaskSignal> accepted;
  std::mutex mutex;
  // The handler can run on the thread that posts the package, so the vector is shared under a
  // mutex with the test body.
  auto connection = service_->SubscribeSubmitTask([&](const auto& s) {
    std::lock_guard<std::mutex> guard(mutex);
    accepted.push_back(s);
  });
  const Bytes hash = WriteIn("pkg");
  // The archive has to be read before Submit, which takes the file away from this path.
  const std::string package = ReadAll(drive_c() / "in" / "pkg.tar");
  Submit(3, L"S-1-5-21-7", hash, "pkg");
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "in" / "pkg.tar"));
  ASSERT_TRUE(Wait([&] { return Submitted("mt-1").has_value(); }));
  // The submitted row can appear before the queue file is removed, so the removal gets a wait of
  // its own.
  ASSERT_TRUE(Wait([&] { return !std::filesystem::exists(QueueFile(hash)); }));
  EXPECT_FALSE(Queued(hash).has_value());

  const auto posts = RequestsTo("POST", "/ssb/v1/multitasks");
  ASSERT_EQ(posts.size(), 1u);
  // Two different digests are in play: the query carries the package hash, which is the MD5 of the
  // configuration, while the md5 the server recorded covers the whole uploaded archive.
  EXPECT_EQ(posts[0].at("rawQuery").as_string(), "hash=" + Hex(hash));
  EXPECT_EQ(posts[0].at("headers").at("Content-Type").as_string(), "application/tar");
  EXPECT_EQ(posts[0].at("md5").as_string(), Hex(Md5(package)));
  EXPECT_EQ(posts[0].at("size").as_integer(), static_cast<int>(package.size()));

  const SubmittedTask task = *Submitted("mt-1");
  EXPECT_EQ(task.state, 1u);
  EXPECT_EQ(task.hash, hash);
  EXPECT_EQ(task.sessionId, 3u);
  EXPECT_EQ(task.userId, "S-1-5-21-7");
  EXPECT_EQ(task.objectName, "C:\\a.dll;C:\\x\\evil.exe");
  EXPECT_EQ(task.md5, Md5(kObject));  // member "0" comes first by name
  EXPECT_NE(task.openioc.find(Hex(Md5(kObject))), std::string::npos);
  // The fields are session, user, package hash and object hash. Event 13, checked next, carries
  // the multitask id, the package hash and the object names.
  EXPECT_EQ(agent_.events.Of("11"),
            std::vector<std::string>{"11|3|S-1-5-21-7|" + Hex(hash) + "|" + Hex(Md5(kObject))});
  EXPECT_EQ(agent_.events.Of("13"),
            std::vector<std::string>{"13|mt-1|" + Hex(hash) + "|C:\\a.dll;C:\\x\\evil.exe|"});
  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].taskId, "mt-1");
}

// What is queued is what the caller opened: a file put at the path after
// the open is neither read nor deleted, and no staged copy stays behind.
TEST_F(SandboxFlowTest, TheCallersOpenIsQueuedAndAFileSwappedInAtItsPathIsLeftAlone) {
  const Bytes hash = WriteIn("mine");
  const std::string mine = ReadAll(drive_c() / "in" / "mine.tar");
  {
    const PackageHandle package(In("mine"));
    // The handle keeps referring to the original file after the rename, which frees the path for a
    // second package with another configuration.
    std::filesystem::rename(drive_c() / "in" / "mine.tar", drive_c() / "in" / "moved.tar");
    WriteIn("mine", "{\"another\": \"account's\"}");
    const std::string other = ReadAll(drive_c() / "in" / "mine.tar");
    // Handle and path now lead to different files. Reading by path would find a configuration
    // whose MD5 is not hash, and the call would fail as tampered; deleting by path would remove
    // the other package, which the next check would notice.
    service_->SubmitMultitask(3, L"S-1-5-21-7", hash, package.get(), In("mine"), true);
    EXPECT_EQ(ReadAll(drive_c() / "in" / "mine.tar"), other);
  }
  ASSERT_TRUE(Wait([&] { return Submitted("mt-1").has_value(); }));
  const auto posts = RequestsTo("POST", "/ssb/v1/multitasks");
  ASSERT_EQ(posts.size(), 1u);
  // The upload must match the archive read before the swap, so the bytes came through the handle.
  EXPECT_EQ(posts[0].at("md5").as_string(), Hex(Md5(mine)));
  for (const auto& entry : std::filesystem::directory_iterator(QueueFile(hash).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
  // A caller without the right to delete keeps its file.
  const Bytes kept = WriteIn("kept", "{\"k\": 3}");
  {
    const PackageHandle package(In("kept"));
    // This package has its own configuration for a reason: one that is already queued or submitted
    // leaves its file in place anyway, and the check below would then pass even if the last
    // argument were ignored.
    service_->SubmitMultitask(3, L"S-1-5-21-7", kept, package.get(), In("kept"), false);
  }
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "in" / "kept.tar"));
}

// A start after a crash finds the queue as the last run left it: a request
// being submitted is queued again, a file without a request gets one, a
// request without its file and a staged copy go.
TEST_F(SandboxFlowTest, AStartRecoversTheRequestQueue) {
  // One hash for each state a stopped run can leave: sending has a row in state 2 and a file, lost
  // has a row but no file, and orphan has a file but no row.
  const Bytes sending(16, 0xA1), lost(16, 0xB2), orphan(16, 0xC3);
  {
    // The guard lives in its own block so that the lock is released before service_, through which
    // the database is reached, is reset.
    std::lock_guard<std::recursive_mutex> guard(service_->database().lock());
    service_->database().WithTable<QueuedRequest>([&](auto& table) {
      for (const auto& [hash, state] : {std::pair{sending, 2u}, std::pair{lost, 1u}}) {
        QueuedRequest row;
        row.state = state;
        row.sessionId = 3;
        row.userId = "S-1-5-21-7";
        row.hash = hash;
        table.Insert(row);
      }
    });
  }
  // Each stream is a temporary, so the file is written and closed by the end of its statement. The
  // content is no archive at all; recovery still has to match files to rows, by the hash in the
  // name.
  std::ofstream(QueueFile(sending)) << "package";
  std::ofstream(QueueFile(orphan)) << "package";
  const auto staged = QueueFile(orphan).parent_path() / ("." + Hex(orphan) + ".partial");
  std::ofstream(staged) << "half";
  // The old service has to be gone before the new one starts on the same database and queue
  // directory.
  service_.reset();
  StartService();
  ASSERT_TRUE(Queued(sending).has_value());
  // Back from 2 to 1, so the request counts as waiting again; its user must survive the reset, as
  // the submission is still made for that user.
  EXPECT_EQ(Queued(sending)->state, 1u);
  EXPECT_EQ(Queued(sending)->userId, "S-1-5-21-7");
  EXPECT_FALSE(Queued(lost).has_value());
  ASSERT_TRUE(Queued(orphan).has_value());
  EXPECT_EQ(Queued(orphan)->state, 1u);
  EXPECT_FALSE(std::filesystem::exists(staged));
}

TEST_F(SandboxFlowTest, SubmissionsThatAreRefused) {
  // Tampered: the hash is not the configuration's.
  WriteIn("a");
  // Sixteen bytes of 1 are not the MD5 of the configuration, so the package is refused and,
  // although deletion was allowed, stays where the caller put it.
  EXPECT_EQ(CodeOf([&] { Submit(1, L"u", Bytes(16, 1), "a"); }), 1408u);
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "in" / "a.tar"));
  // No configuration member at all.
  ASSERT_TRUE(WritePackage(drive_c() / "in" / "b.tar", {{"0", "x"}}));
  EXPECT_EQ(CodeOf([&] { Submit(1, L"u", Bytes(16, 1), "b"); }), 1408u);
  // One event 21 for each of the two refusals so far.
  EXPECT_EQ(agent_.events.Of("21").size(), 2u);
  // Switched off.
  Configure(false);
  // Tells the running service that the settings written by Configure have changed.
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  const Bytes hash = WriteIn("c");
  // The hash is correct this time, so the 1400 can only come from the feature being off and not
  // from the tamper check.
  EXPECT_EQ(CodeOf([&] { Submit(1, L"u", hash, "c"); }), 1400u);
}

// A Windows error of the submission travels inside the 1408 as its inner
// error, with its code and text; another failure has none.
TEST_F(SandboxFlowTest, ASubmissionFailedByAWindowsErrorCarriesItInside) {
  // The two cases fail with the same outer error 1408 and differ in what lies inside it: a Windows
  // error for the wrong hash, nothing for the package that cannot be read.
  struct Case {
    const char* name;
    const char* package;
    bool write;
    std::uint32_t inner_code;  // 0: no inner error
  } cases[] = {{"tampered", "a", true, 87}, {"unreadable", "missing", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package "missing" is not written, so there is no file to open at its path.
    if (c.write) WriteIn(c.package);
    try {
      Submit(1, L"u", Bytes(16, 1), c.package);
      // Reached only when Submit returns normally. ADD_FAILURE records that without leaving the
      // loop, so the other case still runs.
      ADD_FAILURE() << "no error";
    } catch (const VELTA::ProductError& e) {
      EXPECT_EQ(e.code(), 1408u);
      EXPECT_EQ(e.context()->description(), "Submit task to sandbox failed");
      const auto& inner = e.context()->next();
      if (c.inner_code == 0) {
        EXPECT_FALSE(inner);
        continue;
      }
      // The lines below dereference inner, so a missing one has to end the test here.
      ASSERT_TRUE(inner);
      EXPECT_STREQ(inner->name(), "Win32Error");
      EXPECT_EQ(inner->code(), c.inner_code);
      EXPECT_NE(inner->description().find("hash is tampered"), std::string::npos)
          << inner->description();
      EXPECT_NE(e.FullDescription().find("Win32Error"), std::string::npos);
    }
  }
}

// Names are sorted, made unique and joined with semicolons: "b", "a", "a" give "a;b". When
// extra_info.json supplies names, those of the configuration are left out, which the first case
// shows by carrying both members. A package with neither description yields an empty string and no
// error.
TEST_F(SandboxFlowTest, ObjectNamesComeFromTheExtraInformationFirst) {
  struct Case {
    Members members;
    const char* names;
  } cases[] = {
      {{{"sandbox_config.json", kConfig},
        {"extra_info.json",
         R"({"sb_file_extra_infos": [{"file_name_path": "b"}, {"file_name_path": "a"},)"
         R"( {"file_name_path": "a"}]})"}},
       "a;b"},
      {{{"sandbox_config.json", kConfig}}, "C:\\a.dll;C:\\x\\evil.exe"},
      // A broken element ends the collection; the names found before it stay.
      {{{"sandbox_config.json",
         R"({"tasks": [{"sb_files": [{"file_name_guest": "x"}]}, {"sb_files": 5}]})"}},
       "x"},
      {{{"0", "no description"}}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WritePackage(drive_c() / "in" / "n.tar", c.members));
    EXPECT_EQ(service_->ExtractObjectNames(In("n")), c.names);
  }
}

// The first package has no member "0", so "1" supplies the object hash, Md5("second"). The second
// has just a member "2", which is not taken: the package is still accepted, and its event 11 ends
// in an empty hash.
TEST_F(SandboxFlowTest, TheObjectHashIsTheFirstObjectsMd5) {
  ASSERT_TRUE(WritePackage(drive_c() / "in" / "one.tar",
                           {{"sandbox_config.json", "{\"k\": 1}"}, {"1", "second"}}));
  Submit(5, L"S-1-5-18", Md5("{\"k\": 1}"), "one");
  ASSERT_TRUE(WritePackage(drive_c() / "in" / "none.tar",
                           {{"sandbox_config.json", "{\"k\": 2}"}, {"2", "third"}}));
  Submit(5, L"S-1-5-18", Md5("{\"k\": 2}"), "none");
  ASSERT_TRUE(Wait([&] { return agent_.events.Of("11").size() == 2; }));
  const auto lines = agent_.events.Of("11");
  // A set, because the two packages may be reported in either order.
  const std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(got.count("11|5|S-1-5-18|" + Hex(Md5("{\"k\": 1}")) + "|" + Hex(Md5("second"))), 1u);
  EXPECT_EQ(got.count("11|5|S-1-5-18|" + Hex(Md5("{\"k\": 2}")) + "|"), 1u);
}

TEST_F(SandboxFlowTest, AFailedRecordUndoesTheMoveIntoTheQueue) {
  const Bytes hash = WriteIn("r");
  // Makes the write of the QueuedRequest fail. The package has its place in the queue by then, so
  // the submission has to put the file back as well as report 1410.
  platform::esent::test::FailNextCall("JetUpdate", -1022);
  EXPECT_EQ(CodeOf([&] { Submit(1, L"u", hash, "r"); }), 1410u);
  // Cleared before anything else touches the database, so that the checks and the second attempt
  // run against a working one.
  platform::esent::test::ClearInjectedFailures();
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "in" / "r.tar"));
  // A file or row left behind would matter later: the same package would be taken for one already
  // queued and its next submission would do nothing.
  EXPECT_FALSE(std::filesystem::exists(QueueFile(hash)));
  EXPECT_FALSE(Queued(hash).has_value());
  // Nothing is left in the way of the next attempt.
  Submit(1, L"u", hash, "r");
  ASSERT_TRUE(Wait([&] { return Submitted("mt-1").has_value(); }));
}

TEST_F(SandboxFlowTest, UnpostedRequestsStayQueuedAndAreSentAgain) {
  Configure(true, {1});  // nothing listens there
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  const Bytes hash = WriteIn("p");
  Submit(2, L"S-1", hash, "p");
  // Event 12 marks the end of the failed attempt; checking the row earlier could catch it while
  // the request is still being sent.
  ASSERT_TRUE(Wait([&] { return agent_.events.Of("12").size() == 1; }));
  ASSERT_TRUE(Queued(hash).has_value());
  // A server that cannot be reached puts the request back to state 1 and keeps its file, unlike a
  // server that answers with a refusal, after which both are removed.
  EXPECT_EQ(Queued(hash)->state, 1u);
  EXPECT_TRUE(std::filesystem::exists(QueueFile(hash)));
  // The same package again while queued: no error, no second file.
  WriteIn("p2");
  // WriteIn used the default configuration again, so p2 has the hash of the queued package. The
  // call succeeds but does not take the file, even though it was allowed to delete it.
  Submit(2, L"S-1", hash, "p2");
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "in" / "p2.tar"));

  Configure(true);
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  // Comes after the signal, so the resend already uses the settings that point to the real server.
  service_->ResendQueuedRequests();
  ASSERT_TRUE(Wait([&] { return Submitted("mt-1").has_value(); }));
  ASSERT_TRUE(Wait([&] { return !Queued(hash).has_value(); }));
}

// The id of an accepted multitask goes into records, URLs and events: an
// empty one, one above 255 bytes or one with control characters is refused.
TEST_F(SandboxFlowTest, AnAcceptedMultitaskNeedsAUsableId) {
  int n = 0;
  for (const std::string& id :
       {std::string(), std::string(256, 'a'), std::string("mt\\\\u0001x")}) {
    SCOPED_TRACE(id.size());
    Control("force", R"({"route": "post_multitasks", "status": 201, "body": "{\"id\": \")" + id +
                         R"(\"}"})");
    // The name uses n before the increment and the configuration uses it afterwards: the first
    // round makes "id0" with {"n": 1}. Each round so has a package hash of its own, and n equals
    // the number of packages submitted, which the waits below compare with.
    const std::string name = "id" + std::to_string(n++);
    const Bytes hash = WriteIn(name, "{\"n\": " + std::to_string(n) + "}");
    Submit(2, L"S-1", hash, name);
    ASSERT_TRUE(
        Wait([&] { return RequestsTo("POST", "/ssb/v1/multitasks").size() == std::size_t(n); }));
    // Although the server answered 201, an unusable id counts as a failed post, so each round adds
    // one event 12.
    ASSERT_TRUE(Wait([&] { return agent_.events.Of("12").size() == std::size_t(n); }));
  }
  // The empty id must not have become the key of a row.
  EXPECT_FALSE(Submitted("").has_value());
}

TEST_F(SandboxFlowTest, RefusedPostsRemoveTheRequestAndSaturationIsCounted) {
  // The reply body is itself JSON inside a JSON string. Its type is what makes the service count a
  // drop, and its message, "full", is the text expected in the event and in the health report.
  Control(
      "force",
      R"({"route": "post_multitasks", "status": 500, "body": "{\"type\": \"SaturationError\", \"message\": \"full\"}"})");
  const Bytes hash = WriteIn("s");
  Submit(2, L"S-1", hash, "s");
  // The server did answer, so the request is removed and not kept for a resend.
  ASSERT_TRUE(Wait([&] { return !Queued(hash).has_value(); }));
  EXPECT_FALSE(std::filesystem::exists(QueueFile(hash)));
  EXPECT_EQ(agent_.events.Of("12"), std::vector<std::string>{"12|" + Hex(hash) + "|full"});
  EXPECT_EQ(service_->status().dropCount.load(), 1u);
  std::lock_guard<std::mutex> guard(agent_.mutex);
  ASSERT_EQ(agent_.health.size(), 1u);
  EXPECT_EQ(agent_.health[0].errors, std::vector<std::wstring>{L"full"});
}

// A result for a multitask the poll did not ask for is dropped; the
// requested ones are applied, and their signals and events go out only once
// the batch is committed.
TEST_F(SandboxFlowTest, UnrequestedResultsAreDroppedAndEventsFollowTheCommit) {
  std::vector<VELTA::BL::SandboxServerThreatDetectedSignal> server_threats;
  auto connection = agent_.commutator.Subscribe(
      [&](const VELTA::BL::SandboxServerThreatDetectedSignal& s) { server_threats.push_back(s); });
  AddSubmitted("mt-8", Bytes(16, 0x58));
  AddSubmitted("mt-9", Bytes(16, 0x59));
  // A fragment without the enclosing braces, so that each result can put its own multitaskID in
  // front of it.
  const std::string malicious = R"("state": "Done", "tasks": [{"state": "finished", "detect": )" +
                                Detect("Trojan.X", 0) + "}]";
  // The keys are the ids asked for, and multitaskID is what the answer claims to be: the request
  // for mt-9 gets an answer that names mt-stranger.
  Control("set", R"({"results": {"mt-8": {"multitaskID": "mt-8", )" + malicious +
                     R"(}, "mt-9": {"multitaskID": "mt-stranger", )" + malicious + "}}}");
  // The first batch cannot commit: nothing is told.
  platform::esent::test::FailNextCall("JetCommitTransaction", -1022);
  // The commit comes after the results have been applied, so the failure undoes finished work. The
  // call does not throw; the failure shows as a single event 21.
  service_->RetrievePendingMultitasks();
  platform::esent::test::ClearInjectedFailures();
  EXPECT_TRUE(server_threats.empty());
  EXPECT_TRUE(agent_.events.Of("14").empty());
  EXPECT_TRUE(agent_.events.Of("17").empty());
  EXPECT_EQ(agent_.events.Of("21").size(), 1u);
  EXPECT_EQ(Submitted("mt-8")->state, 1u);

  // The rollback left both rows in state 1, so this pass asks for them again and can commit.
  service_->RetrievePendingMultitasks();
  ASSERT_EQ(server_threats.size(), 1u);
  EXPECT_EQ(server_threats[0].path, L"C:\\mt-8.exe");
  EXPECT_EQ(agent_.events.Of("14").size(), 1u);
  // Still one, from the first pass: this pass reported no failure of its own.
  EXPECT_EQ(agent_.events.Of("21").size(), 1u);
  EXPECT_EQ(Submitted("mt-8")->state, 2u);
  // The request whose answer named another multitask is lost, not applied.
  EXPECT_EQ(Submitted("mt-9")->state, 2u);
  EXPECT_FALSE(Cached(Bytes(16, 0x59)).has_value());
}

// A store failure in the middle of a batch, after the first result's
// request was marked done (state 2) and its verdict cached: the whole batch
// rolls back, the request is pending again, nothing is cached and nobody is
// told; the next pass applies it once.
TEST_F(SandboxFlowTest, AFailureInsideTheBatchRollsBackTheDoneStateAndTellsNoOne) {
  std::vector<VELTA::BL::SandboxThreatDetectedSignal> threats;
  auto connection = agent_.commutator.Subscribe(
      [&](const VELTA::BL::SandboxThreatDetectedSignal& s) { threats.push_back(s); });
  AddSubmitted("mt-1", Bytes(16, 0x61));
  AddSubmitted("mt-2", Bytes(16, 0x62));
  const std::string malicious = R"("state": "Done", "tasks": [{"state": "finished", "detect": )" +
                                Detect("Trojan.X", 0) + "}]";
  Control("set", R"({"results": {"mt-1": {"multitaskID": "mt-1", )" + malicious +
                     R"(}, "mt-2": {"multitaskID": "mt-2", )" + malicious + "}}}");
  // The first write of the batch (mt-1's request marked done) goes through,
  // the second fails.
  platform::esent::test::FailNthCall("JetUpdate", 2, -1022);
  // Returns normally in spite of the failed write; what went wrong is seen in the rows and in
  // event 21.
  service_->RetrievePendingMultitasks();
  platform::esent::test::ClearInjectedFailures();
  EXPECT_EQ(Submitted("mt-1")->state, 1u);
  EXPECT_EQ(Submitted("mt-2")->state, 1u);
  // The result text is written together with the done state, so it has to vanish with it.
  EXPECT_TRUE(Submitted("mt-1")->result.empty());
  EXPECT_FALSE(Cached(Bytes(16, 0x61)).has_value());
  EXPECT_TRUE(threats.empty());
  for (const char* event : {"14", "16", "17"})
    EXPECT_TRUE(agent_.events.Of(event).empty()) << event;
  EXPECT_EQ(agent_.events.Of("21").size(), 1u) << "the failure itself is reported";
  // Both count as pending again, which is what makes the next poll ask for them.
  EXPECT_EQ(service_->ListPendingMultitasks().size(), 2u);

  service_->RetrievePendingMultitasks();
  EXPECT_EQ(Submitted("mt-1")->state, 2u);
  EXPECT_EQ(Submitted("mt-2")->state, 2u);
  EXPECT_TRUE(Cached(Bytes(16, 0x61)).has_value());
  // Exactly two, one per multitask: had the failed pass told anyone about mt-1, the total would be
  // three.
  EXPECT_EQ(threats.size(), 2u);
  EXPECT_EQ(agent_.events.Of("14").size(), 2u);
  EXPECT_EQ(agent_.events.Of("17").size(), 2u);
  EXPECT_EQ(agent_.events.Of("21").size(), 1u);
}

TEST_F(SandboxFlowTest, AMaliciousResultIsSignalledCachedAndRemoved) {
  std::vector<VELTA::BL::SandboxThreatDetectedSignal> threats;
  std::vector<VELTA::BL::SandboxServerThreatDetectedSignal> server_threats;
  auto c1 = agent_.commutator.Subscribe(
      [&](const VELTA::BL::SandboxThreatDetectedSignal& s) { threats.push_back(s); });
  auto c2 = agent_.commutator.Subscribe(
      [&](const VELTA::BL::SandboxServerThreatDetectedSignal& s) { server_threats.push_back(s); });
  const Bytes hash(16, 0x5A);
  AddSubmitted("mt-9", hash);
  // The quotes in the name pass through two layers: the literal yields \"Q\" with backslashes,
  // which is valid inside the JSON string, and parsing the document then gives "Q"&Co.
  Control("set", R"({"results": {"mt-9": {"state": "Done", "multitaskID": "mt-9", "tasks": [)"
                 R"({"state": "finished", "detect": )" +
                     Detect("Trojan.Win32.\\\"Q\\\"&Co", 0) + "}]}}}");
  service_->RetrievePendingMultitasks();
  const auto gets = RequestsTo("GET", "/ssb/v1/multitasks");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].at("rawQuery").as_string(), "id=mt-9");

  const auto task = Submitted("mt-9");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->state, 2u);
  EXPECT_TRUE(task->error.empty());
  const auto cached = Cached(hash);
  ASSERT_TRUE(cached.has_value());
  // State 2 in the cache marks a verdict with a threat; a clean one is stored as 1.
  EXPECT_EQ(cached->state, 2u);
  EXPECT_EQ(cached->taskId, "mt-9");
  ASSERT_EQ(threats.size(), 1u);
  ASSERT_EQ(server_threats.size(), 1u);
  EXPECT_EQ(threats[0].detect.taskId, L"mt-9");
  // Session 4 comes from the row AddSubmitted wrote, so the signal is tied to the session of the
  // original request.
  EXPECT_EQ(threats[0].sessionId, 4u);
  // The detection name goes into the IOC document as markup text, so its quotes and ampersand have
  // to appear as entities.
  EXPECT_NE(
      threats[0].detect.iocDocument.find("Sandbox detects: Trojan.Win32.&quot;Q&quot;&amp;Co"),
      std::string::npos);
  EXPECT_EQ(agent_.events.Of("14").size(), 1u);
  EXPECT_EQ(agent_.events.Of("17"),
            std::vector<std::string>{"17|" + Hex(hash) + "|C:\\mt-9.exe|2"});

  const auto detects = service_->QueryDetectsByTaskId(L"mt-9");
  ASSERT_TRUE(detects);
  ASSERT_EQ(detects->Decision.size(), 1u);
  // The server's document has neither an object name nor an MD5, so both have to come from what
  // was recorded for the multitask.
  EXPECT_EQ(detects->Decision[0].Object, L"C:\\mt-9.exe");
  EXPECT_EQ(detects->Decision[0].Md5, platform::Utf8ToWide(Hex(Md5("mt-9"))));
  // Needs more than 32 bits, so a narrower type on the way would change it.
  EXPECT_EQ(detects->Decision[0].RecordID, 12345678901u);
  EXPECT_EQ(detects->VDBBaseVersion, L"zor-1");
  EXPECT_EQ(agent_.events.Of("19").size(), 1u);

  // Removes the row that reached state 2; with no other multitask submitted, nothing is left to
  // poll for.
  service_->ProcessCompletedTasks();
  EXPECT_FALSE(Submitted("mt-9").has_value());
  EXPECT_TRUE(service_->ListPendingMultitasks().empty());
  // An id that nobody knows gives a null result and not an exception.
  EXPECT_FALSE(service_->QueryDetectsByTaskId(L"other"));
}

// A result beyond what one multitask can hold (more than 64 tasks, more
// than 64 errors, an error text above 4 KiB) is malformed, not read on.
TEST_F(SandboxFlowTest, ResultsBeyondTheBoundsAreMalformed) {
  // Joins count copies of a JSON element with commas; it builds the list of tasks as well as the
  // list of errors.
  const auto tasks = [](std::size_t count, const std::string& task) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + task;
    return list;
  };
  // Each case lies one step past its bound: 65 tasks, 65 errors, and an error text of 4097 bytes
  // against the 4096 allowed.
  const std::string error_task = R"({"state": "error", "errors": [)" + tasks(65, R"("e")") + "]}";
  const std::string long_error =
      R"({"state": "error", "errors": [")" + std::string(4097, 'e') + R"("]})";
  const std::pair<const char*, std::string> cases[] = {
      {"t", tasks(65, R"({"state": "unknown"})")},
      {"u", error_task},
      {"v", long_error},
  };
  std::string results = "{";
  for (const auto& [id, list] : cases) {
    // The letter of the id fills the hash, so the three rows have different hashes: "t" gives
    // sixteen bytes of 0x74.
    AddSubmitted(id, Bytes(16, static_cast<std::uint8_t>(id[0])));
    // The string starts as "{", so a size above 1 means that an element is already there and a
    // comma is needed.
    results += std::string(results.size() > 1 ? "," : "") + "\"" + id +
               "\": {\"state\": " + "\"done\", \"multitaskID\": \"" + id + "\", \"tasks\": [" +
               list + "]}";
  }
  Control("set", "{\"results\": " + results + "}}");
  // One pass per case, so the checks below do not depend on a single pass settling all three.
  for (std::size_t i = 0; i < std::size(cases); ++i) service_->RetrievePendingMultitasks();
  for (const auto& [id, list] : cases) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(Submitted(id).has_value());
    // A malformed result still completes the multitask; left in state 1, it would be asked for in
    // pass after pass. Its oversized text is not stored as the error.
    EXPECT_EQ(Submitted(id)->state, 2u);
    EXPECT_TRUE(Submitted(id)->error.empty());
  }
  const auto errors = agent_.events.Of("16");
  EXPECT_EQ(errors.size(), 3u);
}

// A query names a package by its 16-byte hash, and a multitask by an id of
// at most 255 bytes that the record found must carry whole.
TEST_F(SandboxFlowTest, QueriesTakeWholeHashesAndIds) {
  // One byte short and one byte too long: the length is checked before any lookup, and a wrong one
  // fails with code 6 instead of finding nothing.
  EXPECT_EQ(CodeOf([&] { service_->QueryDetectsByLocalCache(Bytes(15, 1)); }), 6u);
  EXPECT_EQ(CodeOf([&] { service_->QueryDetectsBySandboxCache(Bytes(17, 1)); }), 6u);
  // The longest id allowed. It consists of one repeated letter, so the 256-character id queried
  // below extends it and the 254-character one is a prefix of it; neither may match the stored
  // record.
  const std::string id(255, 'k');
  AddSubmitted(id, Bytes(16, 0x6B));
  Control("set", R"({"results": {")" + id + R"(": {"state": "done", "multitaskID": ")" + id +
                     R"(", "tasks": [{"state": "ok", "detect": )" + Detect("Trojan.K", 0) +
                     "}]}}}");
  service_->RetrievePendingMultitasks();
  ASSERT_TRUE(Cached(Bytes(16, 0x6B)).has_value());
  EXPECT_TRUE(service_->QueryDetectsByTaskId(platform::Utf8ToWide(id)));
  EXPECT_FALSE(service_->QueryDetectsByTaskId(platform::Utf8ToWide(id + "k")));
  EXPECT_FALSE(service_->QueryDetectsByTaskId(platform::Utf8ToWide(id.substr(1))));
}

// One pass over eight multitasks. A threat in one task outweighs the error of another, so "a" ends
// in event 14 and keeps "boom". A null detect, a "not-a-virus:" name and a confidence of 6 all
// count as clean: event 15 and cache state 1. Unknown, lost and timed-out ones end in event 16
// without a cache record, and the running one stays in state 1.
TEST_F(SandboxFlowTest, ResultOutcomesByMultitask) {
  // A null event means that none of the three may appear for this multitask, as with "c", which is
  // still running.
  struct Case {
    const char* id;
    const char* element;  // the reply element; empty: the server does not know it
    std::uint32_t state;  // of the SubmittedTask after the pass
    const char* error;
    const char* event;  // "14", "15" or "16"
    int cache_state;    // -1: no cache record
  } cases[] = {
      {"a",
       R"({"state": "done", "multitaskID": "a", "tasks": [{"state": "ERROR", "errors": ["boom"]},)"
       R"( {"state": "ok", "detect": DETECT0}]})",
       2, "boom", "14", 2},
      {"b", R"({"state": "done", "multitaskID": "b", "tasks": [{"state": "unknown"}]})", 2, "",
       "16", -1},
      {"c", R"({"state": "running", "multitaskID": "c"})", 1, "", nullptr, -1},
      {"d", "", 2, "", "16", -1},
      {"e", R"({"state": "done", "multitaskID": "e", "tasks": [{"state": "ok", "detect": NAV}]})",
       2, "", "15", 1},
      {"f",
       R"({"state": "done", "multitaskID": "f", "tasks": [{"state": "ok", "detect": SILENT}]})", 2,
       "", "15", 1},
      {"g", R"({"state": "done", "multitaskID": "g", "tasks": [{"state": "timeout"}]})", 2,
       "Timeout occured", "16", -1},
      {"h", R"({"state": "done", "multitaskID": "h", "tasks": [{"state": "ok", "detect": null}]})",
       2, "", "15", 1},
  };
  std::string results = "{";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    AddSubmitted(cases[i].id, Bytes(16, static_cast<std::uint8_t>(i + 1)));
    std::string element = cases[i].element;
    // The row for "d" is already in the database at this point, so the service asks for it and
    // gets a reply in which it does not appear.
    if (element.empty()) continue;
    // Replaces the first occurrence of a placeholder and does nothing when the element has none,
    // so all three can be tried on every element.
    auto put = [&](const std::string& from, const std::string& to) {
      if (auto at = element.find(from); at != std::string::npos)
        element.replace(at, from.size(), to);
    };
    put("DETECT0", Detect("Trojan.X", 0));
    put("NAV", Detect("not-a-virus:Adware.Y", 0));
    put("SILENT", Detect("Trojan.Z", 6));
    results += std::string(results.size() > 1 ? "," : "") + "\"" + cases[i].id + "\": " + element;
  }
  Control("set", R"({"results": )" + results + "}}");
  service_->RetrievePendingMultitasks();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const auto task = Submitted(c.id);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->state, c.state);
    EXPECT_EQ(task->error, c.error);
    const auto cached = Cached(Bytes(16, static_cast<std::uint8_t>(i + 1)));
    // The hash is derived from the index in the same way as when the rows were added; -1 stands
    // for a missing record, since the states are positive.
    EXPECT_EQ(cached ? static_cast<int>(cached->state) : -1, c.cache_state);
    int events = 0;
    for (const char* id : {"14", "15", "16"}) {
      for (const auto& line : agent_.events.Of(id)) {
        // The prefix, for example "14|a|", ends in a separator so that an id cannot match a longer
        // one that begins with it.
        if (line.rfind(std::string(id) + "|" + c.id + "|", 0) != 0) continue;
        ++events;
        EXPECT_STREQ(id, c.event);
      }
    }
    // Together with the comparison above this means exactly one event, of the expected kind, and
    // no second one of another kind.
    EXPECT_EQ(events, c.event ? 1 : 0);
  }
  // The timed-out and the lost multitasks went to the health statistics.
  std::lock_guard<std::mutex> guard(agent_.mutex);
  EXPECT_EQ(agent_.health.size(), 3u);
}

// An error status fails the call, yet the multitasks it asked for are completed with the standard
// text for the status, "Bad Request", and not with the reply body "no".
TEST_F(SandboxFlowTest, ErrorRepliesCompleteEveryRequestedMultitask) {
  AddSubmitted("x", Bytes(16, 1));
  AddSubmitted("y", Bytes(16, 2));
  Control("force", R"({"route": "get_multitasks", "status": 400, "body": "no"})");
  EXPECT_THROW(service_->RetrievePendingMultitasks(), VELTA::ProductError);
  EXPECT_EQ(Submitted("x")->error, "Bad Request");
  EXPECT_EQ(Submitted("y")->error, "Bad Request");
  EXPECT_TRUE(service_->status().lastRequestFailed.load());

  AddSubmitted("z", Bytes(16, 3));
  // The status is fine this time, but the state is a number and the element names no multitask, so
  // the answer cannot be assigned to any request.
  Control("force",
          R"({"route": "get_multitasks", "status": 200, "body": "{\"data\": [{\"state\": 5}]}"})");
  service_->RetrievePendingMultitasks();  // broken structure: every pending one is malformed
  EXPECT_EQ(Submitted("z")->state, 2u);
  ASSERT_FALSE(agent_.events.Of("16").empty());
  // Earlier multitasks may have left lines of their own, so the last one is compared. The hash of
  // sixteen bytes of 3 is written as 32 hex digits, and the error text at the end is empty.
  EXPECT_EQ(agent_.events.Of("16").back(), "16|z|03030303030303030303030303030303|C:\\z.exe|");
}

TEST_F(SandboxFlowTest, APassAsksForAtMostOneHundred) {
  for (int i = 0; i < 150; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "t%03d", i);
    // The counter stays below 256, so the cast loses nothing and all 150 rows have different
    // hashes as well as different ids.
    AddSubmitted(id, Bytes(16, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(service_->ListPendingMultitasks().size(), 100u);
}

TEST_F(SandboxFlowTest, TheServerCacheFillsTheLocalCache) {
  const Bytes hash(16, 0x77);
  // Nothing anywhere: null, nothing written.
  EXPECT_FALSE(service_->QueryDetectsByLocalCache(hash));
  EXPECT_FALSE(Cached(hash).has_value());
  // The severity is passed as a JSON null, which the query below must turn into 100.
  Control("set", R"({"cache": {")" + Hex(hash) + R"(": )" + Detect("Trojan.A", 0, "null") + "}}");
  auto detects = service_->QueryDetectsByLocalCache(hash);
  ASSERT_TRUE(detects);
  EXPECT_EQ(detects->Decision.at(0).Severity, 100u);
  ASSERT_TRUE(Cached(hash).has_value());
  EXPECT_EQ(Cached(hash)->state, 2u);
  // A verdict from the server's cache belongs to no multitask, so the hex form of the package hash
  // takes the place of the task id.
  EXPECT_EQ(Cached(hash)->taskId, Hex(hash));
  // Two requests: the first query, which found nothing, also asked the server, and its miss was
  // not remembered.
  EXPECT_EQ(RequestsTo("GET", "/ssb/v1/cache/" + Hex(hash)).size(), 2u);
  // Found locally now: the server is not asked again.
  ASSERT_TRUE(service_->QueryDetectsByLocalCache(hash));
  EXPECT_EQ(RequestsTo("GET", "/ssb/v1/cache/" + Hex(hash)).size(), 2u);
  // A clean answer replaces the record.
  Control("set", R"({"cache": {")" + Hex(hash) +
                     R"(": {"ZORRecordCount": 0, "ZORBaseVersion": "", "SandboxRecordCount": 0,)"
                     R"( "SandboxBaseVersion": "", "ScannerVersion": "", "Verdicts": []}}})");
  // This query goes to the server even though a local record exists, which is how state 2 gets
  // replaced by 1.
  ASSERT_TRUE(service_->QueryDetectsBySandboxCache(hash));
  EXPECT_EQ(Cached(hash)->state, 1u);
  // The object name between the separators is empty, as no multitask was submitted for this hash.
  EXPECT_EQ(agent_.events.Of("17").back(), "17|" + Hex(hash) + "||1");
  // A broken answer fails the query.
  Control("set", R"({"cache": {")" + Hex(hash) + R"(": {"Verdicts": []}}})");
  // The document lacks the version and count fields, so it is an error and not taken as an empty,
  // clean verdict.
  EXPECT_EQ(CodeOf([&] { service_->QueryDetectsBySandboxCache(hash); }), 1401u);
  EXPECT_EQ(agent_.events.Of("22").size(), 1u);

  service_->PurgeLocalCache();
  EXPECT_FALSE(Cached(hash).has_value());
  EXPECT_EQ(agent_.events.Of("18").size(), 1u);
}

// A package is in analysis once the server took it under its own multitask
// id ("mt-N"): the package hash finds it among the tasks in flight.
TEST_F(SandboxFlowTest, QueriesWhileAPackageIsAnalysedOrTheFeatureIsOff) {
  const Bytes hash = WriteIn("busy");
  Submit(3, L"S-1-5-21-7", hash, "busy");
  // Both conditions are needed: with the request gone and the task recorded, the 1416 below comes
  // from the analysis and not from the queue.
  ASSERT_TRUE(Wait([&] { return Submitted("mt-1").has_value() && !Queued(hash).has_value(); }));
  EXPECT_EQ(CodeOf([&] { service_->QueryDetectsByLocalCache(hash); }), 1416u);
  // The query was refused before the server's cache was asked.
  EXPECT_TRUE(RequestsTo("GET", "/ssb/v1/cache/" + Hex(hash)).empty());
  // The same package again while it is analysed: not queued a second time.
  WriteIn("again");
  Submit(3, L"S-1-5-21-7", hash, "again");
  // The file is left to the caller even though deletion was allowed, because the submission did
  // not take it over.
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "in" / "again.tar"));
  EXPECT_FALSE(std::filesystem::exists(QueueFile(hash)));
  EXPECT_FALSE(Queued(hash).has_value());
  Configure(false);
  agent_.commutator.Fire(VELTA::BL::ApplicationSettingsChangedSignal{13, 0, 0});
  // The same hash gave 1416 above; with the feature off, that refusal takes precedence over the
  // analysis still under way.
  EXPECT_EQ(CodeOf([&] { service_->QueryDetectsByLocalCache(hash); }), 1400u);
  EXPECT_EQ(CodeOf([&] { service_->QueryDetectsByTaskId(L"x"); }), 1400u);
  EXPECT_FALSE(service_->QueryDetectsBySandboxCache(hash));  // no client without Enable
}

TEST_F(SandboxFlowTest, AnAgreedNewBaseVersionPurgesTheLocalCache) {
  // Builds a server status from pairs of an active flag and a base version, one pair per node.
  auto status = [](std::initializer_list<std::pair<bool, const char*>> nodes) {
    std::string text = R"({"nodes": [)";
    bool first = true;
    for (const auto& [active, version] : nodes) {
      text += std::string(first ? "" : ",") + R"({"active": )" + (active ? "true" : "false") +
              R"(, "SandboxBaseVersion": ")" + version + "\"}";
      first = false;
    }
    return web::json::value::parse(text + "]}");
  };
  // The first version ever seen is just remembered: there was none to differ from, so nothing is
  // purged.
  service_->UpdateCachedBaseVersion(status({{true, "v1"}}));
  EXPECT_EQ(service_->GetCachedBaseVersion(), L"v1");
  EXPECT_TRUE(agent_.events.Of("18").empty());
  // The two active nodes disagree, so neither version is adopted and v1 stays.
  service_->UpdateCachedBaseVersion(status({{true, "v2"}, {true, "v3"}}));
  EXPECT_EQ(service_->GetCachedBaseVersion(), L"v1");
  // Both active nodes say v2 and the inactive node with v9 does not count, so v2 replaces v1 and
  // the local cache is purged once.
  service_->UpdateCachedBaseVersion(status({{true, "v2"}, {false, "v9"}, {true, "v2"}}));
  EXPECT_EQ(service_->GetCachedBaseVersion(), L"v2");
  EXPECT_EQ(agent_.events.Of("18").size(), 1u);
  // A status without nodes changes nothing and does not throw.
  service_->UpdateCachedBaseVersion(web::json::value::parse(R"({"no": 1})"));
  EXPECT_EQ(service_->GetCachedBaseVersion(), L"v2");
}

}  // namespace
}  // namespace sandbox_testing
