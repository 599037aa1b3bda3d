// Objects of the cloud-client modules' classes that answer the interface ids
// of their registration and do nothing else, and the factory export of a
// module's share of that table. Links nothing of the host.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "component/ozu/factory.h"
#include "component/sco/modules/module_object.h"
#include "qel/interfaces/cloud.h"

namespace qel_module {

// The row of the module's class; null when the module does not make it.
inline const qel::cloud::ids::ComponentClass* FindClass(const char* module,
                                                        std::uint32_t class_id) {
  for (const auto& row : qel::cloud::ids::kComponentClasses) {
    if (row.class_id == class_id && std::strcmp(row.module, module) == 0) return &row;
  }
  return nullptr;
}

// A construct record is taken only at the component's own size.
template <class Settings>
ozu::result_t CheckRecord(const Settings* settings, std::uint32_t size) {
  return settings != nullptr && size == sizeof(Settings) ? ozu::result::kOk
                                                         : ozu::result::kInvalidArgument;
}

// An object of a table class answering the interface ids of its row, and
// `extra` when it is not 0, as `Base`.
template <class Base>
class RowObject : public Base {
 public:
  explicit RowObject(const qel::cloud::ids::ComponentClass& row, ozu::iid_t extra = 0)
      : row_(row), extra_(extra) {}
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  ozu::result_t QueryInterface(ozu::iid_t iid, void** out) override {
    if (out == nullptr) return ozu::result::kInvalidArgument;
    const ozu::iid_t* end = row_.iids + row_.iid_count;
    if (iid != 0 && (extra_ == 0 || iid != extra_) && std::find(row_.iids, end, iid) == end) {
      return ozu::result::kInterfaceNotSupported;
    }
    AddRef();
    *out = static_cast<Base*>(this);
    return ozu::result::kOk;
  }

 protected:
  virtual ~RowObject() = default;

 private:
  const qel::cloud::ids::ComponentClass& row_;
  const ozu::iid_t extra_;
  std::atomic<std::uint32_t> refs_{1};
};

class IdObject final : public RowObject<ozu::IObject> {
 public:
  using RowObject::RowObject;
};

// A table class that also takes its construct record, which it keeps.
template <class IConstruct, class Settings>
class ConstructedObject final : public RowObject<IConstruct> {
 public:
  explicit ConstructedObject(const qel::cloud::ids::ComponentClass& row)
      : RowObject<IConstruct>(row, IConstruct::kIid) {}
  ozu::result_t Construct(const Settings* settings, std::uint32_t size) override {
    if (const ozu::result_t code = CheckRecord(settings, size); ozu::Failed(code)) {
      return code;
    }
    settings_ = *settings;
    return ozu::result::kOk;
  }

 private:
  Settings settings_;
};

// A module object of class `kClass`, which also answers the ids the system
// registers with the class and calls nothing through (its object model).
template <class Derived, std::uint32_t kClass, class... Interfaces>
class ClassObject : public sco_module::ModuleObject<Derived, Interfaces...> {
  using Base = sco_module::ModuleObject<Derived, Interfaces...>;

 public:
  ozu::result_t QueryInterface(ozu::iid_t iid, void** out) override {
    const ozu::result_t code = Base::QueryInterface(iid, out);
    if (code != ozu::result::kInterfaceNotSupported ||
        !qel::cloud::ids::AnswersObjectModel(kClass, iid)) {
      return code;
    }
    return Base::QueryInterface(0, out);
  }
};

// Makes the objects of one class through `make` (the class id and the
// creating locator in, a referenced object or null out).
using MakeFn = ozu::IObject* (*)(std::uint32_t class_id, ozu::IServiceLocator* locator);

class ClassFactory final : public sco_module::ModuleObject<ClassFactory, ozu::IObjectFactory> {
 public:
  ClassFactory(std::uint32_t class_id, MakeFn make) : class_id_(class_id), make_(make) {}
  ozu::result_t CreateInstance(ozu::IServiceLocator* locator, ozu::iid_t iid, void** out) override {
    if (out == nullptr) return ozu::result::kInvalidArgument;
    try {
      ozu::IObject* object = make_(class_id_, locator);
      if (object == nullptr) return ozu::result::kNotFound;
      const ozu::result_t code = object->QueryInterface(iid, out);
      object->Release();
      return code;
    } catch (...) {
      return ozu::result::kOutOfMemory;
    }
  }

 private:
  std::uint32_t class_id_;
  MakeFn make_;
};

inline ozu::result_t GetFactory(std::uint32_t class_id, MakeFn make, ozu::IObjectFactory** out) {
  if (out == nullptr) return ozu::result::kInvalidArgument;
  *out = new (std::nothrow) ClassFactory(class_id, make);
  return *out ? ozu::result::kOk : ozu::result::kOutOfMemory;
}

}  // namespace qel_module
