#include "qel/qel_env/environment_objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/logon.h"
#include "platform/security/thread_token.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "qel/qel_env/tests/hex.h"
#include "tool/system/winreg.h"

namespace {

using ozu::objptr;
namespace result = ozu::result;

class EnvironmentObjectsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    MakeLocator();
  }

  void MakeLocator() {
    locator_ = qel_env::CreateServiceLocator();
    struct Entry {
      std::uint32_t class_id;
      ozu::iid_t iid;
      ozu_utils::GetObjectFactoryFn factory;
    } entries[] = {
        {qel::ids::kTokenProviderClass, token::ITokenProvider::kIid,
         qel_env::GetTokenProviderFactory},
        {qel::ids::kMachineIdProviderClass, qel::requirements::IMachineIdProvider::kIid,
         qel_env::GetMachineIdProviderFactory},
        {qel::ids::kFileFactoryClass, ozu::IFileFactory::kIid, qel_env::GetFileFactoryFactory},
        {qel::ids::kHashMD5Class, md5_cache::IHashMD5::kIid, qel_env::GetHashMD5Factory},
        {qel::ids::kObjectsCacheClass, data_storage::IObjectsCache::kIid,
         qel_env::GetObjectsCacheFactory},
    };
    for (const Entry& e : entries) {
      ASSERT_EQ(ozu_utils::AddServicesFromFunction(locator_.get(), e.class_id, {e.iid}, nullptr, 0,
                                                   false, "", e.factory),
                0u);
    }
  }

  template <class I>
  objptr<I> Get(std::uint32_t class_id = 0) {
    objptr<I> out;
    EXPECT_EQ(locator_->GetService(I::kIid, class_id, reinterpret_cast<void**>(out.Receive())),
              result::kOk);
    return out;
  }

  ozu::types::wstring_t Expand(ozu::IEnvironment* environment, const char16_t* text,
                               ozu::result_t* code) {
    ozu::types::wstring_t out;
    *code = environment->ExpandString(text, &out);
    return out;
  }

  objptr<ozu::IServiceLocator> locator_;
};

TEST_F(EnvironmentObjectsTest, EachVariableReplacesItsFirstOccurrenceInNameOrder) {
  locator_->AddRef();
  auto environment = qel_env::CreateEnvironment(
      locator_.get(), {{L"%B%", L"bee"}, {L"%A%", L"[%B%]"}, {L"%A%x", L"unused"}});
  ASSERT_TRUE(environment);
  const struct {
    const char16_t* text;
    const char16_t* expanded;
    ozu::result_t code;
  } cases[] = {
      // A comes first; B's first occurrence is the one A's value brought in.
      {u"%A%%B%", u"[bee]%B%", result::kOk},
      {u"%B% and %B%", u"bee and %B%", result::kOk},
      {u"nothing here", u"nothing here", result::kNotImplemented},
      {u"", u"", result::kNotImplemented},
  };
  for (const auto& c : cases) {
    ozu::result_t code = 0;
    EXPECT_EQ(Expand(environment.get(), c.text, &code), ozu::types::wstring_t(c.expanded));
    EXPECT_EQ(code, c.code);
  }
  // Registered under 0xDADAC663, the locator's own ExpandString forwards to it.
  ASSERT_EQ(ozu_utils::AddServices(locator_.get(), qel::ids::kEnvironmentClass,
                                   {ozu::IEnvironment::kIid}, environment.get(), 0, false, ""),
            0u);
  auto own = Get<ozu::IEnvironment>();
  ozu::result_t code = 0;
  EXPECT_EQ(Expand(own.get(), u"%B%", &code), ozu::types::wstring_t(u"bee"));
  EXPECT_EQ(code, result::kOk);
}

TEST_F(EnvironmentObjectsTest, TheMachineIdIsTheMachineGuidOrSixteenZeros) {
  std::uint8_t id[16];
  std::memset(id, 0xFF, sizeof id);
  ASSERT_EQ(Get<qel::requirements::IMachineIdProvider>()->GetMachineId(&id), result::kOk);
  EXPECT_EQ(std::vector<std::uint8_t>(id, id + 16), std::vector<std::uint8_t>(16, 0));

  winapi::scoped_reg_key key(winapi::reg_create_key(
      HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
      platform::registry::KEY_ALL_ACCESS | platform::registry::KEY_WOW64_64KEY));
  ASSERT_TRUE(
      winapi::reg_write_string(key, L"MachineGuid", L"00112233-4455-6677-8899-aabbccddeeff"));
  // A new locator makes a new provider; the id is read once, at construction.
  MakeLocator();
  ASSERT_EQ(Get<qel::requirements::IMachineIdProvider>()->GetMachineId(&id), result::kOk);
  EXPECT_EQ(id[0], 0x00);
  EXPECT_EQ(id[5], 0x55);
  EXPECT_EQ(id[15], 0xFF);
}

