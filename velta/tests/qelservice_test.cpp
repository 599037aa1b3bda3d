/*
 * Exercises the cloud service object through its public methods: registrations, proxy settings,
 * route reloads, file reputation, statistics and task requests. A typical test fills the fixture's
 * configuration and a host record of callbacks, builds the service from them, and observes it
 * through its locator, the captured "bl" log, a receiver of connect reports or files under the
 * test's drive folder. To script an answer, a test removes a class from the locator and registers
 * its own object under the same class id, which the service then meets at its next lookup.
 * Configuration fields have to be set before the service is built. The cloud fixtures run a fake
 * server process instead and compare its request log with what the service asked.
 */
#include "velta/qelservice.h"
#include "velta/telemetry/producers/ytm/qel_message_producer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "component/ozu/environment.h"
#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "component/statistics/records.h"
#include "component/vxs/vxs_service.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/crypto/testing/signing.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/net/addrinfo.h"
#include "platform/registry/registry.h"
#include "qel/interfaces/ids.h"
#include "qel/interfaces/serializer.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "updater_helper/tests/vxs_test_pki.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/tests/fake_cloud.h"
#include "velta/filters/qel_lazy_init.h"
#include "velta/mdr_untrusted.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/registry_const_provider.h"
#include "velta/tests/ytm_signed_messages.h"

namespace VELTA::BL {
namespace {

using ozu::objptr;
namespace result = ozu::result;
namespace stdfs = std::filesystem;

// The registrations of the cloud service's locator, as the component and
// network-service tables list them: class id, then its interface ids.
struct Registration {
  std::uint32_t class_id;
  std::vector<ozu::iid_t> iids;
};
// An interface id alone does not identify a row: 0x89aab616 is listed under 0xede8b8b2 and
// 0x59b7b6f6, and 0x7eec5f72 under 0x38255634 and 0x4b9ae7d9. Lookups driven by this table
// therefore pass the class id together with the interface id.
const std::vector<Registration> kRegistrations = {
    {0xdadac663, {0x6dd4bcbb}},
    {0xf0c40a35, {0x898b9c28}},
    {0x69554e2a, {0x183fff00}},
    {0x16085c5e, {0x0f0b6c98}},
    {0xd0798d23, {0xae77410c}},
    {0x4026f71d, {0x9a30c0a0, 0x55e06ddb, 0x0e4635d7, 0x91882863, 0x5443a60e, 0xd8c5a38a}},
    {0xd7bda8d0, {0x4fb6db3f}},
    {0x1c756242, {0xf57d9d72}},
    {0xb231fc19, {0xa791ce78, 0x87e475ab, 0x4c28270d, 0x6b8f57fd, 0xccb43873}},
    {0x6ff4cdcf, {0x3d0b9efc}},
    {0x7de8337e, {0x45416d49}},
    {0x6373aae1, {0x3faa4ffa}},
    {0x0f278645,
     {0xaac11fe1, 0xc439ce7a, 0xd5505930, 0xa4f12c26, 0x32de8fe2, 0x3b2d210d, 0xece6fd16}},
    {0x9ee11d29, {0xb90338b2}},
    {0x1290b372, {0x747f0fde}},
    {0x15902eec, {0xd96cea39}},
    {0x0cb6a5c5, {0x3e9edef6}},
    {0xaf85a941, {0xd610eb21}},
    {0xede8b8b2, {0x89aab616}},
    {0x59b7b6f6, {0x89aab616}},
    {0xb280667a, {0x7a28f295, 0x4093cb38}},
    {0x496effd8, {0xa4100d11}},
    {0xb7a1360e, {0x00775386, 0x187e3729}},
    {0x6bbea5ca, {0x03ed713c}},
    {0xf8a6f064, {0x5fd84aff, 0xda859bd3}},
    {0x2077b2fd, {0x5e5d84c0}},
    {0xc4198457, {0x9156751b}},
    {0x93f2f96b, {0xfd330cce}},
    {0x3d13dcab, {0x605283f3}},
    {0xa1d87434, {0xe619ee58}},
    {0x99a069e0, {0xe11a28e3}},
    {0x49ceed28, {0x95ec534f}},
    {0x4a83ea56, {0x0b1d0d6b, 0xc0be1bd0, 0xb7b92b46}},
    {0x0c2ad33a, {0x7604c479}},
    {0x20658302, {0xb7cf83d9}},
    {0x9b0a591c, {0xfb248fa5}},
    {0xa126b8e4, {0x5b27b9c0}},
    {0x82708ab5, {0xb40a643b}},
    {0xdf88497b, {0xe5db9697}},
    {0xb4cb1e28, {0xf6664e8d}},
    {0x38255634, {0x7eec5f72}},
    {0xc832aa87, {0x4081cb4f}},
    {0x7c01721e, {0x7bd1c982}},
    {0x4b9ae7d9, {0x7eec5f72}},
    {0x70294f63, {0x9cc6b4da}},
    {0xd70140b7, {0x67cf47cc, 0xa09c9f97}},
    {0x2af01c8c, {0xbb0e6a76}},
};

// Keeps connect reports as text in their order of arrival, so that one vector comparison checks
// kind, address and order together. The closed-port test polls the notes while further reports may
// still come in, which is why both Note and Notes take the lock.
struct Receiver : QEL::TransportNotification {
  void on_succeeded_connect(const std::wstring& address) override { Note(L"ok " + address); }
  void on_failed_connect(const std::wstring& address) override { Note(L"failed " + address); }
  void Note(std::wstring text) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(text));
  }
  // Returns a copy made under the lock, so a caller can search or compare it while new reports are
  // being added.
  std::vector<std::wstring> Notes() {
    std::lock_guard lock(mutex);
    return notes;
  }
  std::mutex mutex;
  std::vector<std::wstring> notes;
};

// Builds one proxy entry with both ports filled in, so that the type argument decides which one
// shows up in the result: 0 is checked as TCP with 4430, 1 as UDP with 4431. The single key with
// id 99 is set in each entry and is the one used when key_ids is empty; otherwise each id becomes
// a record in CryptoKeys.
std::shared_ptr<Settings::ProxyInfo> Entry(const wchar_t* address, std::int32_t type,
                                           std::vector<std::uint32_t> key_ids) {
  auto info = std::make_shared<Settings::ProxyInfo>();
  info->Address = address;
  info->PortType = type;
  info->TcpPort = 4430;
  info->UdpPort = 4431;
  info->CryptoKey.Id = 99;
  info->CryptoKey.Data = {9, 9};
  for (std::uint32_t id : key_ids) {
    auto key = std::make_shared<Settings::CryptoKey>();
    key->Type = 1;
    key->Id = id;
    // Derived from the id so that a mixed-up record shows: id 7 gives 107 and id 8 gives 108.
    key->CreationTime = 100 + id;
    key->Ttl = 60;
    // The first byte repeats the id, cut to eight bits, and the second is the constant that the
    // proxy list test looks for at index 1.
    key->Data = {static_cast<std::uint8_t>(id), 0xAB};
    info->CryptoKeys.push_back(key);
  }
  return info;
}

