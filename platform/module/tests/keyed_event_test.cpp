/*
 * Exercises keyed events, where a release and a wait on the same key meet and let each other go,
 * through ntdll exports found by name. The fixture makes one event per test and offers two keys,
 * which are just addresses. Threads are used where one side has to block until the other arrives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/handle.h"
#include "platform/module/kernel32.h"
#include "platform/module/module.h"

namespace platform {
namespace {

using Create = NTSTATUS (*)(HANDLE*, ULONG, void*, ULONG);
using Meet = NTSTATUS (*)(HANDLE, void*, BOOLEAN, LONGLONG*);

class KeyedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HMODULE nt = GetModuleHandle(L"ntdll.dll");
    create_ = GetProcAddressAs<Create>(nt, "NtCreateKeyedEvent");
    release_ = GetProcAddressAs<Meet>(nt, "NtReleaseKeyedEvent");
    wait_ = GetProcAddressAs<Meet>(nt, "NtWaitForKeyedEvent");
    ASSERT_TRUE(create_ && release_ && wait_);
    ASSERT_EQ(create_(&event_, 0xF0003, nullptr, 0), STATUS_SUCCESS);
  }
  void TearDown() override { CloseHandle(event_); }

  Create create_ = nullptr;
  Meet release_ = nullptr;
  Meet wait_ = nullptr;
  HANDLE event_ = nullptr;
  // The keys' contents are not used by the tests. Alignment keeps the low address bit clear, since
  // an odd key is refused.
  alignas(8) int key_a_ = 0;
  alignas(8) int key_b_ = 0;
};

TEST_F(KeyedEventTest, AReleaseBeforeTheWaitIsNotLost) {
  // Starts at -1, which is not STATUS_SUCCESS, so a result that was not stored cannot pass.
  std::atomic<NTSTATUS> released{-1};
  std::thread releaser([&] { released = release_(event_, &key_a_, 0, nullptr); });
  // The releaser may or may not have arrived yet; the wait meets it either way.
  EXPECT_EQ(wait_(event_, &key_a_, 0, nullptr), STATUS_SUCCESS);
  releaser.join();
  EXPECT_EQ(released.load(), STATUS_SUCCESS);
}

TEST_F(KeyedEventTest, KeysDoNotMeetEachOtherAndTimeOutsTakeTheReleaseBack) {
  // A negative value is a relative time in 100 ns units: 200,000 of them make 20 ms.
  LONGLONG short_wait = -10'000 * 20;  // 20 ms
  EXPECT_EQ(release_(event_, &key_a_, 0, &short_wait), STATUS_TIMEOUT);
  // The timed-out release is gone, so a wait on the key finds nothing.
  EXPECT_EQ(wait_(event_, &key_a_, 0, &short_wait), STATUS_TIMEOUT);
  std::thread waiter([&] { EXPECT_EQ(wait_(event_, &key_b_, 0, nullptr), STATUS_SUCCESS); });
  EXPECT_EQ(wait_(event_, &key_a_, 0, &short_wait), STATUS_TIMEOUT);
  // Has no timeout, so it blocks until the waiter arrives, however late that thread starts.
  EXPECT_EQ(release_(event_, &key_b_, 0, nullptr), STATUS_SUCCESS);
  waiter.join();
}

TEST_F(KeyedEventTest, OddKeysAndUnknownHandlesAreRefused) {
  // Setting the lowest bit of an aligned address makes it odd.
  auto* odd = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(&key_a_) | 1);
  EXPECT_EQ(wait_(event_, odd, 0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(release_(reinterpret_cast<HANDLE>(0x7777), &key_a_, 0, nullptr), STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform
