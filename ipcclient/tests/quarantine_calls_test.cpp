#include <gtest/gtest.h>

#include "ipcclient/systemmonitoragentcontroller.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/runtime.h"

namespace VELTA {
namespace {

namespace cr = ControlRpc;
using testing::Field;
using testing::PipeChunk;
using testing::ScriptedControlServer;

class CollectIds : public QB::ReceiveAllIds {
 public:
  void Receive(const std::int64_t* ids, std::uint32_t count) override {
    EXPECT_EQ(ids, buffer());
    chunks.push_back(count);
    all.insert(all.end(), ids, ids + count);
  }
  std::vector<std::uint32_t> chunks;
  std::vector<std::int64_t> all;
};

class QuarantineCallsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    server_ = std::make_unique<ScriptedControlServer>();
    client_ = std::make_unique<SystemMonitorAgentController>();
    ASSERT_EQ(client_->RegisterClient(), 0);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    platform::rpc::testing::ResetRuntime();
    HostRootTest::TearDown();
  }

  std::unique_ptr<ScriptedControlServer> server_;
  std::unique_ptr<SystemMonitorAgentController> client_;
};

std::vector<std::int64_t> Ids(std::size_t n) {
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(i) * 3 + 1;
  return ids;
}

TEST_F(QuarantineCallsTest, IdPipeHandsOnChunksOfAtMost1024Ids) {
  const std::vector<std::int64_t> ids = Ids(3000);
  struct Case {
    std::size_t server_chunk;
    std::vector<std::uint32_t> expected;
  };
  // A chunk larger than the receiver's buffer is handed on in pieces.
  const std::vector<Case> cases = {{1000, {1000, 1000, 1000}}, {3000, {1024, 1024, 952}}};
  for (const Case& c : cases) {
    server_->Pipe(ScriptedControlServer::IdChunks(ids, c.server_chunk));
    CollectIds receiver;
    EXPECT_EQ(receiver.buffer()[0], -1);  // filled with 0xFF
    EXPECT_EQ(client_->GetQBIdsByFilter(L"status = 4", receiver), 0);
    EXPECT_EQ(receiver.chunks, c.expected) << c.server_chunk;
    EXPECT_EQ(receiver.all, ids);
  }
  EXPECT_EQ(server_->calls().back().fields,
            (std::vector<Field>{Field(std::int64_t{1}), Field(std::wstring(L"status = 4"))}));
}

TEST_F(QuarantineCallsTest, MalformedPipeChunksFailTheCall) {
  PipeChunk odd;
  odd.bytes.assign(12, 1);  // one and a half ids
  odd.element_size = 1;
  struct Case {
    const char* name;
    std::vector<PipeChunk> chunks;
    bool end;
    std::vector<PipeChunk> extra;
  };
  const std::vector<Case> cases = {
      {"not whole ids", {odd}, true, {}},
      {"data after the end", {}, true, ScriptedControlServer::IdChunks(Ids(2), 2)},
  };
  for (const Case& c : cases) {
    // A broken connection takes its contexts with it: each case registers anew.
    ASSERT_EQ(client_->RegisterClient(), 0);
    server_->Pipe(c.chunks, c.end, c.extra);
    CollectIds receiver;
    try {
      client_->GetQBIdsByFilter(L"", receiver);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.status(), 1783u) << c.name;
    }
    EXPECT_TRUE(receiver.all.empty()) << c.name;
  }
}

