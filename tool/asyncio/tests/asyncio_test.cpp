#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/testing/wait.h"
#include "platform/threading/completion_port.h"
#include "tool/asyncio/buffer.h"
#include "tool/asyncio/completion_port.h"
#include "tool/asyncio/operation.h"
#include "tool/pipe/conduit.h"

namespace asyncio {
namespace {

TEST(AsyncioBuffer, GrowsKeepingItsBytesAndRefusesBadRangesWithItsTexts) {
  buffer block(4);
  std::memcpy(block.begin(), "abcd", 4);
  block.resize(8);
  EXPECT_EQ(block.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.begin()), 4), "abcd");
  EXPECT_EQ(block[7], block[7]);

  try {
    block[8] = 1;
    FAIL() << "index past the end";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "buffer::operator[] failed: out of bound");
  }
  try {
    block.resize(2);
    FAIL() << "block too small for the contents";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "buffer::resize() failed: invalid range or invalid arguments");
  }
  EXPECT_EQ(block.size(), 8u);
  EXPECT_EQ(block[0], 'a');
}

TEST(AsyncioOperation, ResetClearsCountsStatusAndEventButKeepsTheBuffer) {
  operation op(operation::read, 16, true);
  ASSERT_NE(op.hEvent, nullptr);
  op.bytes = 10;
  op.status = 234;
  op.word = 7;
  op.Internal = 1;
  EXPECT_EQ(op.free_size(), 6u);
  EXPECT_EQ(op.free_begin(), op.data.begin() + 10);
  op.reset();
  EXPECT_EQ(op.bytes, 0u);
  EXPECT_EQ(op.status, 0u);
  EXPECT_EQ(op.word, 0u);
  EXPECT_EQ(op.Internal, 0u);
  EXPECT_EQ(op.data.size(), 16u);
  EXPECT_EQ(op.kind, operation::read);
}

// Records what the port hands over.
class CountingConduit : public tpl::conduit {
 public:
  HANDLE handle() const override { return nullptr; }
  void cancel() override {}
  bool on_complete(operation* op) override {
    bytes = op->bytes;
    status = op->status;
    calls.fetch_add(1);
    return true;
  }
  std::atomic<int> calls{0};
  DWORD bytes = 0;
  DWORD status = 0;
};

TEST(AsyncioCompletionPort, AddsTheBytesToTheRecordAndCallsTheKeysConduitUntilClosedAndRecreated) {
  completion_port port(2, 1);
  CountingConduit target;
  operation op(operation::read, 64);
  op.bytes = 5;
  ASSERT_TRUE(platform::threading::PostQueuedCompletionStatus(
      port.handle(), 11, reinterpret_cast<ULONG_PTR>(&target), &op));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return target.calls.load() == 1; }));
  EXPECT_EQ(target.bytes, 16u);
  EXPECT_EQ(target.status, 0u);

  port.Close();
  EXPECT_TRUE(port.stopped());
  EXPECT_EQ(port.handle(), nullptr);
  port.Create(2, 1);  // a start after a stop brings the threads back on a new port
  ASSERT_TRUE(platform::threading::PostQueuedCompletionStatus(
      port.handle(), 1, reinterpret_cast<ULONG_PTR>(&target), &op));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return target.calls.load() == 2; }));
  EXPECT_EQ(target.bytes, 17u);
}

}  // namespace
}  // namespace asyncio
