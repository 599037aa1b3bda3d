// The patch store "nelmor.dat" is read back at start and by the patch
// action; a crash, a full disk or an older version can leave rows of any
// value and any SQLite type in it. The rows of the input are written into a
// store the product created, then both tables are read back and a run
// removed and updated. Every row must be read or end the read, never be read
// out of its column or type.
//
// Input: rows of a table byte (even "available", odd "patches") and one
// value per column: a type byte (0 null, 1 integer, 2 real, 3 text, 4 blob)
// and, but for null, an 8-byte number or a u8 length and that many bytes.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "storages/nelmorstorage.h"

namespace {

constexpr const char* kAvailable =
    "INSERT INTO available (uid, type, file_name, display_name, more_info_url, install_date) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kPatches =
    "INSERT INTO patches (rtid, stime, ftime, stage, reboot, err_code, ierr_code, patch, "
    "antipatch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Byte(std::uint8_t* b) {
    if (at_ >= size_) return false;
    *b = data_[at_++];
    return true;
  }
  bool Bytes(std::size_t n, const std::uint8_t** out) {
    if (size_ - at_ < n) return false;
    *out = data_ + at_;
    at_ += n;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One value of the input bound to the statement's parameter; false at the end.
bool BindValue(Reader& in, sqlite3_stmt* statement, int index) {
  std::uint8_t type = 0;
  if (!in.Byte(&type)) return false;
  const std::uint8_t* bytes = nullptr;
  switch (type % 5) {
    case 0:
      return sqlite3_bind_null(statement, index) == SQLITE_OK;
    case 1:
    case 2: {
      if (!in.Bytes(8, &bytes)) return false;
      if (type % 5 == 1) {
        std::int64_t n = 0;
        std::memcpy(&n, bytes, 8);
        return sqlite3_bind_int64(statement, index, n) == SQLITE_OK;
      }
      double d = 0;
      std::memcpy(&d, bytes, 8);
      return sqlite3_bind_double(statement, index, d) == SQLITE_OK;
    }
    default: {
      std::uint8_t length = 0;
      if (!in.Byte(&length) || !in.Bytes(length, &bytes)) return false;
      if (type % 5 == 3) {
        return sqlite3_bind_text(statement, index, reinterpret_cast<const char*>(bytes), length,
                                 SQLITE_TRANSIENT) == SQLITE_OK;
      }
      return sqlite3_bind_blob(statement, index, bytes, length, SQLITE_TRANSIENT) == SQLITE_OK;
    }
  }
}

void WriteRows(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  Reader in(data, size);
  for (int row = 0; row < 32; ++row) {
    std::uint8_t table = 0;
    if (!in.Byte(&table)) break;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, table % 2 ? kPatches : kAvailable, -1, &statement, nullptr) !=
        SQLITE_OK) {
      break;
    }
    const int columns = sqlite3_bind_parameter_count(statement);
    bool complete = true;
    for (int c = 1; c <= columns && complete; ++c) complete = BindValue(in, statement, c);
    if (complete) sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (!complete) break;
  }
  sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = platform::testing::UseProcessHostRoot("nelmor-rows-fuzz-");
  const auto file = root / "c" / "nelmor.dat";
  std::filesystem::remove(file);
  VELTA::Storages::NelmorStorage store(L"C:\\nelmor.dat");
  try {
    store.Create(false);
  } catch (const std::exception&) {
    return 0;
  }
  WriteRows(file, data, size);
  if (!store.Open(false)) return 0;
  try {
    (void)store.ReadAvailablePatches();
    const auto runs = store.ReadAppliedPatches();
    if (!runs.empty()) {
      VELTA::Storages::_PatchingInfo changed = runs.front();
      changed.stage += 1;
      store.UpdateAppliedPatch(changed);
      store.RemoveAppliedPatch(runs.back().rtid);
    }
  } catch (const std::exception&) {
    // Storage errors are raised to the caller, which logs them.
  }
  return 0;
}
