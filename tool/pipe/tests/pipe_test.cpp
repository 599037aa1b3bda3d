#include "tool/pipe/pipe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/ipc/named_pipe.h"
#include "tool/asyncio/completion_port.h"
#include "tool/system/error.h"

namespace tpl {
namespace {

constexpr wchar_t kTestPipe[] = L"\\\\.\\pipe\\tpl_pipe_test";
constexpr wchar_t kEveryone[] = L"O:BAG:BAD:(A;;0x1fffff;;;BA)(A;;0x1fffff;;;WD)";

// Keeps what the pipes hand over.
class Recorder : public iasync {
 public:
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override {
    return on_pipe_message(first, last, 0);
  }
  bool on_pipe_message(const std::uint8_t* first, const std::uint8_t* last,
                       std::uint32_t client_pid) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(first, last);
    pids_.push_back(client_pid);
    changed_.notify_all();
    return true;
  }
  void on_message_dropped(std::size_t size, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    dropped_.push_back(size);
    changed_.notify_all();
  }
  // Waits until n messages and d dropped ones have come.
  bool WaitFor(std::size_t n, std::size_t d = 0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return messages_.size() >= n && dropped_.size() >= d; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<std::uint32_t> pids_;
  std::vector<std::size_t> dropped_;
};

class PipeTest : public platform::testing::HostRootTest {
 protected:
  platform::ipc::PipeConnection Open() {
    DWORD error = 0;
    auto connection = platform::ipc::OpenPipe(kTestPipe, &error);
    EXPECT_EQ(error, ERROR_SUCCESS);
    return connection;
  }
};

TEST_F(PipeTest, MessagesOfAnyLengthUpToTheLimitArriveWholeAndLongerOnesAreDropped) {
  Recorder recorder;
  asyncio::completion_port port(2, 1);
  pipe instance(kTestPipe, pipe::server, &port, &recorder, kEveryone, 64 * 1024);
  ASSERT_TRUE(instance.valid());

  auto client = Open();
  const std::string small = "{\"FuntionType\":1}";
  const std::string large(10000, 'x');
  const std::string limit(64 * 1024, 'y');
  const std::string too_long(64 * 1024 + 1, 'z');
  for (const std::string* m : {&small, &large, &too_long, &limit}) {
    ASSERT_EQ(client.Write(m->data(), m->size()), ERROR_SUCCESS);
  }
  ASSERT_TRUE(recorder.WaitFor(3, 1));
  EXPECT_EQ(recorder.messages_, (std::vector<std::string>{small, large, limit}));
  EXPECT_EQ(recorder.dropped_, std::vector<std::size_t>{too_long.size()});
  EXPECT_EQ(recorder.pids_[0], static_cast<std::uint32_t>(::getpid()));
}

TEST_F(PipeTest, InstanceServesTheNextClientAfterOneLeaves) {
  Recorder recorder;
  asyncio::completion_port port(2, 1);
  pipe instance(kTestPipe, pipe::server, &port, &recorder, kEveryone);
  {
    auto silent = Open();  // connects and leaves without writing
  }
  for (const char* text : {"first", "second"}) {
    auto client = Open();
    ASSERT_EQ(client.Write(text, std::strlen(text)), ERROR_SUCCESS);
    ASSERT_TRUE(recorder.WaitFor(text[0] == 'f' ? 1 : 2));
  }
  EXPECT_EQ(recorder.messages_, (std::vector<std::string>{"first", "second"}));
}

TEST_F(PipeTest, DestroyingAnInstanceOnARunningPortWaitsForItsAbortedConnect) {
  Recorder recorder;
  asyncio::completion_port port(2, 1);
  for (int i = 0; i < 20; ++i) {
    auto instance = std::make_unique<pipe>(kTestPipe, pipe::server, &port, &recorder, kEveryone);
    instance.reset();  // the aborted connect must not reach a destroyed object
  }
  pipe last(kTestPipe, pipe::server, &port, &recorder, kEveryone);
  auto client = Open();
  ASSERT_EQ(client.Write("x", 1), ERROR_SUCCESS);
  EXPECT_TRUE(recorder.WaitFor(1));
}

TEST(PipeSddl, EveryoneIsGrantedOnlyByAnAllowEntryForWD) {
  EXPECT_TRUE(sddl_grants_everyone(kEveryone));
  EXPECT_FALSE(sddl_grants_everyone(L"O:BAG:BAD:(A;;0x1fffff;;;BA)(A;;0x1fffff;;;SY)"));
  EXPECT_FALSE(sddl_grants_everyone(L"D:(D;;0x1fffff;;;WD)"));
}

TEST_F(PipeTest, AMessageLongerThanTheFirstReadArrivesInOnePieceAndTwoMessagesThenALeaveGiveTwoCalls) {
  Recorder recorder;
  asyncio::completion_port port(2, 1);
  pipe instance(kTestPipe, pipe::server, &port, &recorder, kEveryone);
  const std::string big(5000, 'b');  // the 1024-byte record grows to 2048, 4096 and 8192
  {
    pipe writer(kTestPipe, pipe::client, nullptr, nullptr, L"");
    ASSERT_TRUE(writer.valid());
    ASSERT_EQ(writer.write(big.data(), big.size()), ERROR_SUCCESS);
    ASSERT_EQ(writer.write("two", 3), ERROR_SUCCESS);
  }
  ASSERT_TRUE(recorder.WaitFor(2));
  // The instance is connecting again: the next client is served.
  pipe writer(kTestPipe, pipe::client, nullptr, nullptr, L"");
  ASSERT_EQ(writer.write("three", 5), ERROR_SUCCESS);
  ASSERT_TRUE(recorder.WaitFor(3));
  EXPECT_EQ(recorder.messages_, (std::vector<std::string>{big, "two", "three"}));
}

TEST_F(PipeTest, AClientOfAPipeNobodyServesHasNoHandleAndABadDescriptorIsRefused) {
  pipe writer(kTestPipe, pipe::client, nullptr, nullptr, L"");
  EXPECT_FALSE(writer.valid());
  EXPECT_EQ(writer.write("x", 1), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  Recorder recorder;
  asyncio::completion_port port(1, 1);
  EXPECT_THROW(pipe(kTestPipe, pipe::server, &port, &recorder, L"O:BAG:BAD:(Z;;;;;)"),
               error::win32exception);
}

TEST_F(PipeTest, ACancelledInstanceStaysIdleAndTheOthersServe) {
  Recorder recorder;
  asyncio::completion_port port(2, 1);
  auto cancelled = std::make_unique<pipe>(kTestPipe, pipe::server, &port, &recorder, kEveryone);
  cancelled->cancel();  // its connect ends with 995: nothing more is started
  pipe serving(kTestPipe, pipe::server, &port, &recorder, kEveryone);
  pipe writer(kTestPipe, pipe::client, nullptr, nullptr, L"");
  ASSERT_EQ(writer.write("served", 6), ERROR_SUCCESS);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.messages_, std::vector<std::string>{"served"});
  cancelled.reset();
}

}  // namespace
}  // namespace tpl
