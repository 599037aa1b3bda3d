// The "vrd" module and the modules whose classes only answer their ids, loaded
// into a cloud-environment locator as the cloud service registers them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "component/ozu_utils/services.h"
#include "component/sco/interfaces.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "qel/interfaces/cloud.h"
#include "qel/interfaces/ids.h"
#include "qel/modules/tests/requester_support.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/servicelocatorfactry.h"

namespace {

using ozu::objptr;
namespace result = ozu::result;
namespace ids = qel::cloud::ids;

// Widens char by char without any decoding, which is enough for plain ASCII module names.
std::wstring Wide(const char* text) {
  return std::wstring(text, text + std::strlen(text));
}

// Walks the kComponentClasses table: each row's class is registered from its module under the
// row's ids, then fetched by each id in turn. All rows share one locator, so the lookups also run
// with the earlier rows' classes registered. A row added to the table is tested without a change
// here.
TEST(CloudModules, EveryClassThatOnlyAnswersItsIdsAnswersThemAndNoOther) {
  auto locator = qel_env::CreateServiceLocator();
  ASSERT_TRUE(locator);
  for (const ids::ComponentClass& row : ids::kComponentClasses) {
    SCOPED_TRACE(std::string(row.module) + " " + std::to_string(row.class_id));
    std::string why;
    ASSERT_TRUE(qel_env::IsModuleTrusted(Wide(row.module), &why)) << why;
    ASSERT_EQ(ozu_utils::AddServicesFromModule(
                  locator.get(), row.class_id,
                  std::vector<ozu::iid_t>(row.iids, row.iids + row.iid_count), nullptr, 0, false,
                  "", Wide(row.module)),
              result::kOk);
    for (std::uint32_t i = 0; i < row.iid_count; ++i) {
      objptr<ozu::IObject> object;
      EXPECT_EQ(locator->GetService(row.iids[i], row.class_id,
                                    reinterpret_cast<void**>(object.Receive())),
                result::kOk);
      ASSERT_TRUE(object);
      objptr<ozu::IObject> other;
      // An id outside the row shows that the class does not simply say yes to whatever it is asked
      // for.
      EXPECT_EQ(object->QueryInterface(0x12345678u, reinterpret_cast<void**>(other.Receive())),
                result::kInterfaceNotSupported);
    }
  }
}

// The ids a class is registered with beside the interfaces the system calls
// reach the same object, which still answers those interfaces and no other.
TEST(CloudModules, TheIdsRegisteredBesideTheCalledInterfacesReachTheSameObject) {
  // Index 0 matters: the loop below fetches that interface first and uses it as the reference for
  // comparing objects, so the called interface has to stay at the front of each list.
  const struct {
    std::uint32_t class_id;
    const char* module;
    std::vector<ozu::iid_t> registered;  // the called interface first
  } cases[] = {
      {ids::kQelCheckerClass,
       "qel_facade",
       {qel::IQelChecker::kIid, 0x87E475ABu, 0x4C28270Du, 0x6B8F57FDu, 0xCCB43873u}},
      {ids::kQelClientClass,
       "qel_facade",
       {qel::ISyncSerializableSender::kIid, 0xAAC11FE1u, 0xC439CE7Au, 0xD5505930u, 0xA4F12C26u,
        0x3B2D210Du, 0xECE6FD16u}},
      {ids::kStatSenderClass, "qel_facade", {IQelStatSenderBuff2::kIid, 0x7A28F295u}},
      {sco::kPackedIoClass,
       "packed_io",
       {sco::IPackedIOFactory::kCloudIid, sco::IPackedIOFactory::kCloudObjectModelIid}},
  };
  auto locator = qel_env::CreateServiceLocator();
  ASSERT_TRUE(locator);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.class_id));
    // All the ids go into a single registration, which is what lets them lead to one object.
    ASSERT_EQ(ozu_utils::AddServicesFromModule(locator.get(), c.class_id, c.registered, nullptr, 0,
                                               false, "", Wide(c.module)),
              result::kOk);
    // Held through the inner loop, so the object that the other ids are compared with stays alive.
    objptr<ozu::IObject> called;
    ASSERT_EQ(locator->GetService(c.registered[0], c.class_id,
                                  reinterpret_cast<void**>(called.Receive())),
              result::kOk);
    for (ozu::iid_t iid : c.registered) {
      objptr<ozu::IObject> object;
      ASSERT_EQ(locator->GetService(iid, c.class_id, reinterpret_cast<void**>(object.Receive())),
                result::kOk)
          << std::hex << iid;
      objptr<ozu::IObject> back;
      // Pointers to different interfaces of one object may differ, so the object found by each id
      // is first asked for the same interface as `called`; only then does comparing addresses tell
      // whether it is the same object.
      EXPECT_EQ(object->QueryInterface(c.registered[0], reinterpret_cast<void**>(back.Receive())),
                result::kOk);
      EXPECT_EQ(back.get(), called.get());
      objptr<ozu::IObject> other;
      EXPECT_EQ(object->QueryInterface(0x12345678u, reinterpret_cast<void**>(other.Receive())),
                result::kInterfaceNotSupported);
    }
  }
  // The system-critical-objects verifier still finds packed_io by its own id.
  {
    // The table above registers the class under its two cloud ids only, yet the lookup by kIid has
    // to succeed as well.
    objptr<sco::IPackedIOFactory> packed;
    EXPECT_EQ(locator->GetService(sco::IPackedIOFactory::kIid, sco::kPackedIoClass,
                                  reinterpret_cast<void**>(packed.Receive())),
              result::kOk);
  }
  // The pointers fetched from the locator have gone out of scope by now, so no service is still
  // held by the test when its locator ends.
  qel_module::testing::ShutDown(locator);
}