TEST_F(QuarantineCallsTest, FiltersThatLeaveNoRoomForTheTerminatorAreRefused) {
  const std::wstring fits(1023, L'a');
  const std::wstring too_long(1024, L'a');
  std::vector<std::int64_t> ids = {77};
  CollectIds receiver;
  EXPECT_EQ(client_->GetQBIdsByFilter(too_long, receiver), 6);
  EXPECT_EQ(client_->GetQBIdsByFilter2Checked(too_long, ids), 6);
  EXPECT_EQ(ids, std::vector<std::int64_t>{77});
  EXPECT_EQ(server_->calls().size(), 1u);  // the registration only

  server_->Answer<cr::GetQBIdsByFilter2>(0, cr::IdArrayOut{{5, 6}});
  EXPECT_EQ(client_->GetQBIdsByFilter2Checked(fits, ids), 0);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 6}));
  const auto call = server_->calls().back();
  ASSERT_EQ(call.in.size(), 4u + 2048u);
  EXPECT_EQ(call.in[4 + 2 * 1022], 'a');
  EXPECT_EQ(call.in[4 + 2 * 1023], 0);  // the terminator's place

  EXPECT_EQ(client_->GetQBIdsByFilter2Checked(L"", ids), 0);
  const auto empty = server_->calls().back();
  EXPECT_EQ(std::vector<std::uint8_t>(empty.in.begin() + 4, empty.in.end()),
            std::vector<std::uint8_t>(2048, 0));
}

