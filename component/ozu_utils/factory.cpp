#include "component/ozu_utils/factory.h"

#include "platform/base/error.h"

namespace ozu {

void* GetInterfaceOrThrow(IServiceLocator* locator, iid_t iid) {
  void* service = nullptr;
  const result_t code =
      locator == nullptr ? result::kInvalidArgument : locator->GetService(iid, 0, &service);
  // The framework names its object-client header as the source of this throw.
  if (Failed(code)) throw GetInterfaceException("ozu/object_client.h", 55, code, iid);
  return service;
}

}  // namespace ozu

namespace ozu_utils {

namespace result = ozu::result;

result_t FactoryImpl::CreateInstance(ozu::IServiceLocator* locator, iid_t iid, void** out) {
  if (get_factory_ == nullptr) return code::kNoFactoryFunction;
  ozu::IObjectFactory* module_factory = nullptr;
  const result_t code = get_factory_(locator, class_id_, &module_factory);
  if (ozu::Failed(code)) return code;
  if (module_factory == nullptr) return result::kUnexpected;
  const result_t created = module_factory->CreateInstance(locator, iid, out);
  module_factory->Release();
  return created;
}

result_t FactoryImpl::CreateInstance(ozu::IServiceLocator* locator, ozu::IObject* hook, iid_t iid,
                                     void** out) {
  if (create_ == nullptr) return code::kNotImplemented;
  if (out == nullptr) return result::kInvalidArgument;
  ozu::IObject* object = nullptr;
  result_t code = result::kOk;
  if (hook != nullptr) {
    auto caller = objptr<ozu::IObject>(hook).Query<IConstuctorCaller>();
    if (!caller) return result::kInterfaceNotSupported;
    code = caller->Create(locator, create_, class_id_, &object);
  } else {
    CreationArguments arguments;
    arguments.locator = locator;
    code = create_(class_id_, &arguments, &object);
    if (arguments.object != nullptr) arguments.object->Release();
  }
  if (ozu::Failed(code)) return code;
  if (object == nullptr) return result::kUnexpected;
  code = object->QueryInterface(iid, out);
  object->Release();
  return code;
}

DllFactoryImpl::~DllFactoryImpl() {
  if (module_ != nullptr) platform::FreeLibrary(module_);
}

result_t DllFactoryImpl::Load(std::uint32_t class_id, const std::wstring& path) {
  // ".dll" goes after the whole name: a dotted name keeps its dot.
  const auto slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::wstring file = folder + name + L".dll";
  platform::HMODULE module = platform::LoadLibrary(file);
  if (module == nullptr) return ozu::ResultCodeFromLastError();
  auto create = platform::GetProcAddressAs<CreateObjectFn>(module, "ozuCreateObject");
  const DWORD create_error = create == nullptr ? platform::GetLastError() : 0;
  auto get_factory = platform::GetProcAddressAs<GetObjectFactoryFn>(module, "ozuGetObjectFactory");
  if (get_factory == nullptr) {
    get_factory = platform::GetProcAddressAs<GetObjectFactoryFn>(module, "_ozuGetObjectFactory@16");
  }
  if (get_factory == nullptr && create == nullptr) {
    platform::FreeLibrary(module);
    return ozu::ResultCodeFromWin32Error(create_error);
  }
  if (module_ != nullptr) platform::FreeLibrary(module_);
  module_ = module;
  class_id_ = class_id;
  get_factory_ = get_factory;
  create_ = create;
  return result::kOk;
}

result_t RegisterFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                         ozu::IObject* factory, bool replace) {
  if (factory == nullptr) return code::kFactoryUnavailable;
  auto object_factory = objptr<ozu::IObject>(factory).Query<ozu::IObjectFactory>();
  if (!object_factory) return result::kInterfaceNotSupported;
  void* service = nullptr;
  if (locator == nullptr ||
      ozu::Failed(locator->GetService(ozu::IFactoryRegistry::kIid, 0, &service))) {
    return code::kFactoryUnavailable;
  }
  auto registry =
      objptr<ozu::IFactoryRegistry>::Attach(static_cast<ozu::IFactoryRegistry*>(service));
  const result_t first = registry->Register(class_id, object_factory.get());
  if (first == 1 && replace) {
    registry->Unregister(class_id);
    return registry->Register(class_id, object_factory.get());
  }
  return first;
}

result_t AddClassFromFunction(ozu::IServiceLocator* locator, std::uint32_t class_id,
                              GetObjectFactoryFn get_factory, bool replace) {
  FactoryImpl* factory = nullptr;
  if (ozu::Failed(CreateHostObject(locator, &factory, class_id, get_factory, nullptr))) {
    return code::kFactoryUnavailable;
  }
  auto hold = objptr<ozu::IObject>::Attach(static_cast<ozu::IObjectFactory*>(factory));
  return RegisterFactory(locator, class_id, hold.get(), replace);
}

result_t AddClassFromModule(ozu::IServiceLocator* locator, std::uint32_t class_id,
                            const std::wstring& module_path, bool replace) {
  DllFactoryImpl* factory = nullptr;
  if (ozu::Failed(CreateHostObject(locator, &factory))) return code::kFactoryUnavailable;
  auto hold = objptr<ozu::IObject>::Attach(static_cast<ozu::IObjectFactory*>(factory));
  if (ozu::Failed(factory->Load(class_id, module_path))) return code::kModuleNotLoaded;
  return RegisterFactory(locator, class_id, hold.get(), replace);
}

result_t CreateObjectOfClass(ozu::IServiceLocator* locator, std::uint32_t class_id, iid_t iid,
                             void** out) {
  if (locator == nullptr || out == nullptr) return result::kInvalidArgument;
  void* service = nullptr;
  if (const result_t code = locator->GetService(ozu::IFactoryRegistry::kIid, 0, &service);
      ozu::Failed(code)) {
    return code;
  }
  auto registry =
      objptr<ozu::IFactoryRegistry>::Attach(static_cast<ozu::IFactoryRegistry*>(service));
  objptr<ozu::IObjectFactory> factory;
  if (const result_t code = registry->GetFactory(class_id, factory.Receive()); ozu::Failed(code)) {
    return code;
  }
  return factory->CreateInstance(locator, iid, out);
}

LocatorObjectBase::LocatorObjectBase(ozu::IServiceLocator* locator)
    : allocator_(ozu::GetInterfaceOrThrow<ozu::IAllocator>(locator)),
      tracer_(ozu::GetInterfaceOrThrow<ozu::ITracer>(locator)),
      locator_(locator) {}

result_t ConstructionFailed(ozu::IServiceLocator* locator) noexcept {
  return ozu::ResultFromCurrentExceptionWithLocator(locator,
                                                    "Exception during object construction: ");
}

}  // namespace ozu_utils
