#include "qel/qel_env/service_locator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "component/tests/recording_tracer.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/wait.h"
#include "qel/interfaces/ids.h"
#include "qel/interfaces/keystore.h"
#include "qel/interfaces/serializer.h"
#include "qel/interfaces/threads.h"
#include "qel/qel_env/servicelocatorfactry.h"

namespace {

using ozu::iid_t;
using ozu::objptr;
using ozu::result_t;
namespace result = ozu::result;

constexpr iid_t kProbeIid = 0x10101010u;

// A test service: remembers the locator it was made over, and may hold
// another service of the locator while it lives.
struct IProbe : ozu::IObject {
  static constexpr iid_t kIid = kProbeIid;
  virtual ozu::IServiceLocator* Locator() = 0;

 protected:
  ~IProbe() = default;
};

std::vector<std::string>& Destroyed() {
  static std::vector<std::string> names;
  return names;
}

class Probe : public ozu::Object<Probe, IProbe> {
 public:
  Probe(ozu::IServiceLocator* locator, std::string name, iid_t hold)
      : locator_(locator), name_(std::move(name)) {
    if (hold != 0) {
      locator->GetService(hold, 0, reinterpret_cast<void**>(held_.Receive()));
    }
  }
  ~Probe() override { Destroyed().push_back(name_); }
  ozu::IServiceLocator* Locator() override { return locator_.get(); }

 private:
  objptr<ozu::IServiceLocator> locator_;
  std::string name_;
  objptr<ozu::IObject> held_;
};

// Class ids of the test services; the factory makes "A" holding B's
// interface, every other class plain.
constexpr std::uint32_t kClassB = 0x100u;
constexpr std::uint32_t kClassA = 0x200u;
constexpr iid_t kIidB = 0x20202020u;

class ProbeFactory : public ozu::Object<ProbeFactory, ozu::IObjectFactory> {
 public:
  explicit ProbeFactory(std::uint32_t class_id) : class_id_(class_id) {}
  result_t CreateInstance(ozu::IServiceLocator* locator, iid_t iid, void** out) override {
    auto* probe =
        new Probe(locator, class_id_ == kClassA ? "A" : "B", class_id_ == kClassA ? kIidB : 0);
    const result_t code =
        iid == kIidB ? probe->QueryInterface(kProbeIid, out) : probe->QueryInterface(iid, out);
    probe->Release();
    return code;
  }