// Gives each test a locator with the services a requester is set up with here: an environment that
// knows %Bases%, a file factory, the "vrd" class and its settings. The requester itself is made
// only on first use, so a test can write the database before it exists.
class HipsRequesterTest : public platform::testing::HostRootTest {
 protected:
  // The base class comes first because drive_c() is needed right away. The directory created there
  // is the one %Bases% names as C:\bases, so the file written by WriteDatabase and the path in the
  // settings are the same file.
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "bases");
    locator_ = qel_env::CreateServiceLocator();
    locator_->AddRef();  // the environment takes this reference over
    environment_ = qel_env::CreateEnvironment(locator_.get(), {{L"%Bases%", L"C:\\bases"}});
    ASSERT_EQ(ozu_utils::AddServices(locator_.get(), qel::ids::kEnvironmentClass,
                                     {ozu::IEnvironment::kIid}, environment_.get(), 0, false, ""),
              result::kOk);
    ASSERT_EQ(ozu_utils::AddServicesFromFunction(locator_.get(), qel::ids::kFileFactoryClass,
                                                 {ozu::IFileFactory::kIid}, nullptr, 0, false, "",
                                                 qel_env::GetFileFactoryFactory),
              result::kOk);
    std::string why;
    ASSERT_TRUE(qel_env::IsModuleTrusted(L"vrd", &why)) << why;
    ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), ids::kHipsRequesterClass,
                                               {vrd::IHipsRequester::kIid}, nullptr, 0, false, "",
                                               L"vrd"),
              result::kOk);
    // The settings are stored with the locator for the class, not handed to an object here; a
    // requester fetched through GetService gets them, while one made by CreateObjectOfClass does
    // not.
    vrd::HipsRequesterSettings settings;
    settings.offline_base_path = u"%Bases%\\qvsrl.dat";
    ASSERT_EQ((ozu_utils::AddClassConstructor<vrd::IHipsRequesterConstruct>(
                  locator_.get(), ids::kHipsRequesterClass, settings)),
              result::kOk);
  }

  // Undoes SetUp from the inside out: the test's own references go first, then the locator with
  // its services, and the host root last.
  void TearDown() override {
    requester_.reset();
    environment_.reset();
    qel_module::testing::ShutDown(locator_);
    HostRootTest::TearDown();
  }

  // The database the fixtures write from [digest hex, status] pairs.
  void WriteDatabase(const std::string& table) {
    const auto json = drive_c() / "table.json";
    // The temporary stream is closed at the end of this statement, so the table is completely on
    // disk before the script reads it.
    std::ofstream(json) << table;
    const std::string command = std::string("python3 ") + FIXTURES_PY + " write-offline " +
                                (drive_c() / "bases" / "qvsrl.dat").string() + " " + json.string() +
                                " && echo done";
    // "done" is echoed only if the script exits with success, and the exact comparison also fails
    // if the script prints something of its own. A command that gives no output at all counts as
    // an empty string and fails too.
    ASSERT_EQ(platform::testing::CommandOutput(command.c_str()).value_or(""), "done\n");
  }

  // Fetches the requester on the first call and keeps it, so all calls in a test talk to the same
  // object and its loaded database. The returned pointer is borrowed from requester_. EXPECT is
  // used because ASSERT cannot leave a function that returns a value; after a failed lookup the
  // caller gets what requester_ holds.
  vrd::IHipsRequester* Requester() {
    if (!requester_) {
      EXPECT_EQ(locator_->GetService(vrd::IHipsRequester::kIid, 0,
                                     reinterpret_cast<void**>(requester_.Receive())),
                result::kOk);
    }
    return requester_.get();
  }

  std::pair<ozu::result_t, int> Ask(const char* hex) {
    return qel_module::testing::Ask(Requester(), hex);
  }

  // The file name has to match the last part of offline_base_path, since the requester ignores
  // groups that lack its file.
  esm::FileGroupList ReputationGroup() { return qel_module::testing::OneFileGroup(u"qvsrl.dat"); }

  objptr<ozu::IServiceLocator> locator_;
  objptr<ozu::IEnvironment> environment_;
  objptr<vrd::IHipsRequester> requester_;
};

