// The host side of component hosting: class factories over a function of the
// host or over a loaded component module, their registration in a locator,
// construct callers that hand settings to new objects, and the base of
// objects made over a locator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "component/ozu/exception.h"
#include "component/ozu/factory.h"
#include "component/ozu/memory.h"
#include "component/ozu/trace.h"
#include "platform/module/module.h"

namespace ozu_utils {

using ozu::iid_t;
using ozu::objptr;
using ozu::result_t;

namespace code {
inline constexpr result_t kNoFactoryFunction = 0x80000043u;
inline constexpr result_t kFactoryUnavailable = 0x8000004Bu;
inline constexpr result_t kModuleNotLoaded = 0x8000006Bu;
inline constexpr result_t kNotImplemented = 0x80000100u;
inline constexpr result_t kRefusedClass = 0x80000066u;
}  // namespace code

// What "ozuCreateObject" receives: the locator, then nine fields the host sets
// to zero. The fourth slot is an object reference the module may set; the host
// releases it after the call. Pointer-sized slots, so a 64-bit module and host
// agree on every offset.
struct CreationArguments {
  ozu::IServiceLocator* locator = nullptr;
  std::uintptr_t reserved1 = 0;
  std::uintptr_t reserved2 = 0;
  ozu::IObject* object = nullptr;
  std::uintptr_t reserved[6] = {};
};
static_assert(sizeof(CreationArguments) == 10 * sizeof(void*));
static_assert(offsetof(CreationArguments, object) == 3 * sizeof(void*));

// "ozuGetObjectFactory" (also "_ozuGetObjectFactory@16") and "ozuCreateObject".
using GetObjectFactoryFn = result_t (*)(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                        ozu::IObjectFactory** out);
using CreateObjectFn = result_t (*)(std::uint32_t class_id, CreationArguments* arguments,
                                    ozu::IObject** out);

// The second creation form: with a creation hook that may make the object.
struct IObjectV2Creator : ozu::IObject {
  static constexpr iid_t kIid = 0x63EFC7FAu;
  virtual result_t CreateInstance(ozu::IServiceLocator* locator, ozu::IObject* hook, iid_t iid,
                                  void** out) = 0;

 protected:
  ~IObjectV2Creator() = default;
};

// A creation hook that hands settings to a freshly made object.
struct IConstuctorCaller : ozu::IObject {
  static constexpr iid_t kIid = 0x1078604Fu;
  virtual result_t Construct(ozu::IObject* object) = 0;
  // The second form: the hook makes the object itself.
  virtual result_t Create(ozu::IServiceLocator* locator, CreateObjectFn create,
                          std::uint32_t class_id, ozu::IObject** out) = 0;

 protected:
  ~IConstuctorCaller() = default;
};

class FactoryImpl : public ozu::Object<FactoryImpl, ozu::IObjectFactory, IObjectV2Creator> {
 public:
  FactoryImpl(std::uint32_t class_id, GetObjectFactoryFn get_factory, CreateObjectFn create)
      : class_id_(class_id), get_factory_(get_factory), create_(create) {}

  result_t CreateInstance(ozu::IServiceLocator* locator, iid_t iid, void** out) override;
  result_t CreateInstance(ozu::IServiceLocator* locator, ozu::IObject* hook, iid_t iid,
                          void** out) override;

  // Public: the last Release deletes a DllFactoryImpl through this class.
  ~FactoryImpl() override = default;

 protected:
  std::uint32_t class_id_;
  GetObjectFactoryFn get_factory_;
  CreateObjectFn create_;
};

// A factory over a component module; the module stays loaded while the factory lives.
class DllFactoryImpl : public FactoryImpl {
 public:
  DllFactoryImpl() : FactoryImpl(0, nullptr, nullptr) {}
  ~DllFactoryImpl() override;

  // Loads `path` + ".dll" and looks both exports up; a module with neither is
  // unloaded again. Errors come back as framework codes of the Win32 error.
  result_t Load(std::uint32_t class_id, const std::wstring& path);