TEST_F(EnvironmentObjectsTest, FilesOpenThroughTheFactoryAndMd5ReadsThemInBlocks) {
  const auto folder = drive_c() / "data";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "empty.bin", std::ios::binary); }
  {
    std::ofstream out(folder / "abc.bin", std::ios::binary);
    out << "abc";
  }
  auto md5 = Get<md5_cache::IHashMD5>();
  std::uint8_t digest[16] = {};
  EXPECT_EQ(md5->CalcMD5ByPath(u"C:\\data\\abc.bin", 1, &digest), result::kUnspecified);
  EXPECT_EQ(md5->CalcMD5ByPath(u"C:\\data\\missing.bin", 0, &digest), result::kUnspecified);
  auto hex = [&] { return qel_env::testing::LowerHex(digest); };
  ASSERT_EQ(md5->CalcMD5ByPath(u"C:\\data\\empty.bin", 0, &digest), result::kOk);
  EXPECT_EQ(hex(), "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(md5->CalcMD5ByPath(u"C:\\data\\abc.bin", 0, &digest), result::kOk);
  EXPECT_EQ(hex(), "900150983cd24fb0d6963f7d28e17f72");

  // A stream from the factory names its file and answers 10 as ozu::IIO.
  objptr<ozu::IIO> stream;
  ASSERT_EQ(Get<ozu::IFileFactory>()->CreateFile(L"C:\\data\\abc.bin",
                                                 ozu::io::kRead | ozu::io::kShareRead,
                                                 ozu::io::kOpenExisting, 0, stream.Receive()),
            result::kOk);
  auto descriptor = stream.Query<ozu::IFileDescriptor>();
  ASSERT_TRUE(descriptor);
  const wchar_t* name = nullptr;
  ASSERT_EQ(descriptor->GetFileName(&name), result::kOk);
  EXPECT_EQ(std::wstring(name), L"C:\\data\\abc.bin");
  std::uint64_t size = 0;
  EXPECT_EQ(descriptor->GetFileSize(&size), result::kOk);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(descriptor->GetAttributes(nullptr), result::kNotImplemented);
  EXPECT_EQ(stream->Flush(), result::kNotImplemented);
  void* io = nullptr;
  EXPECT_EQ(stream->QueryInterface(10, &io), result::kOk);
  static_cast<ozu::IIO*>(io)->Release();
}

TEST_F(EnvironmentObjectsTest, TheObjectsCacheKeepsAndReplacesValuesByKey) {
  auto cache = Get<data_storage::IObjectsCache>();
  ozu::ByteVector key{1, 2}, value{9};
  ozu::ByteVector out{7};
  EXPECT_EQ(cache->Get(key, &out), result::kNotFound);
  EXPECT_EQ(out, (ozu::ByteVector{7}));
  EXPECT_EQ(cache->Put(key, value), result::kOk);
  EXPECT_EQ(cache->Put(ozu::ByteVector{1}, ozu::ByteVector{5}), result::kOk);
  EXPECT_EQ(cache->Put(key, ozu::ByteVector{8, 8}), result::kOk);
  ASSERT_EQ(cache->Get(key, &out), result::kOk);
  EXPECT_EQ(out, (ozu::ByteVector{8, 8}));
  ASSERT_EQ(cache->Get(ozu::ByteVector{1}, &out), result::kOk);
  EXPECT_EQ(out, (ozu::ByteVector{5}));
  EXPECT_EQ(cache->Reserved5(), result::kNotImplemented);
}

TEST_F(EnvironmentObjectsTest, AnEntryPointAskedForAnotherClassGivesNoFactory) {
  const ozu_utils::GetObjectFactoryFn entries[] = {
      qel_env::GetTokenProviderFactory,     qel_env::GetDataCacheFactory,
      qel_env::GetMachineIdProviderFactory, qel_env::GetFileFactoryFactory,
      qel_env::GetHashMD5Factory,           qel_env::GetObjectsCacheFactory,
      qel_env::GetUpdaterStorageFactory};
  for (auto entry : entries) {
    ozu::IObjectFactory* factory = reinterpret_cast<ozu::IObjectFactory*>(1);
    EXPECT_EQ(entry(locator_.get(), 0x12345678u, &factory), result::kNotImplemented);
    EXPECT_EQ(factory, nullptr);
  }
}

// The update integration's provider stands in here: a factory of a test object.
class StorageProvider : public ozu::Object<StorageProvider, ozu::IObjectFactory> {
 public:
  ozu::result_t CreateInstance(ozu::IServiceLocator*, ozu::iid_t, void**) override {
    return result::kNotImplemented;
  }
};

