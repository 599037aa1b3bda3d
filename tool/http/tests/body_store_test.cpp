#include "tool/http/body_store.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "tool/web/io_data.h"

namespace http {
namespace {

class BodyStoreTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    set_storage_settings({});
    HostRootTest::TearDown();
  }
};

std::uint32_t KindOf(std::uint32_t length) {
  auto store = make_body_store(length);
  return dynamic_cast<web::io_property&>(*store).kind();
}

TEST_F(BodyStoreTest, SmallKnownBodiesStayInMemoryOthersGoToAFile) {
  EXPECT_EQ(memory_body_limit(), 131070u);
  EXPECT_EQ(KindOf(0), web::io_property::kMemory);
  EXPECT_EQ(KindOf(131070), web::io_property::kMemory);
  EXPECT_EQ(KindOf(131071), web::io_property::kFile);
  EXPECT_EQ(KindOf(kUnknownLength), web::io_property::kFile);
}

TEST_F(BodyStoreTest, FollowsTheNetworkSettings) {
  ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\http-temp\\"), ERROR_SUCCESS);
  set_storage_settings({1, L"C:\\http-temp"});
  EXPECT_EQ(KindOf(65535), web::io_property::kMemory);
  auto store = make_body_store(65536);
  std::wstring path;
  ASSERT_TRUE(dynamic_cast<web::io_property&>(*store).file_name(&path));
  EXPECT_EQ(path.rfind(L"C:\\http-temp\\", 0), 0u);
}

}  // namespace
}  // namespace http