// Gives each test a fresh drive folder, crypto and proxy providers and a configuration that it can
// change before it builds a service.
class QelServiceTest : public platform::testing::HostRootTest {
 protected:
  // The base class's set-up goes first, because the steps after it already use its drive folder.
  void SetUp() override {
    HostRootTest::SetUp();
    (void)detail::SettingsLogger();
    // These are the host-side names of the C:\Data folders that the configuration and the host
    // record use. Tests plant and read files through drive_c() while the service works with the
    // Windows-style path to the same place.
    stdfs::create_directories(drive_c() / "Data" / "Qel");
    stdfs::create_directories(drive_c() / "Data" / "Update");
    key_store_ = std::make_unique<FileCryptKeyPairStore>(L"C:\\Data\\keypair.dat");
    crypto_ = std::make_unique<CryptoProvider>(*key_store_);
    // The callback dereferences crypto_ when it is called, so it follows the fixture's member and
    // needs it to be set by then.
    proxy_ = std::make_unique<ProxyProvider>(Settings::ProxyProviderSettings{},
                                             [this]() -> CryptoProvider& { return *crypto_; });
    configuration_.qel_folder = L"C:\\Data\\Qel\\";
    configuration_.qel_folder_again = L"C:\\Data\\Qel\\";
    configuration_.product_name = L"velta";
    configuration_.product_version = L"4.0.1.7";
    configuration_.install_id = L"{0F0E0D0C-0000-0000-0000-000000000001}";
    configuration_.machine_guid = L"00000000-0000-0000-0000-000000000000";
  }
  // The record holds plain pointers to the fixture's providers and a callback that captures the
  // fixture, so a service built from it has to be gone before the fixture is. Tests change single
  // fields of the returned copy, such as the module folder or the clock, without affecting later
  // calls.
  QelServiceHost Host() {
    QelServiceHost host;
    host.proxy_provider = proxy_.get();
    host.crypto = crypto_.get();
    host.installed_patches = [] { return std::vector<std::wstring>{L"{PATCH-1}", L"{PATCH-2}"}; };
    // Notes the requested delay and returns at once, so a retry inside the service costs the test
    // no time.
    host.sleep = [this](std::uint32_t ms) { sleeps_.push_back(ms); };
    host.update_folder = L"C:\\Data\\Update\\";
    return host;
  }
  // Puts the document, signed by a test signer, into the private block, and
  // returns the host pinned to that signer.
  QelServiceHost HostWithPrivateBlock(const std::string& document) {
    namespace st = platform::crypto::signing_testing;
    st::Pki pki(host_root() / "pki");
    // Wraps a path in single quotes for the shell commands that follow; this works as long as the
    // path itself contains no single quote.
    const auto f = [&](const char* name) { return "'" + (pki.folder() / name).string() + "'"; };
    st::WriteFile(pki.folder() / "c.json",
                  std::vector<std::uint8_t>(document.begin(), document.end()));
    // With -nodetach the document travels inside the signed message, and -binary keeps its bytes
    // as they are without line-end conversion. The message is therefore enough to get the exact
    // document back.
    st::Run("openssl cms -sign -binary -nodetach -outform DER -in " + f("c.json") + " -signer " +
            f("leaf.pem") + " -inkey " + f("leaf.key") + " -out " + f("m.der"));
    // The pin is the SHA-256 of the signer's public key in DER form, written as 32 raw bytes and
    // not as hex text. It depends on the key and not on the certificate around it.
    st::Run(
        "openssl x509 -in " + f("leaf.pem") +
        " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary -out " +
        f("pin.bin"));
    const auto message = st::ReadFile(pki.folder() / "m.der");
    // This changes the fixture's own configuration, so services built later in the same test see
    // the block too, unless the test overwrites it.
    configuration_.proxy.ProxyInfo.Local.PrivateQel.assign(message.begin(), message.end());
    QelServiceHost host = Host();
    // The pin goes into the returned host and not into the fixture. A service made with Make()
    // takes a plain Host() and has no such pin, so tests of a signed block build the service from
    // this return value.
    host.private_signer = st::ReadFile(pki.folder() / "pin.bin");
    return host;
  }
  // Uses the configuration as it stands at the call. A test can build several services with
  // different settings by changing configuration_ between calls, as the UDP proxy test does with
  // UsageType.
  std::unique_ptr<QelService> Make() {
    return std::make_unique<QelService>(configuration_, Host());
  }
  // A file that does not exist gives an empty string, because the unopened stream yields no
  // characters. Comparing with non-empty text therefore also checks that the file was written.
  std::string Text(const char* name) const {
    std::ifstream in(drive_c() / "Data" / "Qel" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The three providers are declared in the order in which they depend on each other. Destruction
  // runs backwards, so the proxy provider, whose callback reaches into crypto_, goes before the
  // crypto provider, and that one before its key store.
  std::unique_ptr<FileCryptKeyPairStore> key_store_;
  std::unique_ptr<CryptoProvider> crypto_;
  std::unique_ptr<ProxyProvider> proxy_;
  QelServiceConfiguration configuration_;
  std::vector<std::uint32_t> sleeps_;
};

TEST_F(QelServiceTest, TheLocatorHoldsEveryRegistrationOfTheTables) {
  // Planted before the service is built: the check further down expects that construction without
  // a private block deletes these three files.
  for (const char* name : {"pqel_kc.xml", "pqel_kh.xml", "pqel_keys.dat"}) {
    std::ofstream(drive_c() / "Data" / "Qel" / name) << "stale";
  }
  auto service = Make();
  auto locator = service->GetServiceLocator();
  ASSERT_TRUE(locator);
  objptr<ozu_utils::ILocatorController> controller;
  // Class id 0 names no particular class, so the lookup goes by the interface id alone. The same
  // form is used throughout these tests wherever one interface is wanted and its class does not
  // matter.
  ASSERT_EQ(locator->GetService(ozu_utils::ILocatorController::kIid, 0,
                                reinterpret_cast<void**>(controller.Receive())),
            result::kOk);
  // This pass checks what the registrations claim: the holder has to know its class id and to
  // accept each listed interface. The second pass asks for the objects themselves, which is
  // stricter. Class 0x1c756242, for example, claims its interface here and yet gives no object
  // there.
  for (const Registration& row : kRegistrations) {
    SCOPED_TRACE(row.class_id);
    objptr<ozu_utils::IServiceHolder> holder;
    ASSERT_EQ(controller->GetHolder(row.class_id, holder.Receive()), result::kOk);
    EXPECT_EQ(holder->GetClassId(), row.class_id);
    for (ozu::iid_t iid : row.iids) EXPECT_EQ(holder->SupportsInterface(iid), result::kOk) << iid;
  }
  // Every interface id of the tables is answered by an object of its class,
  // made with its construct record where it has one, except these: the
  // updater storage until the update integration sets its factory, and the
  // product's proxy settings provider, which answers its interface under the
  // id it forwards by.
  const std::set<std::pair<std::uint32_t, ozu::iid_t>> not_answered = {{0x1c756242, 0xf57d9d72},
                                                                       {0x4b9ae7d9, 0x7eec5f72}};
  for (const Registration& row : kRegistrations) {
    for (ozu::iid_t iid : row.iids) {
      objptr<ozu::IObject> object;
      const ozu::result_t code =
          locator->GetService(iid, row.class_id, reinterpret_cast<void**>(object.Receive()));
      // Comparing two truth values checks both directions. A listed pair that gives no object
      // fails the test, and so does an excepted pair that begins to give one, which then has to
      // leave the exception set.
      EXPECT_EQ(code == result::kOk, !not_answered.contains({row.class_id, iid}))
          << std::hex << row.class_id << " " << iid << " " << code;
    }
  }
  // The global set: no private names, and what a private configuration left is gone.
  const std::map<std::wstring, std::wstring> variables = {
      {L"%Bases%", L"C:\\Data\\Qel\\"},
      {L"%Data%", L"C:\\Data\\Qel\\"},
      {L"%ProductType%", L"velta"},
      {L"%ProductVersion%", L"4.0.1.7"},
      {L"%PCID%", L"{0F0E0D0C-0000-0000-0000-000000000001}"},
      {L"%Localization%", L"en"},
      {L"%QelClntPackedConfigName%", L"kc_velta39.xms"},
      {L"%QelClntConfigName%", L"kc_velta39.xml"},
      {L"%QelHlpPackedFileName%", L"kh_velta39.xms"},
      {L"%QelHlpFileName%", L"kh_velta39.xml"}};
  // The whole map is compared, so an additional variable fails the test as well.
  // %QelClntKeysFileName%, which the private set has, must not appear here.
  EXPECT_EQ(service->variables(), variables);
  for (const char* name : {"pqel_kc.xml", "pqel_kh.xml", "pqel_keys.dat"}) {
    EXPECT_FALSE(stdfs::exists(drive_c() / "Data" / "Qel" / name)) << name;
  }
  EXPECT_FALSE(service->IsPrivateQel());
  EXPECT_EQ(service->GetExtendedState(), 0);
  // The client settings of the table, without the proxy.
  const qel::QelSettings& client = service->client_settings();
  EXPECT_EQ(client.field1, 20);
  EXPECT_EQ(client.field2, 10u);
  // The two patch names come from the host's callback and are joined with a semicolon, with none
  // at the end.
  EXPECT_EQ(std::string(client.patches.view()), "{PATCH-1};{PATCH-2}");
  EXPECT_FALSE(client.tcp_proxy);
  EXPECT_EQ(client.field9, 30000u);
  EXPECT_EQ(client.field11[0], 240u);
  EXPECT_EQ(client.use_proxies, 0u);
  EXPECT_TRUE(client.proxies.empty());
  // The routes reload's configuration group follows the environment.
  esm::FileGroupList groups;
  GetQelConfigFileGroup(locator.get(), groups);
  // Has to stop the test when it fails, since the loop after it reads the first group by index.
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::u16string> names;
  for (const auto& entry : groups[0].files) names.emplace_back(entry.source.view());
  // The packed and unpacked client and helper names are the values of the variables checked above.
  // That map has no entry for the keys file, which shows the same name here as in the test without
  // an environment.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"kc_velta39.xms", u"kc_velta39.xml",
                                                u"qelcliwin32keys.dat", u"kh_velta39.xms",
                                                u"kh_velta39.xml"}));
}

TEST_F(QelServiceTest, APrivateBlockSelectsThePrivateSetAndWritesItsFiles) {
  // The document carries file contents as hex text. The bytes 3c 63 2f 3e are the four characters
  // of <c/> that the test then reads from pqel_kc.xml; the helper's text differs in its second
  // byte, 68 for h.
  const std::string json =
      "{\"create_time\":\"2026-01-01T00:00:00Z\",\"client_xms\":\"3c632f3e\",\"helper_xms\":"
      "\"3c682f3e\",\"keys_dat\":\"00\",\"eulas\":[],\"provider\":[]}";
  const QelServiceHost host = HostWithPrivateBlock(json);
  // Built directly from this host, because Make() would take a new one without the signer's pin.
  QelService service(configuration_, host);
  EXPECT_TRUE(service.IsPrivateQel());
  EXPECT_EQ(Text("pqel_kc.xml"), "<c/>");
  EXPECT_EQ(Text("pqel_kh.xml"), "<h/>");
  const auto& v = service.variables();
  EXPECT_EQ(v.at(L"%QelClntPackedConfigName%"), L"pqel_kc.xms");
  EXPECT_EQ(v.at(L"%QelClntConfigName%"), L"pqel_kc.xml");
  EXPECT_EQ(v.at(L"%QelHlpPackedFileName%"), L"pqel_kh.xms");
  EXPECT_EQ(v.at(L"%QelHlpFileName%"), L"pqel_kh.xml");
  // This fifth name belongs to the private set; the map compared in the locator test does not have
  // it. If it were absent here, at() would throw and the test would fail.
  EXPECT_EQ(v.at(L"%QelClntKeysFileName%"), L"pqel_keys.dat");
}

TEST_F(QelServiceTest, TheProxyListGivesParallelEntriesAndKeyRecords) {
  configuration_.proxy.Enable.Local = true;
  // Enabling the proxy is not enough on its own: the next test shows that UsageType 0 gives an
  // empty list even with Enable on.
  configuration_.service.UsageType.Local = 1;
  Settings::RecordList<Settings::ProxyInfo> list;
  list.push_back(Entry(L"127.0.0.1", 1, {}));     // UDP, its single key
  list.push_back(Entry(L"10.1.2.3", 0, {7, 8}));  // TCP, two keys
  configuration_.proxy.ProxyInfoList.Local = list;
  auto service = Make();
  const qel::QelSettings& client = service->client_settings();
  EXPECT_EQ(client.use_proxies, 1u);
  // One TCP entry is enough to turn this flag on, even though the first entry is UDP.
  EXPECT_TRUE(client.tcp_proxy);
  // Entries are spread out by key. The first has no key list and counts once with its single key
  // 99; the second has keys 7 and 8 and appears twice, so 1 + 2 = 3. The key at index i belongs to
  // the proxy at index i, which is why both lists need the same length.
  ASSERT_EQ(client.proxies.size(), 3u);
  ASSERT_EQ(client.proxy_keys.size(), 3u);
  EXPECT_EQ(std::string(client.proxies[0].protocol.view()), "udp");
  EXPECT_EQ(std::string(client.proxies[0].address.view()), "127.0.0.1");
  EXPECT_EQ(client.proxies[0].port, 4431);
  EXPECT_EQ(client.proxy_keys[0].id, 99u);
  // Both places come from the second entry, so address and port repeat and just the key differs:
  // id 7 created at 107, then id 8 created at 108, in the order of the entry's list.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(std::string(client.proxies[i].protocol.view()), "tcp");
    EXPECT_EQ(std::string(client.proxies[i].address.view()), "10.1.2.3");
    EXPECT_EQ(client.proxies[i].port, 4430);
    EXPECT_EQ(client.proxy_keys[i].id, i == 1 ? 7u : 8u);
    EXPECT_EQ(client.proxy_keys[i].creation_time, i == 1 ? 107u : 108u);
    // The next checks index into this list, so a wrong size has to end the test here.
    ASSERT_EQ(client.proxy_keys[i].data.size(), 1u);
    EXPECT_EQ(client.proxy_keys[i].data[0].tag, 3u);
    EXPECT_EQ(client.proxy_keys[i].data[0].data[1], 0xAB);
  }
}

TEST_F(QelServiceTest, OnlyUdpEntriesLeaveTheTcpFlagOffAndDisabledProxiesAreNotUsed) {
  Settings::RecordList<Settings::ProxyInfo> list;
  list.push_back(Entry(L"127.0.0.1", 1, {}));
  configuration_.proxy.ProxyInfoList.Local = list;
  configuration_.proxy.Enable.Local = true;
  configuration_.service.UsageType.Local = 0;  // DisableQelProxy
  // This service is a temporary and is gone before the second one is made. The list and Enable
  // stay the same for both, so the empty result is due to UsageType alone.
  EXPECT_TRUE(Make()->client_settings().proxies.empty());
  configuration_.service.UsageType.Local = 1;
  auto service = Make();
  // The list still holds its UDP proxy, as the size check shows; the flag speaks about TCP entries
  // and not about whether proxies are used.
  EXPECT_FALSE(service->client_settings().tcp_proxy);
  EXPECT_EQ(service->client_settings().proxies.size(), 1u);
}

