// Services of a component environment: each registered service lives in a
// holder that creates it on first request, once; the object it creates sees
// the world through its own intercepting locator, which prefixes its trace
// records, hands out its persistent storage and resolves requests through its
// declared dependencies before asking the parent locator.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "component/ozu_utils/factory.h"

namespace ozu_utils {

namespace iid {
inline constexpr iid_t kShutdown = 0xFE614BF3u;
inline constexpr iid_t kServiceStorage = 0x0EECD30Au;
inline constexpr iid_t kStorageProvider1 = 0xF57D9D71u;
inline constexpr iid_t kStorageProvider2 = 0xF57D9D72u;
inline constexpr iid_t kSpecialObject1 = 0xA53230CBu;
inline constexpr iid_t kSpecialObject2 = 0xA96F285Bu;
inline constexpr iid_t kSpecialSink1 = 0x9F0EFFD8u;
inline constexpr iid_t kSpecialSink2 = 0x3E301F74u;
}  // namespace iid

// Class ids AddServices refuses with 0x80000066.
inline constexpr std::uint32_t kRefusedClassIds[] = {0x59E90960u, 0xD7F83506u};

// The service objects' shutdown interface.
struct IShutdown : ozu::IObject {
  static constexpr iid_t kIid = iid::kShutdown;
  virtual result_t Shutdown() = 0;

 protected:
  ~IShutdown() = default;
};

// Storage providers hand out a service's persistent storage.
struct IStorageProvider : ozu::IObject {
  virtual result_t GetStorageForService(std::uint32_t service_id, void** out) = 0;

 protected:
  ~IStorageProvider() = default;
};

// Receivers of the objects of the special registrations.
struct IObjectSink : ozu::IObject {
  virtual result_t AddObject(ozu::IObject* object) = 0;

 protected:
  ~IObjectSink() = default;
};

struct IServiceHolder : ozu::IObject {
  static constexpr iid_t kIid = 0xC7B41AA6u;
  virtual result_t GetService(ozu::IServiceLocator* locator, iid_t iid, void** out) = 0;
  virtual result_t Shutdown() = 0;
  // 0 when nobody but the holder uses the instance, 0x8000004D otherwise.
  virtual result_t CanRelease() = 0;
  // Each setter takes the first value only: 0 set, 1 kept.
  virtual result_t SetDependencies(const std::vector<std::uint32_t>& service_ids) = 0;
  virtual result_t SetTracePrefix(const std::string& prefix) = 0;
  virtual result_t SetCreationHook(ozu::IObject* hook, bool replace) = 0;
  virtual result_t SupportsInterface(iid_t iid) = 0;
  virtual std::uint32_t GetClassId() = 0;
  virtual std::uint32_t GetServiceId() = 0;
  virtual const char* GetName() = 0;

 protected:
  ~IServiceHolder() = default;
};

// The locator's table of services.
struct ILocatorController : ozu::IObject {
  static constexpr iid_t kIid = 0xBA32EF77u;
  // 1 when the service id is taken.
  virtual result_t AddService(std::uint32_t service_id, const std::vector<iid_t>& iids,
                              IServiceHolder* holder, bool replace) = 0;
  virtual result_t GetHolder(std::uint32_t service_id, IServiceHolder** out) = 0;
  // Replaces the locator's tracer; a null tracer is ignored.
  virtual result_t SetTracer(ozu::ITracer* tracer) = 0;
  virtual result_t RemoveService(std::uint32_t service_id) = 0;

 protected:
  ~ILocatorController() = default;
};

class ServiceHolderImpl : public ozu::Object<ServiceHolderImpl, IServiceHolder> {
 public:
  ServiceHolderImpl() = default;
  ~ServiceHolderImpl() override;

  void Configure(const std::vector<iid_t>& iids, std::uint32_t class_id, std::uint32_t service_id,
                 ozu::IObject* instance, const char* name);

  result_t GetService(ozu::IServiceLocator* locator, iid_t iid, void** out) override;
  result_t Shutdown() override;
  result_t CanRelease() override;
  result_t SetDependencies(const std::vector<std::uint32_t>& service_ids) override;
  result_t SetTracePrefix(const std::string& prefix) override;
  result_t SetCreationHook(ozu::IObject* hook, bool replace) override;
  result_t SupportsInterface(iid_t iid) override;
  std::uint32_t GetClassId() override { return class_id_; }
  std::uint32_t GetServiceId() override { return service_id_; }
  const char* GetName() override { return name_.c_str(); }

 private:
  result_t Create(ozu::IServiceLocator* locator, iid_t iid, void** out);

  std::uint32_t class_id_ = 0;
  std::uint32_t service_id_ = 0;
  std::vector<iid_t> iids_;
  objptr<ozu::IObject> instance_;
  std::vector<std::uint32_t> dependencies_;
  std::string trace_prefix_;
  objptr<ozu::IObject> hook_;
  std::string name_;
  std::mutex mutex_;
};

class InterceptServiceLocatorImpl
    : public ozu::Object<InterceptServiceLocatorImpl, ozu::IServiceLocator> {
 public:
  // `tracer` may be null: tracer requests then go to the parent.
  InterceptServiceLocatorImpl(ozu::IServiceLocator* parent, std::vector<std::uint32_t> dependencies,
                              std::uint32_t service_id, ozu::ITracer* tracer);

  result_t GetService(iid_t iid, std::uint32_t service_id, void** out) override;

 private:
  objptr<ozu::IServiceLocator> parent_;
  std::vector<std::uint32_t> dependencies_;
  std::uint32_t service_id_;
  objptr<ozu::ITracer> tracer_;
  objptr<IStorageProvider> provider1_;
  objptr<IStorageProvider> provider2_;
  bool providers_resolved_ = false;
  std::mutex mutex_;
};

// A tracer over `parent` whose records start with `name` and a TAB; an empty
// name passes records through unchanged.
result_t CreatePrefixTracer(ozu::ITracer* parent, const std::string& name, ozu::ITracer** out);
result_t CreateInterceptLocator(ozu::IServiceLocator* parent,
                                const std::vector<std::uint32_t>& dependencies,
                                std::uint32_t service_id, const std::string& trace_prefix,
                                ozu::IServiceLocator** out);

// Registers a service: the special registrations first, else a holder in the
// locator's controller under `service_id` (0: the class id).
result_t AddServices(ozu::IServiceLocator* locator, std::uint32_t class_id,
                     const std::vector<iid_t>& iids, ozu::IObject* instance,
                     std::uint32_t service_id, bool replace, const char* name);
result_t AddServicesFromFunction(ozu::IServiceLocator* locator, std::uint32_t class_id,
                                 const std::vector<iid_t>& iids, ozu::IObject* instance,
                                 std::uint32_t service_id, bool replace, const char* name,
                                 GetObjectFactoryFn get_factory);
result_t AddServicesFromModule(ozu::IServiceLocator* locator, std::uint32_t class_id,
                               const std::vector<iid_t>& iids, ozu::IObject* instance,
                               std::uint32_t service_id, bool replace, const char* name,
                               const std::wstring& module_path);
result_t AddSpecialServices(ozu::IServiceLocator* locator, std::uint32_t class_id,
                            const std::vector<iid_t>& iids);
result_t AddServiceToController(ozu::IServiceLocator* locator, std::uint32_t service_id,
                                const std::vector<iid_t>& iids, IServiceHolder* holder,
                                bool replace);

}  // namespace ozu_utils
