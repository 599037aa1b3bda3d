// The cloud environment's component container: ozu_utils::SLocImpl with its
// tables, its weak forwarding view ozu_utils::SLocImpl::DelegatingLocator
// (what services receive, so that they never hold the locator alive) and its
// default tracer, which writes to the log channel "ozu".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "component/ozu/factory.h"
#include "component/ozu/memory.h"
#include "component/ozu/trace.h"
#include "component/ozu_utils/services.h"
#include "qel/interfaces/environment.h"
#include "qel/qel_env/rw_lock.h"

namespace ozu_utils {

class DefaultTracerImpl : public ozu::trace::DefaultTracer {
 public:
  DefaultTracerImpl();
};

class SLocImpl
    : public ozu::Object<SLocImpl, IShutdown, ozu::IServiceLocator, ozu::IAllocator, ozu::ITracer,
                         ozu::IFactoryRegistry, ozu::IEnvironment, ILocatorController> {
 public:
  class DelegatingLocator;

  // Empty tables, the default tracer and the delegating view.
  SLocImpl();
  ~SLocImpl() override;

  // IServiceLocator
  result_t GetService(iid_t iid, std::uint32_t class_id, void** out) override;
  result_t GetUserService(iid_t iid, std::uint32_t class_id, void** out);

  // IAllocator: the C run-time heap.
  result_t Alloc(std::size_t size, void** block) override;
  result_t Realloc(void* block, std::size_t size, void** out) override;
  void Free(void* block) override;

  // ITracer: the current tracer's, 0x80000043 without one.
  result_t CreateRecord(std::uint32_t level, char** record, std::size_t size) override;
  result_t TraceRecord(char* record, std::size_t length) override;

  // IFactoryRegistry. The first registration of a class id stays; a second
  // answers 1, on which the registration helpers that replace unregister first.
  result_t Register(std::uint32_t class_id, ozu::IObjectFactory* factory) override;
  result_t Unregister(std::uint32_t class_id) override;
  result_t GetFactory(std::uint32_t class_id, ozu::IObjectFactory** out) override;

  // IEnvironment: the environment service registered under class 0xDADAC663.
  result_t ExpandString(const ozu::types::wstring_t& text, ozu::types::wstring_t* out) override;

  // ILocatorController
  result_t AddService(std::uint32_t class_id, const std::vector<iid_t>& iids,
                      IServiceHolder* holder, bool override_existing) override;
  result_t GetHolder(std::uint32_t class_id, IServiceHolder** out) override;
  result_t RemoveService(std::uint32_t class_id) override;

  // A null tracer is ignored.
  result_t SetTracer(ozu::ITracer* tracer) override;

  // IShutdown: releases the services in the order they stop being referenced
  // by others.
  result_t Shutdown() override;

  // The weak view services are made over.
  ozu::IServiceLocator* View() const;

 private:
  using HolderPtr = ozu::objptr<IServiceHolder>;

  std::map<std::uint32_t, ozu::objptr<ozu::IObjectFactory>> factories_;
  std::map<std::uint32_t, HolderPtr> classes_;
  std::map<iid_t, HolderPtr> interfaces_;
  std::map<IServiceHolder*, std::vector<iid_t>> holders_;
  ozu::ReaderWriterLock lock_;
  ozu::objptr<ozu::ITracer> tracer_;
  DelegatingLocator* delegating_ = nullptr;
};

// Forwards to the six interfaces of its locator without holding it; once
// detached every call fails (Alloc and Realloc with a null block).
class SLocImpl::DelegatingLocator
    : public ozu::Object<DelegatingLocator, ozu::IServiceLocator, ozu::IAllocator, ozu::ITracer,
                         ozu::IFactoryRegistry, ozu::IEnvironment, ILocatorController> {
 public:
  explicit DelegatingLocator(SLocImpl* target);
  void Detach();

  // Only 0 and 0x84B5BC07 are answered.
  result_t QueryInterface(iid_t iid, void** out) override;

  result_t GetService(iid_t iid, std::uint32_t class_id, void** out) override;
  result_t Alloc(std::size_t size, void** block) override;
  result_t Realloc(void* block, std::size_t size, void** out) override;
  void Free(void* block) override;
  result_t CreateRecord(std::uint32_t level, char** record, std::size_t size) override;
  result_t TraceRecord(char* record, std::size_t length) override;
  result_t Register(std::uint32_t class_id, ozu::IObjectFactory* factory) override;
  result_t Unregister(std::uint32_t class_id) override;
  result_t GetFactory(std::uint32_t class_id, ozu::IObjectFactory** out) override;
  result_t ExpandString(const ozu::types::wstring_t& text, ozu::types::wstring_t* out) override;
  result_t AddService(std::uint32_t class_id, const std::vector<iid_t>& iids,
                      IServiceHolder* holder, bool override_existing) override;
  result_t GetHolder(std::uint32_t class_id, IServiceHolder** out) override;
  result_t SetTracer(ozu::ITracer* tracer) override;
  result_t RemoveService(std::uint32_t class_id) override;

 private:
  std::atomic<ozu::IServiceLocator*> locator_;
  std::atomic<ozu::IAllocator*> allocator_;
  std::atomic<ozu::ITracer*> tracer_;
  std::atomic<ozu::IFactoryRegistry*> registry_;
  std::atomic<ozu::IEnvironment*> environment_;
  std::atomic<ILocatorController*> controller_;
};

// What an object the caller registers in `locator` should be made over: the
// weak view of a cloud-environment locator (an object holding the locator
// itself would keep it alive through its own registration), any other locator
// as it is.
ozu::IServiceLocator* WeakView(ozu::IServiceLocator* locator);

}  // namespace ozu_utils
