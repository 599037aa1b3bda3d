#include "velta/handlers/async_handler_queue.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "logging/logger.h"
#include "platform/threading/sync.h"
#include "platform/threading/thread_pool.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace detail {

const logging::logger& QueueStatisticsLog() {
  static const logging::logger logger =
      logging::log_manager::default_manager().get_logger("evtstt");
  return logger;
}

}  // namespace detail

namespace {

using detail::QueueStatisticsLog;

constexpr int kQueueStatisticsLevel = 400;

}  // namespace

// ---- private heap ----------------------------------------------------------------------------

struct PrivateHeap::Block {
  Block* prev;
  Block* next;
  std::size_t size;
  std::max_align_t align[1];  // the caller's bytes start here
};

namespace {
constexpr std::size_t kHeapHeader = offsetof(PrivateHeap::Block, align);
}  // namespace

PrivateHeap::~PrivateHeap() {
  std::lock_guard lock(mutex_);
  while (head_) {
    Block* next = head_->next;
    std::free(head_);
    head_ = next;
  }
}

void* PrivateHeap::Allocate(std::size_t size) noexcept {
  if (size > SIZE_MAX - kHeapHeader) return nullptr;
  auto* block = static_cast<Block*>(std::calloc(1, kHeapHeader + size));
  if (!block) return nullptr;
  block->size = size;
  std::lock_guard lock(mutex_);
  block->prev = nullptr;
  block->next = head_;
  if (head_) head_->prev = block;
  head_ = block;
  bytes_ += size;
  ++blocks_;
  return reinterpret_cast<std::uint8_t*>(block) + kHeapHeader;
}

void PrivateHeap::Free(void* memory) noexcept {
  if (!memory) return;
  auto* block = reinterpret_cast<Block*>(static_cast<std::uint8_t*>(memory) - kHeapHeader);
  {
    std::lock_guard lock(mutex_);
    if (block->prev)
      block->prev->next = block->next;
    else
      head_ = block->next;
    if (block->next) block->next->prev = block->prev;
    bytes_ -= block->size;
    --blocks_;
  }
  std::free(block);
}

std::size_t PrivateHeap::BytesInUse() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t PrivateHeap::BlocksInUse() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

// ---- queue ------------------------------------------------------------------------------------

AsyncHandlerQueue::AsyncHandlerQueue() {
  if (!wake_.CreateOrOpen(false, false, nullptr, nullptr, 0, 0, false))
    throw std::runtime_error("AsyncHandlerQueue: cannot create the wake event");
}

AsyncHandlerQueue::~AsyncHandlerQueue() {
  wait_.unregister(INVALID_HANDLE_VALUE);
  wake_.close();
  std::lock_guard lock(mutex_);
  items_.clear();
  count_ = 0;
}

bool AsyncHandlerQueue::Start(Callback callback, void* context, ULONG flags) {
  {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    context_ = context;
  }
  return wait_.register_wait(
      wake_.get(), [this](void*, bool) { Drain(); }, this, platform::threading::INFINITE, flags);
}

void AsyncHandlerQueue::Push(AsyncQueueItem item) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!busy_) {
      busy_ = true;
      wake = true;
    }
    items_.push_back(std::move(item));
    ++count_;
  }
  if (wake) wake_.set();
}

std::uint32_t AsyncHandlerQueue::Size() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(count_);
}

void AsyncHandlerQueue::Stop(bool clear) {
  std::list<AsyncQueueItem> discarded;
  {
    std::lock_guard lock(mutex_);
    stopped_ = clear;
    if (clear) {
      discarded.swap(items_);
      count_ = 0;
    }
  }
  wait_.unregister(INVALID_HANDLE_VALUE);
}

void AsyncHandlerQueue::Drain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_ || items_.empty()) break;
    AsyncQueueItem item = std::move(items_.front());
    items_.pop_front();
    --count_;
    Callback callback = callback_;
    void* context = context_;
    lock.unlock();
    if (callback) callback(context, item);
    item = AsyncQueueItem{};
    lock.lock();
  }
  busy_ = false;
}

// ---- handler core -------------------------------------------------------------------------------

AsyncHandlerCore::AsyncHandlerCore(std::uint32_t bound, std::string class_name, Hooks hooks)
    : bound_(bound), class_name_(std::move(class_name)), hooks_(hooks) {
  if (!queue_.Start(&AsyncHandlerCore::ProcessQueued, this,
                    platform::threading::WT_EXECUTELONGFUNCTION))
    throw std::runtime_error(class_name_ + ": cannot register the queue's wait");
}

