// A process appending to a topic queue and taking rows from it is killed
// (SIGKILL) at many points: between operations, inside a push, a push of a
// batch or a removal, and between Front and Remove. After each kill the
// queue is opened again, as a restarted service opens it, and every row
// whose store the child saw completed comes out once, in order; a row the
// child took and did not remove comes out again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "velta/telemetry/queues/persistent_queue.h"

namespace telemetry::queue {
namespace {

constexpr const wchar_t* kCrashRoot = L"C:\\Data\\Cache\\Queue\\";
constexpr const char* kChildVariable = "VELTA_QUEUE_CRASH_CHILD";
constexpr int kRounds = 100;

QueueMessage CrashRow(long long number) {
  QueueMessage m;
  m.body = "m" + std::to_string(number);
  m.server_uuid = L"server-1";
  return m;
}

void Tell(const std::string& line) {
  std::cout << "@ " << line << std::endl;
}

// The child: commands on its input, one answer line per completed operation
// ("@ ..." among the test framework's own lines).
//   push N         one row "mN"                      -> "@ pushed N"
//   pushall N K    rows mN .. mN+K-1 in one transaction -> "@ pushed-all N K"
//   take           Front                             -> "@ taken <body> <id>"
//   remove ID      Remove                            -> "@ removed ID"
//   loop N         rows mN, mN+1, ... until killed   -> "@ pushed i" for each
TEST(QueueCrashChild, AppendsUntilKilled) {
  if (std::getenv(kChildVariable) == nullptr)
    GTEST_SKIP() << "the child of QueueCrashTest, started by it";
  PersistentQueueImpl queue(kCrashRoot);
  queue.AddTopic("Orsa");
  Tell("ready");
  std::string command;
  while (std::getline(std::cin, command)) {
    long long a = 0, b = 0;
    if (std::sscanf(command.c_str(), "push %lld", &a) == 1) {
      queue.Push("Orsa", CrashRow(a));
      Tell("pushed " + std::to_string(a));
    } else if (std::sscanf(command.c_str(), "pushall %lld %lld", &a, &b) == 2) {
      std::vector<QueueMessage> batch;
      for (long long i = 0; i < b; ++i) batch.push_back(CrashRow(a + i));
      queue.PushAll("Orsa", batch);
      Tell("pushed-all " + std::to_string(a) + " " + std::to_string(b));
    } else if (command == "take") {
      auto m = queue.Front("Orsa");
      Tell(m ? "taken " + m->body + " " + std::to_string(m->id) : "taken none 0");
    } else if (std::sscanf(command.c_str(), "remove %lld", &a) == 1) {
      queue.Remove("Orsa", a);
      Tell("removed " + std::to_string(a));
    } else if (std::sscanf(command.c_str(), "loop %lld", &a) == 1) {
      for (long long i = a;; ++i) {
        queue.Push("Orsa", CrashRow(i));
        Tell("pushed " + std::to_string(i));
      }
    }
  }
}

class QueueCrashTest : public platform::testing::HostRootTest {
 protected:
  // What the parent knows of the rows: those whose store the child
  // answered, and those it may or may not have stored or removed.
  std::set<long long> stored_;
  std::set<long long> maybe_;
  long long next_ = 1;