TEST_F(QelServiceTest, AHostThatAsksToRetryIsGivenUpAfterThreeWaits) {
  // Three waits allow four attempts. With 3 failures the fourth attempt succeeds after waits of
  // 300, 450 and 900; with 4 failures that attempt fails too, and the host is given up without a
  // further wait. With 1 failure one wait of 300 is enough, and with none there is no wait.
  const struct {
    int failures;
    bool resolved;
    std::vector<std::uint32_t> waits;
  } cases[] = {
      {4, false, {300, 450, 900}},
      {3, true, {300, 450, 900}},
      {1, true, {300}},
      {0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    platform::net::testing::FailNextResolutions(c.failures, platform::net::WSATRY_AGAIN);
    std::vector<std::uint32_t> waits;
    std::wstring address;
    // The waits are collected by this callback instead of being slept through, which makes both
    // their number and their lengths checkable.
    EXPECT_EQ(ResolveProxyHostName(L"127.0.0.1", platform::net::AF_INET_W, &address,
                                   [&](std::uint32_t ms) { waits.push_back(ms); }),
              c.resolved);
    EXPECT_EQ(waits, c.waits);
    if (c.resolved) {
      EXPECT_EQ(address, L"127.0.0.1");
    }
    // Clears failures that were queued but not used up, so a case that stopped early cannot spoil
    // the next one.
    platform::net::testing::FailNextResolutions(0, 0);
  }
  // Another error is not asked again; the entry keeps its host name.
  platform::net::testing::FailNextResolutions(1, platform::net::WSAHOST_NOT_FOUND);
  std::wstring address;
  // The wait callback is itself a check: if it runs at all, a second attempt was planned, whatever
  // that attempt would have answered.
  EXPECT_FALSE(ResolveProxyHostName(L"proxy.example", platform::net::AF_INET_W, &address,
                                    [](std::uint32_t) { ADD_FAILURE(); }));
  platform::net::testing::FailNextResolutions(0, 0);
}

TEST_F(QelServiceTest, ReportsReachTheReceiverUntilItIsTakenAway) {
  auto service = Make();
  Receiver receiver;
  // The service is handed a plain pointer to an object on the test's stack and does not own it;
  // passing nullptr later ends the reports.
  service->SetTransportNotification(&receiver);
  auto locator = service->GetServiceLocator();
  objptr<tp::ITransportNotifier> notifier;
  ASSERT_EQ(locator->GetService(tp::ITransportNotifier::kIid, 0,
                                reinterpret_cast<void**>(notifier.Receive())),
            result::kOk);
  objptr<qel::IQelPingEvents> pings;
  ASSERT_EQ(
      locator->GetService(qel::IQelPingEvents::kIid, 0, reinterpret_cast<void**>(pings.Receive())),
      result::kOk);
  notifier->on_succeeded_connect("10.0.0.1:443");
  notifier->on_failed_connect("10.0.0.2:443");
  // Of the three ping events, just the failed finish leaves a note. The start and the successful
  // finish pass without one, and the failure is reported under the fixed name <ping> in place of
  // an address.
  pings->OnPingStarted();
  pings->OnPingFinished(true);
  pings->OnPingFinished(false);
  service->SetTransportNotification(nullptr);
  // Both calls are failures that would have been noted while the receiver was set. The receiver is
  // still alive here, so a stray report would appear as an extra note in the comparison.
  notifier->on_failed_connect("10.0.0.3:443");
  pings->OnPingFinished(false);
  EXPECT_EQ(receiver.Notes(), (std::vector<std::wstring>{L"ok 10.0.0.1:443", L"failed 10.0.0.2:443",
                                                         L"failed <ping>"}));
}

TEST_F(QelServiceTest, AClosedProxyPortReachesTheReceiverAsAFailedConnect) {
  // A port nobody listens on.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zero-filled address is 0, which lets the system pick a free one; getsockname
  // then tells which. Closing the socket without ever listening leaves a port number that refuses
  // connections.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  ::close(s);
  std::ofstream(drive_c() / "Data" / "Qel" / "kc_velta39.xml") << "<client/>";

  configuration_.proxy.Enable.Local = true;
  auto entry = Entry(L"127.0.0.1", 0, {});
  // Type 0 makes this a TCP entry, so just the TCP port is replaced and the UDP port keeps its
  // default.
  entry->TcpPort = static_cast<std::uint32_t>(port);
  Settings::RecordList<Settings::ProxyInfo> list;
  list.push_back(entry);
  configuration_.proxy.ProxyInfoList.Local = list;
  auto service = Make();
  Receiver receiver;
  service->SetTransportNotification(&receiver);
  auto locator = service->GetServiceLocator();
  objptr<vrd::IHipsRequester> requester;
  ASSERT_EQ(locator->GetService(vrd::IHipsRequester::kIid, 0,
                                reinterpret_cast<void**>(requester.Receive())),
            result::kOk);
  // The request holds a pointer to these bytes, so they have to stay in place until the call
  // returns. The thirteen elements that are not listed are zero.
  const std::uint8_t digest[16] = {1, 2, 3};
  vrd::HipsRequest request;
  request.digest = digest;
  vrd::HipsReply reply;
  // The one configured proxy refuses the connection, so the request ends with the code for no
  // endpoint; 20000 is the longest that the call may take, in milliseconds.
  EXPECT_EQ(requester->SyncRequest(&request, &reply, 20000), qel::cloud::kNoEndpoint);
  requester.reset();
  const std::wstring expected = L"failed 127.0.0.1:" + std::to_wstring(port);
  // The report may arrive after the request has returned, so the test polls for it. It searches
  // for the expected note instead of comparing the whole list, because repeated attempts may add
  // more notes.
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    const auto notes = receiver.Notes();
    return std::find(notes.begin(), notes.end(), expected) != notes.end();
  }));
}

TEST_F(QelServiceTest, AReloadWithoutAnEnvironmentUsesTheDefaultNames) {
  esm::FileGroupList groups;
  // A null locator is a valid argument here: with no variables to read, the file names fall back
  // to the defaults checked below.
  GetQelConfigFileGroup(nullptr, groups);
  // The second call adds its group to the same list instead of replacing it, so index 0 is the
  // configuration and index 1 the reputation database.
  GetQelReputationFileGroup(groups);
  ASSERT_EQ(groups.size(), 2u);
  std::vector<std::u16string> names;
  // The target names are compared here, while the test with a locator compares the source names.
  for (const auto& entry : groups[0].files) names.emplace_back(entry.target.view());
  EXPECT_EQ(std::u16string(groups[0].name.view()), u"QEL");
  EXPECT_EQ(names, (std::vector<std::u16string>{u"qel_client2.xms", u"qel_client2.xml",
                                                u"qelcliwin32keys.dat", u"qel_helper.xms",
                                                u"qel_helper.xml"}));
  ASSERT_EQ(groups[1].files.size(), 1u);
  EXPECT_EQ(std::u16string(groups[1].files[0].source.view()), u"qvsrl.dat");
}

TEST(ProxySettingsConverter, UsageAddressCredentialAndCacheValues) {
  Settings::ConnectionOptions options;
  options.ProxyUsage = Settings::ProxyUsageType::Manual;
  options.ProxySettings.Server = L"proxy.lan";
  options.ProxySettings.Port = 3128;
  options.ProxySettings.ProxyAuthType = 2;
  options.ProxySettings.Authentication.User = L"bob";
  options.ProxySettings.Authentication.Password = {1, 2};
  options.BypassLocalAddresses = true;
  options.CacheTimeout = 77;
  options.CacheErrorResolvingTimeout = 88;
  // The callback stands for decryption and recognises the stored password by its length of two
  // bytes. Getting "pw" back shows that the encrypted bytes went through it and were not copied as
  // text.
  auto settings = ToProxySettingsProviderSettings(
      options, [](const std::vector<std::uint8_t>& b) { return b.size() == 2 ? L"pw" : L""; });
  // The usage value is mapped to a number: Manual gives 2 here and AutoDetect gives 1 further
  // down.
  EXPECT_EQ(settings.usage, 2);
  EXPECT_EQ(std::u16string(settings.address.view()), u"proxy.lan");
  EXPECT_EQ(settings.port, 3128u);
  EXPECT_EQ(std::u16string(settings.username.view()), u"bob");
  EXPECT_EQ(std::u16string(settings.password.view()), u"pw");
  // The meaning is turned round on the way: bypassing local addresses means not using the proxy
  // for them, so true becomes false.
  EXPECT_FALSE(settings.use_proxy_for_local_addresses);
  EXPECT_EQ(settings.cache_timeout, 77u);
  EXPECT_EQ(settings.cache_error_timeout, 88u);
  // The server, user and password from the first half are still in the options. The empty address
  // and password below therefore show that the conversion leaves them out, and not that there was
  // nothing to copy; the callback must not even be asked.
  options.ProxyUsage = Settings::ProxyUsageType::AutoDetect;
  options.ProxySettings.ProxyAuthType = 1;
  settings = ToProxySettingsProviderSettings(options, [](const auto&) -> std::wstring {
    ADD_FAILURE() << "no credential to decrypt";
    return {};
  });
  EXPECT_EQ(settings.usage, 1);
  EXPECT_TRUE(settings.address.view().empty());
  EXPECT_TRUE(settings.password.view().empty());
  // The cast forces a value outside the known usages. It has to end in an exception and must not
  // slip through as some default usage.
  options.ProxyUsage = static_cast<Settings::ProxyUsageType>(7);
  EXPECT_THROW(ToProxySettingsProviderSettings(options, {}), ozu::SystemException);
}

// A module that cannot be loaded fails its first row with that row's text,
// and nothing of the half-built service stays.
// A module that cannot be loaded, or that others could have changed, fails
// its first row with that row's text, and nothing of the half-built service
// stays.
TEST_F(QelServiceTest, AModuleThatIsRefusedStopsTheConstructionAtItsRow) {
  // /proc/self/exe links to the running test program, and the built modules are copied from the
  // folder it lies in.
  const stdfs::path program = stdfs::read_symlink("/proc/self/exe").parent_path();
  const stdfs::path modules = drive_c() / "Modules";
  const char* const kModules[] = {"crypto_components", "qel_facade", "persistent_queue",
                                  "packed_io",         "vrd",        "network_services",
                                  "key_value_storage"};
  // Each case spoils one of the seven modules and leaves the other six as good copies, so the
  // message has to name the row that first needs the spoiled one. The last two cases repeat vrd
  // and network_services with a loadable file that others may write, and expect the same text as
  // for the unloadable one.
  const struct {
    const char* module;
    bool writable_by_others;  // else: no module at all
    const char16_t* message;
  } cases[] = {
      {"crypto_components", false, u"AddServices for IHashCalculatorFactory failed."},
      {"qel_facade", false, u"AddServices for IFilePathCoderService failed."},
      {"persistent_queue", false, u"AddServices for IQueueFactory failed."},
      {"packed_io", false, u"AddServices for IPackedIOFactory failed."},
      {"vrd", false, u"AddServices for IRapidVerdict failed."},
      {"network_services", false, u"AddServices for IHttpClientFactory failed."},
      {"key_value_storage", false, u"AddServices for IIndexedKeyValueStorageFactory failed."},
      {"vrd", true, u"AddServices for IRapidVerdict failed."},
      {"network_services", true, u"AddServices for IHttpClientFactory failed."},
  };
  // The baseline for the leak check in each case. An object that a half-built service left behind
  // would raise the count for that case and for those after it.
  const std::int32_t objects_before = ozu::module::ObjectCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.module) + (c.writable_by_others ? " writable" : " missing"));
    // The folder is rebuilt from nothing for each case, since the previous one left a spoiled file
    // or a loose file mode in it.
    stdfs::remove_all(modules);
    stdfs::create_directories(modules);
    // Replacing the mode takes away the rights of group and others on the folder itself, so in the
    // writable cases the one module file is what others could change.
    stdfs::permissions(modules, stdfs::perms::owner_all, stdfs::perm_options::replace);
    for (const char* module : kModules) {
      const stdfs::path target = modules / (std::string(module) + ".dll");
      const bool refused = std::string(module) == c.module;
      if (refused && !c.writable_by_others) {
        // Plain text under the module's name, so the file exists but cannot be loaded as a module.
        std::ofstream(target) << "not a module";
      } else {
        stdfs::copy_file(program / (std::string(module) + ".dll"), target);
      }
      // The mode is set outright because a copy may bring the source file's mode with it. Good
      // modules end up readable and writable for the owner alone; the refused one additionally
      // gets the write bit for others.
      stdfs::permissions(
          target,
          refused && c.writable_by_others
              ? stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_write
              : stdfs::perms::owner_read | stdfs::perms::owner_write,
          stdfs::perm_options::replace);
    }
    QelServiceHost host = Host();
    host.module_folder = L"C:\\Modules";
    // Has to exist before the service is built, as the refusal is logged during construction. A
    // new capture per case starts the count at zero.
    logging::testing::ScopedCapture capture("bl");
    try {
      QelService service(configuration_, host);
      ADD_FAILURE() << "built";
    } catch (const ozu::SystemException& e) {
      EXPECT_EQ(std::u16string(e.Message().view()), c.message);
    }
    // The exception text is the same for both reasons, so the log tells them apart: the refusal
    // line appears once for a module that others can write and not at all for one that failed to
    // load.
    EXPECT_EQ(
        capture->Count("200 QelService: refusing module C:\\Modules\\" + std::string(c.module)),
        c.writable_by_others ? 1u : 0u);
    EXPECT_EQ(ozu::module::ObjectCount(), objects_before);
  }
  // With every module in order the service is built from that folder.
  stdfs::remove_all(modules);
  stdfs::create_directories(modules);
  stdfs::permissions(modules, stdfs::perms::owner_all, stdfs::perm_options::replace);
  for (const char* module : kModules) {
    const stdfs::path target = modules / (std::string(module) + ".dll");
    stdfs::copy_file(program / (std::string(module) + ".dll"), target);
    stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write,
                       stdfs::perm_options::replace);
  }
  QelServiceHost host = Host();
  host.module_folder = L"C:\\Modules";
  // The control for the cases above: the same folder layout and file modes with no spoiled module,
  // and construction succeeds. The temporary service is destroyed at the end of the statement.
  EXPECT_NO_THROW(QelService(configuration_, host));
}