 private:
  platform::HMODULE module_ = nullptr;
};

// Hands a copy of `Settings` to an object through its IConstruct interface.
template <class IConstruct, class Settings>
class ConstuctorCaller
    : public ozu::Object<ConstuctorCaller<IConstruct, Settings>, IConstuctorCaller> {
 public:
  explicit ConstuctorCaller(const Settings& settings) : settings_(settings) {}

  result_t Construct(ozu::IObject* object) override {
    if (object == nullptr) return ozu::result::kInvalidArgument;
    IConstruct* construct = nullptr;
    const result_t code =
        object->QueryInterface(IConstruct::kIid, reinterpret_cast<void**>(&construct));
    if (ozu::Failed(code)) return code;
    // Construct interfaces that take the record's size get it.
    result_t result;
    if constexpr (requires { construct->Construct(&settings_, std::uint32_t{}); }) {
      result = construct->Construct(&settings_, static_cast<std::uint32_t>(sizeof(Settings)));
    } else {
      result = construct->Construct(&settings_);
    }
    construct->Release();
    return result;
  }
  result_t Create(ozu::IServiceLocator*, CreateObjectFn, std::uint32_t, ozu::IObject**) override {
    return code::kNotImplemented;
  }

 private:
  Settings settings_;
};

struct ThreadManagerSettings {
  std::uint32_t values[2] = {0, 0};
};

struct IThreadManagerConstruct : ozu::IObject {
  static constexpr iid_t kIid = 0x9375D75Au;
  virtual result_t Construct(const ThreadManagerSettings* settings) = 0;

 protected:
  ~IThreadManagerConstruct() = default;
};

// Registration of classes in the locator's factory registry. With `replace`
// an existing registration of the class id gives way; without it the
// registry's answer 1 is returned and the old factory stays.
result_t RegisterFactory(ozu::IServiceLocator* locator, std::uint32_t class_id,
                         ozu::IObject* factory, bool replace);
result_t AddClassFromFunction(ozu::IServiceLocator* locator, std::uint32_t class_id,
                              GetObjectFactoryFn get_factory, bool replace);
result_t AddClassFromModule(ozu::IServiceLocator* locator, std::uint32_t class_id,
                            const std::wstring& module_path, bool replace);
// Installs a construct caller as the creation hook of the service holder of
// `service_id`: 0 installed, 1 a hook was set already.
template <class IConstruct, class Settings>
result_t AddClassConstructor(ozu::IServiceLocator* locator, std::uint32_t service_id,
                             const Settings& settings);
result_t InstallCreationHook(ozu::IServiceLocator* locator, std::uint32_t service_id,
                             IConstuctorCaller* caller);
result_t CreateObjectOfClass(ozu::IServiceLocator* locator, std::uint32_t class_id, iid_t iid,
                             void** out);

// The allocator, the tracer and the locator of an object made over a locator;
// construction throws GetInterfaceException when the locator lacks either
// service.
class LocatorObjectBase {
 public:
  explicit LocatorObjectBase(ozu::IServiceLocator* locator);
  ozu::IAllocator* allocator() const { return allocator_.get(); }
  ozu::ITracer* tracer() const { return tracer_.get(); }
  ozu::IServiceLocator* locator() const { return locator_.get(); }

 private:
  objptr<ozu::IAllocator> allocator_;
  objptr<ozu::ITracer> tracer_;
  objptr<ozu::IServiceLocator> locator_;
};

// Inside a catch handler: traces the exception in flight through the
// locator's tracer as "Exception during object construction: ..." and returns
// its result code.
result_t ConstructionFailed(ozu::IServiceLocator* locator) noexcept;

// The creation wrapper of host classes: the new object with one reference, or
// the code of the exception its constructor threw.
template <class T, class... Args>
result_t CreateHostObject(ozu::IServiceLocator* locator, T** out, Args&&... args) {
  if (out == nullptr) return ozu::result::kInvalidArgument;
  *out = nullptr;
  try {
    *out = new T(std::forward<Args>(args)...);
    return ozu::result::kOk;
  } catch (...) {
    return ConstructionFailed(locator);
  }
}

template <class IConstruct, class Settings>
result_t AddClassConstructor(ozu::IServiceLocator* locator, std::uint32_t service_id,
                             const Settings& settings) {
  ConstuctorCaller<IConstruct, Settings>* caller = nullptr;
  try {
    caller = new ConstuctorCaller<IConstruct, Settings>(settings);
  } catch (...) {
    return ozu::result::kOutOfMemory;
  }
  const result_t code = InstallCreationHook(locator, service_id, caller);
  caller->Release();
  return code;
}

}  // namespace ozu_utils
