// REZI::QEL::DataCache: byte values kept for their time to live; expired
// entries go when read and by a sweep on the cache's own timer queue, 1000 ms
// after creation and then 5000 ms after each sweep ends. No size limit.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "qel/interfaces/environment.h"
#include "qel/qel_env/locator_object.h"
#include "tool/system/timer.h"

namespace REZI::QEL {

class DataCache : public qel_env::LocatorObject<DataCache, qel::IDataCache> {
 public:
  // Nanoseconds of a steady monotonic clock.
  using Clock = std::function<std::uint64_t()>;
  static std::uint64_t SteadyNow();

  explicit DataCache(ozu::IServiceLocator* locator, Clock clock = SteadyNow);
  ~DataCache() override;

  qel_env::result_t Set(const ozu::ByteVector& key, const ozu::ByteVector& value,
                        std::uint32_t ttl_seconds) override;
  qel_env::result_t Get(const ozu::ByteVector& key, ozu::ByteVector* value,
                        std::uint32_t* remaining_seconds) override;
  qel_env::result_t Reserved5() override { return ozu::result::kNotImplemented; }

  // The sweep the timer runs.
  void CheckExpiredChacheData();
  std::size_t Size();

 private:
  struct Entry {
    std::string value;
    std::uint64_t stored_ns = 0;
    std::uint32_t ttl = 0;
  };
  std::uint64_t ElapsedSeconds(const Entry& entry) const;

  std::recursive_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Clock clock_;
  tool::system::timer_queue queue_;
  tool::system::timer timer_;
};

}  // namespace REZI::QEL