TEST_F(QelServiceTest, AFailingDataStepStopsTheConstructionAndLeavesNothing) {
  // Compared again after each group of failures below, to show that an aborted construction
  // released the objects it had made.
  const std::int32_t objects_before = ozu::module::ObjectCount();
  // A damaged store in the update folder is refused.
  {
    // Planted in the folder that Host() names as the update folder, before the service is built.
    std::ofstream(drive_c() / "Data" / "Update" / "qel_kvsrg") << "damaged store";
    try {
      QelService service(configuration_, Host());
      ADD_FAILURE() << "built";
    } catch (const ozu::SystemException& e) {
      EXPECT_EQ(std::u16string(e.Message().view()),
                u"Cannot registry key value storage test roots");
    }
  }
  EXPECT_EQ(ozu::module::ObjectCount(), objects_before);
  // The damaged file has to go first, or the next constructions would stop at this same step and
  // say nothing about the private block.
  stdfs::remove(drive_c() / "Data" / "Update" / "qel_kvsrg");
  // A private block that is no signed message writes nothing and the service
  // runs without private files; a signed one with a broken document stops it.
  configuration_.proxy.ProxyInfo.Local.PrivateQel = {1, 2, 3};
  EXPECT_NO_THROW(Make());
  // The text is signed properly, so it gets through the signature check and then fails as a
  // document. This also overwrites the three bytes set above in the fixture's configuration.
  const QelServiceHost host = HostWithPrivateBlock("{x");
  // Just the fact of an exception is checked, not its type or text.
  EXPECT_ANY_THROW(QelService(configuration_, host));
  EXPECT_EQ(ozu::module::ObjectCount(), objects_before);
}

namespace reload {

// An update delegate answering as its script says, and counting its calls.
class Delegate
    : public ozu::Object<Delegate, qel::IDiscovery, vrd::IHipsRequester, esm::IUpdateDelegate> {
 public:
  // Both delegates of a case get the same call list by reference, so a single vector shows the
  // order of calls across the two. The name, "d" or "h", tells whose call it was.
  Delegate(ozu::result_t verify, ozu::result_t handle, std::vector<std::string>& calls,
           std::string name)
      : verify_(verify), handle_(handle), calls_(calls), name_(std::move(name)) {}
  // Discover and SyncRequest exist so that the object can be registered under either class. They
  // succeed without adding to the call list, which holds just update calls.
  ozu::result_t Discover(ozu::types::vector_t<ozu::types::string_t>*) override {
    return ozu::result::kOk;
  }
  ozu::result_t SyncRequest(const vrd::HipsRequest*, vrd::HipsReply*, std::uint32_t) override {
    return ozu::result::kOk;
  }
  ozu::result_t VerifyUpdate(const esm::FileGroupList& groups) override {
    // Recorded before the scripted code is returned, so a call that answers with a failure is
    // listed too.
    calls_.push_back(name_ + " verify " + Names(groups));
    return verify_;
  }
  ozu::result_t HandleUpdate(const esm::FileGroupList& groups) override {
    calls_.push_back(name_ + " handle " + Names(groups));
    return handle_;
  }

 private:
  // Flattens the groups to text, with a colon after the group name and a comma after each file,
  // the last one included. A group QEL with the one file qvsrl.dat becomes "QEL:qvsrl.dat,".
  static std::string Names(const esm::FileGroupList& groups) {
    std::string out;
    for (const auto& group : groups) {
      out += platform::WideToAnsi(platform::FromUtf16(group.name.view())) + ":";
      for (const auto& entry : group.files) {
        out += platform::WideToAnsi(platform::FromUtf16(entry.source.view())) + ",";
      }
    }
    return out;
  }
  ozu::result_t verify_, handle_;
  std::vector<std::string>& calls_;
  std::string name_;
};

}  // namespace reload

TEST_F(QelServiceTest, AReloadRunsTheDelegatesAsTheirAnswersAllow) {
  // kFail has its top bit set; kDue does not and is a success code other than 0. The difference
  // matters for the second delegate: its handle step runs after kDue but not after 0. For the
  // first delegate both codes lead on to the handle step.
  constexpr ozu::result_t kFail = 0x80000040u, kDue = 0x00210000u;
  const std::string config =
      "QEL:kc_velta39.xms,kc_velta39.xml,qelcliwin32keys.dat,kh_velta39.xms,kh_velta39.xml,";
  const std::string bases = "QEL:qvsrl.dat,";
  // A failed discovery verification ends the reload before the second delegate is asked. A failed
  // discovery handling costs the "successfully reloaded" line, yet the second delegate still gets
  // its turn. A failed handling there leaves out the "HR updated" line and does not take back the
  // success of the first part.
  const struct {
    const char* name;
    ozu::result_t discovery_verify, discovery_handle, hr_verify, hr_handle;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"everything due and handled",
       kDue,
       0,
       kDue,
       0,
       {"d verify " + config, "d handle " + config, "h verify " + bases, "h handle " + bases},
       {"500 QelService: settings successfully reloaded",
        "400 QelService::ReloadRoutes : HR updated"}},
      {"discovery verify fails",
       kFail,
       0,
       kDue,
       0,
       {"d verify " + config},
       {"200 QelService::ReloadRoutes : Discovery verify update failed: 80000040"}},
      {"discovery handle fails",
       0,
       kFail,
       kDue,
       0,
       {"d verify " + config, "d handle " + config, "h verify " + bases, "h handle " + bases},
       {"200 QelService::ReloadRoutes : Discovery handle update failed: 80000040",
        "400 QelService::ReloadRoutes : HR updated"}},
      {"HR verify answers 0",
       0,
       0,
       0,
       0,
       {"d verify " + config, "d handle " + config, "h verify " + bases},
       {"500 QelService: settings successfully reloaded"}},
      {"HR handle fails",
       0,
       0,
       kDue,
       kFail,
       {"d verify " + config, "d handle " + config, "h verify " + bases, "h handle " + bases},
       {"500 QelService: settings successfully reloaded"}},
  };
  auto service = Make();
  auto locator = service->GetServiceLocator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    auto discovery = objptr<reload::Delegate>::Attach(
        new reload::Delegate(c.discovery_verify, c.discovery_handle, calls, "d"));
    auto requester = objptr<reload::Delegate>::Attach(
        new reload::Delegate(c.hr_verify, c.hr_handle, calls, "h"));
    // The scripted delegates take the places of the stand-ins.
    objptr<ozu_utils::ILocatorController> controller;
    ASSERT_EQ(locator->GetService(ozu_utils::ILocatorController::kIid, 0,
                                  reinterpret_cast<void**>(controller.Receive())),
              result::kOk);
    // A class id has to be free before it can be registered again. In the first case this removes
    // the service's own objects, in later cases the delegates of the case before.
    for (std::uint32_t id :
         {qel::cloud::ids::kDiscoveryClass, qel::cloud::ids::kHipsRequesterClass}) {
      controller->RemoveService(id);
    }
    ASSERT_EQ(ozu_utils::AddServices(locator.get(), qel::cloud::ids::kDiscoveryClass,
                                     {qel::IDiscovery::kIid},
                                     static_cast<qel::IDiscovery*>(discovery.get()), 0, false, ""),
              result::kOk);
    // The pointer is passed as qel::IDiscovery although the listed interface is
    // vrd::IHipsRequester. The cast just picks one of the delegate's bases; the lookup goes by the
    // listed interface id.
    ASSERT_EQ(ozu_utils::AddServices(locator.get(), qel::cloud::ids::kHipsRequesterClass,
                                     {vrd::IHipsRequester::kIid},
                                     static_cast<qel::IDiscovery*>(requester.get()), 0, false, ""),
              result::kOk);
    logging::testing::ScopedCapture capture("bl");
    service->ReloadRoutes();
    EXPECT_EQ(calls, c.calls);
    std::vector<std::string> lines;
    // Other log lines of a reload are left aside, so new messages elsewhere do not disturb the
    // test. The order of the kept lines is still compared.
    for (const auto& line : capture->lines()) {
      if (line.find("ReloadRoutes :") != std::string::npos ||
          line.find("successfully reloaded") != std::string::npos) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(QelServiceTest, AReloadOverTheStandInsTakesANewDatabaseOnce) {
  auto service = Make();
  // Runs the fixture script that turns a JSON table into the offline database. "echo done" runs
  // only if the script succeeds, and the exact comparison also rejects other output. A failed
  // ASSERT in here leaves the lambda and not the test, although it still marks the test as failed.
  const auto write_database = [&](const char* table) {
    const auto json = drive_c() / "table.json";
    std::ofstream(json) << table;
    const std::string command = std::string("python3 ") + FIXTURES_PY + " write-offline " +
                                (drive_c() / "Data" / "Qel" / "qvsrl.dat").string() + " " +
                                json.string() + " && echo done";
    ASSERT_EQ(platform::testing::CommandOutput(command.c_str()).value_or(""), "done\n");
  };
  std::ofstream(drive_c() / "Data" / "Qel" / "kc_velta39.xml") << "<client/>";
  write_database("[[\"00112233445566778899aabbccddeeff\", 2]]");
  // One capture spans the three reloads, so the counts below add up: the settings line goes from 1
  // to 2, while the "HR updated" line goes 1, 1, 2.
  logging::testing::ScopedCapture capture("bl");
  service->ReloadRoutes();
  EXPECT_EQ(capture->Count("500 QelService: settings successfully reloaded"), 1u);
  EXPECT_EQ(capture->Count("400 QelService::ReloadRoutes : HR updated"), 1u);
  // Nothing changed: the requester's verification answers 0 and nothing is handled.
  service->ReloadRoutes();
  EXPECT_EQ(capture->Count("500 QelService: settings successfully reloaded"), 2u);
  EXPECT_EQ(capture->Count("400 QelService::ReloadRoutes : HR updated"), 1u);
  // The same digest with another number: the content differs from the first database, so the third
  // reload has something to take.
  write_database("[[\"00112233445566778899aabbccddeeff\", 0]]");
  service->ReloadRoutes();
  EXPECT_EQ(capture->Count("400 QelService::ReloadRoutes : HR updated"), 2u);
  EXPECT_EQ(capture->Count("ReloadRoutes failed"), 0u);
}

namespace reputation {

// A requester answering as its script says, counting its requests.
class ScriptedRequester : public ozu::Object<ScriptedRequester, vrd::IHipsRequester> {
 public:
  // The three values script one answer: the code to return, whether the reply is filled in, and
  // the status to put there. Code and answered flag are separate, so a success without a reply and
  // a failure with one can both be played.
  ScriptedRequester(ozu::result_t code, bool answered, std::uint32_t status)
      : code_(code), answered_(answered), status_(status) {}
  ozu::result_t SyncRequest(const vrd::HipsRequest* request, vrd::HipsReply* reply,
                            std::uint32_t timeout_ms) override {
    ++requests;
    // The request and its digest belong to the caller, so whatever the test wants to see is copied
    // during the call. Sixteen bytes are read from the digest pointer.
    words = {request->word0, request->kind, request->word2, request->word3, request->word5};
    digest.assign(request->digest, request->digest + 16);
    timeout = timeout_ms;
    // When nothing is answered the reply stays exactly as the service prepared it. The case of a
    // success without an answer depends on that.
    if (answered_) {
      reply->status[1] = status_;
      reply->answered = true;
    }
    return code_;
  }
  int requests = 0;
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> digest;
  std::uint32_t timeout = 0;

 private:
  ozu::result_t code_;
  bool answered_;
  std::uint32_t status_;
};

// Fifteen bytes of 0x11 and a chosen last one. In the hex text of the tables this is thirty times
// the digit 1 followed by two digits, so Digest(3) matches the entry that ends in 03.
std::vector<std::uint8_t> Digest(std::uint8_t last) {
  std::vector<std::uint8_t> digest(16, 0x11);
  digest[15] = last;
  return digest;
}

}  // namespace reputation

TEST_F(QelServiceTest, FileReputationMapsTheLowThreeBitsOfTheRequestersStatus) {
  // The stand-in requester answers from its offline database first.
  const struct {
    // The status doubles as the last digest byte, which keeps the table's rows distinct. Only its
    // low three bits count: 8 is 1000 in binary, so it reads like 0 and gives 2; 11 is 1011 and
    // reads like 3, which gives 0. The other low-bit values give 1.
    std::uint8_t status;
    std::int32_t reputation;
  } cases[] = {{0, 2}, {3, 0}, {8, 2}, {11, 0}, {1, 1}, {2, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}};
  std::string table = "[";
  for (const auto& c : cases) {
    // A length above 1 means that a row already follows the opening bracket, so a comma is needed
    // before the next.
    if (table.size() > 1) table += ",";
    // Room for two hex digits and the terminating zero. Status 11 gives "0b", so its row is the
    // digest ending in 0b with the number 11.
    char last[3];
    std::snprintf(last, sizeof last, "%02x", c.status);
    table += "[\"" + std::string(30, '1') + last + "\", " + std::to_string(c.status) + "]";
  }
  table += "]";
  const auto json = drive_c() / "table.json";
  std::ofstream(json) << table;
  const std::string command = std::string("python3 ") + FIXTURES_PY + " write-offline " +
                              (drive_c() / "Data" / "Qel" / "qvsrl.dat").string() + " " +
                              json.string() + " && echo done";
  ASSERT_EQ(platform::testing::CommandOutput(command.c_str()).value_or(""), "done\n");
  // The database is already in place when the service is built, so no reload is needed before the
  // first question.
  auto service = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    EXPECT_EQ(service->GetFileReputation(L"C:\\f.exe", reputation::Digest(c.status)), c.reputation);
  }
  // Started after the loop, so that the counts cover just the two calls below. Otherwise the
  // loop's own trusted and untrusted answers would already be in the log.
  logging::testing::ScopedCapture capture("bl");
  service->GetFileReputation(L"C:\\bad.exe", reputation::Digest(3));
  service->GetFileReputation(L"C:\\good.exe", reputation::Digest(0));
  EXPECT_EQ(capture->Count("400 qel state: [---|untrusted|---|---], for file 'C:\\bad.exe'"), 1u);
  EXPECT_EQ(capture->Count("400 qel state: [trusted|---|---|---], for file 'C:\\good.exe'"), 1u);
}