TEST_F(EnvironmentObjectsTest, TheUpdaterStorageEntryForwardsToTheUpdateIntegration) {
  ozu::IObjectFactory* factory = nullptr;
  EXPECT_EQ(
      qel_env::GetUpdaterStorageFactory(locator_.get(), qel::ids::kUpdaterStorageClass, &factory),
      result::kNotImplemented);
  qel_env::SetUpdaterStorageFactory(
      [](ozu::IServiceLocator*, std::uint32_t, ozu::IObjectFactory** out) -> ozu::result_t {
        *out = new StorageProvider;
        return result::kOk;
      });
  ASSERT_EQ(
      qel_env::GetUpdaterStorageFactory(locator_.get(), qel::ids::kUpdaterStorageClass, &factory),
      result::kOk);
  ASSERT_NE(factory, nullptr);
  factory->Release();
  qel_env::SetUpdaterStorageFactory(nullptr);
}

TEST_F(EnvironmentObjectsTest, TokensImpersonateAndALogonFailureCarriesItsWin32Error) {
  auto provider = Get<token::ITokenProvider>();
  objptr<token::IToken> current, revert, logged_on;
  ASSERT_EQ(provider->GetCurrentToken(current.Receive()), result::kOk);
  ASSERT_EQ(provider->GetRevertToSelfToken(revert.Receive()), result::kOk);
  EXPECT_EQ(current->Impersonate(), result::kOk);
  EXPECT_TRUE(platform::security::IsImpersonating());
  EXPECT_EQ(revert->Impersonate(), result::kOk);
  EXPECT_FALSE(platform::security::IsImpersonating());

  ASSERT_EQ(platform::security::testing::SetLogonPassword(L"nobody", L"pw"), 0u);
  EXPECT_EQ(provider->LogonUser(u"nobody", u"wrong", logged_on.Receive()), 0xA0000000u | 1326u);
  EXPECT_FALSE(logged_on);
  EXPECT_EQ(provider->LogonUser(u"CORP\\nobody", u"pw", logged_on.Receive()), 0xA0000000u | 1326u);
  ASSERT_EQ(provider->LogonUser(u".\\nobody", u"pw", logged_on.Receive()), result::kOk);
  ASSERT_TRUE(logged_on);
  EXPECT_EQ(provider->GetCurrentToken(nullptr), result::kUnspecified);
}

}  // namespace

namespace {

// A stream whose seek or read fails with a code, after `good_reads` reads of
// four bytes.
class FailingStream : public ozu::Object<FailingStream, ozu::IIO> {
 public:
  FailingStream(ozu::result_t seek, int good_reads) : seek_(seek), good_reads_(good_reads) {}
  ozu::result_t Read(void* buffer, std::uint32_t, std::uint32_t* read) override {
    if (good_reads_-- <= 0) return 0x80010104u;
    std::memset(buffer, 'x', 4);
    *read = 4;
    return result::kOk;
  }
  ozu::result_t Write(const void*, std::uint32_t, std::uint32_t*) override {
    return result::kNotImplemented;
  }
  ozu::result_t Seek(std::uint32_t, std::int64_t, std::uint64_t*) override { return seek_; }
  ozu::result_t GetPosition(std::uint64_t*) override { return result::kNotImplemented; }
  ozu::result_t GetSize(std::uint64_t*) override { return result::kNotImplemented; }
  ozu::result_t SetSize(std::uint64_t) override { return result::kNotImplemented; }
  ozu::result_t Flush() override { return result::kOk; }

 private:
  ozu::result_t seek_;
  int good_reads_;
};

// The cloud client's senders, recording what they were handed.
class Senders : public ozu::Object<Senders, qel::IP2PSender, qel::IP2PSenderAsync> {
 public:
  ozu::result_t Send(ozu::IIO* stream, const char* name, std::uint32_t mode) override {
    std::uint64_t size = 0;
    stream->GetSize(&size);
    calls.push_back(std::string(name) + " " + std::to_string(mode) + " " + std::to_string(size));
    return answer;
  }
  ozu::result_t Send(std::uint32_t a, std::uint32_t b, const std::uint8_t (*digest)[16], ozu::IIO*,
                     const char* name, std::uint32_t c, std::uint32_t d) override {
    calls.push_back(std::string(name) + " async " + std::to_string(a) + std::to_string(b) +
                    std::to_string(c) + std::to_string(d) + " " + std::to_string((*digest)[15]));
    return answer;
  }
  std::vector<std::string> calls;
  ozu::result_t answer = result::kOk;
};

}  // namespace

