/*
 * Keeps one record per task id, both in a map and as a small file named after the id. The
 * constructor fills the map from the folder; later lookups use the map without touching the disk,
 * and changes go to the file through Write. An id enters by Accept, changes state by MarkProcessed
 * or MarkRetrying and leaves by DiscardExpired. The arithmetic on times saturates, since the
 * values may come from a damaged file.
 */
#include "velta/mdr/mdr_task_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "tool/system/error.h"
#include "velta/mdr/mdr_log.h"

namespace VELTA::BL {

namespace {

constexpr char kSource[] = "velta\\mdr\\mdr_task_store";
constexpr DWORD kDirectoryAttribute = 0x10;

// The file layout is fixed here, independent of the struct's padding: state in bytes 0-3,
// accepted_at in 4-11, ttl in 12-19, lowest byte first. A ttl of 300 (0x12C) gives 2C in byte 12,
// 01 in byte 13 and zeros after. Decode must mirror any change, and kRecordSize must follow it.
void Encode(const MdrTaskRecord& record, std::uint8_t (&bytes)[MdrTaskStore::kRecordSize]) {
  auto put = [&](std::size_t offset, std::uint64_t value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, static_cast<std::uint32_t>(record.state), 4);
  put(4, static_cast<std::uint64_t>(record.accepted_at), 8);
  put(12, static_cast<std::uint64_t>(record.ttl), 8);
}

// Values are taken as found. A state outside the three constants still makes the id known, but
// neither processed nor retrying.
MdrTaskRecord Decode(const std::uint8_t (&bytes)[MdrTaskStore::kRecordSize]) {
  auto get = [&](std::size_t offset, std::size_t count) {
    std::uint64_t value = 0;
    // The byte is widened before the shift, because shifting an int by 32 bits or more is
    // undefined.
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
    return value;
  };
  MdrTaskRecord record;
  record.state = static_cast<std::int32_t>(static_cast<std::uint32_t>(get(0, 4)));
  record.accepted_at = static_cast<std::int64_t>(get(4, 8));
  record.ttl = static_cast<std::int64_t>(get(12, 8));
  return record;
}

// A damaged record's times may be anything: the age and the keeping time are
// held to the range instead of overflowing.
std::int64_t AgeSeconds(std::int64_t now, std::int64_t accepted_at) {
  std::int64_t age = 0;
  // A difference above the range needs a negative accepted_at, one below it a positive one, so the
  // sign tells which end was passed. With now = 1700000000 and the smallest possible accepted_at,
  // the age becomes the maximum.
  if (__builtin_sub_overflow(now, accepted_at, &age))
    return accepted_at < 0 ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
  return age;
}

std::int64_t KeepSeconds(std::int64_t ttl) {
  std::int64_t keep = 0;
  if (__builtin_mul_overflow(ttl, 3, &keep))
    keep = ttl < 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  // The floor of one day also covers zero and negative ttls: 3600 gives 10800 and is raised to
  // 86400, while 40000 gives 120000 and stays.
  return std::max(keep, MdrTaskStore::kMinimumKeep);
}

}  // namespace

std::int64_t MdrNowSeconds() {
  return platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
}

MdrTaskStore::MdrTaskStore(std::string folder) : folder_(std::move(folder)) {
  try {
    // Needs folder_ set already. Ids not reached when the load breaks off count as unknown, so a
    // later Accept replaces their files.
    Load();
  } catch (const std::exception&) {
    // What was read so far stays.
  }
}

std::wstring MdrTaskStore::PathOf(const std::string& id) const {
  // Plain joining, which relies on the folder's closing backslash. The id itself is the file name,
  // and that is how Load gets the ids back.
  return platform::Utf8ToWide(folder_ + id);
}

void MdrTaskStore::Load() {
  const std::wstring folder = platform::Utf8ToWide(folder_);
  platform::fs::WIN32_FIND_DATAW data;
  DWORD error = 0;
  platform::fs::FindHandle find = platform::fs::FindFirstFile(folder + L"*", &data, &error);
  if (!find) throw error::win32exception(error, kSource, __LINE__, "cannot open a file to read");
  do {
    if (data.cFileName == L"." || data.cFileName == L"..") continue;
    if (data.dwFileAttributes & kDirectoryAttribute) continue;
    // A record that cannot be read is passed over: the others still count,
    // and the task's next acceptance writes its record anew.
    const auto skip = [&](DWORD code) {
      MDR_LOG(300) << "MdrTaskStore: unreadable task record "
                   << platform::WideToUtf8(data.cFileName) << " skipped: error " << code;
    };
    DWORD open_error = 0;
    platform::fs::File file = platform::fs::File::Open(
        folder + data.cFileName, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_READ,
        platform::fs::OPEN_EXISTING, 0, &open_error);
    if (!file) {
      skip(open_error);
      continue;
    }
    std::uint64_t size = 0;
    if (DWORD rc = file.Size(&size); rc != 0) {
      skip(rc);
      continue;
    }
    // Another file kept in the folder (a registry backup of a task) is no record.
    if (size != kRecordSize) continue;
    std::uint8_t bytes[kRecordSize] = {};
    std::size_t read = 0;
    // A short read counts as unreadable even when the call reports 0; otherwise the zeros left in
    // the buffer would pass for record data.
    if (DWORD rc = file.Read(bytes, sizeof bytes, &read); rc != 0 || read != sizeof bytes) {
      skip(rc);
      continue;
    }
    records_[platform::WideToUtf8(data.cFileName)] = Decode(bytes);
  } while (platform::fs::FindNextFile(find, &data));
}

// The pointer leads into the map and holds until that record is erased by DiscardExpired; null
// means an unknown id.
const MdrTaskRecord* MdrTaskStore::Find(const std::string& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

bool MdrTaskStore::Contains(const std::string& id) const {
  return Find(id) != nullptr;
}

bool MdrTaskStore::IsProcessed(const std::string& id) const {
  const auto* record = Find(id);
  return record != nullptr && record->state == MdrTaskRecord::kProcessed;
}

bool MdrTaskStore::IsRetrying(const std::string& id) const {
  const auto* record = Find(id);
  return record != nullptr && record->state == MdrTaskRecord::kRetrying;
}

bool MdrTaskStore::IsExpired(const std::string& id) const {
  const auto* record = Find(id);
  // An unknown id is not expired, and the limit itself still counts as alive: accepted at 1000
  // with a ttl of 60, a task is live at 1060 and expired at 1061. The state plays no part.
  return record != nullptr && record->ttl < AgeSeconds(MdrNowSeconds(), record->accepted_at);
}

void MdrTaskStore::Accept(const std::string& id, std::int64_t ttl) {
  MdrTaskRecord record{MdrTaskRecord::kAccepted, MdrNowSeconds(), ttl};
  // A file of a task the store does not know is one the load could not read:
  // the new record replaces it. A known task's record is never made twice.
  const bool known = records_.count(id) != 0;
  // The file comes first: if writing throws, a new id stays out of the map and the next Accept may
  // replace whatever was left on disk.
  Write(id, record, known ? kCreateNew : kReplace);
  records_[id] = record;
}

void MdrTaskStore::MarkProcessed(const std::string& id) {
  // Only the state changes; accepted_at and ttl stay, so the age goes on counting from the
  // acceptance.
  auto& record = records_.at(id);
  record.state = MdrTaskRecord::kProcessed;
  Write(id, record, kUpdate);
}

void MdrTaskStore::MarkRetrying(const std::string& id) {
  auto& record = records_.at(id);
  record.state = MdrTaskRecord::kRetrying;
  Write(id, record, kUpdate);
}

// Writes the whole record in each mode and opens the file without sharing. An update requires the
// file to exist, so marking a task whose file has vanished throws instead of creating it again.
// The hidden attribute matters for kReplace too: Windows refuses to overwrite a hidden file with
// CREATE_ALWAYS when the attribute is not given.
void MdrTaskStore::Write(const std::string& id, const MdrTaskRecord& record, WriteMode mode) {
  DWORD error = 0;
  const bool create = mode != kUpdate;
  platform::fs::File file =
      create ? platform::fs::File::Open(
                   PathOf(id), platform::fs::GENERIC_WRITE, 0,
                   mode == kReplace ? platform::fs::CREATE_ALWAYS : platform::fs::CREATE_NEW,
                   platform::fs::FILE_FLAG_SEQUENTIAL_SCAN |
                       platform::fs::FILE_ATTRIBUTE_TEMPORARY | platform::fs::FILE_ATTRIBUTE_HIDDEN,
                   &error)
             : platform::fs::File::Open(PathOf(id), platform::fs::GENERIC_WRITE, 0,
                                        platform::fs::TRUNCATE_EXISTING, 0, &error);
  if (!file)
    throw error::win32exception(
        error, kSource, __LINE__,
        create ? "cannot create a file to write" : "cannot open a file to write");
  std::uint8_t bytes[kRecordSize];
  Encode(record, bytes);
  std::size_t written = 0;
  if (DWORD rc = file.Write(bytes, sizeof bytes, &written); rc != 0 || written != sizeof bytes)
    throw error::win32exception(rc, kSource, __LINE__, "cannot write data to the specified file");
}

// Goes by age alone, so accepted and retrying records are dropped as well as processed ones. One
// reading of the clock serves the whole pass.
std::size_t MdrTaskStore::DiscardExpired() {
  const std::int64_t now = MdrNowSeconds();
  std::size_t count = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    const std::int64_t age = AgeSeconds(now, it->second.accepted_at);
    const std::int64_t limit = KeepSeconds(it->second.ttl);
    if (limit < age) {
      // The file goes before the map entry. If the deletion throws, this record and those not yet
      // visited stay for a later call, whereas an entry erased first would leave a file that the
      // next load brings back.
      if (DWORD rc = platform::fs::DeleteFile(PathOf(it->first)); rc != 0)
        throw error::win32exception(rc, kSource, __LINE__, "cannot delete a file");
      it = records_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

}  // namespace VELTA::BL
