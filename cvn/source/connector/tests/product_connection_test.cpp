/*
 * Checks how a ProductConnection manages its channel to the main service and how results reach its
 * callers. The channel is made by the first operation that needs it: procedure 4 registers it,
 * procedure 6 unregisters it, and later operations share it. The scripted server records the
 * procedures called, so the tests count registrations as well as looking at returned values. The
 * rest covers product codes passed through, empty answers and a service that is not running.
 */
#include "connector/product_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cvn/source/connector/tests/connector_testing.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system/velta_error.h"

namespace VELTA::CVN::Facade {
namespace {

namespace cr = VELTA::ControlRpc;
using VELTA::testing::ScriptedControlServer;

// Holds a server, a log capture and one connection without a channel, so each test decides which
// operation creates the channel.
class ProductConnectionTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    server_ = std::make_unique<ScriptedControlServer>();
  }
  void TearDown() override {
    // The connection goes first, while the server it talks to still exists. The host root
    // underneath both is taken down last.
    connection_.reset();
    server_.reset();
    HostRootTest::TearDown();
  }

  std::size_t Calls(std::uint16_t procedure) const {
    const auto procedures = server_->procedures();
    return static_cast<std::size_t>(std::count(procedures.begin(), procedures.end(), procedure));
  }

  std::unique_ptr<ScriptedControlServer> server_;
  // Members are built in the order written and destroyed in reverse, so the capture is in place
  // before the connection is built and outlives it.
  testing::ScopedCapture capture_;
  // This runs before SetUp starts the server, which works because building a connection contacts
  // nobody.
  std::unique_ptr<ProductConnection> connection_ =
      std::make_unique<ProductConnection>(TracerProvider());
};

TEST_F(ProductConnectionTest, CreatesAndRegistersTheChannelOnceForConcurrentCallers) {
  cr::Out<24> settings;
  settings.bytes = {1, 2, 3};
  server_->Answer<24>(0, settings);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] {
      // Every thread has its own blob, so the connection is the one thing they share.
      Blob blob;
      EXPECT_EQ(connection_->GetSettings(1, blob), 0);
      EXPECT_EQ(blob, (Blob{1, 2, 3}));
    });
  }
  for (auto& thread : threads) thread.join();
  // Four callers may all find no channel at the same moment, yet one registration has to serve
  // them. The counts are read after the joins, when all calls have ended.
  EXPECT_EQ(Calls(4), 1u);
  EXPECT_EQ(Calls(24), 4u);
  EXPECT_EQ(capture_.sink().count("400 ProductConnection: channel created"), 1u);
}