TEST_F(EnvironmentObjectsTest, Md5TracesAFailedSeekOrReadAndAnswers0x80000040) {
  auto md5 = Get<md5_cache::IHashMD5>();
  std::uint8_t digest[16];
  {
    // Takes the trace channel first.
    auto stream = objptr<FailingStream>::Attach(new FailingStream(0x80010101u, 0));
    md5->CalcMD5ByIO(stream.get(), 0, &digest);
  }
  logging::testing::ScopedCapture capture("ozu");
  auto bad_seek = objptr<FailingStream>::Attach(new FailingStream(0x80010101u, 0));
  EXPECT_EQ(md5->CalcMD5ByIO(bad_seek.get(), 0, &digest), result::kUnexpected);
  auto bad_read = objptr<FailingStream>::Attach(new FailingStream(result::kOk, 2));
  EXPECT_EQ(md5->CalcMD5ByIO(bad_read.get(), 0, &digest), result::kUnexpected);
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{
                "500 CalcMD5ByIOImpl failed on IIO::Seek with code 2147549441",
                "500 CalcMD5ByIOImpl failed on IIO::Read with code 2147549444. 8 bytes was read",
            }));
}

TEST_F(EnvironmentObjectsTest, FilesGoToTheP2PSendersAndEachFailureNamesItsStep) {
  std::filesystem::create_directories(drive_c() / "data");
  {
    std::ofstream out(drive_c() / "data" / "sample.bin", std::ios::binary);
    out << "0123456789";
  }
  auto expect_failure = [&](auto send, int line, const char* text) {
    try {
      send();
      ADD_FAILURE() << "sent";
    } catch (const ozu::SystemException& e) {
      EXPECT_EQ(e.Line(), line);
      EXPECT_STREQ(e.File(), "qel\\qel_env\\p2p");
      EXPECT_EQ(platform::WideToUtf8(platform::FromUtf16(e.Message().view())), text);
    }
  };
  const std::uint8_t digest[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  expect_failure([&] { qel_env::SendFileToP2P(locator_.get(), "C:\\data\\sample.bin", "up"); }, 32,
                 "cannot get qel::IP2PSender interface");
  expect_failure(
      [&] { qel_env::SendFileToP2PAsync(locator_.get(), "C:\\data\\sample.bin", "up", digest); },
      45, "cannot get qel::IP2PSenderAsync interface");

  auto senders = objptr<Senders>::Attach(new Senders);
  ASSERT_EQ(ozu_utils::AddServices(locator_.get(), 0x51515151u,
                                   {qel::IP2PSender::kIid, qel::IP2PSenderAsync::kIid},
                                   static_cast<qel::IP2PSender*>(senders.get()), 0, false, ""),
            0u);
  EXPECT_EQ(qel_env::SendFileToP2P(locator_.get(), "C:\\data\\sample.bin", "up"), 10u);
  EXPECT_EQ(qel_env::SendFileToP2PAsync(locator_.get(), "C:\\data\\sample.bin", "big", digest),
            10u);
  EXPECT_EQ(senders->calls, (std::vector<std::string>{"up 3 10", "big async 1100 7"}));
  expect_failure([&] { qel_env::SendFileToP2P(locator_.get(), "C:\\data\\none.bin", "up"); }, 36,
                 "cannot create file IO");
  senders->answer = 0x80000040u;
  expect_failure([&] { qel_env::SendFileToP2P(locator_.get(), "C:\\data\\sample.bin", "up"); }, 38,
                 "failed to send file to QEL P2P");
  expect_failure(
      [&] { qel_env::SendFileToP2PAsync(locator_.get(), "C:\\data\\sample.bin", "up", digest); },
      51, "failed to [async] send file to QEL P2P");
}

TEST_F(EnvironmentObjectsTest, TheImpersonationTokenOfAThreadIsTheOneItImpersonates) {
  // The update tasks' form gives the same provider.
  auto provider = qel_env::CreateUserTokenProvider(locator_.get());
  ASSERT_TRUE(provider);
  ASSERT_EQ(platform::security::testing::SetLogonPassword(L"nobody", L"pw"), 0u);
  objptr<token::IToken> logged_on, seen, revert;
  ASSERT_EQ(provider->LogonUser(u"nobody", u"pw", logged_on.Receive()), result::kOk);
  ASSERT_EQ(logged_on->Impersonate(), result::kOk);
  // Taken while impersonating: the thread's token, which impersonates again later.
  ASSERT_EQ(provider->GetImpersonationToken(seen.Receive()), result::kOk);
  ASSERT_EQ(provider->GetRevertToSelfToken(revert.Receive()), result::kOk);
  ASSERT_EQ(revert->Impersonate(), result::kOk);
  EXPECT_FALSE(platform::security::IsImpersonating());
  ASSERT_EQ(seen->Impersonate(), result::kOk);
  EXPECT_TRUE(platform::security::IsImpersonating());
  ASSERT_EQ(revert->Impersonate(), result::kOk);
}
