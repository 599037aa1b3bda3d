/*
 * Seeds an event store with rows, asks the builder for a chain of one kind, and reads the
 * resulting archive back by its threat id to check its nodes, edges and metadata. The rows go in
 * before the build, because the builder gets the processes, files and connections around a
 * detection from the store. Process chain tests share one small family of processes, while the
 * others start from the plain fixture and add what they need. Failure and limit tests also look at
 * the work folder, the detects folder and the list of announcements, so that a failed build is
 * seen to leave no trace.
 */
#include "velta/kill_chain/builder/kill_chain_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/esent/test_control.h"
#include "velta/kill_chain/builder/chain_walk.h"
#include "velta/kill_chain/builder/data_source.h"
#include "velta/kill_chain/builder/tests/builder_fixture.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace test = platform::esent::test;

// A parent, the detected child that wrote a file and opened a connection,
// and a grandchild.
class ProcessChainTest : public BuilderTest {
 protected:
  // Processes 1, 2 and 3 form a line of parent, child and grandchild, and the file and the
  // connection belong to process 2. Tests that detect process 2 therefore have something to find
  // both above and below it. Further rows that a test inserts add to this family.
  void SetUp() override {
    BuilderTest::SetUp();
    // The bytes 0xFF and 0xFE can't occur in UTF-8. They test that a bad command line is repaired
    // on the way to JSON: each of the two comes out as one replacement character, EF BF BD.
    storage_->Insert(Spawn(1, 0, "explorer.exe \xff\xfe bad"));
    storage_->Insert(Image(1, "C:\\Windows\\explorer.exe"));
    storage_->Insert(Spawn(2, 1));
    storage_->Insert(Image(2, "C:\\Temp\\child.exe"));
    storage_->Insert(Spawn(3, 2));
    storage_->Insert(Created(2, "C:\\Temp\\dropped.dll", 0x01));
    storage_->Insert(Connection(2, "203.0.113.7"));
  }
};

TEST_F(ProcessChainTest, ADetectedProcessBecomesAnArchiveOfItsChain) {
  builder().Build(build_process_kill_chain(Detection(2)));

  // The archive takes its name from the threat id, and the list must match exactly, so a stray
  // second file would fail the test as well.
  EXPECT_EQ(Files(kDetects),
            (std::vector<std::wstring>{L"0a1b2c3d-0000-4000-8000-00000000beef.zip"}));
  EXPECT_TRUE(Files(kWork).empty());
  const Archive a = Read(kThreat);
  EXPECT_EQ(a.entries, (std::vector<std::string>{std::string(kThreat) + ".json"}));
  // Not yet announced by the connector.
  EXPECT_NE(a.attributes & platform::fs::FILE_ATTRIBUTE_ARCHIVE, 0u);
  EXPECT_LE(a.size, kMaxArchiveBytes);

  const std::string threat = std::string("threat:") + kThreat;
  // The file row seeded with 0x01 appears under an id taken from its stored identity, not from its
  // path. A file the store doesn't know is named by its path instead, as the download test shows.
  const std::string file = "file:f001";
  const std::string connection = "connection:10.0.0.5:49152>203.0.113.7:443";
  for (const std::string& id : {threat, UpidId(1), UpidId(2), UpidId(3), file, connection})
    EXPECT_NE(a.Node(id), nullptr) << id;
  // Edges run from cause to effect: threat to detected object, parent to child, process to what it
  // made. Swapping the two ids makes HasEdge look for a different edge.
  EXPECT_TRUE(a.HasEdge(threat, UpidId(2), "detected"));
  EXPECT_TRUE(a.HasEdge(UpidId(1), UpidId(2), "parent"));
  EXPECT_TRUE(a.HasEdge(UpidId(2), UpidId(3), "parent"));
  EXPECT_TRUE(a.HasEdge(UpidId(2), file, "created"));
  EXPECT_TRUE(a.HasEdge(UpidId(2), connection, "connected"));
  EXPECT_TRUE(a.HasEdge(UpidId(2), "file:1002", "image"));
  EXPECT_EQ(a.Node(UpidId(2))->at("type").as_string(), "process");
  EXPECT_EQ(a.Node(UpidId(2))->at("label").as_string(), "child.exe (pid 2)");
  EXPECT_EQ(a.Node(file)->at("type").as_string(), "file");
  EXPECT_EQ(a.Node(connection)->at("type").as_string(), "connection");
  // A text that is not UTF-8 is replaced, not a failed build.
  EXPECT_EQ(a.Node(UpidId(1))->at("metadata").at("command_line").as_string(),
            "explorer.exe \xEF\xBF\xBD\xEF\xBF\xBD bad");

  const auto& detection = a.metadata().at("detection");
  EXPECT_EQ(detection.at("threat_id").as_string(), kThreat);
  EXPECT_EQ(detection.at("kind").as_string(), "process");
  EXPECT_EQ(detection.at("verdict").as_string(), "EICAR-Test-File");
  EXPECT_EQ(detection.at("machine_guid").as_string(), "5b0f1e2a-1111-2222-3333-444455556666");
  EXPECT_EQ(detection.at("md5").as_string(), "44d88612fea8a8f36de82e1278abb02f");
  // A digest the detection doesn't carry is written as a JSON null, so the key is still there and
  // at() doesn't throw.
  EXPECT_TRUE(detection.at("sha256").is_null());
  EXPECT_EQ(detection.at("processing_mode").as_string(), "on access");
  EXPECT_EQ(detection.at("object").at("type").as_string(), "memory process");
  EXPECT_EQ(detection.at("time").as_number().to_uint64(), kNow + 10);
  EXPECT_EQ(detection.at("actions").size(), 2u);
  EXPECT_FALSE(a.metadata().at("cut").as_bool());

  EXPECT_EQ(announced(), (std::vector<std::string>{kThreat}));
  EXPECT_EQ(CountWith({"400 Kill chain built: id = ", kThreat, "kind = process"}), 1u);
}

