#include "velta/handlers/queued_sensor_events.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "platform/base/time.h"
#include "platform/threading/thread_pool.h"
#include "tool/etw/extractor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace {
constexpr std::uint64_t kQueuedEpochTicks = 116444736000000000ull;
constexpr std::uint32_t kFileRateDefault = 50;
constexpr std::uint32_t kFileRateWithTollcairn = 300;
}  // namespace

const void* PackedStructBytes(etw::extractor& extractor, std::size_t size,
                              const char* type_name) {
  const auto p = extractor.find(L"PackedData");
  if (p.data == nullptr) throw std::invalid_argument("Raw pointer to structure is invalid");
  if (p.size < size)
    throw std::runtime_error(std::string("Size of requested structure ") + type_name +
                             " is less then exists: sz=" + std::to_string(p.size));
  return p.data;
}

void ResolveTimerTick(const char* class_name, bool enabled, std::size_t size,
                      const std::function<void()>& resolve) {
  try {
    if (enabled) {
      VELTA_BL_LOG(500) << class_name << " resolve info: size = " << size;
      resolve();
    } else {
      VELTA_BL_LOG(500) << class_name << " resolve info: disabled size = " << size;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << class_name << " unresolved info failed: " << e.what();
  }
}

bool CheckProcessRate(QueuedEventContext& context, const ProcessRateRule& rule, std::uint32_t pid,
                      std::uint64_t upid) {
  try {
    auto process = context.ProcessCache().find_by_unique_pid(upid);
    if (!process) {
      VELTA_BL_LOG(300) << rule.class_name << "::NeedToSkip: notification skipped pid=" << pid
                       << ", upid=" << upid << " not found.";
      return false;
    }
    const auto& counter = rule.file_counter ? process->stats().file : process->stats().image;
    counter->add();
    const std::uint64_t count = counter->count();
    const std::uint64_t start = counter->start_time() + kQueuedEpochTicks;
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    std::uint64_t seconds = now > start ? (now - start) / 10000000 : 0;
    if (seconds == 0) seconds = 1;
    const std::uint64_t rate = count / seconds;
    if (rule.debug_line) {
      VELTA_BL_LOG(200) << rule.class_name << ": [CalculateSpeedTest] count = " << count
                       << " diffs = " << seconds << " start = " << start << " stop = " << now
                       << " diffInSec = " << seconds;
    }
    if (rate <= rule.threshold) return false;
    bool ok = false;
    if (Kernel::ISensorProcess* sensor = context.Sensor())
      ok = sensor->OrProcessFlags(pid, rule.exclusion_bits);
    VELTA_BL_LOG(300) << rule.class_name << "::NeedToSkip: speed=" << rate << " evts/sec"
                     << ", excluded pid=" << pid << ", path="
                     << platform::WideToUtf8(process->image_path()) << ", result=" << ok;
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << rule.class_name << "::NeedToSkip: " << e.what();
    return false;
  }
}

std::shared_ptr<system_audit::runtime_process_info> LookupQueuedProcess(
    QueuedEventContext& context, const char* class_name, std::uint64_t upid) {
  try {
    return context.ProcessCache().find_by_unique_pid(upid);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << class_name << "::QueryProcess: " << e.what();
    return nullptr;
  }
}

std::uint32_t FileRateThreshold(QueuedEventContext& context) {
  try {
    const std::uint32_t value =
        context.ServiceExists(L"QV.Tollcairn") ? kFileRateWithTollcairn : kFileRateDefault;
    VELTA_BL_LOG(400) << "FileChangeHandler: [CalculateSpeedTest] max = " << value;
    return value;
  } catch (const std::exception&) {
    VELTA_BL_LOG(300) << "FileChangeHandler: [CalculateSpeedTest] max = " << kFileRateDefault;
    return kFileRateDefault;
  }
}

UnresolvedStamp UnresolvedStamp::Now() {
  UnresolvedStamp stamp;
  stamp.queued_at = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
  stamp.queued_tick_ms = platform::GetTickCount64();
  return stamp;
}

bool UnresolvedStamp::Expired() const {
  const std::uint64_t now = platform::GetTickCount64();
  return now > queued_tick_ms && now - queued_tick_ms > kUnresolvedWindowMs;
}

void ResolveTimer::Start(unsigned period_ms, std::function<void()> callback) {
  Stop();
  if (period_ms == 0) return;
  callback_ = std::move(callback);
  queue_ = tool::system::timer_queue::create();
  timer_.start(
      queue_, [this](void*) { callback_(); }, nullptr, period_ms, period_ms,
      platform::threading::WT_EXECUTELONGFUNCTION);
  started_ = true;
}

void ResolveTimer::Stop() {
  if (!started_) return;
  timer_.stop();
  started_ = false;
}

}  // namespace VELTA::BL