TEST_F(QelServiceTest, FileReputationAnswersNeutralOnEveryFailureAndReportsConnectionCodes) {
  constexpr ozu::result_t kOk = 0;
  // A digest that is not 16 bytes long is turned away before the requester is asked, hence 0
  // requests for the sizes 20 and 0. Codes 0x80000063 and 0x80000500 also reach the receiver as a
  // failed connect; 0x80000040 is logged but not reported. That row also fills in status 0, which
  // would give 2 if the service read the reply in spite of the failure.
  const struct {
    const char* name;
    std::size_t digest_size;
    ozu::result_t code;
    bool answered;
    std::uint32_t status;
    std::int32_t reputation;
    int requests;
    std::vector<std::wstring> reports;
    const char* line;
  } cases[] = {
      {"answered trusted", 16, kOk, true, 0, 2, 1, {}, "400 qel state: [trusted|"},
      {"answered untrusted", 16, kOk, true, 3, 0, 1, {}, "400 qel state: [---|untrusted|"},
      // Status 0 would read as trusted: an unfilled reply must not.
      {"success without an answer",
       16,
       kOk,
       false,
       0,
       1,
       1,
       {},
       "200 QelService: the hips request gave no answer, for file 'C:\\f.exe'"},
      {"no endpoint",
       16,
       0x80000063u,
       false,
       0,
       1,
       1,
       {L"failed <file_rep>"},
       "200 QelService: make sync hips request failed with error = 0x80000063, for file "
       "'C:\\f.exe'"},
      {"answer timed out",
       16,
       0x80000500u,
       false,
       0,
       1,
       1,
       {L"failed <file_rep>"},
       "200 QelService: make sync hips request failed with error = 0x80000500"},
      {"another failure",
       16,
       0x80000040u,
       true,
       0,
       1,
       1,
       {},
       "200 QelService: make sync hips request failed with error = 0x80000040"},
      {"a SHA-1 digest",
       20,
       kOk,
       true,
       0,
       1,
       0,
       {},
       "200 QelService::GetFileReputation failed: invalid hash size, path=C:\\f.exe"},
      {"no digest",
       0,
       kOk,
       true,
       0,
       1,
       0,
       {},
       "200 QelService::GetFileReputation failed: invalid hash size, path=C:\\f.exe"},
  };
  auto service = Make();
  Receiver receiver;
  service->SetTransportNotification(&receiver);
  auto locator = service->GetServiceLocator();
  objptr<ozu_utils::ILocatorController> controller;
  ASSERT_EQ(locator->GetService(ozu_utils::ILocatorController::kIid, 0,
                                reinterpret_cast<void**>(controller.Receive())),
            result::kOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto requester = objptr<reputation::ScriptedRequester>::Attach(
        new reputation::ScriptedRequester(c.code, c.answered, c.status));
    controller->RemoveService(qel::cloud::ids::kHipsRequesterClass);
    ASSERT_EQ(ozu_utils::AddServices(
                  locator.get(), qel::cloud::ids::kHipsRequesterClass, {vrd::IHipsRequester::kIid},
                  static_cast<vrd::IHipsRequester*>(requester.get()), 0, false, ""),
              result::kOk);
    // Each case compares the complete list of notes, so those of the previous case have to go.
    receiver.notes.clear();
    logging::testing::ScopedCapture capture("bl");
    const std::vector<std::uint8_t> digest(c.digest_size, 0x5A);
    EXPECT_EQ(service->GetFileReputation(L"C:\\f.exe", digest), c.reputation);
    EXPECT_EQ(requester->requests, c.requests);
    EXPECT_EQ(receiver.Notes(), c.reports);
    bool logged = false;
    // Matches the start of a log line, which lets a row leave off the end. The row for the
    // timed-out answer, for example, stops after the code.
    for (const auto& line : capture->lines()) logged = logged || line.find(c.line) == 0;
    EXPECT_TRUE(logged) << c.line;
    // When the digest was turned away there is no recorded request to compare.
    if (c.requests == 1) {
      // The second word is the request's kind, expected as 2; the other four words stay 0.
      EXPECT_EQ(requester->words, (std::vector<std::uint32_t>{0, 2, 0, 0, 0}));
      EXPECT_EQ(requester->digest, digest);
      EXPECT_EQ(requester->timeout, 20000u);
    }
  }
  // Without a requester the framework's exception is caught.
  controller->RemoveService(qel::cloud::ids::kHipsRequesterClass);
  logging::testing::ScopedCapture capture("bl");
  EXPECT_EQ(service->GetFileReputation(L"C:\\f.exe", std::vector<std::uint8_t>(16, 1)), 1);
  EXPECT_EQ(capture->Count("200 QelService::GetFileReputation failed: with error = 0x"), 1u);
  service->SetTransportNotification(nullptr);
}

namespace statistics {

// The component's statistics switch, bookkeeping and sender, as scripted.
class Components
    : public ozu::Object<Components, qel::IQelChecker, IQelSendInfoUpdater, IQelStatSenderBuff2> {
 public:
  Components(bool enabled, ozu::result_t send) : enabled_(enabled), send_(send) {}
  ozu::result_t IsStatisticEnabled(const ozu::types::wstring_t& name) override {
    asked.push_back(platform::FromUtf16(name.view()));
    // The answer is a result code and not a truth value: 0 means that the statistic is on, 1 that
    // it is off.
    return enabled_ ? 0 : 1;
  }
  ozu::result_t OnSent(const ozu::types::wstring_t& name) override {
    told.push_back(platform::FromUtf16(name.view()));
    return 0;
  }
  ozu::result_t SendBuffer(std::uint32_t id, const void* data, std::uint32_t size,
                           const ozu::types::wstring_t& name) override {
    // The bytes are copied by their given size, so zero bytes would survive. The call is recorded
    // before the scripted code is returned, so refused sends are listed as well.
    sent.push_back(
        {id, std::string(static_cast<const char*>(data), size), platform::FromUtf16(name.view())});
    return send_;
  }
  struct Sent {
    std::uint32_t id;
    std::string bytes;
    std::wstring name;
    // Lets whole vectors of sent records be compared in one check, with id, bytes and name all
    // taking part.
    bool operator==(const Sent&) const = default;
  };
  // One list for each method of this object: names asked about, names reported as sent, and
  // buffers handed over.
  std::vector<std::wstring> asked, told;
  std::vector<Sent> sent;

 private:
  bool enabled_;
  ozu::result_t send_;
};

// Two class ids from the registration table above.
constexpr std::uint32_t kHelperClass = 0xB231FC19u, kSenderClass = 0xB280667Au;

objptr<ozu_utils::ILocatorController> Controller(ozu::IServiceLocator* locator) {
  objptr<ozu_utils::ILocatorController> controller;
  // EXPECT is used because an ASSERT macro cannot leave a function that returns a value. After a
  // failure the caller receives the pointer as the lookup left it.
  EXPECT_EQ(locator->GetService(ozu_utils::ILocatorController::kIid, 0,
                                reinterpret_cast<void**>(controller.Receive())),
            result::kOk);
  return controller;
}

// Puts scripted components in the places of the stand-ins' statistics objects.
objptr<Components> Script(ozu::IServiceLocator* locator, bool enabled, ozu::result_t send) {
  // A single object takes the place of both classes, so its three lists together show how one
  // statistic went through the question, the send and the bookkeeping.
  auto components = objptr<Components>::Attach(new Components(enabled, send));
  auto controller = Controller(locator);
  // Removal covers the whole class. The table lists five interfaces for the helper class and two
  // come back below, so a test that needs another one of them has to register it itself.
  controller->RemoveService(kHelperClass);
  controller->RemoveService(kSenderClass);
  EXPECT_EQ(ozu_utils::AddServices(locator, kHelperClass,
                                   {qel::IQelChecker::kIid, IQelSendInfoUpdater::kIid},
                                   static_cast<qel::IQelChecker*>(components.get()), 0, false, ""),
            result::kOk);
  EXPECT_EQ(ozu_utils::AddServices(locator, kSenderClass, {IQelStatSenderBuff2::kIid},
                                   static_cast<qel::IQelChecker*>(components.get()), 0, false, ""),
            result::kOk);
  return components;
}

}  // namespace statistics