TEST_F(ProcessChainTest, ADetectedFileComesWithTheProcessesThatMadeIt) {
  // No process id is given here. The path alone must lead to the creation row, from there to
  // process 2 that wrote it, and on to parent 1.
  builder().Build(build_file_kill_chain(Detection(std::nullopt, "C:\\Temp\\dropped.dll")));
  const Archive a = Read(kThreat);
  const std::string file = "file:f001";
  EXPECT_TRUE(a.HasEdge(std::string("threat:") + kThreat, file, "detected"));
  EXPECT_TRUE(a.HasEdge(UpidId(2), file, "created"));
  EXPECT_TRUE(a.HasEdge(UpidId(1), UpidId(2), "parent"));
  EXPECT_EQ(a.metadata().at("detection").at("kind").as_string(), "file");
}

TEST_F(ProcessChainTest, EventsOutsideTheWindowAreLeftOut) {
  // Eight days in units of 100 ns: 691,200 seconds times 10,000,000. The first factor is 64-bit
  // unsigned, so the product isn't computed in int, where it would overflow. The same process also
  // made the newer file, which shows that the window drops single rows and not the whole process.
  storage_->Insert(Created(2, "C:\\Temp\\old.txt", 0x02, kNow - 8ull * 24 * 3600 * 10000000));
  builder().Build(build_process_kill_chain(Detection(2)));
  const Archive a = Read(kThreat);
  EXPECT_NE(a.Node("file:f001"), nullptr);
  EXPECT_EQ(a.Node("file:f002"), nullptr);
}

