// A small component environment for tests: a class registry, a table of
// service holders matched by the interface lists given at registration, a
// tracer and an allocator, extra objects served by interface id, and the
// shutdown a host asks of its locator.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "component/ozu/factory.h"
#include "component/ozu_utils/services.h"

namespace ozu::testing {

class MallocAllocator : public Object<MallocAllocator, IAllocator> {
 public:
  result_t Alloc(std::size_t size, void** block) override {
    *block = std::malloc(size);
    return *block ? 0 : result::kOutOfMemory;
  }
  result_t Realloc(void* block, std::size_t size, void** out) override {
    *out = std::realloc(block, size);
    return *out ? 0 : result::kOutOfMemory;
  }
  void Free(void* block) override { std::free(block); }
};

class TestLocator : public Object<TestLocator, IServiceLocator, IFactoryRegistry,
                                  ozu_utils::ILocatorController, ozu_utils::IShutdown> {
 public:
  objptr<ITracer> tracer;
  objptr<IAllocator> allocator = objptr<IAllocator>::Attach(new MallocAllocator);
  std::map<iid_t, objptr<IObject>> extra;  // interface pointers by id, any service id
  std::map<std::uint32_t, objptr<IObjectFactory>> factories;
  std::map<std::uint32_t, objptr<ozu_utils::IServiceHolder>> holders;
  std::map<std::uint32_t, std::vector<iid_t>> interfaces;
  int shutdowns = 0;

  result_t GetService(iid_t iid, std::uint32_t service_id, void** out) override {
    if (iid == IFactoryRegistry::kIid || iid == ozu_utils::ILocatorController::kIid ||
        iid == IServiceLocator::kIid || iid == ozu_utils::IShutdown::kIid) {
      return QueryInterface(iid, out);
    }
    if (iid == ITracer::kIid) return tracer ? tracer->QueryInterface(iid, out) : result::kNotFound;
    if (iid == IAllocator::kIid) {
      return allocator ? allocator->QueryInterface(iid, out) : result::kNotFound;
    }
    // By the interface lists given at registration: asking a holder would
    // wait for one that is creating its service.
    for (auto& [id, iids] : interfaces) {
      if (service_id != 0 && id != service_id) continue;
      if (std::find(iids.begin(), iids.end(), iid) != iids.end()) {
        return holders[id]->GetService(this, iid, out);
      }
    }
    if (auto it = extra.find(iid); it != extra.end()) {
      // Served as stored: the objects are the interfaces asked for.
      it->second->AddRef();
      *out = it->second.get();
      return 0;
    }
    return result::kNotFound;
  }

  result_t Register(std::uint32_t class_id, IObjectFactory* factory) override {
    if (factories.count(class_id)) return 1;
    factories[class_id] = objptr<IObjectFactory>(factory);
    return 0;
  }
  result_t Unregister(std::uint32_t class_id) override {
    return factories.erase(class_id) ? 0 : result::kNotFound;
  }
  result_t GetFactory(std::uint32_t class_id, IObjectFactory** out) override {
    auto it = factories.find(class_id);
    if (it == factories.end()) return result::kNotFound;
    it->second->AddRef();
    *out = it->second.get();
    return 0;
  }

  result_t AddService(std::uint32_t service_id, const std::vector<iid_t>& iids,
                      ozu_utils::IServiceHolder* holder, bool) override {
    if (holders.count(service_id)) return 1;
    holders[service_id] = objptr<ozu_utils::IServiceHolder>(holder);
    interfaces[service_id] = iids;
    return 0;
  }
  result_t GetHolder(std::uint32_t service_id, ozu_utils::IServiceHolder** out) override {
    auto it = holders.find(service_id);
    if (it == holders.end()) return result::kNotFound;
    it->second->AddRef();
    *out = it->second.get();
    return 0;
  }
  result_t SetTracer(ITracer* replacement) override {
    if (replacement) tracer = objptr<ITracer>(replacement);
    return 0;
  }
  result_t RemoveService(std::uint32_t service_id) override {
    interfaces.erase(service_id);
    return holders.erase(service_id) ? 0 : result::kNotFound;
  }
  // The locator's shutdown: services first, then the tables, so no
  // reference cycle outlives the environment.
  result_t Shutdown() override {
    ++shutdowns;
    for (auto& [id, holder] : holders) holder->Shutdown();
    holders.clear();
    interfaces.clear();
    factories.clear();
    return 0;
  }
};

}  // namespace ozu::testing
