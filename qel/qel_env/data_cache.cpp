#include "qel/qel_env/data_cache.h"

#include <chrono>
#include <exception>

#include "component/ozu/trace.h"

namespace REZI::QEL {

namespace {

using qel_env::result_t;
namespace result = ozu::result;

constexpr std::uint32_t kCacheTraceLevel = 700;
constexpr std::uint32_t kFirstSweepMs = 1000;
constexpr std::uint32_t kSweepPeriodMs = 5000;
constexpr result_t kExpired = 0x49;

std::string Bytes(const ozu::ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Every byte as two upper-case hexadecimal digits.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

}  // namespace

std::uint64_t DataCache::SteadyNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

DataCache::DataCache(ozu::IServiceLocator* locator, Clock clock)
    : LocatorObject(locator),
      entries_(8),
      clock_(std::move(clock)),
      queue_(tool::system::timer_queue::create()) {
  entries_.max_load_factor(1.0f);
  timer_.start(
      queue_, [](void* context) { static_cast<DataCache*>(context)->CheckExpiredChacheData(); },
      this, kFirstSweepMs, kSweepPeriodMs, 0);
}

DataCache::~DataCache() {
  timer_.stop();
}

std::uint64_t DataCache::ElapsedSeconds(const Entry& entry) const {
  return (clock_() - entry.stored_ns) / 1000000000u;
}

result_t DataCache::Set(const ozu::ByteVector& key, const ozu::ByteVector& value,
                        std::uint32_t ttl_seconds) {
  std::lock_guard lock(mutex_);
  std::string k;
  try {
    k = Bytes(key);
    std::string v = Bytes(value);
    auto it = entries_.find(k);
    const char* what = it == entries_.end() ? "add to cache: " : "update cache: ";
    ozu::trace::TraceStream(tracer(), kCacheTraceLevel) << what << "key=" << Hex(k) << ", "
                                                        << "value=" << Hex(v) << ", "
                                                        << "ttl=" << ttl_seconds;
    Entry& entry = it == entries_.end() ? entries_[k] : it->second;
    entry.value = std::move(v);
    entry.stored_ns = clock_();
    entry.ttl = ttl_seconds;
    return result::kOk;
  } catch (const std::exception& e) {
    ozu::trace::TraceStream(tracer(), 300)
        << "DataCache::Set(): failed for key= '" << Hex(k) << "', " << e.what();
    return result::kUnspecified;
  }
}

result_t DataCache::Get(const ozu::ByteVector& key, ozu::ByteVector* value,
                        std::uint32_t* remaining_seconds) {
  std::lock_guard lock(mutex_);
  std::string k;
  try {
    k = Bytes(key);
    auto it = entries_.find(k);
    if (it == entries_.end()) {
      ozu::trace::TraceStream(tracer(), kCacheTraceLevel) << "get from cache: not found "
                                                          << "key=" << Hex(k);
      return result::kUnspecified;
    }
    const std::uint64_t elapsed = ElapsedSeconds(it->second);
    const std::uint32_t ttl = it->second.ttl;
    const std::uint32_t remaining =
        static_cast<std::uint32_t>(elapsed) <= ttl ? ttl - static_cast<std::uint32_t>(elapsed) : 0;
    if (remaining_seconds) *remaining_seconds = remaining;
    ozu::trace::TraceStream(tracer(), kCacheTraceLevel) << "found in cache: "
                                                        << "key=" << Hex(k) << ", "
                                                        << "value=" << Hex(it->second.value) << ", "
                                                        << "ttl=" << ttl << ", "
                                                        << "rttl=" << remaining << ", "
                                                        << "spent=" << elapsed;
    if (remaining > 0) {
      if (value) {
        ozu::ByteVector copy(value->get_allocator());
        copy.reserve(it->second.value.size());
        for (char c : it->second.value) copy.push_back(static_cast<std::uint8_t>(c));
        *value = std::move(copy);
      }
      return result::kOk;
    }
    // An entry exactly ttl seconds old counts as expired here.
    entries_.erase(it);
    ozu::trace::TraceStream(tracer(), kCacheTraceLevel) << "remove from cache: expired: "
                                                        << "key=" << Hex(k);
    return kExpired;
  } catch (const std::exception& e) {
    ozu::trace::TraceStream(tracer(), 300)
        << "DataCache::Get(): failed for key= '" << Hex(k) << "', " << e.what();
    return result::kUnspecified;
  }
}

void DataCache::CheckExpiredChacheData() {
  std::lock_guard lock(mutex_);
  try {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (ElapsedSeconds(it->second) > it->second.ttl) {
        ozu::trace::TraceStream(tracer(), kCacheTraceLevel)
            << "check and remove from cache: expired: "
            << "key=" << Hex(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  } catch (const std::exception& e) {
    ozu::trace::TraceStream(tracer(), 300)
        << "DataCache::CheckExpiredChacheData(): failed: " << e.what();
  }
}

std::size_t DataCache::Size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace REZI::QEL

namespace qel_env {

result_t GetDataCacheFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                             ozu::IObjectFactory** out) {
  return GetFactoryOf<REZI::QEL::DataCache, qel::ids::kDataCacheClass>(locator, class_id, out);
}

}  // namespace qel_env
