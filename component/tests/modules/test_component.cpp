// A component module for the host tests. Which exports it has is chosen at
// build time: EXPORT_GET_FACTORY ("ozuGetObjectFactory"), EXPORT_DECORATED
// (the decorated "_ozuGetObjectFactory@16"), EXPORT_CREATE ("ozuCreateObject").
// It makes one class of objects answering ITestService and the thread manager
// construct interface; it shares no code with the host but the interfaces.
#include <atomic>
#include <cstdint>

#include "component/ozu/factory.h"
#include "component/ozu_utils/factory.h"
#include "component/tests/modules/test_component.h"

namespace {

using ozu::iid_t;
using ozu::result_t;

class Service : public test_component::ITestService, public ozu_utils::IThreadManagerConstruct {
 public:
  explicit Service(std::uint32_t class_id) : class_id_(class_id) {}
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  result_t QueryInterface(iid_t iid, void** out) override {
    if (iid == 0 || iid == test_component::ITestService::kIid) {
      *out = static_cast<test_component::ITestService*>(this);
    } else if (iid == ozu_utils::IThreadManagerConstruct::kIid) {
      *out = static_cast<ozu_utils::IThreadManagerConstruct*>(this);
    } else {
      return ozu::result::kInterfaceNotSupported;
    }
    AddRef();
    return ozu::result::kOk;
  }
  std::uint32_t ClassId() override { return class_id_; }
  std::uint32_t Setting() override { return setting_; }
  result_t Construct(const ozu_utils::ThreadManagerSettings* settings) override {
    setting_ = settings->values[0];
    return ozu::result::kOk;
  }

 private:
  virtual ~Service() = default;
  std::atomic<std::uint32_t> refs_{1};
  std::uint32_t class_id_;
  std::uint32_t setting_ = 0;
};

class Factory : public ozu::IObjectFactory {
 public:
  explicit Factory(std::uint32_t class_id) : class_id_(class_id) {}
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  result_t QueryInterface(iid_t iid, void** out) override {
    if (iid != 0 && iid != ozu::IObjectFactory::kIid) return ozu::result::kInterfaceNotSupported;
    AddRef();
    *out = this;
    return ozu::result::kOk;
  }
  result_t CreateInstance(ozu::IServiceLocator*, iid_t iid, void** out) override {
    auto* service = new Service(class_id_);
    const result_t code = service->QueryInterface(iid, out);
    service->Release();
    return code;
  }

 private:
  virtual ~Factory() = default;
  std::atomic<std::uint32_t> refs_{1};
  std::uint32_t class_id_;
};

[[maybe_unused]] result_t GetFactory(ozu::IServiceLocator*, std::uint32_t class_id,
                                     ozu::IObjectFactory** out) {
  if (class_id == test_component::kUnknownClass) return ozu::result::kNotFound;
  *out = new Factory(class_id);
  return ozu::result::kOk;
}

}  // namespace

extern "C" {

#ifdef EXPORT_GET_FACTORY
__attribute__((visibility("default"))) result_t ozuGetObjectFactory(ozu::IServiceLocator* locator,
                                                                    std::uint32_t class_id,
                                                                    ozu::IObjectFactory** out) {
  return GetFactory(locator, class_id, out);
}
#endif

#ifdef EXPORT_DECORATED
// ELF symbol names cannot carry "@" (the linker reads it as a symbol
// version); the platform's GetProcAddress looks decorated names up with "$".
__attribute__((visibility("default"))) result_t _ozuGetObjectFactory$16(
    ozu::IServiceLocator* locator, std::uint32_t class_id, ozu::IObjectFactory** out) {
  return GetFactory(locator, class_id, out);
}
#endif

#ifdef EXPORT_CREATE
__attribute__((visibility("default"))) result_t ozuCreateObject(
    std::uint32_t class_id, ozu_utils::CreationArguments* arguments, ozu::IObject** out) {
  if (class_id == test_component::kUnknownClass) return ozu::result::kNotFound;
  // Hands the host an object reference in the slot it releases.
  arguments->object = static_cast<test_component::ITestService*>(new Service(0));
  *out = static_cast<test_component::ITestService*>(new Service(class_id));
  return ozu::result::kOk;
}
#endif

__attribute__((visibility("default"))) int testComponentMarker() {
  return 1;
}

}  // extern "C"
