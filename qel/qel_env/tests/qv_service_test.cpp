// A new cloud-environment locator loads our "qv_service" module: its
// serializer, thread pool and thread manager answer as the default services.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "qel/interfaces/ids.h"
#include "qel/interfaces/keystore.h"
#include "qel/interfaces/serializer.h"
#include "qel/interfaces/threads.h"
#include "qel/qel_env/servicelocatorfactry.h"

namespace {

using ozu::objptr;
namespace result = ozu::result;

template <class I>
objptr<I> Get(ozu::IServiceLocator* locator, std::uint32_t class_id = 0) {
  objptr<I> out;
  locator->GetService(I::kIid, class_id, reinterpret_cast<void**>(out.Receive()));
  return out;
}

qel::secman::CryptoKeyInfo SampleKey() {
  qel::secman::CryptoKeyInfo key;
  key.type = 1;
  key.keyId = 0x11223344u;
  key.ctime = 2;
  key.ttl = 3;
  crypto::KeyData data;
  data.format = 7;
  data.data.push_back(0xAA);
  data.data.push_back(0xBB);
  key.pubKeys.push_back(data);
  return key;
}

// Written from the encoding's table.
const std::vector<std::uint8_t> kSampleKeyBytes = {
    0x87, 0xF4, 0xB6, 0x4A, 0x06, 0,    0,    0,                 // CryptoKeyInfo, six fields
    0x01, 0,    0,    0,    0x44, 0x33, 0x22, 0x11,              // type, keyId
    0x02, 0,    0,    0,    0x03, 0,    0,    0,                 // ctime, ttl
    0x01, 0,    0,    0,                                         // one public key
    0xED, 0x69, 0xCD, 0x01, 0x02, 0,    0,    0,                 // KeyData, two fields
    0x07, 0,    0,    0,    0x02, 0,    0,    0,    0xAA, 0xBB,  // format, data
    0x00, 0,    0,    0,                                         // no private keys
};

TEST(QvService, ANewLocatorRoundTripsACryptoKeyInfoThroughTheModulesSerializer) {
  auto locator = qel_env::CreateServiceLocator();
  ASSERT_TRUE(locator);
  auto serializer = Get<ozu::IBinarySerializer>(locator.get());
  ASSERT_TRUE(serializer);
  auto allocator = Get<ozu::IAllocator>(locator.get());
  ASSERT_TRUE(allocator);

  const auto key = SampleKey();
  void* buffer = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(serializer->Serialize(&key, ozu::GetSerObjDescriptor<qel::secman::CryptoKeyInfo>(),
                                  allocator.get(), &buffer, &size),
            result::kOk);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), kSampleKeyBytes);
  allocator->Free(buffer);

  qel::secman::CryptoKeyInfo read;
  ASSERT_EQ(serializer->Deserialize(kSampleKeyBytes.data(),
                                    static_cast<std::uint32_t>(kSampleKeyBytes.size()),
                                    ozu::GetSerObjDescriptor<qel::secman::CryptoKeyInfo>(), &read),
            result::kOk);
  EXPECT_EQ(read, key);
  // Another record's type id is refused.
  crypto::KeyData data;
  EXPECT_EQ(serializer->Deserialize(kSampleKeyBytes.data(),
                                    static_cast<std::uint32_t>(kSampleKeyBytes.size()),
                                    ozu::GetSerObjDescriptor<crypto::KeyData>(), &data),
            result::kUnexpected);
}

TEST(QvService, TheThreadPoolAndManagerRunWorkOnceTheirConstructCallersRan) {
  auto locator = qel_env::CreateServiceLocator();
  auto pool = Get<ozu::IThreadPool>(locator.get());
  ASSERT_TRUE(pool);
  std::atomic<int> runs{0};
  auto work = [](void* context) { ++*static_cast<std::atomic<int>*>(context); };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pool->QueueWork(work, &runs), result::kOk);
  ASSERT_EQ(pool->WaitForIdle(), result::kOk);
  EXPECT_EQ(runs.load(), 4);

  auto manager = Get<ozu::IThreadManager>(locator.get());
  ASSERT_TRUE(manager);
  ASSERT_EQ(manager->StartThread(work, &runs), result::kOk);
  ASSERT_EQ(manager->JoinAll(), result::kOk);
  EXPECT_EQ(runs.load(), 5);
}

