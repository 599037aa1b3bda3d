#include "component/ozu_utils/services.h"

#include <algorithm>

namespace ozu_utils {

namespace result = ozu::result;

// ---- Service holder ----------------------------------------------------------------------

ServiceHolderImpl::~ServiceHolderImpl() = default;

void ServiceHolderImpl::Configure(const std::vector<iid_t>& iids, std::uint32_t class_id,
                                  std::uint32_t service_id, ozu::IObject* instance,
                                  const char* name) {
  std::lock_guard lock(mutex_);
  iids_ = iids;
  class_id_ = class_id;
  service_id_ = service_id;
  instance_ = objptr<ozu::IObject>(instance);
  name_ = name ? name : "";
}

result_t ServiceHolderImpl::GetService(ozu::IServiceLocator* locator, iid_t iid, void** out) {
  if (out == nullptr) return result::kInvalidArgument;
  // Creation runs under the lock, so concurrent first requests make one object.
  std::lock_guard lock(mutex_);
  if (instance_) return instance_->QueryInterface(iid, out);
  return Create(locator, iid, out);
}

result_t ServiceHolderImpl::Create(ozu::IServiceLocator* locator, iid_t iid, void** out) {
  objptr<ozu::IServiceLocator> intercept;
  if (const result_t code = CreateInterceptLocator(locator, dependencies_, service_id_,
                                                   trace_prefix_, intercept.Receive());
      ozu::Failed(code)) {
    return code;
  }
  void* made = nullptr;
  result_t code = code::kNotImplemented;
  void* service = nullptr;
  if (ozu::Succeeded(intercept->GetService(ozu::IFactoryRegistry::kIid, 0, &service))) {
    auto registry =
        objptr<ozu::IFactoryRegistry>::Attach(static_cast<ozu::IFactoryRegistry*>(service));
    objptr<ozu::IObjectFactory> factory;
    code = registry->GetFactory(class_id_, factory.Receive());
    if (ozu::Succeeded(code)) {
      auto creator = factory.Query<IObjectV2Creator>();
      code = creator ? creator->CreateInstance(intercept.get(), hook_.get(), iid, &made)
                     : code::kNotImplemented;
    }
  }
  if (code == code::kNotImplemented) {
    code = CreateObjectOfClass(intercept.get(), class_id_, iid, &made);
    if (ozu::Succeeded(code) && hook_) {
      auto caller = hook_.Query<IConstuctorCaller>();
      code = caller ? caller->Construct(static_cast<ozu::IObject*>(made))
                    : result::kInterfaceNotSupported;
      if (ozu::Failed(code)) {
        static_cast<ozu::IObject*>(made)->Release();
        made = nullptr;
      }
    }
  }
  if (ozu::Failed(code)) return code;
  // The interface pointer is an IObject of the same object: the holder keeps
  // one reference, the caller gets another.
  auto* object = static_cast<ozu::IObject*>(made);
  instance_ = objptr<ozu::IObject>(object);
  *out = made;
  return code;
}

result_t ServiceHolderImpl::Shutdown() {
  objptr<ozu::IObject> instance;
  {
    std::lock_guard lock(mutex_);
    instance = std::move(instance_);
  }
  if (instance) {
    if (auto shutdown = instance.Query<IShutdown>()) shutdown->Shutdown();
  }
  return result::kOk;
}

result_t ServiceHolderImpl::CanRelease() {
  std::lock_guard lock(mutex_);
  if (!instance_) return result::kOk;
  instance_->AddRef();
  return instance_->Release() == 1 ? result::kOk : result::kFound;
}

result_t ServiceHolderImpl::SetDependencies(const std::vector<std::uint32_t>& service_ids) {
  std::lock_guard lock(mutex_);
  if (!dependencies_.empty()) return 1;
  dependencies_ = service_ids;
  return result::kOk;
}

result_t ServiceHolderImpl::SetTracePrefix(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  if (!trace_prefix_.empty()) return 1;
  trace_prefix_ = prefix;
  return result::kOk;
}

result_t ServiceHolderImpl::SetCreationHook(ozu::IObject* hook, bool replace) {
  std::lock_guard lock(mutex_);
  if (hook_ && !replace) return 1;
  hook_ = objptr<ozu::IObject>(hook);
  return result::kOk;
}

result_t ServiceHolderImpl::SupportsInterface(iid_t iid) {
  std::lock_guard lock(mutex_);
  if (iid == ozu::kIidObject || std::find(iids_.begin(), iids_.end(), iid) != iids_.end()) {
    return result::kOk;
  }
  return result::kInterfaceNotSupported;
}

// ---- Intercepting locator ----------------------------------------------------------------

InterceptServiceLocatorImpl::InterceptServiceLocatorImpl(ozu::IServiceLocator* parent,
                                                         std::vector<std::uint32_t> dependencies,
                                                         std::uint32_t service_id,
                                                         ozu::ITracer* tracer)
    : parent_(parent),
      dependencies_(std::move(dependencies)),
      service_id_(service_id),
      tracer_(tracer) {}

result_t InterceptServiceLocatorImpl::GetService(iid_t iid, std::uint32_t service_id, void** out) {
  if (out == nullptr) return result::kInvalidArgument;
  if (iid == ozu::ITracer::kIid && tracer_) return tracer_->QueryInterface(iid, out);
  if (iid == iid::kServiceStorage) {
    {
      std::lock_guard lock(mutex_);
      if (!providers_resolved_) {
        void* p = nullptr;
        if (ozu::Succeeded(parent_->GetService(iid::kStorageProvider1, 0, &p))) {
          provider1_ = objptr<IStorageProvider>::Attach(static_cast<IStorageProvider*>(p));
        }
        p = nullptr;
        if (ozu::Succeeded(parent_->GetService(iid::kStorageProvider2, 0, &p))) {
          provider2_ = objptr<IStorageProvider>::Attach(static_cast<IStorageProvider*>(p));
        }
        providers_resolved_ = true;
      }
    }
    result_t code = result::kNotFound;
    for (auto* provider : {provider1_.get(), provider2_.get()}) {
      if (provider == nullptr) continue;
      code = provider->GetStorageForService(service_id_, out);
      if (ozu::Succeeded(code)) return result::kOk;
    }
    return code;
  }
  if (service_id == 0) {
    for (std::uint32_t dependency : dependencies_) {
      if (ozu::Succeeded(parent_->GetService(iid, dependency, out))) return result::kOk;
    }
  }
  return parent_->GetService(iid, service_id, out);
}

// ---- Creation helpers --------------------------------------------------------------------

result_t CreatePrefixTracer(ozu::ITracer* parent, const std::string& name, ozu::ITracer** out) {
  if (out == nullptr) return result::kInvalidArgument;
  try {
    *out = new ozu::trace::PrefixTracer(parent, name.empty() ? std::string() : name + '\t');
    return result::kOk;
  } catch (...) {
    *out = nullptr;
    return result::kOutOfMemory;
  }
}

result_t CreateInterceptLocator(ozu::IServiceLocator* parent,
                                const std::vector<std::uint32_t>& dependencies,
                                std::uint32_t service_id, const std::string& trace_prefix,
                                ozu::IServiceLocator** out) {
  if (parent == nullptr || out == nullptr) return result::kInvalidArgument;
  objptr<ozu::ITracer> tracer;
  void* parent_tracer = nullptr;
  if (ozu::Succeeded(parent->GetService(ozu::ITracer::kIid, 0, &parent_tracer))) {
    auto held = objptr<ozu::ITracer>::Attach(static_cast<ozu::ITracer*>(parent_tracer));
    if (const result_t code = CreatePrefixTracer(held.get(), trace_prefix, tracer.Receive());
        ozu::Failed(code)) {
      return code;
    }
  }
  InterceptServiceLocatorImpl* locator = nullptr;
  const result_t code =
      CreateHostObject(parent, &locator, parent, dependencies, service_id, tracer.get());
  *out = locator;
  return code;
}

// ---- Registration ------------------------------------------------------------------------

result_t AddSpecialServices(ozu::IServiceLocator* locator, std::uint32_t class_id,
                            const std::vector<iid_t>& iids) {
  for (std::uint32_t refused : kRefusedClassIds) {
    if (class_id == refused) return code::kRefusedClass;
  }
  result_t code = result::kNotFound;
  for (iid_t iid : iids) {
    iid_t sink_id = 0;
    if (iid == iid::kSpecialObject1) {
      sink_id = iid::kSpecialSink1;
    } else if (iid == iid::kSpecialObject2) {
      sink_id = iid::kSpecialSink2;
    } else {
      continue;
    }
    void* sink = nullptr;
    code = locator->GetService(sink_id, 0, &sink);
    if (ozu::Failed(code)) return code;
    auto held_sink = objptr<IObjectSink>::Attach(static_cast<IObjectSink*>(sink));
    void* object = nullptr;
    code = CreateObjectOfClass(locator, class_id, iid, &object);
    if (ozu::Failed(code)) return code;
    auto held_object = objptr<ozu::IObject>::Attach(static_cast<ozu::IObject*>(object));
    code = held_sink->AddObject(held_object.get());
    if (ozu::Failed(code)) return code;
  }
  return code;
}

result_t AddServiceToController(ozu::IServiceLocator* locator, std::uint32_t service_id,
                                const std::vector<iid_t>& iids, IServiceHolder* holder,
                                bool replace) {
  void* service = nullptr;
  if (const result_t code = locator->GetService(ILocatorController::kIid, 0, &service);
      ozu::Failed(code)) {
    return code;
  }
  auto controller = objptr<ILocatorController>::Attach(static_cast<ILocatorController*>(service));
  const result_t first = controller->AddService(service_id, iids, holder, replace);
  if (first == 1 && replace) {
    controller->RemoveService(service_id);
    return controller->AddService(service_id, iids, holder, false);
  }
  return first;
}

result_t AddServices(ozu::IServiceLocator* locator, std::uint32_t class_id,
                     const std::vector<iid_t>& iids, ozu::IObject* instance,
                     std::uint32_t service_id, bool replace, const char* name) {
  if (locator == nullptr) return result::kInvalidArgument;
  const result_t special = AddSpecialServices(locator, class_id, iids);
  if (special == code::kRefusedClass) return special;
  if (ozu::Succeeded(special)) return result::kOk;
  if (service_id == 0) service_id = class_id;
  ServiceHolderImpl* holder = nullptr;
  if (const result_t code = CreateHostObject(locator, &holder); ozu::Failed(code)) return code;
  auto held = objptr<IServiceHolder>::Attach(holder);
  holder->Configure(iids, class_id, service_id, instance, name);
  return AddServiceToController(locator, service_id, iids, holder, replace);
}

result_t AddServicesFromFunction(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                 const std::vector<iid_t>& iids, ozu::IObject* instance,
                                 std::uint32_t service_id, bool replace, const char* name,
                                 GetObjectFactoryFn get_factory) {
  if (const result_t code = AddClassFromFunction(locator, class_id, get_factory, false);
      ozu::Failed(code)) {
    return code;
  }
  return AddServices(locator, class_id, iids, instance, service_id, replace, name);
}

result_t AddServicesFromModule(ozu::IServiceLocator* locator, std::uint32_t class_id,
                               const std::vector<iid_t>& iids, ozu::IObject* instance,
                               std::uint32_t service_id, bool replace, const char* name,
                               const std::wstring& module_path) {
  if (const result_t code = AddClassFromModule(locator, class_id, module_path, false);
      ozu::Failed(code)) {
    return code;
  }
  return AddServices(locator, class_id, iids, instance, service_id, replace, name);
}

result_t InstallCreationHook(ozu::IServiceLocator* locator, std::uint32_t service_id,
                             IConstuctorCaller* caller) {
  if (locator == nullptr || caller == nullptr) return result::kInvalidArgument;
  void* service = nullptr;
  if (const result_t code = locator->GetService(ILocatorController::kIid, 0, &service);
      ozu::Failed(code)) {
    return code;
  }
  auto controller = objptr<ILocatorController>::Attach(static_cast<ILocatorController*>(service));
  objptr<IServiceHolder> holder;
  if (const result_t code = controller->GetHolder(service_id, holder.Receive());
      ozu::Failed(code)) {
    return code;
  }
  return holder->SetCreationHook(caller, false);
}

}  // namespace ozu_utils
