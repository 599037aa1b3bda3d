// images.db is read back across restarts; a crash, a full disk or an older
// version can leave rows of any value in it. The rows of the input are
// written into the cache's database as its table holds them, then the cache
// opens it and every row is found, read into an image record, stored again,
// marked, and the marks cleared by age. Any row must be read or refused,
// never overflow or read out of its column.
//
// Input: rows of the table's 30 columns in order, each byte string and text
// as a u8 length and its bytes, each number as 8 bytes, the flag as 1.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/esent/jet.h"
#include "tool/esent/instance.h"
#include "tool/esent/jetblue.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/image_info_cache.h"

namespace {

namespace caches = system_audit::caches;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  bool Take(T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (at_ >= size_) return false;
      const std::size_t length = data_[at_++];
      if (size_ - at_ < length) return false;
      value.assign(data_ + at_, data_ + at_ + length);
      at_ += length;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (at_ >= size_) return false;
      value = data_[at_++] & 1;
    } else {
      if (size_ - at_ < 8) return false;
      std::uint64_t raw = 0;
      std::memcpy(&raw, data_ + at_, 8);
      at_ += 8;
      value = static_cast<T>(raw);
    }
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::vector<caches::db::image_info> Rows(const std::uint8_t* data, std::size_t size) {
  std::vector<caches::db::image_info> rows;
  Reader in(data, size);
  while (rows.size() < 8) {
    caches::db::image_info row;
    const bool complete =
        std::apply([&](auto&... field) { return (in.Take(field) && ...); }, row.Fields());
    if (!complete) break;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows in the database the cache opens, through an instance of the same
// folders as the cache's own.
void WriteRows(const std::string& folder, const std::vector<caches::db::image_info>& rows) {
  JetBlue::InstancePtr instance = JetBlue::Instance::Create();
  JetBlue::Parameters parameters(instance);
  parameters.SetLogFilePath(folder + "log\\");
  parameters.SetSystemPath(folder + "system\\");
  parameters.SetTempPath(folder + "temp\\");
  parameters.SetRecovery(true);
  parameters.SetCircularLog(true);
  parameters.SetCreatePathIfNotExist(true);
  JetBlue::Instance::Init(instance);
  JetBlue::Session session(instance);
  const std::string path = folder + "images.db";
  session.CreateDatabase<JetBlue::Tables<caches::db::image_info>>(path);
  auto database = session.OpenDatabase(path);
  auto table = database->OpenTable<caches::db::image_info>(JET_bitTableUpdatable);
  table.RunInTransaction([&](JetBlue::Table<caches::db::image_info>& t) {
    for (const auto& row : rows) t.Insert(row);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = platform::testing::UseProcessHostRoot("image-cache-rows-fuzz-");
  std::filesystem::remove_all(root / "c" / "Cache");
  std::filesystem::create_directories(root / "c" / "Cache");
  const std::vector<caches::db::image_info> rows = Rows(data, size);
  try {
    WriteRows("C:\\Cache\\", rows);
    caches::image_info_cache cache(L"C:\\Cache\\");
    for (const auto& row : rows) {
      system_audit::image_info record;
      if (cache.get_image_info(row.image_hash, record)) cache.update(record);
      (void)cache.is_marked(row.image_hash);
      (void)cache.mark(row.image_hash);
    }
    const std::atomic<bool> stop{false};
    cache.unmark_all(stop, 60);
    (void)cache.query_stat_info();
  } catch (const std::exception&) {
    // A database the cache cannot open, or a row it refuses, is an error of
    // the caller's open or lookup.
  }
  return 0;
}
