// The managed-detection task store is read back from its folder at start,
// where a crash or a full disk can leave any bytes in a record file. The
// input's 20-byte pieces (state i32, accepted-at i64, time to live i64) are
// the record files of tasks "t0", "t1", ... (a shorter last piece a file of
// another size); the store loads them and every question about them is
// asked, expired ones discarded.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/testing/process_host_root.h"
#include "velta/mdr/mdr_task_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = platform::testing::UseProcessHostRoot("mdr-task-store-fuzz-");
  const auto folder = root / "c" / "Mdr";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::size_t count = 0;
  for (std::size_t at = 0; at < size && count < 32; at += VELTA::BL::MdrTaskStore::kRecordSize) {
    const std::size_t length = std::min(VELTA::BL::MdrTaskStore::kRecordSize, size - at);
    std::ofstream(folder / ("t" + std::to_string(count++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(length));
  }
  try {
    VELTA::BL::MdrTaskStore store("C:\\Mdr\\");
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "t" + std::to_string(i);
      (void)store.Contains(id);
      (void)store.IsProcessed(id);
      (void)store.IsRetrying(id);
      (void)store.IsExpired(id);
    }
    (void)store.DiscardExpired();
  } catch (const std::exception&) {
    // A record that cannot be deleted is reported to the caller.
  }
  return 0;
}
