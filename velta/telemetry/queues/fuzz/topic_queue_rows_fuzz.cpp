// A topic's "messages.db" is read back at start; a crash or a full disk can
// leave rows of any value in it. The rows of the input are written into a
// fresh database as the queue's table holds them, then the queue opens it
// (taken rows offered again), hands out every message and removes it. Any
// row must come back as a message or be refused, never overflow or read past
// a column.
//
// Input: rows of i64 time (seconds), i32 state, u16 body length and body,
// u16 server id length and its bytes (UTF-16 units), as far as they go.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/testing/process_host_root.h"
#include "platform/esent/jet.h"
#include "tool/esent/instance.h"
#include "tool/esent/jetblue.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "velta/telemetry/queues/message_table.h"
#include "velta/telemetry/queues/topic_queue.h"

namespace {

constexpr char kRoot[] = "C:\\Queues\\";
constexpr char kTopic[] = "events";

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  bool Take(T* value) {
    if (size_ - at_ < sizeof(T)) return false;
    std::memcpy(value, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool Take(std::string* bytes) {
    std::uint16_t length = 0;
    if (!Take(&length) || size_ - at_ < length) return false;
    bytes->assign(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The rows in a new database of the topic, as the queue's own table keeps them.
void WriteRows(const std::string& folder, const std::uint8_t* data, std::size_t size) {
  JetBlue::InstancePtr instance = JetBlue::Instance::Create();
  JetBlue::Parameters(instance).SetFolderLayout(folder);
  JetBlue::Instance::Init(instance);
  {
    JetBlue::Session session = JetBlue::Session::Begin(instance);
    const std::string path = folder + "messages.db";
    session.CreateDatabase<db::MessageSchema>(path);
    auto database = session.OpenDatabase(path, 0);
    auto table = database->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
    table.RunInTransaction([&](JetBlue::Table<db::PersistentMessageDto>& t) {
      Reader in(data, size);
      for (int n = 0; n < 64; ++n) {
        db::PersistentMessageDto row;
        if (!in.Take(&row.time) || !in.Take(&row.state) || !in.Take(&row.data) ||
            !in.Take(&row.serverUuid)) {
          break;
        }
        t.Insert(row);
      }
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto host = platform::testing::UseProcessHostRoot("topic-queue-rows-fuzz-");
  const std::string folder = std::string(kRoot) + kTopic + "\\";
  std::filesystem::remove_all(host / "c" / "Queues");
  std::filesystem::create_directories(host / "c" / "Queues" / kTopic);
  try {
    WriteRows(folder, data, size);
    telemetry::queue::TopicQueue queue(kTopic, kRoot);
    for (int n = 0; n < 64; ++n) {
      const std::optional<telemetry::queue::QueueMessage> message = queue.Front();
      if (!message) break;
      queue.Remove(message->id);
    }
    (void)queue.GetStatistics();
  } catch (const std::exception&) {
    // A database the queue cannot open is dropped by its owner.
  }
  return 0;
}