 private:
  std::uint32_t class_id_;
};

result_t GetProbeFactory(ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  *out = new ProbeFactory(class_id);
  return result::kOk;
}

objptr<ozu_utils::SLocImpl> NewLocator() {
  return objptr<ozu_utils::SLocImpl>::Attach(new ozu_utils::SLocImpl);
}

ozu::IServiceLocator* AsLocator(const objptr<ozu_utils::SLocImpl>& locator) {
  return static_cast<ozu::IServiceLocator*>(locator.get());
}

objptr<ozu_utils::ServiceHolderImpl> Holder(std::uint32_t class_id) {
  auto holder = objptr<ozu_utils::ServiceHolderImpl>::Attach(new ozu_utils::ServiceHolderImpl);
  holder->Configure({}, class_id, class_id, nullptr, "");
  return holder;
}

template <class I>
objptr<I> Get(ozu::IServiceLocator* locator, iid_t iid, std::uint32_t class_id = 0) {
  objptr<I> out;
  locator->GetService(iid, class_id, reinterpret_cast<void**>(out.Receive()));
  return out;
}

TEST(ServiceLocator, ARegistrationAgainIsZeroWithTheSameListInAnyOrderAndOneOtherwise) {
  auto locator = NewLocator();
  auto first = Holder(7);
  ASSERT_EQ(locator->AddService(7, {3, 1, 2}, first.get(), false), result::kOk);
  struct Case {
    std::vector<iid_t> iids;
    result_t expected;
  } cases[] = {{{2, 3, 1}, result::kOk}, {{1, 2}, result::kFalse}, {{1, 2, 3, 4}, result::kFalse}};
  for (const Case& c : cases) {
    auto again = Holder(7);
    EXPECT_EQ(locator->AddService(7, c.iids, again.get(), false), c.expected);
  }
  // Nothing changed: interface 4 is still unknown, the first holder serves 7.
  objptr<ozu_utils::IServiceHolder> held;
  ASSERT_EQ(locator->GetHolder(7, held.Receive()), result::kOk);
  EXPECT_EQ(held.get(), static_cast<ozu_utils::IServiceHolder*>(first.get()));
  void* out = nullptr;
  EXPECT_EQ(locator->GetService(4, 0, &out), result::kInterfaceNotSupported);
  // Another holder class id under the same class id is a different registration.
  auto other = Holder(8);
  EXPECT_EQ(locator->AddService(7, {1, 2, 3}, other.get(), false), result::kFalse);
}

TEST(ServiceLocator, AnInterfaceOfTwoClassesIsServedByTheFirstUnlessTheSecondOverrides) {
  for (const bool override_second : {false, true}) {
    SCOPED_TRACE(override_second);
    auto locator = NewLocator();
    ozu::IServiceLocator* sl = AsLocator(locator);
    ASSERT_EQ(ozu_utils::AddClassFromFunction(sl, kClassA, GetProbeFactory, false), result::kOk);
    ASSERT_EQ(ozu_utils::AddClassFromFunction(sl, kClassB, GetProbeFactory, false), result::kOk);
    ASSERT_EQ(ozu_utils::AddServices(sl, kClassB, {kProbeIid}, nullptr, 0, false, ""), 0u);
    logging::testing::ScopedCapture capture("sl");
    ASSERT_EQ(ozu_utils::AddServices(sl, kClassA, {kProbeIid}, nullptr, 0, override_second, ""),
              0u);
    Destroyed().clear();
    {
      auto probe = Get<IProbe>(sl, kProbeIid);
      ASSERT_TRUE(probe);
    }
    locator.reset();
    // Only the serving class was made.
    EXPECT_EQ(Destroyed().front(), override_second ? "A" : "B");
    EXPECT_EQ(capture->Count("AddServiceHolder override, iid: 10101010, clsid: 200"),
              override_second ? 1u : 0u);
  }
}

class Environment : public ozu::Object<Environment, ozu::IEnvironment> {
 public:
  result_t ExpandString(const ozu::types::wstring_t& text, ozu::types::wstring_t* out) override {
    *out = text;
    out->append(u"!");
    return result::kOk;
  }
};

TEST(ServiceLocator, TheEnvironmentOfClassZeroIsTheLocatorsOwnAndOf0xDADAC663TheRegisteredOne) {
  auto locator = NewLocator();
  ozu::IServiceLocator* sl = AsLocator(locator);
  ozu::types::wstring_t out;
  auto own = Get<ozu::IEnvironment>(sl, ozu::IEnvironment::kIid);
  ASSERT_TRUE(own);
  EXPECT_EQ(own.get(), static_cast<ozu::IEnvironment*>(locator.get()));
  EXPECT_EQ(own->ExpandString(u"x", &out), result::kNotImplemented);

  auto environment = objptr<Environment>::Attach(new Environment);
  ASSERT_EQ(ozu_utils::AddServices(sl, qel::ids::kEnvironmentClass, {ozu::IEnvironment::kIid},
                                   environment.get(), 0, false, "IEnvironment"),
            0u);
  auto registered =
      Get<ozu::IEnvironment>(sl, ozu::IEnvironment::kIid, qel::ids::kEnvironmentClass);
  EXPECT_EQ(registered.get(), static_cast<ozu::IEnvironment*>(environment.get()));
  ASSERT_EQ(own->ExpandString(u"x", &out), result::kOk);
  EXPECT_EQ(out, ozu::types::wstring_t(u"x!"));
}

TEST(ServiceLocator, AServiceThatOutlivesItsLocatorGetsFailuresThroughTheDelegatingView) {
  auto locator = NewLocator();
  ozu::IServiceLocator* sl = AsLocator(locator);
  ASSERT_EQ(ozu_utils::AddServicesFromFunction(sl, kClassB, {kProbeIid}, nullptr, 0, false, "",
                                               GetProbeFactory),
            0u);
  auto probe = Get<IProbe>(sl, kProbeIid);
  ASSERT_TRUE(probe);
  // While the locator lives the view forwards.
  auto allocator = Get<ozu::IAllocator>(probe->Locator(), ozu::IAllocator::kIid);
  ASSERT_TRUE(allocator);
  void* block = nullptr;
  ASSERT_EQ(allocator->Alloc(8, &block), result::kOk);
  ASSERT_NE(block, nullptr);
  allocator->Free(block);

  auto tracer = Get<ozu::ITracer>(probe->Locator(), ozu::ITracer::kIid);
  auto registry = Get<ozu::IFactoryRegistry>(probe->Locator(), ozu::IFactoryRegistry::kIid);
  auto environment = Get<ozu::IEnvironment>(probe->Locator(), ozu::IEnvironment::kIid);
  ASSERT_TRUE(tracer && registry && environment);
  locator.reset();

  block = &block;
  EXPECT_EQ(allocator->Alloc(8, &block), result::kNotImplemented);
  EXPECT_EQ(block, nullptr);
  allocator->Free(nullptr);
  char* record = nullptr;
  EXPECT_EQ(tracer->CreateRecord(300, &record, 16), result::kNotImplemented);
  objptr<ozu::IObjectFactory> factory;
  EXPECT_EQ(registry->GetFactory(kClassB, factory.Receive()), result::kNotImplemented);
  EXPECT_EQ(registry->Register(kClassB, nullptr), result::kNotImplemented);
  ozu::types::wstring_t out;
  EXPECT_EQ(environment->ExpandString(u"x", &out), result::kNotImplemented);
  void* service = nullptr;
  EXPECT_EQ(probe->Locator()->GetService(kProbeIid, 0, &service), result::kNotImplemented);
  EXPECT_EQ(probe->Locator()->GetService(ozu_utils::ILocatorController::kIid, 0, &service),
            result::kNotImplemented);
}

TEST(ServiceLocator, ShutdownReleasesAServiceOnlyAfterTheServiceHoldingIt) {
  auto locator = NewLocator();
  ozu::IServiceLocator* sl = AsLocator(locator);
  // B's class id sorts first, so the first pass meets B while A still holds it.
  ASSERT_EQ(ozu_utils::AddServicesFromFunction(sl, kClassB, {kIidB}, nullptr, 0, false, "",
                                               GetProbeFactory),
            0u);
  ASSERT_EQ(ozu_utils::AddServicesFromFunction(sl, kClassA, {kProbeIid}, nullptr, 0, false, "",
                                               GetProbeFactory),
            0u);
  Get<IProbe>(sl, kProbeIid);
  Destroyed().clear();
  EXPECT_EQ(locator->Shutdown(), result::kOk);
  EXPECT_EQ(Destroyed(), (std::vector<std::string>{"A", "B"}));
  void* out = nullptr;
  EXPECT_EQ(sl->GetService(kProbeIid, 0, &out), result::kInterfaceNotSupported);
}

TEST(ServiceLocator, LookupsAndRemovalsOfTheControllerAndTheFactoryRegistry) {
  auto locator = NewLocator();
  objptr<ozu_utils::IServiceHolder> held;
  EXPECT_EQ(locator->GetHolder(5, held.Receive()), result::kNotFound);
  EXPECT_EQ(locator->RemoveService(5), result::kNotFound);
  objptr<ozu::IObjectFactory> factory;
  EXPECT_EQ(locator->GetFactory(5, factory.Receive()), result::kNotSupported);
  EXPECT_EQ(locator->Unregister(5), result::kFalse);

  auto first = objptr<ProbeFactory>::Attach(new ProbeFactory(5));
  auto second = objptr<ProbeFactory>::Attach(new ProbeFactory(5));
  EXPECT_EQ(locator->Register(5, first.get()), result::kOk);
  EXPECT_EQ(locator->Register(5, second.get()), result::kFalse);
  ASSERT_EQ(locator->GetFactory(5, factory.Receive()), result::kOk);
  EXPECT_EQ(factory.get(), static_cast<ozu::IObjectFactory*>(first.get()));
  EXPECT_EQ(locator->Unregister(5), result::kOk);

  auto holder = Holder(5);
  ASSERT_EQ(locator->AddService(5, {kProbeIid}, holder.get(), false), result::kOk);
  EXPECT_EQ(locator->RemoveService(5), result::kOk);
  void* out = nullptr;
  EXPECT_EQ(locator->GetService(kProbeIid, 0, &out), result::kInterfaceNotSupported);
  EXPECT_EQ(holder->RefCount(), 1u);
}

TEST(ServiceLocator, GetUserServiceTracesEachRequestAndItsResult) {
  auto locator = NewLocator();
  ozu::IServiceLocator* sl = AsLocator(locator);
  void* out = nullptr;
  sl->GetService(1, 0, &out);  // takes the channel first
  logging::testing::ScopedCapture capture("sl");
  EXPECT_EQ(sl->GetService(0xABCu, 0x12u, &out), result::kInterfaceNotSupported);
  ASSERT_EQ(ozu_utils::AddServicesFromFunction(sl, kClassB, {kProbeIid}, nullptr, 0, false, "",
                                               GetProbeFactory),
            0u);
  auto probe = Get<IProbe>(sl, kProbeIid);
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{
                                  "500 GetUserService, iid: abc, clsid: 12",
                                  "500 GetUserService, iid: abc, clsid: 12 no interface",
                                  "500 GetUserService, iid: 10101010, clsid: 0",
                                  "500 GetUserService, iid: 10101010, clsid: 0 result: 0",
                              }));
}

