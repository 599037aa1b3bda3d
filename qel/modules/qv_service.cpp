// Our stand-in of the cloud client's "qv_service" module: the default
// services of every cloud-environment locator. Each class of the default table
// makes an object answering its interface ids; the serializer encodes records
// from their descriptors, and the thread manager and pool run work on the
// module's own threads once their construct callers have handed them settings.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "component/ozu/factory.h"
#include "component/ozu_utils/services.h"
#include "qel/interfaces/ids.h"
#include "qel/interfaces/serializer.h"
#include "qel/interfaces/threads.h"
#include "qel/modules/binary_codec.h"

namespace {

using ozu::iid_t;
using ozu::result_t;
namespace result = ozu::result;

// Reference counting of the module's objects; interfaces found through
// `Find`, which each class supplies.
template <class Derived, class Root>
class Counted : public Root {
 public:
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }
  result_t QueryInterface(iid_t iid, void** out) override {
    if (out == nullptr) return result::kInvalidArgument;
    void* found = iid == 0 ? static_cast<ozu::IObject*>(static_cast<Root*>(this))
                           : static_cast<Derived*>(this)->Find(iid);
    if (found == nullptr) return result::kInterfaceNotSupported;
    AddRef();
    *out = found;
    return result::kOk;
  }

 protected:
  virtual ~Counted() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// A default service this module keeps no behaviour for: it answers the
// interface ids of its row.
class TableObject : public Counted<TableObject, ozu::IObject> {
 public:
  explicit TableObject(const qel::ids::DefaultService& row) : row_(row) {}
  void* Find(iid_t iid) {
    const iid_t* end = row_.iids + row_.iid_count;
    return std::find(row_.iids, end, iid) != end ? static_cast<ozu::IObject*>(this) : nullptr;
  }

 private:
  const qel::ids::DefaultService& row_;
};

class BinarySerializer : public Counted<BinarySerializer, ozu::IBinarySerializer> {
 public:
  void* Find(iid_t iid) {
    return iid == ozu::IBinarySerializer::kIid ? static_cast<ozu::IBinarySerializer*>(this)
                                               : nullptr;
  }

  result_t Serialize(const void* record, const ozu::SerObjDescriptor* descriptor,
                     ozu::IAllocator* allocator, void** buffer, std::uint32_t* size) override {
    if (buffer == nullptr || size == nullptr) return result::kInvalidArgument;
    std::vector<std::uint8_t> bytes;
    if (const result_t code = qel::codec::Encode(record, descriptor, &bytes); ozu::Failed(code)) {
      return code;
    }
    if (bytes.size() > 0xFFFFFFFFu) return result::kInvalidSize;
    void* block = ozu::memory::Allocate(allocator, bytes.size());
    if (block == nullptr) return result::kOutOfMemory;
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    *buffer = block;
    *size = static_cast<std::uint32_t>(bytes.size());
    return result::kOk;
  }

  result_t Deserialize(const void* data, std::uint32_t size,
                       const ozu::SerObjDescriptor* descriptor, void* record) override {
    return qel::codec::Decode(static_cast<const std::uint8_t*>(data), size, descriptor, record);
  }
};

// A pool of the module's own threads: started on demand up to the
// parameters' maximum, every one joined at shutdown.
class ThreadPool : public Counted<ThreadPool, ozu::IThreadPool>,
                   public ozu::IThreadPool1Construct,
                   public ozu_utils::IShutdown {
 public:
  using Base = Counted<ThreadPool, ozu::IThreadPool>;
  // Every root's slots are the first root's.
  std::uint32_t AddRef() override { return Base::AddRef(); }
  std::uint32_t Release() override { return Base::Release(); }
  result_t QueryInterface(iid_t iid, void** out) override { return Base::QueryInterface(iid, out); }

  ~ThreadPool() override { Shutdown(); }

  void* Find(iid_t iid) {
    if (iid == ozu::IThreadPool::kIid) return static_cast<ozu::IThreadPool*>(this);
    if (iid == ozu::IThreadPool1Construct::kIid) return static_cast<IThreadPool1Construct*>(this);
    if (iid == ozu_utils::IShutdown::kIid) return static_cast<ozu_utils::IShutdown*>(this);
    return nullptr;
  }

  result_t Construct(const ozu::ThreadPoolParams* params) override {
    if (params == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    params_ = *params;
    constructed_ = true;
    return result::kOk;
  }

  result_t QueueWork(ozu::WorkRoutine routine, void* context) override {
    if (routine == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    if (closed_) return result::kAlreadyDone;
    try {
      queue_.push_back({routine, context});
      const std::size_t limit = std::max<std::uint32_t>(params_.max_threads, 1);
      if (idle_ < queue_.size() && threads_.size() < limit) {
        threads_.emplace_back([this] { Work(); });
      }
    } catch (...) {
      return result::kOutOfMemory;
    }
    changed_.notify_all();
    return result::kOk;
  }

  result_t WaitForIdle() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
    return result::kOk;
  }

  result_t Shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      threads.swap(threads_);
    }
    changed_.notify_all();
    for (auto& thread : threads) thread.join();
    return result::kOk;
  }