// A refused registration is not kept: the call it served fails, and the
// next operation registers again instead of failing until the service is
// seen stopping.
TEST_F(ProductConnectionTest, ARefusedRegistrationIsTriedAgainByTheNextOperation) {
  cr::Out<24> settings;
  settings.bytes = {4, 5};
  server_->Answer<24>(0, settings);
  server_->Answer<4>(15);
  Blob blob;
  // The unregistered channel's call fails, by its code or its exception.
  bool failed = true;
  try {
    failed = connection_->GetSettings(1, blob) != 0;
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(blob.empty());
  EXPECT_EQ(capture_.sink().count("200 ProductConnection: registration refused: 15"), 1u);
  EXPECT_EQ(capture_.sink().count("ProductConnection: channel created"), 0u);

  server_->Answer<4>(0);
  EXPECT_EQ(connection_->GetSettings(1, blob), 0);
  EXPECT_EQ(blob, (Blob{4, 5}));
  EXPECT_EQ(connection_->GetSettings(1, blob), 0);
  // One registration was refused and one accepted. The third GetSettings call reuses the accepted
  // channel and adds none.
  EXPECT_EQ(Calls(4), 2u);
  EXPECT_EQ(capture_.sink().count("400 ProductConnection: channel created"), 1u);
}

TEST_F(ProductConnectionTest, ReleaseUnregistersAndRecreateDropsWithoutUnregistering) {
  // With no channel there is nothing to unregister, so the server sees no call, though the release
  // is still logged.
  connection_->ReleaseChannel();
  EXPECT_TRUE(server_->procedures().empty());
  EXPECT_EQ(capture_.sink().count("400 ProductConnection: channel released"), 1u);

  connection_->RecreateChannel();  // no channel yet: created silently
  EXPECT_EQ(capture_.sink().count("400 ProductConnection: channel created"), 1u);
  EXPECT_EQ(capture_.sink().count("300 ProductConnection: service velta has been terminated"), 0u);
  connection_->RecreateChannel();
  EXPECT_EQ(capture_.sink().count("300 ProductConnection: service velta has been terminated or "
                                  "unexpectedly closed and wil be recreated"),
            1u);
  // Both RecreateChannel calls registered a new channel. The old one was dropped without procedure
  // 6, because its service is taken to be gone.
  EXPECT_EQ(Calls(4), 2u);
  EXPECT_EQ(Calls(6), 0u);

  connection_->ReleaseChannel();
  EXPECT_EQ(Calls(6), 1u);
}

TEST_F(ProductConnectionTest, TaskCallsMarkedErrorCodeReturnTheProductCode) {
  // A product code is handed back as the return value and does not raise an exception.
  server_->Answer<15>(503);
  server_->Answer<9>(0, cr::Out<9>{L"rt-1"});
  EXPECT_EQ(connection_->CreatePersistentTaskEx(L"p", 0x1001, 2, L"n", L"ignored"), 503);
  std::wstring rtid;
  EXPECT_EQ(connection_->PreparePersistentTaskStart(L"p", rtid), 0);
  EXPECT_EQ(rtid, L"rt-1");
  server_->Answer<12>(7);
  EXPECT_EQ(connection_->StartTask(L"rt-1"), 7);
}

TEST_F(ProductConnectionTest, QuarantineResults) {
  // Result 0 with no rows means that the object does not exist, which is kept apart from a failed
  // call.
  cr::Out<40> none;
  server_->Answer<40>(0, none);
  qb::object row;
  EXPECT_EQ(connection_->FindObject(5, row), Lookup::kAbsent);

  cr::Out<40> found;
  found.rows.push_back(cr::QbRpcRow{});
  found.rows.back().id = 5;
  found.rows.back().path = L"C:\\q\\";
  server_->Answer<40>(0, found);
  EXPECT_EQ(connection_->FindObject(5, row), Lookup::kFound);
  EXPECT_EQ(row.path, L"C:\\q\\");

  // The call succeeds but names no restored file, and that counts as not restored.
  server_->Answer<47>(0, cr::Out<47>{L""});
  std::wstring restored;
  EXPECT_FALSE(connection_->RestoreObject(5, L"", 0, 0, restored));
  server_->Answer<47>(0, cr::Out<47>{L"C:\\restored.txt"});
  EXPECT_TRUE(connection_->RestoreObject(5, L"", 0, 0, restored));

  // An empty list is a success that needs no round trip, so the number of calls must not change.
  const std::size_t before = server_->procedures().size();
  EXPECT_TRUE(connection_->RestoreObjects({}));
  EXPECT_EQ(server_->procedures().size(), before);

  cr::Out<43> page;
  page.rows.resize(2);
  page.rows[0].id = 11;
  page.rows[1].id = 12;
  server_->Answer<43>(0, page);
  // Starts with a stale id to show that the page replaces the vector's content and does not append
  // to it.
  std::vector<std::int64_t> ids = {99};
  EXPECT_TRUE(connection_->GetObjectIdsPage(0, 10, ids));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{11, 12}));
}

TEST_F(ProductConnectionTest, ServiceDownRaisesOrReturnsMinusOneAsEachCallSays) {
  // The same lost service shows in three ways: an exception, the result -1, or kUnavailable. The
  // last keeps "could not ask" apart from kAbsent.
  server_.reset();
  Blob blob;
  EXPECT_THROW(connection_->GetAllTasksRuntimeInfo(blob), VELTA::RpcError);
  EXPECT_EQ(connection_->GetTaskInfoByPersistentId(L"p", blob), -1);
  EXPECT_EQ(connection_->Shutdown(), -1);
  qb::object row;
  EXPECT_EQ(connection_->FindObject(1, row), Lookup::kUnavailable);
  EXPECT_EQ(capture_.sink().count("200 ProductConnection: Getting quarantine object failed because "
                                  "no connection to service"),
            1u);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