  std::unique_ptr<platform::testing::ChildProcess> StartChild() {
    ::setenv(kChildVariable, "1", 1);
    auto child = std::make_unique<platform::testing::ChildProcess>(
        std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=QueueCrashChild.AppendsUntilKilled"});
    ::unsetenv(kChildVariable);
    return child;
  }
  // The next answer line of the child, without its "@ ".
  static std::optional<std::string> Answer(platform::testing::ChildProcess& child) {
    for (;;) {
      auto line = child.ReadLine(std::chrono::seconds(60));
      if (!line) return std::nullopt;
      if (line->rfind("@ ", 0) == 0) return line->substr(2);
    }
  }
  void Push(platform::testing::ChildProcess& child, int count) {
    for (int i = 0; i < count; ++i) {
      const long long n = next_++;
      ASSERT_TRUE(child.Send("push " + std::to_string(n)));
      ASSERT_EQ(Answer(child), "pushed " + std::to_string(n));
      stored_.insert(n);
    }
  }
  // Front in the child; the number and id of the row it took.
  std::pair<long long, long long> Take(platform::testing::ChildProcess& child) {
    EXPECT_TRUE(child.Send("take"));
    const auto answer = Answer(child);
    long long number = 0, id = 0;
    EXPECT_TRUE(answer && std::sscanf(answer->c_str(), "taken m%lld %lld", &number, &id) == 2)
        << answer.value_or("no answer");
    return {number, id};
  }

  // The restarted side: every row, oldest first, taken and removed.
  std::vector<long long> Deliver() {
    PersistentQueueImpl queue(kCrashRoot);
    queue.AddTopic("Orsa");
    std::vector<long long> delivered;
    while (auto m = queue.Front("Orsa")) {
      delivered.push_back(std::stoll(m->body.substr(1)));
      queue.Remove("Orsa", m->id);
    }
    return delivered;
  }
};

TEST_F(QueueCrashTest, AKillAtAnyPointLosesNoStoredRowAndATakenOneComesAgain) {
  std::map<std::string, int> kills;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = StartChild();
    ASSERT_EQ(Answer(*child), "ready");
    ASSERT_NO_FATAL_FAILURE(Push(*child, 1 + round % 3));
    std::string point;
    switch (round % 5) {
      case 0:  // between two operations
        point = "between operations";
        break;
      case 1: {  // between Front and Remove
        point = "between Front and Remove";
        Take(*child);
        break;
      }
      case 2: {  // inside a run of pushes, at any moment of one
        point = "inside a push";
        const long long from = next_;
        ASSERT_TRUE(child->Send("loop " + std::to_string(from)));
        const int acks = 1 + round % 7;
        long long last = from - 1;
        for (int i = 0; i < acks; ++i) {
          const auto answer = Answer(*child);
          ASSERT_TRUE(answer);
          ASSERT_EQ(std::sscanf(answer->c_str(), "pushed %lld", &last), 1);
          stored_.insert(last);
        }
        // The ones after the last answer may be in the file or not.
        for (long long n = last + 1; n < last + 10000; ++n) maybe_.insert(n);
        next_ = last + 10000;
        break;
      }
      case 3: {  // inside a batch's transaction: all of it or none
        point = "inside a batch push";
        const long long from = next_;
        next_ += 64;
        ASSERT_TRUE(child->Send("pushall " + std::to_string(from) + " 64"));
        for (long long n = from; n < from + 64; ++n) maybe_.insert(n);
        ::usleep(static_cast<useconds_t>(500 * (round % 11)));
        break;
      }
      case 4: {  // inside the removal of a taken row
        point = "inside a Remove";
        const auto [number, id] = Take(*child);
        ASSERT_TRUE(child->Send("remove " + std::to_string(id)));
        stored_.erase(number);
        maybe_.insert(number);
        ::usleep(static_cast<useconds_t>(300 * (round % 13)));
        break;
      }
    }
    child->Kill();
    child->Stop();
    ++kills[point];

    const std::vector<long long> delivered = Deliver();
    std::set<long long> seen;
    for (long long n : delivered) {
      EXPECT_TRUE(seen.insert(n).second) << "m" << n << " delivered twice";
      EXPECT_TRUE(stored_.count(n) != 0 || maybe_.count(n) != 0) << "m" << n << " never stored";
    }
    for (long long n : stored_) EXPECT_EQ(seen.count(n), 1u) << "m" << n << " lost at " << point;
    EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
    // A batch is whole or absent.
    if (point == "inside a batch push") {
      std::size_t of_batch = 0;
      for (long long n : delivered) of_batch += n >= next_ - 64 ? 1 : 0;
      EXPECT_TRUE(of_batch == 0 || of_batch == 64) << of_batch << " rows of the batch";
    }
    if (HasFailure()) break;
    stored_.clear();
    maybe_.clear();
  }
  EXPECT_EQ(kills.size(), 5u);
  EXPECT_EQ(Deliver(), std::vector<long long>{});
}

}  // namespace
}  // namespace telemetry::queue