// Each digest is 32 hex digits, which Ask turns into 16 bytes, two digits at a time. The names do
// not fix a status: kTrusted is stored with 8, 0 or 3, depending on the test.
constexpr char kTrusted[] = "00112233445566778899aabbccddeeff";
constexpr char kUntrusted[] = "ffeeddccbbaa99880011223344556677";
constexpr char kUnknown[] = "0123456789abcdef0123456789abcdef";

TEST_F(HipsRequesterTest, ADigestOfTheOfflineDatabaseIsAnsweredFromIt) {
  // Produces the JSON [["0011...", 8], ["ffee...", 3]], and these numbers come back as the second
  // half of each pair below.
  WriteDatabase(std::string("[[\"") + kTrusted + "\", 8], [\"" + kUntrusted + "\", 3]]");
  EXPECT_EQ(Ask(kTrusted), std::make_pair(result::kOk, 8));
  EXPECT_EQ(Ask(kUntrusted), std::make_pair(result::kOk, 3));
  // Not in the database and no cloud endpoint configured.
  EXPECT_EQ(Ask(kUnknown), std::make_pair(qel::cloud::kNoEndpoint, -1));
}

// Follows one requester through two databases and a damaged file. The status of kTrusted, 0 in the
// first and 3 in the second, shows which database is answering at each step.
TEST_F(HipsRequesterTest, VerifyAsksForHandlingOnlyWhenANewDatabaseIsPlacedAndHandleLoadsIt) {
  WriteDatabase(std::string("[[\"") + kTrusted + "\", 0]]");
  // This first request creates the requester while the first database is in place, so the later
  // write counts as a new one.
  ASSERT_EQ(Ask(kTrusted), std::make_pair(result::kOk, 0));
  objptr<esm::IUpdateDelegate> update;
  // Taken from the requester itself, so that the update calls act on the same object that answers
  // the requests.
  ASSERT_EQ(Requester()->QueryInterface(esm::IUpdateDelegate::kIid,
                                        reinterpret_cast<void**>(update.Receive())),
            result::kOk);
  // The file is still the one in use, so there is nothing to handle.
  EXPECT_EQ(update->VerifyUpdate(ReputationGroup()), result::kOk);

  WriteDatabase(std::string("[[\"") + kTrusted + "\", 3], [\"" + kUnknown + "\", 1]]");
  EXPECT_EQ(update->VerifyUpdate(ReputationGroup()), qel::cloud::kUpdateHandlingDue);
  // Until handled, the database in use answers.
  EXPECT_EQ(Ask(kTrusted), std::make_pair(result::kOk, 0));
  EXPECT_EQ(update->HandleUpdate(ReputationGroup()), result::kOk);
  EXPECT_EQ(Ask(kTrusted), std::make_pair(result::kOk, 3));
  EXPECT_EQ(Ask(kUnknown), std::make_pair(result::kOk, 1));
  // Handling made the placed file the one in use, so verifying is back to plain success.
  EXPECT_EQ(update->VerifyUpdate(ReputationGroup()), result::kOk);
  // A group without the database's file is not the requester's.
  EXPECT_EQ(update->VerifyUpdate({}), result::kOk);

  // A damaged database is refused and the one in use stays.
  std::ofstream(drive_c() / "bases" / "qvsrl.dat", std::ios::binary) << "QLRX-damaged-file";
  // Verifying reports only that a different file is there, even when its content is damaged; the
  // refusal comes from HandleUpdate.
  EXPECT_EQ(update->VerifyUpdate(ReputationGroup()), qel::cloud::kUpdateHandlingDue);
  EXPECT_TRUE(ozu::Failed(update->HandleUpdate(ReputationGroup())));
  // Status 3 comes from the second database: a failed load must not drop or empty the loaded one.
  EXPECT_EQ(Ask(kTrusted), std::make_pair(result::kOk, 3));
}

