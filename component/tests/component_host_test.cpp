/*
 * Tests the registration of component factories and services, from module files on the drive C: of
 * a test root as well as from functions and objects in the test itself. The fixture copies four
 * builds of one test module there and sets up a locator with a recording tracer and an allocator.
 * The tests register classes with that locator, ask it for objects and compare result codes,
 * object identity, traces and the modules still mapped. Registration answers 0 when it took effect
 * and 1 when an earlier one stays in place. Objects whose code lives in a module must be gone
 * before the module is unloaded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "component/ozu_utils/factory.h"
#include "component/ozu_utils/services.h"
#include "component/tests/modules/test_component.h"
#include "component/tests/recording_tracer.h"
#include "component/tests/test_locator.h"
#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"

namespace ozu_utils {
namespace {

using test_component::ITestService;

using ozu::testing::MallocAllocator;
using ozu::testing::TestLocator;

class ComponentHost : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base goes first because drive_c() is used right after it.
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "comp");
    for (const char* variant : {"both", "decorated", "create", "neither"}) {
      const std::string file = std::string("test_component_") + variant + ".dll";
      std::filesystem::copy_file(std::filesystem::path(TEST_COMPONENT_DIR) / file,
                                 drive_c() / "comp" / file);
    }
    tracer_ = objptr<ozu::testing::RecordingTracer>::Attach(new ozu::testing::RecordingTracer);
    locator_ = objptr<TestLocator>::Attach(new TestLocator);
    // The test keeps its own pointer next to the one in the locator, so it can read the records
    // after code under test has written them.
    locator_->tracer = objptr<ozu::ITracer>(tracer_.get());
    locator_->allocator = objptr<ozu::IAllocator>::Attach(new MallocAllocator);
  }
  // Services are shut down and their holders dropped while the factories still exist; clearing the
  // factories first could unload code that a remaining service needs.
  void TearDown() override {
    locator_->Shutdown();
    locator_->holders.clear();
    locator_->factories.clear();
    HostRootTest::TearDown();
  }

  // Leaves out ".dll" on purpose, so each registration also goes through the step that adds it.
  // The iterator pair widens char by char, which suits ASCII names.
  static std::wstring Module(const char* variant) {
    return L"C:\\comp\\test_component_" + std::wstring(variant, variant + std::strlen(variant));
  }

  objptr<ozu::IObjectFactory> Factory(std::uint32_t class_id) {
    objptr<ozu::IObjectFactory> factory;
    // ASSERT_EQ would not compile here, since it returns without a value and this function returns
    // a pointer.
    EXPECT_EQ(locator_->GetFactory(class_id, factory.Receive()), 0u);
    return factory;
  }

  // Looks for the file name in the memory map that Linux gives for this process. It is a substring
  // search, so one test should not use file names that contain each other.
  static bool Mapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find(file) != std::string::npos;
  }

  objptr<ozu::testing::RecordingTracer> tracer_;
  objptr<TestLocator> locator_;
};

TEST_F(ComponentHost, ModulesRegisterByTheirExports) {
  struct Case {
    const char* variant;
    result_t registered;
    result_t first_form;   // IObjectFactory
    result_t second_form;  // IObjectV2Creator without a hook
  };
  // A missing export shows at different times. The "create" module registers and fails only when
  // the first form is called, while "neither" is turned down at registration, so its last two
  // columns are never read.
  const Case cases[] = {
      {"both", 0, 0, 0},
      {"decorated", 0, 0, code::kNotImplemented},
      {"create", 0, code::kNoFactoryFunction, 0},
      {"neither", code::kModuleNotLoaded, 0, 0},
  };
  std::uint32_t class_id = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    // Gives each variant its own id, 0x101 to 0x104, so no row meets the registration of an
    // earlier one.
    ++class_id;
    ASSERT_EQ(AddClassFromModule(locator_.get(), class_id, Module(c.variant), false), c.registered);
    if (c.registered != 0) {
      // A refused module must leave nothing behind, neither an entry in the locator nor a mapped
      // image.
      EXPECT_EQ(locator_->factories.count(class_id), 0u);
      EXPECT_FALSE(Mapped(std::string("test_component_") + c.variant + ".dll"));
      continue;
    }
    auto factory = Factory(class_id);
    objptr<ITestService> made;
    EXPECT_EQ(factory->CreateInstance(locator_.get(), ITestService::kIid,
                                      reinterpret_cast<void**>(made.Receive())),
              c.first_form);
    // Only a successful call provides an object to ask, so the id is checked under this condition.
    if (c.first_form == 0) {
      EXPECT_EQ(made->ClassId(), class_id);
    }
    auto creator = factory.Query<IObjectV2Creator>();
    ASSERT_TRUE(creator);
    EXPECT_EQ(creator->CreateInstance(locator_.get(), nullptr, ITestService::kIid,
                                      reinterpret_cast<void**>(made.Receive())),
              c.second_form);
    if (c.second_form == 0) {
      EXPECT_EQ(made->ClassId(), class_id);
    }
  }
  // A missing file gives the same code as a module without either export.
  EXPECT_EQ(AddClassFromModule(locator_.get(), 0x200, L"C:\\comp\\absent", false),
            code::kModuleNotLoaded);
}

TEST_F(ComponentHost, ModuleNamesGetDllAfterTheWholeNameAndShowTheirExports) {
  std::filesystem::copy_file(drive_c() / "comp" / "test_component_both.dll",
                             drive_c() / "comp" / "vendor.sig.v2.dll");
  // The name already has dots. The file is found only if ".dll" is appended, giving
  // vendor.sig.v2.dll; replacing ".v2" as if it were an extension would miss it.
  EXPECT_EQ(AddClassFromModule(locator_.get(), 0x300, L"C:\\comp\\vendor.sig.v2", false), 0u);
  // The rest needs the nm tool. A skip here marks the whole test as skipped, although the
  // registration above has already been checked.
  if (std::system("nm --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "nm is absent";
  struct Case {
    const char* variant;
    const char* present;
    const char* absent;
  };
  // In nm output " T " precedes an exported code symbol. Each row pairs a string that must occur
  // with one that must not: "GetObjectFactory" without a prefix rules out the plain and the
  // decorated name at once.
  for (const auto& c :
       {Case{"both", " T ozuGetObjectFactory", "$16"}, Case{"both", " T ozuCreateObject", "$16"},
        Case{"decorated", " T _ozuGetObjectFactory$16", " T ozuCreateObject"},
        Case{"create", " T ozuCreateObject", "GetObjectFactory"},
        Case{"neither", " T testComponentMarker", " T ozu"}}) {
    SCOPED_TRACE(c.variant);
    const std::string listing = (drive_c() / "comp" / "listing.txt").string();
    const std::string command = std::string("nm -D ") + TEST_COMPONENT_DIR + "/test_component_" +
                                c.variant + ".dll > " + listing;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(listing);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(c.present), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find(c.absent), std::string::npos) << text.str();
  }
}

TEST_F(ComponentHost, ModuleFilesLoadOncePerPathAndBuiltInModulesWin) {
  const std::wstring path = L"C:\\comp\\test_component_neither.dll";
  platform::HMODULE first = platform::LoadLibrary(path);
  ASSERT_NE(first, nullptr);
  // The same path in other letter case gives the same handle and counts as a second load, which is
  // why two FreeLibrary calls follow and the image stays mapped after the first.
  EXPECT_EQ(platform::LoadLibrary(L"c:\\COMP\\test_component_neither.dll"), first);
  EXPECT_NE(platform::GetProcAddress(first, "testComponentMarker"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(first, "ozuCreateObject"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_PROC_NOT_FOUND);
  platform::FreeLibrary(first);
  EXPECT_TRUE(Mapped("test_component_neither.dll"));
  platform::FreeLibrary(first);
  EXPECT_FALSE(Mapped("test_component_neither.dll"));

  // A file named like a built-in module never replaces it.
  std::filesystem::copy_file(drive_c() / "comp" / "test_component_neither.dll",
                             drive_c() / "comp" / "bcrypt.dll");
  platform::HMODULE builtin = platform::LoadLibrary(L"C:\\comp\\bcrypt.dll");
  ASSERT_NE(builtin, nullptr);
  // The copied file exports this marker, so its absence proves that the handle belongs to the
  // built-in module.
  EXPECT_EQ(platform::GetProcAddress(builtin, "testComponentMarker"), nullptr);
  platform::FreeLibrary(builtin);

  // A file that is not a loadable image.
  std::ofstream(drive_c() / "comp" / "text.dll") << "not an image";
  EXPECT_EQ(platform::LoadLibrary(L"C:\\comp\\text.dll"), nullptr);
  // Read straight after the failing call, before another call can change it. A present but
  // unreadable image and an absent file must give different errors.
  EXPECT_EQ(platform::GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(platform::LoadLibrary(L"C:\\comp\\absent.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ComponentHost, ReplaceFlagDecidesWhichFactoryStays) {
  ASSERT_EQ(AddClassFromModule(locator_.get(), 0x400, Module("both"), false), 0u);
  // The answer 1 means that the first factory stays. The creation below proves it, since the
  // "create" module would answer kNoFactoryFunction to this form.
  EXPECT_EQ(AddClassFromModule(locator_.get(), 0x400, Module("create"), false), 1u);
  objptr<ITestService> made;
  EXPECT_EQ(Factory(0x400)->CreateInstance(locator_.get(), ITestService::kIid,
                                           reinterpret_cast<void**>(made.Receive())),
            0u);
  // Objects of a module go before its factory: the factory unloads the module.
  made.reset();
  EXPECT_EQ(AddClassFromModule(locator_.get(), 0x400, Module("create"), true), 0u);
  // The pointer returned by Factory above was a temporary and is already gone, so replacing the
  // entry drops the last reference and unmaps the old module.
  EXPECT_FALSE(Mapped("test_component_both.dll"));
  EXPECT_EQ(Factory(0x400)->CreateInstance(locator_.get(), ITestService::kIid,
                                           reinterpret_cast<void**>(made.Receive())),
            code::kNoFactoryFunction);
}

TEST_F(ComponentHost, ConstructCallerGivesSettingsToServicesOfEitherForm) {
  for (const char* variant : {"both", "decorated"}) {
    SCOPED_TRACE(variant);
    // Both variants register in the same locator, so they need different ids.
    const std::uint32_t class_id = variant[0] == 'b' ? 0x500 : 0x501;
    ASSERT_EQ(AddServicesFromModule(locator_.get(), class_id, {ITestService::kIid}, nullptr, 0,
                                    false, "svc", Module(variant)),
              0u);
    ThreadManagerSettings settings;
    settings.values[0] = 42;
    // Added before the first GetService, because the settings are passed on when the service is
    // made. The second, equal call answers 1, as the constructor is already there.
    EXPECT_EQ((AddClassConstructor<IThreadManagerConstruct>(locator_.get(), class_id, settings)),
              0u);
    EXPECT_EQ((AddClassConstructor<IThreadManagerConstruct>(locator_.get(), class_id, settings)),
              1u);
    objptr<ITestService> service;
    ASSERT_EQ(locator_->GetService(ITestService::kIid, class_id,
                                   reinterpret_cast<void**>(service.Receive())),
              0u);
    EXPECT_EQ(service->Setting(), 42u);
  }
  // An object without the construct interface stays without settings.
  auto caller = objptr<ConstuctorCaller<IThreadManagerConstruct, ThreadManagerSettings>>::Attach(
      new ConstuctorCaller<IThreadManagerConstruct, ThreadManagerSettings>({}));
  EXPECT_EQ(caller->Construct(tracer_.get()), ozu::result::kInterfaceNotSupported);
  EXPECT_EQ(caller->Create(locator_.get(), nullptr, 0, nullptr), code::kNotImplemented);
}

// A host class counting how often it is made.
std::atomic<int> g_made{0};
// g_made and shutdowns outlive a single test, so a test that reads one of them sets it to 0 first.
class Counted : public ozu::Object<Counted, ITestService, IShutdown> {
 public:
  Counted() { ++g_made; }
  std::uint32_t ClassId() override { return 0x600; }
  std::uint32_t Setting() override { return 0; }
  result_t Shutdown() override {
    ++shutdowns;
    return 0;
  }
  static inline std::atomic<int> shutdowns{0};
};

class CountedFactory : public ozu::Object<CountedFactory, ozu::IObjectFactory> {
 public:
  result_t CreateInstance(ozu::IServiceLocator*, iid_t iid, void** out) override {
    auto* made = new Counted;
    // QueryInterface adds a reference for the caller and the Release below drops the one from new.
    // After a failed query that Release destroys the object, so nothing leaks.
    const result_t code = made->QueryInterface(iid, out);
    made->Release();
    return code;
  }
};

result_t GetCountedFactory(ozu::IServiceLocator*, std::uint32_t, ozu::IObjectFactory** out) {
  *out = new CountedFactory;
  return 0;
}

TEST_F(ComponentHost, ConcurrentFirstRequestsShareOneObject) {
  g_made = 0;
  ASSERT_EQ(AddServicesFromFunction(locator_.get(), 0x600, {ITestService::kIid}, nullptr, 0, false,
                                    "counted", &GetCountedFactory),
            0u);
  ITestService* got[2] = {nullptr, nullptr};
  // Holds both threads until each has arrived, so that the two first requests overlap as far as
  // possible.
  std::barrier start(2);
  auto request = [&](int i) {
    start.arrive_and_wait();
    // Id 0 names no service, so the locator has to find the one under 0x600 by its interface. Each
    // thread writes its own array element, and both are read only after the joins.
    EXPECT_EQ(locator_->GetService(ITestService::kIid, 0, reinterpret_cast<void**>(&got[i])), 0u);
  };
  std::thread a(request, 0), b(request, 1);
  a.join();
  b.join();
  EXPECT_EQ(g_made.load(), 1);
  EXPECT_EQ(got[0], got[1]);
  objptr<IServiceHolder> holder;
  ASSERT_EQ(locator_->GetHolder(0x600, holder.Receive()), 0u);
  // Each request took a reference of its own, so the holder reports itself in use until both are
  // released.
  EXPECT_EQ(holder->CanRelease(), ozu::result::kFound);
  got[0]->Release();
  got[1]->Release();
  EXPECT_EQ(holder->CanRelease(), 0u);
  Counted::shutdowns = 0;
  EXPECT_EQ(holder->Shutdown(), 0u);
  EXPECT_EQ(Counted::shutdowns.load(), 1);
  // After a shutdown the next request makes a new object.
  objptr<ITestService> again;
  EXPECT_EQ(
      locator_->GetService(ITestService::kIid, 0x600, reinterpret_cast<void**>(again.Receive())),
      0u);
  EXPECT_EQ(g_made.load(), 2);
}

TEST_F(ComponentHost, GivenInstanceIsServedAndNeverCreated) {
  g_made = 0;
  auto* given = new Counted;
  auto hold = objptr<ITestService>::Attach(given);
  ASSERT_EQ(AddServices(locator_.get(), 0x700, {ITestService::kIid},
                        static_cast<ITestService*>(given), 0, false, "given"),
            0u);
  objptr<ITestService> got;
  ASSERT_EQ(
      locator_->GetService(ITestService::kIid, 0x700, reinterpret_cast<void**>(got.Receive())), 0u);
  EXPECT_EQ(got.get(), given);
  // The one construction counted is the test's own, so serving the object made no other.
  EXPECT_EQ(g_made.load(), 1);
  EXPECT_EQ(AddServices(locator_.get(), 0x700, {ITestService::kIid}, nullptr, 0, false, "x"), 1u);
}

TEST_F(ComponentHost, HolderSettersKeepTheFirstValue) {
  auto holder = objptr<ServiceHolderImpl>::Attach(new ServiceHolderImpl);
  holder->Configure({ITestService::kIid}, 1, 2, nullptr, "name");
  EXPECT_EQ(holder->SetDependencies({5}), 0u);
  EXPECT_EQ(holder->SetDependencies({6}), 1u);
  EXPECT_EQ(holder->SetTracePrefix("net"), 0u);
  EXPECT_EQ(holder->SetTracePrefix("web"), 1u);
  // Interface id 0 is accepted as a request for whatever the service offers; an unlisted id such
  // as 0x42 is not.
  EXPECT_EQ(holder->SupportsInterface(0), 0u);
  EXPECT_EQ(holder->SupportsInterface(ITestService::kIid), 0u);
  EXPECT_EQ(holder->SupportsInterface(0x42), ozu::result::kInterfaceNotSupported);
  EXPECT_STREQ(holder->GetName(), "name");
}

class Provider : public ozu::Object<Provider, IStorageProvider> {
 public:
  explicit Provider(result_t answer) : answer_(answer) {}
  std::uint32_t asked_for = 0;
  result_t GetStorageForService(std::uint32_t service_id, void** out) override {
    asked_for = service_id;
    // Writes the pointer only on success. The value is a marker to compare and is never
    // dereferenced.
    if (ozu::Succeeded(answer_)) *out = reinterpret_cast<void*>(std::uintptr_t{0x5101});
    return answer_;
  }

 private:
  result_t answer_;
};

TEST_F(ComponentHost, InterceptingLocatorPrefixesTracesAndResolvesDependenciesAndStorage) {
  g_made = 0;
  ASSERT_EQ(AddServicesFromFunction(locator_.get(), 0xB0, {ITestService::kIid}, nullptr, 0, false,
                                    "dependency", &GetCountedFactory),
            0u);
  objptr<ozu::IServiceLocator> intercept;
  // The locator under test acts for service 0xA0, depends on 0xB0 and uses "net" as its trace
  // prefix.
  ASSERT_EQ(CreateInterceptLocator(locator_.get(), {0xB0}, 0xA0, "net", intercept.Receive()), 0u);

  objptr<ITestService> dependency;
  EXPECT_EQ(
      intercept->GetService(ITestService::kIid, 0, reinterpret_cast<void**>(dependency.Receive())),
      0u);
  // An explicit service id never consults the dependencies.
  EXPECT_EQ(intercept->GetService(ITestService::kIid, 0xC0,
                                  reinterpret_cast<void**>(dependency.Receive())),
            ozu::result::kNotFound);

  void* tracer = nullptr;
  ASSERT_EQ(intercept->GetService(ozu::ITracer::kIid, 0, &tracer), 0u);
  {
    auto held = objptr<ozu::ITracer>::Attach(static_cast<ozu::ITracer*>(tracer));
    // The stream is a temporary that ends with the statement, so the record is there when the
    // checks below read it.
    ozu::trace::TraceStream(held.get(), 400) << "connected";
  }
  ASSERT_FALSE(tracer_->records.empty());
  EXPECT_EQ(tracer_->records.back(), "net\tconnected");

  // The first provider fails and the second answers. Both must have been asked, and with the id
  // 0xA0 of the service itself, although the request below passes 0.
  auto failing = objptr<Provider>::Attach(new Provider(ozu::result::kNotFound));
  auto serving = objptr<Provider>::Attach(new Provider(0));
  locator_->extra[iid::kStorageProvider1] = objptr<ozu::IObject>(failing.get());
  locator_->extra[iid::kStorageProvider2] = objptr<ozu::IObject>(serving.get());
  void* storage = nullptr;
  EXPECT_EQ(intercept->GetService(iid::kServiceStorage, 0, &storage), 0u);
  EXPECT_EQ(storage, reinterpret_cast<void*>(std::uintptr_t{0x5101}));
  EXPECT_EQ(failing->asked_for, 0xA0u);
  EXPECT_EQ(serving->asked_for, 0xA0u);
}

class Sink : public ozu::Object<Sink, IObjectSink> {
 public:
  int added = 0;
  result_t AddObject(ozu::IObject* object) override {
    // Counts only non-null objects, so a null handed over does not pass for a delivery.
    added += object != nullptr;
    return 0;
  }
};

class SpecialFactory : public ozu::Object<SpecialFactory, ozu::IObjectFactory> {
 public:
  result_t CreateInstance(ozu::IServiceLocator*, iid_t iid, void** out) override {
    if (iid != iid::kSpecialObject1) return ozu::result::kInterfaceNotSupported;
    // The reference from new goes to the caller, so there is no Release here. The cast below goes
    // through ITestService to say which of the two interface bases of Counted supplies the
    // IObject.
    auto* made = new Counted;
    *out = static_cast<ozu::IObject*>(static_cast<ITestService*>(made));
    return 0;
  }
};

result_t GetSpecialFactory(ozu::IServiceLocator*, std::uint32_t, ozu::IObjectFactory** out) {
  *out = new SpecialFactory;
  return 0;
}

TEST_F(ComponentHost, SpecialRegistrationsAndRefusedClasses) {
  for (std::uint32_t refused : kRefusedClassIds) {
    EXPECT_EQ(AddServices(locator_.get(), refused, {ITestService::kIid}, nullptr, 0, false, "r"),
              code::kRefusedClass);
  }
  EXPECT_TRUE(locator_->holders.empty());

  auto sink = objptr<Sink>::Attach(new Sink);
  locator_->extra[iid::kSpecialSink1] = objptr<ozu::IObject>(sink.get());
  // The special id comes second in the list, so it has to be found at any place. The object then
  // goes straight to the sink and no holder is registered.
  ASSERT_EQ(AddServicesFromFunction(locator_.get(), 0x800, {0x1234, iid::kSpecialObject1}, nullptr,
                                    0, false, "special", &GetSpecialFactory),
            0u);
  EXPECT_EQ(sink->added, 1);
  EXPECT_TRUE(locator_->holders.empty());
}

class NeedsLocatorServices : public ozu::Object<NeedsLocatorServices, ITestService>,
                             public LocatorObjectBase {
 public:
  explicit NeedsLocatorServices(ozu::IServiceLocator* locator) : LocatorObjectBase(locator) {}
  std::uint32_t ClassId() override { return 0; }
  std::uint32_t Setting() override { return 0; }
};

TEST_F(ComponentHost, ConstructionFailuresBecomeCodesAndTraces) {
  NeedsLocatorServices* made = nullptr;
  // The first locator is for CreateHostObject itself; the last argument is passed on to the
  // constructor.
  ASSERT_EQ(CreateHostObject(locator_.get(), &made, locator_.get()), 0u);
  EXPECT_EQ(made->allocator(), locator_->allocator.get());
  made->Release();

  // Without an allocator in the locator the construction must fail, and the failure comes back as
  // a code and not as an exception.
  locator_->allocator.reset();
  EXPECT_EQ(CreateHostObject(locator_.get(), &made, locator_.get()), ozu::result::kNotFound);
  // made still held the address of the released object, so this shows that a failed call
  // overwrites it with null.
  EXPECT_EQ(made, nullptr);
  ASSERT_FALSE(tracer_->records.empty());
  // With start position 0, rfind can only match at the beginning, so this tests for a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(tracer_->records.back().rfind("Exception during object construction: ", 0), 0u)
      << tracer_->records.back();
  EXPECT_EQ(tracer_->levels.back(), 300u);
}

}  // namespace
}  // namespace ozu_utils