// A file detected on download: the URL it came from (found by its MD5), the
// process that asked for it, and the process the detection names.
TEST_F(ProcessChainTest, ADownloadComesWithItsUrlAndTheProcessThatAskedForIt) {
  http_request_table request;
  request.timestamp = kNow;
  request.upid = 3;
  // This id and the response's request_id must be equal: the MD5 is held by the response and the
  // URL by the request, so the pair is what leads from the detected file to its URL.
  request.id = 9;
  request.url = "http://203.0.113.7/payload.bin";
  request.method = "GET";
  request.remote_address = "203.0.113.7";
  request.remote_port = 80;
  storage_->Insert(request);
  http_response_table response;
  response.timestamp = kNow + 1;
  response.upid = 3;
  response.request_id = 9;
  response.content_type = "application/octet-stream";
  // The same 16 bytes as the MD5 text in the fixture's detection,
  // 44d88612fea8a8f36de82e1278abb02f. Changing one without the other breaks the path to the URL.
  response.content_md5 = {0x44, 0xd8, 0x86, 0x12, 0xfe, 0xa8, 0xa8, 0xf3,
                          0x6d, 0xe8, 0x2e, 0x12, 0x78, 0xab, 0xb0, 0x2f};
  storage_->Insert(response);
  DetectDescription d = Detection(2, "C:\\Temp\\payload.bin");
  d.processing_mode = 0xD0000016;
  builder().Build(build_URL_kill_chain(d));
  const Archive a = Read(kThreat);
  const std::string file = "file:C:\\Temp\\payload.bin";
  const std::string url = "url:http://203.0.113.7/payload.bin";
  EXPECT_EQ(a.metadata().at("detection").at("kind").as_string(), "URL");
  EXPECT_TRUE(a.HasEdge(std::string("threat:") + kThreat, file, "detected"));
  EXPECT_TRUE(a.HasEdge(url, file, "downloaded"));
  EXPECT_TRUE(a.HasEdge(UpidId(3), url, "requested"));
  // Process 2 is linked because the detection names it, and process 3 because it made the request.
  // Both must appear, although the store holds no request by process 2.
  EXPECT_TRUE(a.HasEdge(UpidId(2), file, "downloaded"));
  EXPECT_TRUE(a.HasEdge(UpidId(2), UpidId(3), "parent"));
  EXPECT_EQ(a.Node(url)->at("type").as_string(), "url");
}

TEST_F(ProcessChainTest, AnEmailDetectionComesWithTheProcessThatReceivedIt) {
  DetectDescription d = Detection(2, "invoice.pdf.exe");
  d.object_type = 0xD000000B;
  builder().Build(build_email_kill_chain(d));
  const Archive a = Read(kThreat);
  EXPECT_EQ(a.Node("email:invoice.pdf.exe")->at("type").as_string(), "email");
  EXPECT_TRUE(a.HasEdge(UpidId(2), "email:invoice.pdf.exe", "received"));
  EXPECT_TRUE(a.HasEdge(UpidId(1), UpidId(2), "parent"));
  EXPECT_TRUE(a.HasEdge(UpidId(2), "file:f001", "created"));
}

// A process met again (the target of several injections, a child that
// injected into its parent first) is looked up once in a walk, and a
// process's HTTP requests are read once for its requests and responses.
TEST_F(ProcessChainTest, AWalkLooksEachProcessUpOnce) {
  // The injector goes into upid and its target into subject_upid. The offset gives the rows
  // distinct times, in the order in which they are numbered.
  const auto injection = [](std::uint64_t from, std::uint64_t into, std::uint64_t at) {
    inject_table row;
    row.timestamp = kNow + at;
    row.upid = from;
    row.subject_upid = into;
    return row;
  };
  // Three injections into the parent, which the walk already knows, then two into process 7, which
  // has no row in the store. Repeats of both sorts must cost no further look-up.
  for (std::uint64_t at = 1; at <= 3; ++at) storage_->Insert(injection(2, 1, at));
  for (std::uint64_t at = 4; at <= 5; ++at) storage_->Insert(injection(2, 7, at));
  storage_->Insert(injection(3, 2, 6));

  KillChainDataSource source(storage_);
  const ChainWalk walk = WalkKillChain(source, ChainKind::process, Detection(2), KillChainBounds{});
  // The detected process and its parent; the six lists of what process 2
  // did and its children; process 3 when it is first met as the injector of
  // process 2, and the unknown process 7 once; the six lists and children
  // of process 3.
  EXPECT_EQ(source.questions(), 2u + 7u + 2u + 7u);
  // A process the store can't describe still gets a node, so the injection into it isn't lost from
  // the graph.
  EXPECT_TRUE(walk.graph.Has(UpidId(7)));
  EXPECT_TRUE(walk.graph.Has(UpidId(3)));
}