TEST(ServiceLocator, TheDefaultTracerOpensRecordsAtMostAtLevel500OnTheChannelOzu) {
  auto locator = NewLocator();
  ozu::IServiceLocator* sl = AsLocator(locator);
  auto tracer = Get<ozu::ITracer>(sl, ozu::ITracer::kIid);
  ASSERT_TRUE(tracer);
  char* record = nullptr;
  // Takes the channel before the capture.
  if (tracer->CreateRecord(500, &record, 1) == result::kOk) tracer->TraceRecord(record, 0);
  record = nullptr;
  logging::testing::ScopedCapture capture("ozu");
  ASSERT_EQ(tracer->CreateRecord(800, &record, 5), result::kOk);
  std::uint32_t level = 0;
  std::memcpy(&level, record - 4, 4);
  EXPECT_EQ(level, 500u);
  std::memcpy(record, "hello", 5);
  EXPECT_EQ(tracer->TraceRecord(record, 5), result::kOk);
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"500 hello"});
  EXPECT_EQ(tracer->CreateRecord(300, nullptr, 5), result::kUnspecified);
}

TEST(ServiceLocator, TheControllerReplacesTheTracerAndIgnoresANullOne) {
  auto locator = NewLocator();
  ozu::IServiceLocator* sl = AsLocator(locator);
  auto controller = Get<ozu_utils::ILocatorController>(sl, ozu_utils::ILocatorController::kIid);
  ASSERT_TRUE(controller);
  auto recording = objptr<ozu::testing::RecordingTracer>::Attach(new ozu::testing::RecordingTracer);
  EXPECT_EQ(controller->SetTracer(recording.get()), result::kOk);
  EXPECT_EQ(controller->SetTracer(nullptr), result::kOk);
  auto tracer = Get<ozu::ITracer>(sl, ozu::ITracer::kIid);
  { ozu::trace::TraceStream(tracer.get(), 300) << "to the new tracer"; }
  EXPECT_EQ(recording->records, std::vector<std::string>{"to the new tracer"});
}

TEST(ReaderWriterLock, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  ozu::ReaderWriterLock lock;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](const char* what) {
    std::lock_guard guard(order_mutex);
    order.push_back(what);
  };
  lock.LockShared();
  std::thread writer([&] {
    lock.LockExclusive();
    note("writer");
    lock.Unlock();
  });
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return lock.WaitingWriters() == 1; }));
  // A reader arriving now queues behind the writer, though a reader holds the lock.
  std::thread reader([&] {
    lock.LockShared();
    note("reader");
    lock.Unlock();
  });
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return lock.WaitingReaders() == 1; }));
  lock.Unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  // Free again: a writer takes it at once.
  lock.LockExclusive();
  lock.Unlock();
}

TEST(ReaderWriterLock, AFailedWaitThrowsWithTheLockTraitsPosition) {
  try {
    ozu::ReaderWriterLock::CheckWait(0x80010106u);
    ADD_FAILURE() << "no throw";
  } catch (const ozu::ResultCodeException& e) {
    EXPECT_EQ(e.GetResultCode(), 0x80010106u);
    EXPECT_STREQ(e.File(), "ozu\\system\\sync\\lock_traits");
    EXPECT_EQ(e.Line(), 59);
  }
}

}  // namespace