AsyncHandlerCore::~AsyncHandlerCore() {
  Stop();
  LogStatistics(queue_.Size(), nullptr, nullptr);
}

void AsyncHandlerCore::Stop() {
  shutdown_.exchange(true);
  queue_.Stop(true);
}

void AsyncHandlerCore::Enqueue(const EVENT_RECORD& record) {
  if (shutdown_.load()) {
    LOGGING_STREAM(QueueStatisticsLog(), kQueueStatisticsLevel)
        << class_name_ << " statistics: shutdown in progress";
    return;
  }
  ++received_;
  if (hooks_.need_to_skip(hooks_.self, record)) {
    ++dropped_;
    return;
  }
  const std::uint32_t queued = queue_.Size();
  if (queued >= bound_) {
    ++dropped_;
    return;
  }
  const std::size_t size = sizeof(EVENT_RECORD) + record.UserDataLength;
  void* block = heap_.Allocate(size);
  if (!block) {
    // Nothing is queued without its copy.
    ++dropped_;
    VELTA_BL_LOG(200) << class_name_ << ": cannot copy the event, size=" << size;
    return;
  }
  auto* copy = static_cast<EVENT_RECORD*>(block);
  std::memcpy(copy, &record, sizeof(EVENT_RECORD));
  copy->ExtendedDataCount = 0;
  copy->ExtendedData = nullptr;
  copy->UserData = static_cast<std::uint8_t*>(block) + sizeof(EVENT_RECORD);
  if (record.UserDataLength != 0 && record.UserData != nullptr)
    std::memcpy(copy->UserData, record.UserData, record.UserDataLength);
  std::shared_ptr<const EVENT_RECORD> owned;
  try {
    owned = std::shared_ptr<const EVENT_RECORD>(
        copy, [heap = &heap_](const EVENT_RECORD* p) { heap->Free(const_cast<EVENT_RECORD*>(p)); });
  } catch (const std::bad_alloc&) {
    heap_.Free(block);
    ++dropped_;
    return;
  }
  queue_bytes_ += size;
  AsyncQueueItem item{std::move(owned), hooks_.query_process(hooks_.self, record)};
  const std::uint64_t upid = item.process ? item.process->unique_pid() : 0;
  queue_.Push(std::move(item));
  const std::uint16_t id = record.EventHeader.EventDescriptor.Id;
  LogStatistics(queued, &upid, &id);
}

void AsyncHandlerCore::ProcessQueued(void* context, AsyncQueueItem& item) {
  auto* self = static_cast<AsyncHandlerCore*>(context);
  self->queue_bytes_ -= sizeof(EVENT_RECORD) + item.record->UserDataLength;
  ++self->processed_;
  try {
    self->hooks_.handle_event(self->hooks_.self, item);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << self->class_name_ << " failed: " << e.what();
  } catch (...) {
    VELTA_BL_LOG(200) << self->class_name_ << " failed: unknown exception";
  }
  // The copy goes back to the heap before the event counts as handled, so a
  // reader that sees every event handled sees every copy freed.
  item = AsyncQueueItem{};
  ++self->handled_;
}

void AsyncHandlerCore::LogStatistics(std::uint32_t queue_size, const std::uint64_t* upid,
                                     const std::uint16_t* event_id) const {
  if (!logging::log_manager::enabled() || !QueueStatisticsLog().enabled(kQueueStatisticsLevel))
    return;
  std::string tail;
  if (upid) tail += ", upid=" + std::to_string(*upid);
  if (event_id) tail += ", ewtId=" + std::to_string(*event_id);
  LOGGING_STREAM(QueueStatisticsLog(), kQueueStatisticsLevel)
      << class_name_ << " statistics: queueSize=" << queue_size << ", received=" << Received()
      << ", processed=" << Processed() << ", dropped=" << Dropped()
      << ", queueBytes=" << QueueBytes() << tail;
}

std::string AsyncHandlerCore::ShortClassName(const std::string& type_name) {
  const auto colons = type_name.rfind("::");
  if (colons != std::string::npos) return type_name.substr(colons + 2);
  static constexpr char kClass[] = "class ";
  const auto cls = type_name.find(kClass);
  if (cls != std::string::npos) return type_name.substr(cls + sizeof(kClass) - 1);
  return type_name;
}

std::string AsyncHandlerCore::TypeName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace VELTA::BL