// The detected object alone, for each kind whose object the store does not
// hold.
TEST_F(BuilderTest, AnObjectTheStoreDoesNotHoldGivesTheObjectAlone) {
  struct Case {
    std::function<void(KillChainBuilder&)> build;
    std::string object;
    std::string type;
  };
  const std::vector<Case> cases = {
      {[](KillChainBuilder& b) { b.Build(build_process_kill_chain(Detection(77))); }, UpidId(77),
       "process"},
      {[](KillChainBuilder& b) {
         b.Build(build_file_kill_chain(Detection(std::nullopt, "C:\\nowhere.exe")));
       },
       "file:C:\\nowhere.exe", "file"},
      {[](KillChainBuilder& b) {
         b.Build(build_memory_kill_chain(Detection(std::nullopt, "System Memory")));
       },
       "memory:System Memory", "memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    // All cases use the same threat id, so the archive of one case takes the place of the one
    // before, and Read sees the current case.
    c.build(builder());
    const Archive a = Read(kThreat);
    // The list is compared whole: a failed look-up must not bring in a parent, an image or any
    // other node.
    EXPECT_EQ(a.NodeIds(), (std::vector<std::string>{std::string("threat:") + kThreat, c.object}));
    EXPECT_EQ(a.Node(c.object)->at("type").as_string(), c.type);
    EXPECT_TRUE(a.HasEdge(std::string("threat:") + kThreat, c.object, "detected"));
  }
  EXPECT_EQ(announced().size(), cases.size());
}

TEST_F(BuilderTest, AStoreFailureFailsTheBuildWithItsReasonAndLeavesNothing) {
  storage_->Insert(Spawn(2, 1));
  // Armed after the insert, so that the failure meets the build's first table access and not the
  // seeding.
  test::FailNextCall("JetOpenTableA", JET_errDiskIO);
  try {
    builder().Build(build_process_kill_chain(Detection(2)));
    // Reached when Build returns normally. EXPECT_THROW would catch that too, but here the text of
    // the exception has to be examined.
    ADD_FAILURE() << "the build did not fail";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(
        text.find(std::string("kill chain build failed, id = ") + kThreat + ": process lookup"),
        std::string::npos)
        << text;
  }
  EXPECT_TRUE(Files(kDetects).empty());
  EXPECT_TRUE(Files(kWork).empty());
  EXPECT_TRUE(announced().empty());
}

TEST_F(BuilderTest, AnIdThatIsNoPlainFileNameNeverBecomesAPath) {
  for (const std::string& id :
       std::vector<std::string>{"..\\..\\evil", "a/b", "", "x:y", std::string(65, 'a'), "a b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(IsPlainKillChainId(id));
    DetectDescription d = Detection(2);
    d.threat_id = id;
    // Build itself refuses the id, so a caller that skips IsPlainKillChainId still can't place an
    // archive outside the folder.
    EXPECT_THROW(builder().Build(build_process_kill_chain(d)), std::runtime_error);
  }
  for (const char* id : {kThreat, "{0A1B}", "a_b"}) EXPECT_TRUE(IsPlainKillChainId(id));
  EXPECT_TRUE(Files(kDetects).empty());
  EXPECT_TRUE(announced().empty());
}

// 10,000 descendants: the node bound holds, the archive stays within what
// the connector announces, and the cut is recorded.
TEST_F(BuilderTest, AHugeTreeIsCutAtTheNodeBound) {
  std::vector<process_start_table> rows;
  rows.push_back(Spawn(1, 0));
  // Integer division gives 100 children to each of the processes 1 to 100: numbers 2 to 101 get
  // parent 1, 102 to 201 get parent 2, and 10001 gets 1 + 9999 / 100 = 100. The tree is wide but
  // just two levels deep, so it's the number of nodes that has to stop the walk.
  for (std::uint64_t n = 2; n <= 10001; ++n) rows.push_back(Spawn(n, 1 + (n - 2) / 100));
  Bulk(rows);
  builder().Build(build_process_kill_chain(Detection(1)));
  const Archive a = Read(kThreat);
  const std::size_t nodes = a.NodeIds().size();
  EXPECT_LE(nodes, KillChainBounds{}.max_nodes);
  // A lower limit as well, so that a builder that cuts nearly everything away doesn't pass.
  EXPECT_GT(nodes, 100u);
  EXPECT_LE(a.size, kMaxArchiveBytes);
  EXPECT_TRUE(a.metadata().at("cut").as_bool());
  EXPECT_NE(a.metadata().at("cut_reasons").serialize().find("node bound"), std::string::npos);
  EXPECT_NE(a.Node(UpidId(1)), nullptr);
  EXPECT_NE(a.Node(std::string("threat:") + kThreat), nullptr);
}

// Command lines that do not compress: the farthest processes go first and
// the near causes stay.
TEST_F(BuilderTest, AGraphLargerThanTheConnectorTakesLosesItsFarthestNodes) {
  std::vector<process_start_table> rows;
  // A fixed, nonzero start value makes the noise the same on each run. The xorshift steps below
  // would turn zero into zero for ever.
  std::uint64_t seed = 88172645463325252ull;
  auto noise = [&] {
    std::string text;
    for (int i = 0; i < 4000; ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      // The characters run from '!' (33) to 'z' (33 + 89 = 122), so each is one byte and valid
      // UTF-8, and none is replaced.
      text += static_cast<char>('!' + seed % 90);
    }
    return text;
  };
  rows.push_back(Spawn(1, 0));
  rows.push_back(Spawn(2, 1));
  // Numbers 3 to 32 are children of process 2, and 33 to 62 are one grandchild for each of them,
  // for example 40 under 10. The 60 command lines of 4,000 characters add up to 240,000
  // characters.
  for (std::uint64_t n = 3; n < 63; ++n) rows.push_back(Spawn(n, n < 33 ? 2 : n - 30, noise()));
  Bulk(rows);
  builder().Build(build_process_kill_chain(Detection(2)));
  const Archive a = Read(kThreat);
  EXPECT_LE(a.size, kMaxArchiveBytes);
  EXPECT_TRUE(a.metadata().at("cut").as_bool());
  // With 62 processes and the threat the graph is below the node bound, so size must be the sole
  // reason given.
  EXPECT_EQ(a.metadata().at("cut_reasons").serialize(), R"(["size limit"])");
  EXPECT_LT(a.metadata().at("nodes_kept").as_number().to_uint64(),
            a.metadata().at("nodes_found").as_number().to_uint64());
  EXPECT_NE(a.Node(UpidId(1)), nullptr);
  EXPECT_NE(a.Node(UpidId(2)), nullptr);
  // The grandchildren (two steps away) go before any child.
  EXPECT_EQ(a.Node(UpidId(40)), nullptr);
  EXPECT_NE(a.Node(UpidId(3)), nullptr);
  EXPECT_EQ(announced(), (std::vector<std::string>{kThreat}));
}

TEST_F(BuilderTest, ArchivesOlderThanTheEventsExpiryArePrunedAfterABuild) {
  builder().Build(build_memory_kill_chain(Detection(std::nullopt, "memory")));
  std::vector<platform::fs::DirectoryEntry> entries;
  ASSERT_EQ(platform::fs::ListDirectory(kDetects, &entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 1u);
  // More than the events' 168 hours after the archive was written, it is
  // older than the events it describes.
  const std::uint64_t written = entries[0].last_write_time;
  const std::uint64_t now = platform::CurrentClock()->NowFileTime();
  // The file's time comes from the file system and may be ahead of the test clock. The clock first
  // catches up, with the 100 ns difference divided by 10,000 to give milliseconds, and then moves
  // on by 169 hours, one more than the expiry. The comparison keeps the unsigned subtraction from
  // wrapping when the clock is already ahead.
  clock_->Advance(std::chrono::milliseconds((written > now ? written - now : 0) / 10000) +
                  std::chrono::hours(169));
  DetectDescription next = Detection(std::nullopt, "memory");
  // A different id gives the second archive its own name, so the first one can vanish through
  // pruning but not by being overwritten.
  next.threat_id = "11111111-2222-3333-4444-555555555555";
  builder().Build(build_memory_kill_chain(next));
  EXPECT_EQ(Files(kDetects),
            (std::vector<std::wstring>{L"11111111-2222-3333-4444-555555555555.zip"}));
  EXPECT_EQ(CountWith({"400 Kill chain: expired archive deleted, file = ", kThreat}), 1u);
}

TEST_F(BuilderTest, WhatAnInterruptedBuildLeftInTheWorkFolderGoesAtTheStart) {
  ASSERT_EQ(platform::fs::CreateDirectories(kWork), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::WriteFileBytes(kWork + L"half.zip", "PK", 2), ERROR_SUCCESS);
  // Getting the builder is enough to clear the folder; no Build is called. The leftover must
  // therefore be written before this line.
  builder();
  EXPECT_TRUE(Files(kWork).empty());
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