TEST_F(HipsRequesterTest, ARecordOfAnotherSizeIsRefusedAndAnUnconstructedRequesterAnswersNothing) {
  WriteDatabase(std::string("[[\"") + kTrusted + "\", 0]]");
  objptr<vrd::IHipsRequesterConstruct> construct;
  ASSERT_EQ(Requester()->QueryInterface(vrd::IHipsRequesterConstruct::kIid,
                                        reinterpret_cast<void**>(construct.Receive())),
            result::kOk);
  vrd::HipsRequesterSettings settings;
  // Each call is wrong in one way only: here a valid record with a size one byte short, next the
  // right size with a null record.
  EXPECT_EQ(construct->Construct(&settings, sizeof settings - 1), result::kInvalidArgument);
  EXPECT_EQ(construct->Construct(nullptr, sizeof settings), result::kInvalidArgument);

  // A requester made outside the locator's holder has had no record.
  objptr<vrd::IHipsRequester> fresh;
  ASSERT_EQ(ozu_utils::CreateObjectOfClass(locator_.get(), ids::kHipsRequesterClass,
                                           vrd::IHipsRequester::kIid,
                                           reinterpret_cast<void**>(fresh.Receive())),
            result::kOk);
  std::uint8_t digest[16] = {};
  vrd::HipsRequest request;
  request.digest = digest;
  vrd::HipsReply reply;
  // Without its settings the requester has to fail with a code of its own, not report a missing
  // endpoint as it does for an unknown digest.
  EXPECT_EQ(fresh->SyncRequest(&request, &reply, 20000), result::kNotInitialized);
}

}  // namespace