TEST_F(QelServiceTest, StatisticsGoOutAsTheUserAndTheComponentSwitchesAllow) {
  using statistics::Components;
  // The user's switch is looked at first: with it off the component is not even asked. SendRawData
  // passes both switches by, so its bytes go out in each case. A refused send makes SendStatistics
  // answer false although the buffer was handed over.
  const struct {
    const char* name;
    bool user, component;
    ozu::result_t send;
    bool raw_sent;      // SendRawData, which no switch holds back
    bool checked_sent;  // the same bytes as health statistics, with the check
    const char* line;
  } cases[] = {
      {"both switches on", true, true, 0, true, true,
       "500 SendStatistics: id=0x5a54c8d6, name='0x5a54c8d6', result=0x0\r\n"},
      {"the user's switch off", false, true, 0, true, false,
       "500 IsNeedToSend: statistics is disabled by user"},
      {"the component's switch off", true, false, 0, true, false,
       "500 QelStatistic by name: '0x5a54c8d6' is disabled by qel helper settings"},
      {"a refused send", true, true, 0x80000040u, true, false,
       "500 SendStatistics: id=0x5a54c8d6, name='0x5a54c8d6', result=0x80000040\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Make(), as the service is built from this configuration.
    configuration_.service.SendStatistics.Local = c.user;
    auto service = Make();
    auto locator = service->GetServiceLocator();
    auto controller = statistics::Controller(locator.get());
    auto components = statistics::Script(locator.get(), c.component, c.send);
    logging::testing::ScopedCapture capture("bl");
    service->SendRawData("raw");
    // The last argument asks for the check of the two switches; the call near the end of the loop
    // passes false and goes without it. The data ends in a byte that is not text, to show that the
    // bytes pass unchanged.
    EXPECT_EQ(service->SendStatistics(0x5A54C8D6u, L"0x5a54c8d6", "AB\x01", true), c.checked_sent);
    // The raw data comes first in each case. Its name is the id written as hex text: 0x45807187
    // goes out as "0x45807187".
    std::vector<Components::Sent> sent = {{0x45807187u, "raw", L"0x45807187"}};
    std::vector<std::wstring> told = {L"0x45807187"};
    if (c.user && c.component) {
      sent.push_back({0x5A54C8D6u, "AB\x01", L"0x5a54c8d6"});
      told.push_back(L"0x5a54c8d6");  // whatever the send answered
    }
    EXPECT_EQ(components->sent, sent);
    EXPECT_EQ(components->told, told);
    // At most one question is expected, even though two statistics are sent when both switches are
    // on, because the raw data goes out without asking.
    EXPECT_EQ(components->asked,
              c.user ? std::vector<std::wstring>{L"0x5a54c8d6"} : std::vector<std::wstring>{});
    bool logged = false;
    for (const auto& line : capture->lines()) logged = logged || line.find(c.line) == 0;
    EXPECT_TRUE(logged) << c.line;
    // Without the sender nothing goes and the caller hears so.
    controller->RemoveService(statistics::kSenderClass);
    EXPECT_FALSE(service->SendStatistics(0x45807187u, L"0x45807187", "x", false));
    EXPECT_EQ(capture->Count("200 SendStatistics failed: interface IQelStatSenderBuff2 not found"),
              1u);
  }
}

TEST_F(QelServiceTest, RawDataRecordsGoThroughTheComponentSerializerBothWays) {
  auto service = Make();
  qel::stat::ProtoRawDataStatistics record;
  // The bytes count from 0 to 15, so the check of the last one would show a shifted or shortened
  // digest.
  for (int i = 0; i < 16; ++i) record.source.fileMD5[i] = static_cast<std::uint8_t>(i);
  record.source.rawData = {1, 2, 3};
  record.source.fileThreat = ozu::types::wstring_t(u"HEUR:Trojan");
  // This value needs more than 32 bits, as does the date set next, so a field cut to 32 bits on
  // either way would be noticed.
  record.source.baseRecordId = 0x1122334455ull;
  record.AVBasesDate = 0x01D0000000000000ull;
  const std::string bytes = service->SerializeRawDataStatistics(record);
  // Four bytes have to be there for the next check. It expects 0x45807187, the id under which raw
  // data statistics go out, lowest byte first: 87 71 80 45.
  ASSERT_GE(bytes.size(), 4u);
  // The record starts with its type id, little-endian.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x87\x71\x80\x45", 4));
  qel::stat::ProtoRawDataStatistics back;
  ASSERT_TRUE(service->DeserializeRawDataStatistics(bytes, back));
  EXPECT_EQ(std::vector<std::uint8_t>(back.source.rawData.begin(), back.source.rawData.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(back.source.fileThreat.view(), u"HEUR:Trojan");
  EXPECT_EQ(back.source.baseRecordId, 0x1122334455ull);
  EXPECT_EQ(back.AVBasesDate, 0x01D0000000000000ull);
  EXPECT_EQ(back.source.fileMD5[15], 15);
  logging::testing::ScopedCapture capture("bl");
  // Two bytes are too short even for the four-byte type id. The failure comes back as false with a
  // log line and not as an exception.
  EXPECT_FALSE(service->DeserializeRawDataStatistics("\x01\x02", back));
  EXPECT_EQ(capture->Count("200 Unable to deserialize ProtoRawDataStatistics: err=0x"), 1u);
}

TEST_F(QelServiceTest, AgreementStatisticsCarryThreeFactsAtMostSevenTimesADay) {
  using statistics::Components;
  constexpr std::int64_t kNow = 1'800'000'000;
  // Seven sends are allowed in a day. A count of 7 from 100 seconds ago blocks the send and stays
  // 7; 86401 seconds is one more than 24 * 3600 = 86400, so the count starts again and ends at 1.
  // A count of 2 becomes 3 even when the send is refused, but stays 2 when nothing could be
  // serialized.
  const struct {
    const char* name;
    std::optional<DWORD> counter;
    std::int64_t seconds_ago;
    ozu::result_t send;
    bool sent;
    std::optional<DWORD> counter_after;
    bool without_serializer = false;
  } cases[] = {
      {"a fresh machine", std::nullopt, 0, 0, true, 1},
      {"seven sends within the day", 7, 100, 0, false, 7},
      {"seven sends, the last more than a day ago", 7, 86401, 0, true, 1},
      {"a refused send still counts", 2, 100, 0x80000040u, true, 3},
      {"nothing serialized does not count", 2, 100, 0, false, 2, true},
  };
  HKEY key = nullptr;
  // The path comes from the same provider class that the product uses, so that the test and the
  // service meet at the same registry values.
  ASSERT_EQ(platform::registry::RegCreateKeyEx(
                HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
                platform::registry::KEY_READ | platform::registry::KEY_SET_VALUE, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values are deleted first, because the case before left its own. A row without a counter
    // then starts with neither value present.
    platform::registry::RegDeleteValue(key, L"AgrCounter");
    platform::registry::RegDeleteValue(key, L"AgrTime");
    if (c.counter) {
      platform::registry::SetDwordValue(key, L"AgrCounter", *c.counter);
      // The time is stored in seconds since 1970, while the host's clock below answers in file
      // time units.
      platform::registry::SetQwordValue(key, L"AgrTime", kNow - c.seconds_ago);
    }
    configuration_.service.SendStatistics.Local = false;  // not asked for agreements
    configuration_.service.ConfirmTermsAndConditions.Local = true;
    // With these settings the facts read back below are expected as accepted for QEL and EULA and
    // as not accepted for YTM.
    configuration_.service.UseYtmService.Local = false;
    QelServiceHost host = Host();
    // A fixed clock makes the age of the stored time exact: with 86401 seconds in the row, the
    // service sees exactly that difference.
    host.now = [] { return platform::UnixSecondsToFileTime(kNow); };
    auto service = std::make_unique<QelService>(configuration_, std::move(host));
    auto locator = service->GetServiceLocator();
    auto controller = statistics::Controller(locator.get());
    auto components = statistics::Script(locator.get(), true, c.send);
    // Taken away after construction, so the service comes up normally and fails later, at the
    // moment it wants to serialize the statistic.
    if (c.without_serializer) controller->RemoveService(qel::ids::kSerializerClass);
    logging::testing::ScopedCapture capture("bl");
    service->SendAgreementStatistics(configuration_.service);
    ASSERT_EQ(components->sent.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(capture->Count("200 Can't get bin serializer"), c.without_serializer ? 1u : 0u);
    DWORD counter = 0;
    // The counter has to exist after each case, including the one that started without it.
    ASSERT_EQ(platform::registry::QueryDwordValue(key, L"AgrCounter", &counter), ERROR_SUCCESS);
    EXPECT_EQ(counter, *c.counter_after);
    if (!c.sent) continue;
    EXPECT_EQ(components->sent[0].id, 0x1413AB69u);
    EXPECT_EQ(components->sent[0].name, L"0x1413ab69");
    // What went out reads back as the three facts.
    objptr<ozu::IBinarySerializer> serializer;
    ASSERT_EQ(locator->GetService(ozu::IBinarySerializer::kIid, 0,
                                  reinterpret_cast<void**>(serializer.Receive())),
              result::kOk);
    qel::stat::AgreementAcceptanceStatistic statistic;
    const std::string& bytes = components->sent[0].bytes;
    // Reading the bytes back through the service's own serializer checks the content without
    // fixing the byte layout in this test.
    ASSERT_EQ(serializer->Deserialize(
                  bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                  ozu::GetSerObjDescriptor<qel::stat::AgreementAcceptanceStatistic>(), &statistic),
              result::kOk);
    ASSERT_EQ(statistic.acceptanceFacts.size(), 3u);
    // The order of the three facts is part of the check; the flags below belong to the same
    // positions.
    const char16_t* ids[] = {u"QEL", u"EULA", u"YTM"};
    const bool accepted[] = {true, true, false};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(statistic.acceptanceFacts[i].agreementId.view(), ids[i]);
      EXPECT_EQ(statistic.acceptanceFacts[i].version.view(), u"1.0");
      EXPECT_EQ(statistic.acceptanceFacts[i].accepted, accepted[i]);
    }
    EXPECT_EQ(statistic.acceptanceFacts[0].factModificationTime,
              platform::UnixSecondsToFileTime(kNow));
  }
  platform::registry::RegCloseKey(key);
}

TEST_F(QelServiceTest, HealthStatisticsWaitForTheUsersSwitch) {
  using statistics::Components;
  for (bool user : {false, true}) {
    SCOPED_TRACE(user);
    configuration_.service.SendStatistics.Local = user;
    auto service = Make();
    auto locator = service->GetServiceLocator();
    auto controller = statistics::Controller(locator.get());
    auto components = statistics::Script(locator.get(), true, 0);
    qel::sandbox::HealthStat health;
    health.vmId = ozu::types::wstring_t(u"vm-1");
    qel::stat::ProtoRawDataStatistics raw;
    // Health statistics follow the user's switch and raw data does not. With the switch off one id
    // remains, and with it on both appear in the order of these calls.
    service->SendHealthStatistics(health);
    service->SendRawDataStatistics(raw);
    std::vector<std::uint32_t> ids;
    for (const auto& sent : components->sent) ids.push_back(sent.id);
    EXPECT_EQ(ids, user ? (std::vector<std::uint32_t>{0x5A54C8D6u, 0x45807187u})
                        : (std::vector<std::uint32_t>{0x45807187u}));
  }
}

namespace mdr {

// The component's synchronous sender, answering as scripted.
class ScriptedSender : public ozu::Object<ScriptedSender, qel::ISyncSerializableSender> {
 public:
  // The code says how the send itself went, and the result says what the service on the other side
  // answered. Keeping them apart lets a test play a failed send and an empty answer separately.
  ScriptedSender(ozu::result_t code, std::uint32_t result, std::string value)
      : code_(code), result_(result), value_(std::move(value)) {}
  ozu::result_t Send(const ozu::types::string_t& service, std::uint32_t, const void* request,
                     const ozu::SerObjDescriptor* request_type, void* response,
                     const ozu::SerObjDescriptor* response_type, void*, std::uint32_t) override {
    this->service = std::string(service.view());
    // The ids of both types are noted before the pointers are used. The casts below rely on the
    // request and response being of the simple service's types, and the test confirms that by
    // comparing these ids.
    types = {request_type->type_id, response_type->type_id};
    const auto* r = static_cast<const qel::simple::service::Request*>(request);
    key.assign(r->key.begin(), r->key.end());
    auto* answer = static_cast<qel::simple::service::Response*>(response);
    // The response is filled in even when the scripted code is a failure, so a caller that ignored
    // the code would find a usable-looking value.
    answer->result = result_;
    answer->key = r->key;
    for (char c : value_) answer->value.push_back(static_cast<std::uint8_t>(c));
    return code_;
  }
  std::string service;
  std::vector<std::uint32_t> types;
  std::vector<std::uint8_t> key;

 private:
  ozu::result_t code_;
  std::uint32_t result_;
  std::string value_;
};

// A class id from the registration table, where it has seven interfaces. Removing it takes away
// all seven, and these tests put back just the sender.
constexpr std::uint32_t kFacadeClass = 0x0F278645u;

}  // namespace mdr

TEST_F(QelServiceTest, UncheckedTaskRequestsAskTheMdrServiceAndReportEveryFailure) {
  const struct {
    const char* name;
    bool with_sender;
    ozu::result_t code;
    std::uint32_t result;
    std::string answer;   // the tasks, or the error's text
    std::uint32_t error;  // 0: answered; else the product or framework code
  } cases[] = {
      {"tasks", true, 0, 1, "[{\"task\":1}]", 0},
      {"nothing for the key", true, 0, 0, "no active MDR tasks", 10},
      {"a failed send", true, 0x80000063u, 1, "cannot perform QEL request", 0x80000063u},
      {"no sender", false, 0, 1, "cannot query qel::ISyncSerializableSender interface",
       result::kNotFound},
  };
  auto service = Make();
  auto locator = service->GetServiceLocator();
  auto controller = statistics::Controller(locator.get());
  MdrRequestKey key;
  // Counting bytes are easy to recognise in the log, where the key appears as 000102 up to 0f.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the error cases the sender carries the text "value" and not the expected message.
    // Returning the value in spite of an error would therefore fail the comparison below.
    auto sender = objptr<mdr::ScriptedSender>::Attach(
        new mdr::ScriptedSender(c.code, c.result, c.error == 0 ? c.answer : "value"));
    // Removed in each case, which also drops the sender of the case before; in the last case
    // nothing takes its place.
    controller->RemoveService(mdr::kFacadeClass);
    if (c.with_sender) {
      ASSERT_EQ(ozu_utils::AddServices(
                    locator.get(), mdr::kFacadeClass, {qel::ISyncSerializableSender::kIid},
                    static_cast<qel::ISyncSerializableSender*>(sender.get()), 0, false, ""),
                result::kOk);
    }
    logging::testing::ScopedCapture capture("bl");
    try {
      EXPECT_EQ(service->FetchMdrTasks(key), c.answer);
      // Reached when the call returned normally, so a row that expects an error fails here if no
      // exception came.
      EXPECT_EQ(c.error, 0u);
    } catch (const ProductError& e) {
      // An answer with result 0, nothing for the key, arrives as the product's own error with code
      // 10. Failures of the send or of the lookup arrive as the framework's exception in the
      // handler below.
      EXPECT_EQ(e.code(), c.error);
      EXPECT_NE(std::string(e.what()).find(c.answer), std::string::npos) << e.what();
    } catch (const ozu::ResultCodeException& e) {
      if (c.error != result::kNotFound) {
        EXPECT_EQ(e.GetResultCode(), c.error);
      }
      EXPECT_EQ(platform::WideToAnsi(platform::FromUtf16(e.Message().view())), c.answer);
    }
    // The notice is expected once in each case, whether or not the request succeeds.
    EXPECT_EQ(capture->Count("300 QelService: unchecked MDR tasks requested"), 1u);
    if (!c.with_sender) continue;
    EXPECT_EQ(sender->service, "MDR");
    EXPECT_EQ(sender->types, (std::vector<std::uint32_t>{0x2A05E2DDu, 0xA6B8B92Au}));
    EXPECT_EQ(sender->key, std::vector<std::uint8_t>(key.begin(), key.end()));
    EXPECT_EQ(capture->Count("500 QEL request: service = MDR, key = "
                             "000102030405060708090a0b0c0d0e0f"),
              1u);
  }
}

namespace mdr {

MdrRequestKey CountingKey() {
  MdrRequestKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The counting key with one more byte, 0xFF, at its end: 17 bytes. The signed and the trusted
// requests are expected to send this longer key, while the unchecked request sends the plain 16
// bytes.
const std::vector<std::uint8_t> kMarkedKey = {0, 1,  2,  3,  4,  5,  6,  7,   8,
                                              9, 10, 11, 12, 13, 14, 15, 0xFF};

// Puts a sender answering `value` (result 1, or 0: nothing for the key) into
// the service's locator.
objptr<ScriptedSender> Answer(QelService& service, const std::string& value,
                              std::uint32_t result = 1) {
  // Removing the class first also takes away the sender of an earlier call, so a test can change
  // the answer of a running service by calling this again. The returned pointer lets it read what
  // the sender was asked.
  auto locator = service.GetServiceLocator();
  auto controller = statistics::Controller(locator.get());
  controller->RemoveService(kFacadeClass);
  auto sender = objptr<ScriptedSender>::Attach(new ScriptedSender(0, result, value));
  EXPECT_EQ(ozu_utils::AddServices(
                locator.get(), kFacadeClass, {qel::ISyncSerializableSender::kIid},
                static_cast<qel::ISyncSerializableSender*>(sender.get()), 0, false, ""),
            result::kOk);
  return sender;
}

namespace vxs = ::crypto::vxs;

// What the test verifier answers at each step, and what it was given.
struct VerifierScript {
  // The first three codes belong to consecutive steps. A failure in create or verify ends the
  // request there, and the later values are not reached.
  ozu::result_t create = 0;
  ozu::result_t verify = 0;
  ozu::result_t size_code = 0;
  std::uint64_t size = 0;
  // Filled before the verify code is looked at, so it can be checked for a rejected signature as
  // well.
  std::string seen;  // the stream's bytes
  std::vector<std::uint8_t> purpose;
  std::vector<std::uint32_t> arguments;
};

// The outcome of a successful Verify. It reads the script when it is asked, so it answers with the
// values of the case that is running.
class TestVerification : public ozu::Object<TestVerification, vxs::IVerificationResult> {
 public:
  explicit TestVerification(VerifierScript& script) : script_(script) {}
  // The size is written even when the scripted code is a failure. In the case without a size it is
  // 3, so a caller that skipped the code would take all of "abc".
  ozu::result_t GetCheckedContentSize(std::uint64_t* size) override {
    *size = script_.size;
    return script_.size_code;
  }
  ozu::result_t GetEmbeddedSignatureContainerSize(std::uint64_t* size) override {
    *size = 0;
    return 0;
  }
  ozu::result_t GetVerificationResultFlags(std::uint32_t* flags) override {
    *flags = 0;
    return 0;
  }
  ozu::result_t GetFileFormat(std::uint32_t* format) override {
    *format = 0;
    return 0;
  }

 private:
  VerifierScript& script_;
};

// Made by TestVxsService for each request. It notes what it was given and then answers as
// scripted.
class TestVerifier : public ozu::Object<TestVerifier, vxs::ISignatureChecker> {
 public:
  explicit TestVerifier(VerifierScript& script) : script_(script) {}
  ozu::result_t Verify(ozu::IIO* stream, std::span<const std::uint8_t> purpose,
                       vxs::IVerificationResult** result) override {
    script_.purpose.assign(purpose.begin(), purpose.end());
    // A small buffer makes a value longer than seven bytes arrive in several reads, and the loop
    // joins the pieces again.
    char chunk[7];
    std::uint32_t read = 0;
    script_.seen.clear();
    // Stops at a code other than 0 or at a read of zero bytes, so an end of stream that is
    // reported either way ends the loop.
    while (stream->Read(chunk, sizeof chunk, &read) == 0 && read > 0) {
      script_.seen.append(chunk, read);
    }
    // On a failure the result pointer is left alone; the caller has no result object to ask.
    if (ozu::Failed(script_.verify)) return script_.verify;
    *result = new TestVerification(script_);
    return 0;
  }

 private:
  VerifierScript& script_;
};

// The entry point of the scripted signature check: it makes the verifier, which in turn makes the
// verification result, and the three share one script by reference.
class TestVxsService : public ozu::Object<TestVxsService, vxs::IVxsService> {
 public:
  explicit TestVxsService(VerifierScript& script) : script_(script) {}
  ozu::result_t CreateSignatureVerifier(std::uint32_t kind, std::uint32_t flags,
                                        vxs::ISignatureChecker** checker) override {
    // Noted before the scripted failure, because the test checks these two values even in the case
    // where no verifier is made.
    script_.arguments = {kind, flags};
    if (ozu::Failed(script_.create)) return script_.create;
    *checker = new TestVerifier(script_);
    return 0;
  }

 private:
  VerifierScript& script_;
};

// Does not occur in the registration table, so registering it cannot collide with one of those
// classes.
constexpr std::uint32_t kTestVxsClass = 0x5E51F1E0u;

}  // namespace mdr

TEST_F(QelServiceTest, SignedTaskRequestsGiveTheContentOfAMessageFromTheCallersSigner) {
  testing::YtmSigner signer(host_root() / "pki");
  // The pin is handed to the service with each request and is not part of its configuration.
  auto pin = signer.pin();
  auto service = Make();
  const std::string tasks = "[{\"task\":1}]";
  {
    auto sender = mdr::Answer(*service, signer.Signed(tasks));
    EXPECT_EQ(service->FetchSignedMdrTasks(mdr::CountingKey(), &pin), tasks);
    EXPECT_EQ(sender->service, "MDR");
    EXPECT_EQ(sender->key, mdr::kMarkedKey);
  }
  // A message of another signer, or none, reaches the caller as the check's failure.
  for (const std::string& value : {signer.Signed(tasks, false), std::string("not signed")}) {
    // The service stays the same for both values; just the sender's answer is exchanged.
    mdr::Answer(*service, value);
    EXPECT_THROW(service->FetchSignedMdrTasks(mdr::CountingKey(), &pin), error::win32exception);
  }
  // The value is properly signed here, so the error can come only from the result 0, which means
  // that there is nothing for the key.
  mdr::Answer(*service, signer.Signed(tasks), 0);
  try {
    service->FetchSignedMdrTasks(mdr::CountingKey(), &pin);
    ADD_FAILURE() << "answered";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 10u);
  }
}

TEST_F(QelServiceTest, TrustedTaskRequestsGiveTheVerifiedPartOrEndUntrusted) {
  // MD5("abc") of RFC 1321.
  const lumetrica::MDR::untrusted::Md5 abc_md5 = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  const struct {
    const char* name;
    bool registered;
    ozu::result_t create, verify, size_code;
    // The number of leading bytes that the verifier vouches for, out of the three in "abc". With 2
    // the caller gets "ab", with 0 an empty text that still counts as verified, and 4 is more than
    // there is and ends the request.
    std::uint64_t size;
    const char* answer;  // the tasks, or the untrusted message
    bool trusted;
  } cases[] = {
      {"a verified leading part", true, 0, 0, 0, 2, "ab", true},
      {"the whole value verified", true, 0, 0, 0, 3, "abc", true},
      {"nothing verified", true, 0, 0, 0, 0, "", true},
      {"a size past the value", true, 0, 0, 0, 4,
       "cannot get verified content size: past the end of the value", false},
      {"no signature service", false, 0, 0, 0, 3, "cannot get crypto::vxs::IVxsService interface",
       false},
      {"no verifier", true, result::kNotSupported, 0, 0, 3, "cannot create Vxs Signature Verifier",
       false},
      {"a rejected signature", true, 0, 0x80000040u, 0, 3, "cannot verify object", false},
      {"no size", true, 0, 0, result::kNotFound, 3, "cannot get verified content size", false},
  };
  // The callback below keeps references to the script and to the flag, so both are declared before
  // the host and the service and outlive them.
  mdr::VerifierScript script;
  bool registered = true;
  QelServiceHost host = Host();
  // The cases rely on this running for each trusted request and not once at construction. The flag
  // changes while one service lives on, and the case without the signature service has to find
  // none although earlier cases registered it.
  host.register_signature_services = [&](ozu::IServiceLocator* locator) {
    if (!registered) return;
    auto service = objptr<mdr::TestVxsService>::Attach(new mdr::TestVxsService(script));
    ASSERT_EQ(
        ozu_utils::AddServices(locator, mdr::kTestVxsClass, {mdr::vxs::IVxsService::kIid},
                               static_cast<mdr::vxs::IVxsService*>(service.get()), 0, false, ""),
        result::kOk);
  };
  QelService service(configuration_, host);
  auto sender = mdr::Answer(service, "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before recorded, so the checks of arguments, purpose and bytes see just
    // this request.
    script = {};
    script.create = c.create;
    script.verify = c.verify;
    script.size_code = c.size_code;
    script.size = c.size;
    registered = c.registered;
    logging::testing::ScopedCapture capture("bl");
    try {
      EXPECT_EQ(service.FetchTrustedMdrTasks(mdr::CountingKey()), c.answer);
      EXPECT_TRUE(c.trusted);
    } catch (const lumetrica::MDR::untrusted& e) {
      EXPECT_FALSE(c.trusted);
      EXPECT_EQ(e.message(), c.answer);
      // The digest covers the whole received value and not a verified part of it, so it is the
      // same in each refused case.
      EXPECT_EQ(e.md5(), abc_md5);
      EXPECT_EQ(capture->Count("500 QEL response: [md5 = 900150983cd24fb0d6963f7d28e17f72] abc"),
                1u);
    }
    EXPECT_EQ(sender->key, mdr::kMarkedKey);
    // Without the signature service no verifier was asked, and the script holds nothing to
    // compare.
    if (!c.registered) continue;
    EXPECT_EQ(script.arguments, (std::vector<std::uint32_t>{1, 1}));
    if (c.create != 0) continue;
    // The verifier gets the complete value, even in the cases where just a part of it, or nothing,
    // is handed on to the caller.
    EXPECT_EQ(script.seen, "abc");
    EXPECT_EQ(script.purpose, std::vector<std::uint8_t>(mdr::vxs::kMdrTaskPurpose.begin(),
                                                        mdr::vxs::kMdrTaskPurpose.end()));
  }
}

TEST_F(QelServiceTest, TrustedTaskRequestsPassOnFailuresBeforeTheCheck) {
  QelServiceHost host = Host();
  // The failure is thrown from the host's callback. It has to reach the caller with its own text
  // and must not be turned into the untrusted error, which is reserved for values that failed the
  // check.
  host.register_signature_services = [](ozu::IServiceLocator*) {
    ozu::throw_system_exception(__FILE__, __LINE__, result::kNotFound,
                                L"AddServices for crypto::vxs::IVxsService failed.");
  };
  QelService service(configuration_, host);
  mdr::Answer(service, "abc");
  const auto message = [](const ozu::ResultCodeException& e) {
    return platform::WideToAnsi(platform::FromUtf16(e.Message().view()));
  };
  try {
    service.FetchTrustedMdrTasks(mdr::CountingKey());
    ADD_FAILURE() << "answered";
  } catch (const ozu::ResultCodeException& e) {
    EXPECT_EQ(message(e), "AddServices for crypto::vxs::IVxsService failed.");
  }
  // The callback would still throw, yet the second request reports the sender. This shows that the
  // sender is looked up before the signature services are registered.
  statistics::Controller(service.GetServiceLocator().get())->RemoveService(mdr::kFacadeClass);
  try {
    service.FetchTrustedMdrTasks(mdr::CountingKey());
    ADD_FAILURE() << "answered";
  } catch (const ozu::ResultCodeException& e) {
    EXPECT_EQ(message(e), "cannot query qel::ISyncSerializableSender interface");
  }
}

// The service's own components asking the fake cloud server's "MDR" service.
class QelServiceCloudTest : public QelServiceTest {
 protected:
  // The base set-up comes first, because the server needs the drive folder for the files it shares
  // with the service. The server is then running before a test builds its service.
  void SetUp() override {
    QelServiceTest::SetUp();
    const auto folder = host_root() / "server";
    value_ = folder / "mdr.bin";
    std::string sign;
    // Asked while the set-up runs, so a derived fixture has to choose before that. Without
    // signing, the text stays empty and adds nothing to the server's settings.
    if (sign_)
      sign = velta::cloud_testing::InstallMdrSigningRoots(
          platform::fs::ToHostPath(GetDataFolder()), folder);
    // The two digests are the hex forms of Digest(0) and Digest(3), with the statuses 0 and 3.
    // Other digests are unknown to the server. The text starts with a comma because it is meant to
    // follow other members of an object.
    const std::string members = ", \"reputation\": {\"" + std::string(30, '1') +
                                "00\": [0, 3600], \"" + std::string(30, '1') +
                                "03\": [3, 60]}, \"services\": {\"MDR\": {\"result\": 1, "
                                "\"value_file\": \"" +
                                value_.string() + "\"" + sign + "}}";
    // An ASSERT that fails inside the helper ends just the helper; this wrapper carries the
    // failure on and ends the set-up as well.
    ASSERT_NO_FATAL_FAILURE(velta::cloud_testing::StartFakeCloud(
        folder, drive_c() / "Data" / "Qel", members, CLOUD_SERVER_PY, FIXTURES_PY, &server_));
  }
  void TearDown() override {
    // The pointer is still null if the set-up failed before the server started. The server is
    // stopped before the base class tears down the folders that it uses.
    if (server_) server_->Stop();
    QelServiceTest::TearDown();
  }
  // The server reads this file for its answers, so a test can change the task list between two
  // requests without restarting it.
  void Answer(const std::string& value) { std::ofstream(value_, std::ios::binary) << value; }
  std::string Requests() const {
    std::ifstream in(host_root() / "server" / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool sign_ = false;
  stdfs::path value_;
  std::unique_ptr<platform::testing::ChildProcess> server_;
};

// The fake cloud signs the task lists it serves with its test key.
class QelServiceSignedCloudTest : public QelServiceCloudTest {
 protected:
  // Set in the constructor because googletest runs SetUp after it, and SetUp reads the flag.
  QelServiceSignedCloudTest() { sign_ = true; }
};

TEST_F(QelServiceCloudTest, TaskListsComeFromTheMdrServiceCheckedAsTheSlotSays) {
  testing::YtmSigner signer(host_root() / "pki");
  auto pin = signer.pin();
  const std::string tasks = "[{\"task\":\"isolate\"}]";
  Answer(signer.Signed(tasks));
  auto service = Make();
  EXPECT_EQ(service->FetchSignedMdrTasks(mdr::CountingKey(), &pin), tasks);
  // The logged key ends in ff, the marker byte that the signed request adds to the counting key.
  EXPECT_NE(Requests().find("service MDR 000102030405060708090a0b0c0d0e0fff"), std::string::npos)
      << Requests();
  // An answer no trusted signer signed ends the trusted request untrusted,
  // carrying the MD5 of the whole answer as openssl computes it.
  const std::string value = "[{\"task\":\"unsigned\"}]";
  // Plain text with no signature around it, served to both of the requests that follow.
  Answer(value);
  try {
    service->FetchTrustedMdrTasks(mdr::CountingKey());
    ADD_FAILURE() << "answered";
  } catch (const lumetrica::MDR::untrusted& e) {
    EXPECT_EQ(e.message(), "cannot verify object");
    std::string hex;
    for (std::uint8_t b : e.md5()) {
      static const char kDigits[] = "0123456789abcdef";
      // The high four bits come first, as in the tool's output: 0x9c gives the digits 9 and c.
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    // With -r the digest stands at the start of the output, and cut keeps its 32 hex digits. The
    // line end that cut prints is added to the expected text.
    EXPECT_EQ(platform::testing::CommandOutput(
                  ("openssl dgst -md5 -r '" + value_.string() + "' | cut -c1-32").c_str()),
              hex + "\n");
  }
  // The value that was just refused comes back unchanged from the unchecked request, so it is the
  // check that made the difference.
  EXPECT_EQ(service->FetchMdrTasks(mdr::CountingKey()), value);
  // The line end belongs to the search text. Without it, the entries of the two earlier requests,
  // whose keys go on with ff, would match too.
  EXPECT_NE(Requests().find("service MDR 000102030405060708090a0b0c0d0e0f\n"), std::string::npos)
      << Requests();
}

// The program's own signature component checks the trusted request: a task
// list the fake cloud signed with a key of a test root the product's root
// vouches for is taken; without that test root it is not.
TEST_F(QelServiceSignedCloudTest, ATaskListSignedUnderATestRootIsTrusted) {
  const std::string tasks = "[{\"task_id\":\"t1\",\"task_type\":\"isolate_host\"}]";
  Answer(tasks);
  auto service = Make();
  EXPECT_EQ(service->FetchTrustedMdrTasks(mdr::CountingKey()), tasks);
  // The same service is asked again after the file is gone, so the roots have to be read for each
  // request; a copy kept from the first one would let the list pass again.
  ASSERT_EQ(platform::fs::DeleteFile(GetDataFolder() + L"vxs_test_roots.json"), ERROR_SUCCESS);
  try {
    service->FetchTrustedMdrTasks(mdr::CountingKey());
    ADD_FAILURE() << "answered";
  } catch (const lumetrica::MDR::untrusted& e) {
    EXPECT_EQ(e.message(), "cannot verify object");
  }
}

TEST_F(QelServiceCloudTest, TheCloudsVerdictReachesCallersDirectlyAndThroughTheForwardingService) {
  std::shared_ptr<IQelService> service = Make();
  // The forwarding service gets a callback and not the service itself. Both are asked about the
  // same digests, so an answer lost or changed on the way through would show.
  QelServiceLazyInit forwarding([&] { return service; });
  const struct {
    std::uint8_t last;  // of the digest 11..11xx
    std::int32_t reputation;
  } cases[] = {{0, FileReputation::Trusted},
               {3, FileReputation::Untrusted},
               {0x42, FileReputation::Neutral}};  // not in the server's table
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.last));
    EXPECT_EQ(service->GetFileReputation(L"C:\\f.exe", reputation::Digest(c.last)), c.reputation);
    EXPECT_EQ(forwarding.GetFileReputation(L"C:\\f.exe", reputation::Digest(c.last)), c.reputation);
  }
  // The digest that is unknown to the server still appears in its log. The neutral answer thus
  // follows from a question that was really asked and not from a refusal inside the service.
  EXPECT_NE(Requests().find("reputation " + std::string(30, '1') + "42"), std::string::npos)
      << Requests();
}

// The managed-protection producer's messages go out as statistics frames of
// the channel's id, one acknowledged frame each and in their order; without a
// connected service, or above the channel's bound, they are refused (and the
// broker keeps them).
TEST_F(QelServiceCloudTest, ManagedProtectionMessagesReachTheCloudOneAcknowledgedFrameEach) {
  std::shared_ptr<IQelService> service = Make();
  SystemMonitorAgent agent;
  QelMessageProducer::Identity identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  QelMessageProducer producer(agent, [&] { return service; }, nullptr, identity, "customer-7", true);
  const WireMessages wire = {producer.Frame("{\"a\":1}"), producer.Frame("{\"b\":22}")};
  // "YTM1", the identity, the flag, the user id and the document, lengths little-endian.
  std::string expected = "YTM1";
  for (std::uint8_t b : identity) expected.push_back(static_cast<char>(b));
  // The lengths are spelled out because the texts contain zero bytes. After the flag 01 comes 0a
  // 00 00 00, the ten characters of the user id, and then 07 00 00 00 for the seven characters of
  // the first document.
  expected += std::string("\x01\x0a\0\0\0", 5) + "customer-7" + std::string("\x07\0\0\0", 4) +
              "{\"a\":1}";
  EXPECT_EQ(wire[0], expected);
  ASSERT_TRUE(producer.SendAll(wire));
  EXPECT_EQ(producer.sent(), 2u);
  // Comparing the file with both messages joined together checks their content and their order,
  // and that nothing was added between them.
  std::ifstream in(host_root() / "server" / "stat_59544d45_0x59544d45.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), wire[0] + wire[1]);
  const std::string requests = Requests();
  std::size_t frames = 0;
  // The search goes on one character after each match, so each log entry is counted once.
  for (auto at = requests.find("statistics 59544d45 0x59544d45\n"); at != std::string::npos;
       at = requests.find("statistics 59544d45 0x59544d45\n", at + 1))
    ++frames;
  EXPECT_EQ(frames, 2u) << requests;

  // One byte more than the largest message allowed, which is enough for a refusal although the
  // service is connected.
  EXPECT_FALSE(producer.Send(std::string(QelServiceFeature::kMaxManagedProtectionMessage + 1, 'x')));
  // The callback gives an empty pointer, which is how the producer sees a service that is not
  // there.
  QelMessageProducer offline(agent, [] { return std::shared_ptr<IQelService>(); }, nullptr,
                             identity, "customer-7", true);
  EXPECT_FALSE(offline.SendAll(wire));
  // The count is 1 although the batch holds two messages, as it is for a batch that ends at its
  // first refusal.
  EXPECT_EQ(offline.refused(), 1u);
  EXPECT_TRUE(offline.ServerUuid().empty());
  EXPECT_TRUE(offline.ServerVersion().empty());
}

}  // namespace
}  // namespace VELTA::BL
