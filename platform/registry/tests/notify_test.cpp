/*
 * Arms RegNotifyChangeKeyValue on the fixture's key with an event, changes the registry, then
 * waits on the event to see whether the change counted. Registration comes before the change it is
 * meant to catch. The changes come from this process through the key itself or a subkey, and from
 * the command-line tool as a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "platform/threading/sync.h"

namespace platform::registry {
namespace {

using threading::WAIT_OBJECT_0;

class NotifyTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\N", 0, KEY_ALL_ACCESS, &key_),
              ERROR_SUCCESS);
    event_ = threading::CreateEvent(true, false);
  }
  void TearDown() override {
    RegCloseKey(key_);
    CloseHandle(event_);
    HostRootTest::TearDown();
  }
  HKEY key_ = nullptr;
  HANDLE event_ = nullptr;
};

TEST_F(NotifyTest, ValueChangeSignalsOnce) {
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, false, REG_NOTIFY_CHANGE_LAST_SET, event_, true),
            ERROR_SUCCESS);
  // Registering alone must not set the event, or the wait after the write would prove nothing.
  EXPECT_EQ(threading::WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  ASSERT_EQ(SetDwordValue(key_, L"v", 1), ERROR_SUCCESS);
  EXPECT_EQ(threading::WaitForSingleObject(event_, 2000), WAIT_OBJECT_0);
}

TEST_F(NotifyTest, FilterAndSubtreeDecideWhatCounts) {
  HKEY child = nullptr;
  ASSERT_EQ(RegCreateKeyEx(key_, L"child", 0, KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
  // Not watching the subtree: a value below does not count.
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, false, REG_NOTIFY_CHANGE_LAST_SET, event_, true),
            ERROR_SUCCESS);
  SetDwordValue(child, L"v", 1);
  EXPECT_EQ(threading::WaitForSingleObject(event_, 100), WAIT_TIMEOUT);
  // A second event keeps this registration's signal apart from the first one, which has not fired.
  HANDLE subtree_event = threading::CreateEvent(true, false);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, true, REG_NOTIFY_CHANGE_LAST_SET, subtree_event, true),
            ERROR_SUCCESS);
  SetDwordValue(child, L"v", 2);
  EXPECT_EQ(threading::WaitForSingleObject(subtree_event, 2000), WAIT_OBJECT_0);
  // A new subkey is a name change.
  HANDLE name_event = threading::CreateEvent(true, false);
  // Even without the subtree, creating a direct child counts, as it changes key_'s own list of
  // subkeys.
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, false, REG_NOTIFY_CHANGE_NAME, name_event, true),
            ERROR_SUCCESS);
  HKEY other = nullptr;
  RegCreateKeyEx(key_, L"other", 0, KEY_ALL_ACCESS, &other);
  EXPECT_EQ(threading::WaitForSingleObject(name_event, 2000), WAIT_OBJECT_0);
  RegCloseKey(other);
  RegCloseKey(child);
  CloseHandle(subtree_event);
  CloseHandle(name_event);
}

TEST_F(NotifyTest, ChangeByAnotherProcessIsSeen) {
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, true, REG_NOTIFY_CHANGE_LAST_SET, event_, true),
            ERROR_SUCCESS);
  // std::system returns once the tool has exited, so the wait covers only the time the notice
  // takes to arrive.
  ASSERT_EQ(
      std::system((std::string(REGTOOL_PATH) + " set 'HKLM\\SOFTWARE\\N' x REG_SZ y").c_str()), 0);
  EXPECT_EQ(threading::WaitForSingleObject(event_, 3000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace platform::registry