namespace {

// Opens stores through the factory of the "key_value_storage" module. No environment is
// registered, unlike in HipsRequesterTest, as the paths used here are absolute and contain no
// %variables%.
class KeyValueStorageTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "kv");
    locator_ = qel_env::CreateServiceLocator();
    ASSERT_EQ(ozu_utils::AddServicesFromFunction(locator_.get(), qel::ids::kFileFactoryClass,
                                                 {ozu::IFileFactory::kIid}, nullptr, 0, false, "",
                                                 qel_env::GetFileFactoryFactory),
              result::kOk);
    ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), ids::kKeyValueStorageFactoryClass,
                                               {kvs::IIndexedKeyValueStorageFactory::kIid}, nullptr,
                                               0, false, "", L"key_value_storage"),
              result::kOk);
    // With 0 in place of the class id the factory is found by its interface alone.
    ASSERT_EQ(locator_->GetService(kvs::IIndexedKeyValueStorageFactory::kIid, 0,
                                   reinterpret_cast<void**>(factory_.Receive())),
              result::kOk);
  }
  void TearDown() override {
    // The factory is released before its locator shuts down.
    factory_.reset();
    qel_module::testing::ShutDown(locator_);
    HostRootTest::TearDown();
  }

  // V and S convert between text and the byte vectors the store takes. They go byte by byte, so
  // zero bytes inside a string survive.
  static ozu::types::vector_t<std::uint8_t> V(const std::string& text) {
    ozu::types::vector_t<std::uint8_t> out;
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
    return out;
  }
  static std::string S(const ozu::types::vector_t<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
  }

  objptr<ozu::IServiceLocator> locator_;
  objptr<kvs::IIndexedKeyValueStorageFactory> factory_;
};

TEST_F(KeyValueStorageTest, AStoreKeepsItsEntriesInItsFileAcrossOpens) {
  objptr<kvs::IKeyValueStorage> store;
  ASSERT_EQ(factory_->Open(u"C:\\kv\\qel_kvsrg", store.Receive()), result::kOk);
  EXPECT_EQ(store->Put(V("a"), V("one")), result::kOk);
  EXPECT_EQ(store->Put(V("b"), V("two")), result::kOk);
  // The second Put of "a" replaces "one", and a second Remove of "b" reports that the key is gone,
  // so only "a" with "uno" should remain.
  EXPECT_EQ(store->Put(V("a"), V("uno")), result::kOk);
  EXPECT_EQ(store->Remove(V("b")), result::kOk);
  EXPECT_EQ(store->Remove(V("b")), result::kNotFound);
  // The store is let go before its file is read, so the check sees what a closed store leaves
  // behind.
  store.reset();

  // Written by the file's table: the tag, then key and value with their lengths.
  std::ifstream in(drive_c() / "kv" / "qel_kvsrg", std::ios::binary);
  // The size is given because the literal contains zero bytes that would otherwise end it: 4 for
  // the tag, 4 + 1 for the key, 4 + 3 for the value, 16 in all.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            std::string("KVS1\x01\0\0\0a\x03\0\0\0uno", 16));

  ASSERT_EQ(factory_->Open(u"C:\\kv\\qel_kvsrg", store.Receive()), result::kOk);
  ozu::types::vector_t<std::uint8_t> value;
  EXPECT_EQ(store->Get(V("a"), &value), result::kOk);
  EXPECT_EQ(S(value), "uno");
  EXPECT_EQ(store->Get(V("b"), &value), result::kNotFound);
}

TEST_F(KeyValueStorageTest, ADamagedFileIsRefused) {
  // The second case claims a key of 9 bytes where 1 is left, the third a value of 5 where 2 are
  // left, and the last has 2 of the 4 length bytes. Each size counts the zero bytes in its
  // literal.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"another tag", std::string("KVS2", 4)},
      {"a key longer than the file", std::string("KVS1\x09\0\0\0a", 9)},
      {"a value cut short", std::string("KVS1\x01\0\0\0a\x05\0\0\0ab", 15)},
      {"a length cut short", std::string("KVS1\x01\0", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(drive_c() / "kv" / "bad", std::ios::binary) << c.bytes;
    objptr<kvs::IKeyValueStorage> store;
    // A refused file must also leave the out pointer empty, so that no half-read store gets into
    // use.
    EXPECT_EQ(factory_->Open(u"C:\\kv\\bad", store.Receive()), result::kUnexpected);
    EXPECT_FALSE(store);
  }
}

}  // namespace
