#include "qel/qel_env/service_locator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "logging/channel.h"
#include "qel/interfaces/ids.h"

namespace ozu_utils {

namespace {

namespace result = ozu::result;

constexpr char kLocatorChannel[] = "sl";
constexpr char kTracerChannel[] = "ozu";
constexpr int kLocatorTraceLevel = 500;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string Request(iid_t iid, std::uint32_t class_id) {
  return "GetUserService, iid: " + Hex(iid) + ", clsid: " + Hex(class_id);
}

}  // namespace

// ---- Default tracer ----------------------------------------------------------------------

DefaultTracerImpl::DefaultTracerImpl()
    : DefaultTracer(
          [](std::uint32_t level) {
            return logging::channel_enabled<kTracerChannel>(static_cast<int>(level));
          },
          [](std::uint32_t level, std::string_view text) {
            logging::channel_log<kTracerChannel>(static_cast<int>(level), std::string(text));
          }) {}

// ---- Locator -----------------------------------------------------------------------------

SLocImpl::SLocImpl() {
  tracer_ = ozu::objptr<ozu::ITracer>::Attach(new DefaultTracerImpl);
  delegating_ = new DelegatingLocator(this);
}

SLocImpl::~SLocImpl() {
  Shutdown();
  factories_.clear();
  delegating_->Detach();
  delegating_->Release();
  tracer_.reset();
}

result_t SLocImpl::GetService(iid_t iid, std::uint32_t class_id, void** out) {
  if (out == nullptr) return result::kInvalidArgument;
  switch (iid) {
    case ozu::IFactoryRegistry::kIid:
    case ozu::ITracer::kIid:
    case ozu::IAllocator::kIid:
    case ILocatorController::kIid:
      return QueryInterface(iid, out);
    case ozu::IEnvironment::kIid:
      if (class_id == 0) return QueryInterface(iid, out);
      break;
    default:
      break;
  }
  return GetUserService(iid, class_id, out);
}

result_t SLocImpl::GetUserService(iid_t iid, std::uint32_t class_id, void** out) {
  const bool traced = logging::channel_enabled<kLocatorChannel>(kLocatorTraceLevel);
  if (traced) logging::channel<kLocatorChannel>().log(kLocatorTraceLevel, Request(iid, class_id));
  HolderPtr holder;
  {
    ozu::SharedLock lock(lock_);
    if (class_id != 0) {
      if (auto it = classes_.find(class_id); it != classes_.end()) holder = it->second;
    } else if (auto it = interfaces_.find(iid); it != interfaces_.end()) {
      holder = it->second;
    }
  }
  if (!holder) {
    if (traced) {
      logging::channel<kLocatorChannel>().log(kLocatorTraceLevel,
                                              Request(iid, class_id) + " no interface");
    }
    return result::kInterfaceNotSupported;
  }
  // Services are made over the delegating view, never over the locator.
  const result_t code = holder->GetService(delegating_, iid, out);
  if (traced) {
    logging::channel<kLocatorChannel>().log(
        kLocatorTraceLevel, Request(iid, class_id) + " result: " + std::to_string(code));
  }
  return code;
}

result_t SLocImpl::Alloc(std::size_t size, void** block) {
  if (block == nullptr) return result::kInvalidArgument;
  *block = std::malloc(size);
  return *block != nullptr || size == 0 ? result::kOk : result::kOutOfMemory;
}

result_t SLocImpl::Realloc(void* block, std::size_t size, void** out) {
  if (out == nullptr) return result::kInvalidArgument;
  *out = std::realloc(block, size);
  return *out != nullptr || size == 0 ? result::kOk : result::kOutOfMemory;
}

void SLocImpl::Free(void* block) {
  std::free(block);
}

result_t SLocImpl::CreateRecord(std::uint32_t level, char** record, std::size_t size) {
  if (!tracer_) return result::kNotImplemented;
  return tracer_->CreateRecord(level, record, size);
}

result_t SLocImpl::TraceRecord(char* record, std::size_t length) {
  if (!tracer_) return result::kNotImplemented;
  return tracer_->TraceRecord(record, length);
}

ozu::IServiceLocator* SLocImpl::View() const {
  return delegating_;
}

ozu::IServiceLocator* WeakView(ozu::IServiceLocator* locator) {
  auto* own = dynamic_cast<SLocImpl*>(locator);
  return own ? own->View() : locator;
}

result_t SLocImpl::SetTracer(ozu::ITracer* tracer) {
  if (tracer != nullptr) tracer_ = ozu::objptr<ozu::ITracer>(tracer);
  return result::kOk;
}

result_t SLocImpl::Register(std::uint32_t class_id, ozu::IObjectFactory* factory) {
  if (factory == nullptr) return result::kInvalidArgument;
  try {
    if (factories_.count(class_id)) return result::kFalse;
    factories_.emplace(class_id, ozu::objptr<ozu::IObjectFactory>(factory));
  } catch (...) {
  }
  return result::kOk;
}

result_t SLocImpl::Unregister(std::uint32_t class_id) {
  return factories_.erase(class_id) ? result::kOk : result::kFalse;
}

result_t SLocImpl::GetFactory(std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (out == nullptr) return result::kInvalidArgument;
  auto it = factories_.find(class_id);
  if (it == factories_.end()) return result::kNotSupported;
  it->second->AddRef();
  *out = it->second.get();
  return result::kOk;
}

result_t SLocImpl::ExpandString(const ozu::types::wstring_t& text, ozu::types::wstring_t* out) {
  ozu::objptr<ozu::IEnvironment> environment;
  if (ozu::Failed(GetService(ozu::IEnvironment::kIid, qel::ids::kEnvironmentClass,
                             reinterpret_cast<void**>(environment.Receive()))) ||
      !environment) {
    return result::kNotImplemented;
  }
  return environment->ExpandString(text, out);
}

result_t SLocImpl::AddService(std::uint32_t class_id, const std::vector<iid_t>& iids,
                              IServiceHolder* holder, bool override_existing) {
  if (holder == nullptr) return result::kInvalidArgument;
  try {
    std::vector<iid_t> sorted = iids;
    std::sort(sorted.begin(), sorted.end());
    ozu::ExclusiveLock lock(lock_);
    if (auto it = classes_.find(class_id); it != classes_.end()) {
      const auto stored = holders_.find(it->second.get());
      const bool same = it->second->GetClassId() == holder->GetClassId() &&
                        stored != holders_.end() && stored->second == sorted;
      return same ? result::kOk : result::kFalse;
    }
    classes_.emplace(class_id, HolderPtr(holder));
    holders_.emplace(holder, std::move(sorted));
    for (iid_t iid : iids) {
      auto [it, inserted] = interfaces_.emplace(iid, HolderPtr(holder));
      if (inserted || it->second.get() == holder) continue;
      if (override_existing) {
        if (logging::channel_enabled<kLocatorChannel>(kLocatorTraceLevel)) {
          logging::channel<kLocatorChannel>().log(
              kLocatorTraceLevel,
              "AddServiceHolder override, iid: " + Hex(iid) + ", clsid: " + Hex(class_id));
        }
        it->second = HolderPtr(holder);
      }
    }
    return result::kOk;
  } catch (...) {
    return result::kOutOfMemory;
  }
}

result_t SLocImpl::GetHolder(std::uint32_t class_id, IServiceHolder** out) {
  if (out == nullptr) return result::kInvalidArgument;
  ozu::SharedLock lock(lock_);
  auto it = classes_.find(class_id);
  if (it == classes_.end()) return result::kNotFound;
  return it->second->QueryInterface(IServiceHolder::kIid, reinterpret_cast<void**>(out));
}

result_t SLocImpl::RemoveService(std::uint32_t class_id) {
  HolderPtr removed;
  try {
    ozu::ExclusiveLock lock(lock_);
    auto it = classes_.find(class_id);
    if (it == classes_.end()) return result::kNotFound;
    removed = it->second;
    for (auto entry = interfaces_.begin(); entry != interfaces_.end();) {
      entry = entry->second.get() == removed.get() ? interfaces_.erase(entry) : std::next(entry);
    }
    holders_.erase(removed.get());
    classes_.erase(it);
  } catch (...) {
    return result::kOutOfMemory;
  }
  // The holder goes here, after the lock.
  return result::kOk;
}

result_t SLocImpl::Shutdown() {
  std::vector<HolderPtr> left;
  {
    ozu::SharedLock lock(lock_);
    left.reserve(classes_.size());
    for (const auto& [id, holder] : classes_) left.push_back(holder);
  }
  {
    ozu::ExclusiveLock lock(lock_);
    classes_.clear();
    interfaces_.clear();
    holders_.clear();
  }
  // A service released may drop the last outside reference on another: each
  // pass releases those nobody else holds, until a pass releases none.
  for (;;) {
    const std::size_t before = left.size();
    for (auto it = left.begin(); it != left.end();) {
      it = (*it)->CanRelease() == result::kOk ? left.erase(it) : std::next(it);
    }
    if (left.size() == before || left.empty()) break;
  }
  left.clear();
  return result::kOk;
}

// ---- Delegating view ---------------------------------------------------------------------

SLocImpl::DelegatingLocator::DelegatingLocator(SLocImpl* target)
    : locator_(target),
      allocator_(target),
      tracer_(target),
      registry_(target),
      environment_(target),
      controller_(target) {}

void SLocImpl::DelegatingLocator::Detach() {
  locator_ = nullptr;
  allocator_ = nullptr;
  tracer_ = nullptr;
  registry_ = nullptr;
  environment_ = nullptr;
  controller_ = nullptr;
}

result_t SLocImpl::DelegatingLocator::QueryInterface(iid_t iid, void** out) {
  if (out == nullptr) return result::kInvalidArgument;
  if (iid != ozu::kIidObject && iid != ozu::IServiceLocator::kIid) {
    return result::kInterfaceNotSupported;
  }
  AddRef();
  *out = static_cast<ozu::IServiceLocator*>(this);
  return result::kOk;
}

result_t SLocImpl::DelegatingLocator::GetService(iid_t iid, std::uint32_t class_id, void** out) {
  if (out == nullptr) return result::kInvalidArgument;
  void* own = nullptr;
  switch (iid) {
    case ozu::IAllocator::kIid:
      own = static_cast<ozu::IAllocator*>(this);
      break;
    case ozu::ITracer::kIid:
      own = static_cast<ozu::ITracer*>(this);
      break;
    case ozu::IFactoryRegistry::kIid:
      own = static_cast<ozu::IFactoryRegistry*>(this);
      break;
    case ozu::IEnvironment::kIid:
      // As the locator: its own forwarding environment unless a class is named.
      if (class_id == 0) own = static_cast<ozu::IEnvironment*>(this);
      break;
    default:
      break;
  }
  if (own != nullptr) {
    AddRef();
    *out = own;
    return result::kOk;
  }
  ozu::IServiceLocator* target = locator_;
  return target ? target->GetService(iid, class_id, out) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::Alloc(std::size_t size, void** block) {
  ozu::IAllocator* target = allocator_;
  if (target) return target->Alloc(size, block);
  if (block) *block = nullptr;
  return result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::Realloc(void* block, std::size_t size, void** out) {
  ozu::IAllocator* target = allocator_;
  if (target) return target->Realloc(block, size, out);
  if (out) *out = nullptr;
  return result::kNotImplemented;
}

void SLocImpl::DelegatingLocator::Free(void* block) {
  if (ozu::IAllocator* target = allocator_) target->Free(block);
}

result_t SLocImpl::DelegatingLocator::CreateRecord(std::uint32_t level, char** record,
                                                   std::size_t size) {
  ozu::ITracer* target = tracer_;
  return target ? target->CreateRecord(level, record, size) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::TraceRecord(char* record, std::size_t length) {
  ozu::ITracer* target = tracer_;
  return target ? target->TraceRecord(record, length) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::Register(std::uint32_t class_id,
                                               ozu::IObjectFactory* factory) {
  ozu::IFactoryRegistry* target = registry_;
  return target ? target->Register(class_id, factory) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::Unregister(std::uint32_t class_id) {
  ozu::IFactoryRegistry* target = registry_;
  return target ? target->Unregister(class_id) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::GetFactory(std::uint32_t class_id,
                                                 ozu::IObjectFactory** out) {
  ozu::IFactoryRegistry* target = registry_;
  return target ? target->GetFactory(class_id, out) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::ExpandString(const ozu::types::wstring_t& text,
                                                   ozu::types::wstring_t* out) {
  ozu::IEnvironment* target = environment_;
  return target ? target->ExpandString(text, out) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::AddService(std::uint32_t class_id,
                                                 const std::vector<iid_t>& iids,
                                                 IServiceHolder* holder, bool override_existing) {
  ILocatorController* target = controller_;
  return target ? target->AddService(class_id, iids, holder, override_existing)
                : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::GetHolder(std::uint32_t class_id, IServiceHolder** out) {
  ILocatorController* target = controller_;
  return target ? target->GetHolder(class_id, out) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::SetTracer(ozu::ITracer* tracer) {
  ILocatorController* target = controller_;
  return target ? target->SetTracer(tracer) : result::kNotImplemented;
}

result_t SLocImpl::DelegatingLocator::RemoveService(std::uint32_t class_id) {
  ILocatorController* target = controller_;
  return target ? target->RemoveService(class_id) : result::kNotImplemented;
}

}  // namespace ozu_utils