TEST_F(QuarantineCallsTest, RowsConvertFromADefaultObject) {
  cr::QbRpcRow row;
  row.id = 12;
  row.path = L"C:\\dir\\";
  row.name = L"f.exe";
  row.virname = L"EICAR";
  row.virtype = 2;
  row.level = 5;
  row.time = 1700000000;
  row.size = 0x0000000500000010ull;  // a high half the record cannot keep
  row.status = 105;
  row.sent = 1;
  row.user = L"DOMAIN\\user";
  server_->Answer<cr::GetQBRowsByIds>(0, cr::RowArrayOut{{row, row}});
  const std::int64_t ids[] = {12, 12};
  std::vector<qb::object> rows(5);
  ASSERT_EQ(client_->GetQBRowsByIdsChecked(ids, 2, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  const qb::object& object = rows[0];
  EXPECT_EQ(object.id, 12);
  EXPECT_EQ(object.path, L"C:\\dir\\");
  EXPECT_EQ(object.name, L"f.exe");
  EXPECT_EQ(object.virname, L"EICAR");
  EXPECT_EQ(object.user, L"DOMAIN\\user");
  EXPECT_EQ(object.virtype, 2);
  EXPECT_EQ(object.level, 5);
  EXPECT_EQ(object.time, 1700000000);
  EXPECT_EQ(object.size, 0x10u);
  EXPECT_EQ(object.status, 105);
  EXPECT_EQ(object.sent, 1);
  // The row carries no uuid: each record keeps the fresh one it was made with.
  EXPECT_EQ(object.uuid.size(), 38u);
  EXPECT_NE(rows[0].uuid, rows[1].uuid);
  EXPECT_EQ(server_->calls().back().fields,
            (std::vector<Field>{Field(std::int64_t{1}), Field(std::int64_t{2}),
                                Field(std::int64_t{12}), Field(std::int64_t{12})}));
}

TEST_F(QuarantineCallsTest, RowArraysAreReplacedOnlyOnSuccess) {
  std::vector<qb::object> rows(3);
  server_->Answer<cr::GetQBRows>(5, cr::RowArrayOut{{cr::QbRpcRow{}}});
  EXPECT_EQ(client_->GetQBRowsChecked(0, 10, L"", rows), 5);
  EXPECT_EQ(rows.size(), 3u);
  server_->Answer<cr::GetQBRows>(0, cr::RowArrayOut{});
  EXPECT_EQ(client_->GetQBRowsChecked(0, 10, L"", rows), 0);
  EXPECT_TRUE(rows.empty());
}

TEST_F(QuarantineCallsTest, RowByUuid) {
  qb::object object;
  object.name = L"kept";
  server_->Answer<cr::GetQBRowByUuid>(0, cr::RowPointerOut{});
  EXPECT_EQ(client_->GetQBRowByUuidChecked(L"{missing}", object), 323);
  EXPECT_EQ(object.name, L"kept");
  cr::QbRpcRow row;
  row.name = L"found";
  server_->Answer<cr::GetQBRowByUuid>(0, cr::RowPointerOut{row});
  EXPECT_EQ(client_->GetQBRowByUuidChecked(L"{u}", object), 0);
  EXPECT_EQ(object.name, L"found");
}

TEST_F(QuarantineCallsTest, AttributesPathIsTheLocationFollowedByTheUuid) {
  cr::QbRpcAttributes attrs;
  attrs.attributes = 0x21;
  attrs.creation_time = 1;
  attrs.access_time = 2;
  attrs.write_time = 3;
  attrs.uuid = L"{0a1b}";
  attrs.location = L"C:\\ProgramData\\Quarantine\\";
  attrs.rights = {1, 2};
  attrs.origin_path = L"C:\\dir\\f.exe";
  server_->Answer<cr::GetQBObjectAttrs>(0, attrs);
  QbObjectAttributes out;
  ASSERT_EQ(client_->GetQBObjectAttrs(8, out), 0);
  EXPECT_EQ(out.path, L"C:\\ProgramData\\Quarantine\\{0a1b}");
  EXPECT_EQ(out.rights, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(out.attributes, 0x21u);
  EXPECT_EQ(out.origin_path, L"C:\\dir\\f.exe");
  EXPECT_EQ(out.creation_time, 1);
  EXPECT_EQ(out.access_time, 2);
  EXPECT_EQ(out.write_time, 3);
  EXPECT_EQ(server_->calls().back().fields,
            (std::vector<Field>{Field(std::int64_t{1}), Field(std::int64_t{8})}));
}

TEST_F(QuarantineCallsTest, RemoveReportNamesTheObjectThatFailed) {
  server_->Answer<cr::RemoveQBObjects>(5, cr::QbRpcRemoveReport{22, L"f.exe"});
  const std::int64_t ids[] = {21, 22, 23};
  QbRemoveReport report;
  EXPECT_EQ(client_->RemoveQBObjectsChecked(ids, 3, report), 5);
  EXPECT_EQ(report.id, 22);
  EXPECT_EQ(report.name, L"f.exe");
}

TEST_F(QuarantineCallsTest, OutValuesWrittenWhateverTheResult) {
  server_->Answer<cr::AddQBObject>(5, cr::IdOut{0});
  server_->Answer<cr::SizeOfQB>(5, cr::CountOut{0});
  server_->Answer<cr::GetQBPackedFile>(5, cr::TextArg{});
  std::int64_t id = 99;
  std::uint32_t count = 99;
  std::wstring path = L"old";
  EXPECT_EQ(client_->AddQBObject(L"C:\\f.exe", id), 5);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(client_->SizeOfQB(L"", count), 5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(client_->GetQBPackedFile(3, path), 5);
  EXPECT_TRUE(path.empty());
  // The object reference of 42 carries the path and id 0.
  EXPECT_EQ(server_->calls()[1].fields,
            (std::vector<Field>{Field(std::int64_t{1}), Field(std::int64_t{0}),
                                Field(std::wstring(L"C:\\f.exe"))}));

  server_->Answer<cr::AddQBObject3>(0, cr::IdOut{41});
  EXPECT_EQ(client_->AddQBObject3(L"C:\\tmp\\x", L"C:\\dir\\x", {7}, 0x20, 1, 2, 3, id), 0);
  EXPECT_EQ(id, 41);
  server_->Answer<cr::RestoreQBObject>(0, cr::TextArg{L"C:\\dir\\x"});
  EXPECT_EQ(client_->RestoreQBObject(41, L"", 1, 0, path), 0);
  EXPECT_EQ(path, L"C:\\dir\\x");
  EXPECT_EQ(
      server_->calls().back().fields,
      (std::vector<Field>{Field(std::int64_t{1}), Field(std::int64_t{41}), Field(std::wstring()),
                          Field(std::int64_t{1}), Field(std::int64_t{0})}));
}

}  // namespace
}  // namespace VELTA