 private:
  struct Item {
    ozu::WorkRoutine routine;
    void* context;
  };

  // Items queued before shutdown still run.
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      const Item item = queue_.front();
      queue_.erase(queue_.begin());
      ++running_;
      lock.unlock();
      item.routine(item.context);
      lock.lock();
      --running_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  ozu::ThreadPoolParams params_;
  bool constructed_ = false;
  bool closed_ = false;
  std::vector<Item> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
};

class ThreadManager : public Counted<ThreadManager, ozu::IThreadManager>,
                      public ozu::IThreadManagerConstruct,
                      public ozu_utils::IShutdown {
 public:
  using Base = Counted<ThreadManager, ozu::IThreadManager>;
  std::uint32_t AddRef() override { return Base::AddRef(); }
  std::uint32_t Release() override { return Base::Release(); }
  result_t QueryInterface(iid_t iid, void** out) override { return Base::QueryInterface(iid, out); }

  ~ThreadManager() override { Shutdown(); }

  void* Find(iid_t iid) {
    const auto* row = qel::ids::FindDefaultService(qel::ids::kThreadManagerClass);
    if (iid == ozu::IThreadManager::kIid) return static_cast<ozu::IThreadManager*>(this);
    if (iid == ozu::IThreadManagerConstruct::kIid) {
      return static_cast<ozu::IThreadManagerConstruct*>(this);
    }
    if (iid == ozu_utils::IShutdown::kIid) return static_cast<ozu_utils::IShutdown*>(this);
    const iid_t* end = row->iids + row->iid_count;
    return std::find(row->iids, end, iid) != end ? static_cast<ozu::IThreadManager*>(this)
                                                 : nullptr;
  }

  result_t Construct(const ozu::ThreadManagerSettings* settings) override {
    if (settings == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    settings_ = *settings;
    constructed_ = true;
    return result::kOk;
  }

  result_t StartThread(ozu::WorkRoutine routine, void* context) override {
    if (routine == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    if (closed_) return result::kAlreadyDone;
    try {
      threads_.emplace_back([routine, context] { routine(context); });
    } catch (...) {
      return result::kOutOfMemory;
    }
    return result::kOk;
  }

  result_t JoinAll() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    return result::kOk;
  }

  result_t Shutdown() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    return JoinAll();
  }

 private:
  std::mutex mutex_;
  ozu::ThreadManagerSettings settings_;
  bool constructed_ = false;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

ozu::IObject* MakeObject(std::uint32_t class_id) {
  if (class_id == qel::ids::kSerializerClass) {
    return static_cast<ozu::IBinarySerializer*>(new BinarySerializer);
  }
  if (class_id == qel::ids::kThreadPoolClass) {
    return static_cast<ozu::IThreadPool*>(new ThreadPool);
  }
  if (class_id == qel::ids::kThreadManagerClass) {
    return static_cast<ozu::IThreadManager*>(new ThreadManager);
  }
  return new TableObject(*qel::ids::FindDefaultService(class_id));
}

class Factory : public Counted<Factory, ozu::IObjectFactory> {
 public:
  explicit Factory(std::uint32_t class_id) : class_id_(class_id) {}
  void* Find(iid_t iid) {
    return iid == ozu::IObjectFactory::kIid ? static_cast<ozu::IObjectFactory*>(this) : nullptr;
  }
  result_t CreateInstance(ozu::IServiceLocator*, iid_t iid, void** out) override {
    if (out == nullptr) return result::kInvalidArgument;
    try {
      ozu::IObject* object = MakeObject(class_id_);
      const result_t code = object->QueryInterface(iid, out);
      object->Release();
      return code;
    } catch (...) {
      return result::kOutOfMemory;
    }
  }

 private:
  std::uint32_t class_id_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory(
    ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (out == nullptr) return result::kInvalidArgument;
  if (qel::ids::FindDefaultService(class_id) == nullptr) return result::kNotFound;
  *out = new (std::nothrow) Factory(class_id);
  return *out ? result::kOk : result::kOutOfMemory;
}
