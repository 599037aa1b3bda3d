/*
 * Keeps a DNS cache as a tab-separated text table and answers DnsQuery_W and DnsGetCacheDataTable
 * from it. A read loads the table afresh, drops malformed or expired rows and packs what it wants
 * into one zeroed block, structures first and strings behind them. Adding records holds CacheLock
 * across the read, append and replace, so that two writers don't lose each other's rows. Blocks
 * handed out are noted in a process-wide set under a mutex, which DnsFree consults. An address
 * query the table can't answer goes to GetAddrInfoW, then reads the table again.
 */
#include "platform/net/dnsapi.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <sstream>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/net/addrinfo.h"
#include "platform/net/proc_net.h"

namespace platform::net {

namespace {

// The cache keeps the newest records up to this count, so a process that
// resolves without end cannot grow the table without end.
constexpr std::size_t kMaxCachedRecords = 4096;
constexpr std::size_t kMaxDnsName = 1024;
// The size of the union in DNS_RECORDW, 16 bytes. Queries copy raw data into that union, so longer
// data must not enter the table.
constexpr std::size_t kMaxRecordData = sizeof(DNS_RECORDW::Data);

// Expiry is kept as an absolute time. The ttl inside record is not written to the file and is back
// at its default after a read.
struct StoredRecord {
  DnsCacheRecord record;
  std::uint64_t expires = 0;  // FILETIME
};

std::filesystem::path CacheFolder() {
  return HostRoot() / "net";
}
std::filesystem::path CacheFile() {
  return CacheFolder() / "dns_cache.tsv";
}

// A tab or newline inside a name would split its row on reading, as the table format has no
// escapes.
bool HasControlCharacter(const std::wstring& text) {
  return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

// Takes digits only, no sign or space, and leaves *value alone on failure.
bool DecimalText(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v can't wrap. With max 65535 and v at 6553, a next digit of 5
    // gives (65535 - 5) / 10 = 6553 and passes; a 6 gives 6552 and is refused.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Reads what HexText writes, so uppercase digits are refused. Empty text succeeds with no bytes,
// which CNAME, PTR and NS rows depend on.
bool HexBytes(const std::string& text, std::vector<std::uint8_t>* bytes) {
  if (text.size() % 2 != 0 || text.size() > kMaxRecordData * 2) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (char c : text.substr(i, 2)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      value = value << 4 | static_cast<unsigned>(d);
    }
    bytes->push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

std::string HexText(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// DnsQuery_W reads two bytes of an MX record and copies other data without a length check of its
// own, so the sizes are settled here, both when records are added and when rows are read back.
bool DataFitsType(const DnsCacheRecord& r) {
  switch (r.type) {
    case DNS_TYPE_A:
      return r.data.size() == 4;
    case DNS_TYPE_AAAA:
      return r.data.size() == 16;
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR:
    case DNS_TYPE_NS:
      return r.data.empty() && !r.target.empty();
    case DNS_TYPE_MX:
      return r.data.size() == 2 && !r.target.empty();
    default:
      return r.data.size() <= kMaxRecordData;
  }
}

bool ValidRecord(const DnsCacheRecord& r) {
  return !r.entry_name.empty() && r.entry_name.size() <= kMaxDnsName && !r.record_name.empty() &&
         r.record_name.size() <= kMaxDnsName && r.target.size() <= kMaxDnsName &&
         !HasControlCharacter(r.entry_name) && !HasControlCharacter(r.record_name) &&
         !HasControlCharacter(r.target) && DataFitsType(r);
}

// entry \t record \t type \t flags \t expires \t hex data \t target
std::vector<StoredRecord> ParseCacheTable(const std::string& text) {
  std::vector<StoredRecord> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t start = 0;
    // Empty fields are kept: an A row without a target ends in a tab, which still yields the
    // seventh field.
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // A row that doesn't parse is skipped, and the rows after it still load.
    if (f.size() != 7) continue;
    StoredRecord stored;
    std::uint64_t type = 0, flags = 0;
    auto entry = TryUtf8ToWide(f[0]);
    auto name = TryUtf8ToWide(f[1]);
    auto target = TryUtf8ToWide(f[6]);
    // The limits match the fields' widths, so the casts to WORD and DWORD below lose nothing.
    if (!entry || !name || !target || !DecimalText(f[2], 0xFFFF, &type) ||
        !DecimalText(f[3], 0xFFFFFFFFu, &flags) ||
        !DecimalText(f[4], ~std::uint64_t{0}, &stored.expires) ||
        !HexBytes(f[5], &stored.record.data))
      continue;
    stored.record.entry_name = std::move(*entry);
    stored.record.record_name = std::move(*name);
    stored.record.target = std::move(*target);
    stored.record.type = static_cast<WORD>(type);
    stored.record.flags = static_cast<DWORD>(flags);
    if (!ValidRecord(stored.record)) continue;
    records.push_back(std::move(stored));
  }
  return records;
}

std::string FormatCacheTable(const std::vector<StoredRecord>& records) {
  std::string text;
  for (const auto& s : records) {
    const auto& r = s.record;
    text += WideToUtf8(r.entry_name) + '\t' + WideToUtf8(r.record_name) + '\t' +
            std::to_string(r.type) + '\t' + std::to_string(r.flags) + '\t' +
            std::to_string(s.expires) + '\t' + HexText(r.data) + '\t' + WideToUtf8(r.target) + '\n';
  }
  return text;
}

// The records still alive now.
std::vector<StoredRecord> LiveRecords(std::uint64_t now) {
  auto records = ParseCacheTable(ReadHostTextFile(CacheFile().string()));
  // A record whose expiry equals now is already dead, so callers can subtract now from expires and
  // get more than zero.
  std::erase_if(records, [&](const StoredRecord& s) { return s.expires <= now; });
  return records;
}

// Serialises writers across processes; readers meet a whole table (the file
// is replaced by rename).
class CacheLock {
 public:
  // Locks a file of its own, because the table is replaced by rename and a lock on it would stay
  // with the old file. If a step fails, fd_ is -1 and held() is false.
  CacheLock() {
    if (!CreateStateFolder(CacheFolder(), kOwnerOnlyFolderMode)) return;
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
    // lock. O_NOFOLLOW refuses a symbolic link under the lock's name.
    fd_ = ::open((CacheFolder() / "dns_cache.lock").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closing the descriptor releases the lock; the lock file stays for the next writer.
  ~CacheLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Lists handed out, so DnsFree frees only its own.
std::mutex& ListsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<void*>& Lists() {
  static std::set<void*> lists;
  return lists;
}

void* AllocateList(std::size_t size) {
  void* block = ::operator new(size);
  std::memset(block, 0, size);
  std::lock_guard lock(ListsMutex());
  Lists().insert(block);
  return block;
}

// Counts the terminating null. The sizing loops and PlaceText both rely on this figure; if they
// differed, strings would run past the block.
std::size_t TextBytes(const std::wstring& text) {
  return (text.size() + 1) * sizeof(wchar_t);
}

// Copies text into the list's string area and moves past it.
wchar_t* PlaceText(const std::wstring& text, std::uint8_t** cursor) {
  auto* out = reinterpret_cast<wchar_t*>(*cursor);
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  *cursor += TextBytes(text);
  return out;
}

// The size of the structure a caller sees, not of the stored bytes: an MX record keeps 2 bytes but
// reports the 16 of DNS_MX_DATAW.
WORD RecordDataLength(const DnsCacheRecord& r) {
  switch (r.type) {
    case DNS_TYPE_A:
      return 4;
    case DNS_TYPE_AAAA:
      return 16;
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR:
    case DNS_TYPE_NS:
      return sizeof(DNS_PTR_DATAW);
    case DNS_TYPE_MX:
      return sizeof(DNS_MX_DATAW);
    default:
      return static_cast<WORD>(r.data.size());
  }
}

// Used for comparing, while lists keep the cached spelling: "Host.Example." and "host.example"
// meet as one name.
std::wstring CanonicalName(std::wstring_view name) {
  std::wstring out = ToLower(name);
  if (!out.empty() && out.back() == L'.') out.pop_back();
  return out;
}

}  // namespace

// One bad record refuses the whole batch, before the lock is taken or the file touched.
bool AddDnsCacheRecords(const std::vector<DnsCacheRecord>& records) {
  for (const auto& r : records)
    if (!ValidRecord(r)) return false;
  // Without a prepared host root there is no machine whose cache this is.
  std::error_code ec;
  if (!std::filesystem::is_directory(HostRoot(), ec)) return false;
  CacheLock lock;
  if (!lock.held()) return false;
  const std::uint64_t now = CurrentClock()->NowFileTime();
  // Read after the lock is held, so rows another writer has just added are kept. Expired rows are
  // left out here, so a write also prunes the file.
  auto table = LiveRecords(now);
  for (const auto& r : records)
    table.push_back({r, now + static_cast<std::uint64_t>(r.ttl) * kFileTimeTicksPerSecond});
  // New rows go to the end, so the oldest are at the front: of 4100 rows the first 4 go.
  if (table.size() > kMaxCachedRecords)
    table.erase(table.begin(),
                table.begin() + static_cast<std::ptrdiff_t>(table.size() - kMaxCachedRecords));
  return ReplaceStateFile(CacheFile(), FormatCacheTable(table), kOwnerOnlyFileMode);
}

BOOL DnsGetCacheDataTable(DNS_CACHE_ENTRY** entries) {
  if (entries == nullptr) return 0;
  *entries = nullptr;
  // The pointers in firsts lead into this vector, so it must stay unchanged until the names are
  // copied.
  const auto records = LiveRecords(CurrentClock()->NowFileTime());
  // One entry per name and type, where the name was first cached.
  std::vector<const DnsCacheRecord*> firsts;
  std::set<std::pair<std::wstring, WORD>> seen;
  for (const auto& s : records) {
    // insert reports true for a new pair only. A second A record of a name is passed over, while
    // its AAAA record gets an entry of its own.
    if (seen.insert({CanonicalName(s.record.entry_name), s.record.type}).second)
      firsts.push_back(&s.record);
  }
  if (firsts.empty()) return 0;
  std::size_t size = firsts.size() * sizeof(DNS_CACHE_ENTRY);
  for (const auto* r : firsts) size += TextBytes(r->entry_name);
  auto* block = static_cast<std::uint8_t*>(AllocateList(size));
  auto* list = reinterpret_cast<DNS_CACHE_ENTRY*>(block);
  std::uint8_t* strings = block + firsts.size() * sizeof(DNS_CACHE_ENTRY);
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    auto* entry = new (&list[i]) DNS_CACHE_ENTRY{};
    entry->pNext = i + 1 < firsts.size() ? &list[i + 1] : nullptr;
    entry->pszName = PlaceText(firsts[i]->entry_name, &strings);
    entry->wType = firsts[i]->type;
    entry->wDataLength = RecordDataLength(*firsts[i]);
    entry->dwFlags = firsts[i]->flags;
  }
  *entries = list;
  return 1;
}

DNS_STATUS DnsQuery_W(const wchar_t* name, WORD type, DWORD options, void* /*extra*/,
                      DNS_RECORDW** results, void** /*reserved*/) {
  if (name == nullptr || results == nullptr)
    return static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER);
  *results = nullptr;
  const std::wstring wanted = CanonicalName(name);
  // Can run twice, because a network query leaves its answers in the table. Each run takes the
  // time anew.
  const auto matching = [&]() {
    const std::uint64_t now = CurrentClock()->NowFileTime();
    std::vector<std::pair<DnsCacheRecord, DWORD>> found;  // with the seconds left
    for (auto& s : LiveRecords(now)) {
      if (s.record.type != type || CanonicalName(s.record.entry_name) != wanted) continue;
      // Rounds down, so a record in its last second shows 0.
      found.push_back(
          {std::move(s.record), static_cast<DWORD>((s.expires - now) / kFileTimeTicksPerSecond)});
    }
    return found;
  };
  auto found = matching();
  if (found.empty() && !(options & DNS_QUERY_NO_WIRE_QUERY) &&
      (type == DNS_TYPE_A || type == DNS_TYPE_AAAA)) {
    // The resolver asks the network, and caches what it hears.
    std::vector<AddrInfo> answers;
    AddrInfoHints hints;
    hints.family = type == DNS_TYPE_A ? AF_INET_W : AF_INET6_W;
    const int rc = GetAddrInfoW(name, hints, &answers);
    if (rc == WSAHOST_NOT_FOUND) return DNS_ERROR_RCODE_NAME_ERROR;
    if (rc != 0) return DNS_INFO_NO_RECORDS;
    found = matching();
  }
  if (found.empty()) return DNS_ERROR_RECORD_DOES_NOT_EXIST;

  std::size_t size = found.size() * sizeof(DNS_RECORDW);
  // The target counts even when empty, because its null is written for each record below.
  for (const auto& [r, ttl] : found) size += TextBytes(r.record_name) + TextBytes(r.target);
  auto* block = static_cast<std::uint8_t*>(AllocateList(size));
  auto* list = reinterpret_cast<DNS_RECORDW*>(block);
  std::uint8_t* strings = block + found.size() * sizeof(DNS_RECORDW);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const DnsCacheRecord& r = found[i].first;
    auto* record = new (&list[i]) DNS_RECORDW{};
    record->pNext = i + 1 < found.size() ? &list[i + 1] : nullptr;
    record->pName = PlaceText(r.record_name, &strings);
    record->wType = r.type;
    record->wDataLength = RecordDataLength(r);
    record->Flags = r.flags;
    record->dwTtl = found[i].second;
    wchar_t* target = PlaceText(r.target, &strings);
    switch (r.type) {
      case DNS_TYPE_CNAME:
      case DNS_TYPE_PTR:
      case DNS_TYPE_NS:
        record->Data.PTR.pNameHost = target;
        break;
      case DNS_TYPE_MX:
        record->Data.MX.pNameExchange = target;
        // The preference is stored big-endian: bytes 1 and 2 give 1 << 8 | 2 = 258.
        record->Data.MX.wPreference = static_cast<WORD>(r.data[0] << 8 | r.data[1]);
        break;
      default:
        // A and AAAA records land here too: the union's members start at the same byte, so filling
        // Raw fills them.
        std::memcpy(record->Data.Raw, r.data.data(), r.data.size());
        break;
    }
  }
  *results = list;
  return 0;
}

// The pointer leaves the set under the lock and is deleted after it, so of two threads freeing one
// list just one reaches the delete.
void DnsFree(void* data, DNS_FREE_TYPE /*free_type*/) {
  if (data == nullptr) return;
  {
    std::lock_guard lock(ListsMutex());
    // Not one of ours (or freed already): leave it alone.
    if (!Lists().erase(data)) return;
  }
  ::operator delete(data);
}

namespace dnsapi_testing {

void ClearCache() {
  CacheLock lock;
  std::error_code ec;
  std::filesystem::remove(CacheFile(), ec);
}

// Counts the blocks of DnsQuery_W and DnsGetCacheDataTable together.
std::size_t OutstandingLists() {
  std::lock_guard lock(ListsMutex());
  return Lists().size();
}

}  // namespace dnsapi_testing

}  // namespace platform::net
