#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "logging/testing/capture_sink.h"
#include "velta/tasks/tests/task_log_capture.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/security/logon.h"
#include "platform/security/thread_token.h"
#include "settings/tasks/task_result_holder.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "velta/tasks/task.h"

namespace VELTA::BL {
namespace {

constexpr wchar_t kPassword[] = L"S3cret-pass\U0001F511";
constexpr char kLogonFailure[] =
    "winapi error occured at source velta/task(16): error code 1326, unable to logon user";

// What the store decrypts: here the "encrypted" bytes are the UTF-16LE
// password with every byte inverted.
std::vector<std::uint8_t> Seal(const std::wstring& password) {
  std::vector<std::uint8_t> out;
  for (wchar_t c : password) {
    std::uint32_t v = static_cast<std::uint32_t>(c);
    std::vector<std::uint16_t> units;
    if (v >= 0x10000) {
      v -= 0x10000;
      units = {static_cast<std::uint16_t>(0xD800 + (v >> 10)),
               static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))};
    } else {
      units = {static_cast<std::uint16_t>(v)};
    }
    for (auto u : units) {
      out.push_back(static_cast<std::uint8_t>(~(u & 0xFF)));
      out.push_back(static_cast<std::uint8_t>(~(u >> 8)));
    }
  }
  return out;
}

tool::secure_buffer Unseal(const std::vector<std::uint8_t>& sealed) {
  tool::secure_buffer clear(sealed.size());
  for (std::size_t i = 0; i < sealed.size(); ++i) clear[i] = static_cast<std::uint8_t>(~sealed[i]);
  return clear;
}

class StateSink final : public TaskSignalSink {
 public:
  void Raise(const TaskStateChangedSignal& signal) override {
    std::lock_guard lock(mutex_);
    last_ = signal.state;
    changed_.notify_all();
  }
  void Raise(const TaskCompletePercentSignal&) override {}
  bool WaitFinal() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return last_ == 8 || last_ == 9; });
  }
  int last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int last_ = 0;
};

class UserTask final : public TaskImpl<0x1004, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {
    RunFrame([this] { user = winapi::get_user_name(); }, {L"done", L"failed"});
  }
  std::wstring user;
};

class RunAsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::security::testing::SetLogonPassword(L"nobody", kPassword), 0u);
  }
  std::shared_ptr<StateSink> sink = std::make_shared<StateSink>();
};

TEST_F(RunAsTest, EveryAccountFormLogsOnAsItsUserAndDomain) {
  const struct {
    const wchar_t* account;
    bool logs_on;
  } cases[] = {
      {L"nobody", true},          // the domain "."
      {L".\\nobody", true},       // split at the backslash
      {L"nobody@host", true},     // passed whole, without a domain
      {L"OTHER\\nobody", false},  // a domain no controller answers for
      {L"nobody2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account, c.account + wcslen(c.account)));
    RunAsCredential credential(c.account, Seal(kPassword), Unseal);
    if (c.logs_on) {
      auto token = LogonUserAccount(c.account, credential.DecryptPassword());
      EXPECT_TRUE(token.valid());
    } else {
      try {
        LogonUserAccount(c.account, credential.DecryptPassword());
        ADD_FAILURE() << "logged on";
      } catch (const error::win32exception& e) {
        EXPECT_EQ(e.code(), 1326u);
        EXPECT_STREQ(e.what(), kLogonFailure);
        EXPECT_STREQ(e.file(), "velta/task");
        EXPECT_EQ(e.line(), 16);
      }
    }
  }
}

TEST_F(RunAsTest, ARunWithACredentialRunsAsTheAccountAndThePasswordAppearsNowhere) {
  TakeTaskChannel();
  logging::testing::ScopedCapture log("task");
  UserTask task({2, L"p-2", L"r-2", L"as nobody", nullptr, sink});
  task.SetRunAsCredential(std::make_unique<RunAsCredential>(L".\\nobody", Seal(kPassword), Unseal));
  task.Start();
  ASSERT_TRUE(sink->WaitFinal());
  auto result = task.GetResult();
  EXPECT_EQ(sink->last(), 9);
  EXPECT_EQ(task.user, L"nobody");
  EXPECT_EQ(log->Count("'Run As' credential assigned: .\\nobody, ptid = p-2, rtid = r-2"), 1u);
  EXPECT_EQ(log->Count("Running task: as nobody, as = "), 1u);
  for (const auto& line : log->lines()) EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
}

TEST_F(RunAsTest, AWrongPasswordEndsFailedWith1326) {
  TakeTaskChannel();
  logging::testing::ScopedCapture log("task");
  UserTask task({2, L"p-3", L"r-3", L"wrong", nullptr, sink});
  task.SetRunAsCredential(
      std::make_unique<RunAsCredential>(L"nobody", Seal(L"S3cret-wrong"), Unseal));
  task.Start();
  ASSERT_TRUE(sink->WaitFinal());
  auto result = task.GetResult();
  EXPECT_EQ(sink->last(), 8);
  EXPECT_EQ(result->GetResult().SystemErrorCode, 1326u);
  EXPECT_EQ(result->GetResult().BackTrace, kLogonFailure);
  EXPECT_EQ(log->Count(std::string("200 Task execution failed: ") + kLogonFailure + ", ptid = p-3"), 1u);
  EXPECT_TRUE(task.user.empty());
  for (const auto& line : log->lines()) EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
  EXPECT_EQ(result->GetResult().BackTrace.find("S3cret"), std::string::npos);
}

}  // namespace
}  // namespace VELTA::BL