TEST(QvService, EveryRowOfTheDefaultTableIsRegistered) {
  auto locator = qel_env::CreateServiceLocator();
  objptr<ozu::IFactoryRegistry> registry = Get<ozu::IFactoryRegistry>(locator.get());
  ASSERT_TRUE(registry);
  for (const auto& row : qel::ids::kDefaultServices) {
    SCOPED_TRACE(row.class_id);
    objptr<ozu::IObjectFactory> factory;
    EXPECT_EQ(registry->GetFactory(row.class_id, factory.Receive()), result::kOk);
    // Rows 12 and 13 are the host's refused classes; every other row with
    // interfaces is served by class id.
    if (row.iid_count == 0 || row.class_id == 0xD7F83506u || row.class_id == 0x59E90960u) continue;
    objptr<ozu::IObject> object;
    EXPECT_EQ(locator->GetService(row.iids[row.iid_count - 1], row.class_id,
                                  reinterpret_cast<void**>(object.Receive())),
              result::kOk);
  }
}

TEST(QvService, OnlyAPrivateModuleFileIsTrusted) {
  std::string why;
  EXPECT_TRUE(qel_env::IsModuleTrusted(qel_env::kDefaultServicesModule, &why)) << why;
  EXPECT_FALSE(qel_env::IsModuleTrusted(L"no_such_module", &why));
  EXPECT_EQ(why, "missing");
  EXPECT_FALSE(qel_env::IsModuleTrusted(L"C:\\Modules\\none", &why));
}

}  // namespace

namespace {

TEST(KeyRecordDescriptors, RecordsLiveInRawStorageAndVectorsCheckTheirIndexes) {
  const auto* descriptor = ozu::GetSerObjDescriptor<qel::secman::CryptoKeyInfo>();
  EXPECT_EQ(descriptor->type_id, 0x4AB6F487u);
  EXPECT_STREQ(descriptor->name, "CryptoKeyInfo");
  EXPECT_STREQ(ozu::GetSerObjDescriptor<crypto::KeyData>()->name, "KeyData");
  EXPECT_EQ(ozu::GetSerObjDescriptor<crypto::KeyData>()->type_id, 0x01CD69EDu);
  std::vector<std::string> names;
  for (const auto* f = descriptor->fields; f->flags != ozu::ser::kEndOfTable; ++f) {
    names.push_back(f->name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"type", "keyId", "ctime", "ttl", "pubKeys", "privKeys"}));

  alignas(qel::secman::CryptoKeyInfo) unsigned char a[sizeof(qel::secman::CryptoKeyInfo)];
  alignas(qel::secman::CryptoKeyInfo) unsigned char b[sizeof(qel::secman::CryptoKeyInfo)];
  const auto key = SampleKey();
  descriptor->CopyConstruct(a, &key);
  descriptor->Construct(b);
  EXPECT_EQ(*reinterpret_cast<qel::secman::CryptoKeyInfo*>(b), qel::secman::CryptoKeyInfo{});
  descriptor->Assign(b, a);
  EXPECT_EQ(*reinterpret_cast<qel::secman::CryptoKeyInfo*>(b), key);

  const auto& pub = descriptor->fields[4];
  void* vector = b + pub.offset;
  void* element = nullptr;
  EXPECT_EQ(pub.vector_helper->Size(vector), 1u);
  EXPECT_EQ(pub.vector_helper->GetElement(vector, 0, &element), ozu::result::kOk);
  EXPECT_EQ(static_cast<crypto::KeyData*>(element)->format, 7u);
  EXPECT_EQ(pub.vector_helper->GetElement(vector, 1, &element), ozu::result::kInvalidArgument);
  EXPECT_EQ(pub.vector_helper->GetElement(vector, 0, nullptr), ozu::result::kInvalidArgument);
  const ozu::SerObjDescriptor* element_descriptor = nullptr;
  EXPECT_EQ(pub.vector_helper->GetElementDescriptor(&element_descriptor), ozu::result::kOk);
  EXPECT_EQ(element_descriptor, ozu::GetSerObjDescriptor<crypto::KeyData>());
  const auto& data = ozu::GetSerObjDescriptor<crypto::KeyData>()->fields[1];
  EXPECT_EQ(data.vector_helper->GetElementDescriptor(&element_descriptor), ozu::result::kNotFound);
  pub.vector_helper->Resize(vector, 3);
  EXPECT_EQ(pub.vector_helper->Size(vector), 3u);
  descriptor->Destroy(a);
  descriptor->Destroy(b);
}

}  // namespace
