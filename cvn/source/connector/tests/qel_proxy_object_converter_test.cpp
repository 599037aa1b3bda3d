/*
 * Checks the translation of the proxy list between the server's containers and the product's
 * QelProxy policy, which is section 15. On a write, the first element becomes the main proxy and
 * every element goes into the list, while the first element's private network settings are also
 * saved to a file in the agent's data folder. On a read, the list is rebuilt and the main proxy's
 * settings are copied into every element. The helpers build and read containers with the SDK's own
 * calls, and StoredPolicies takes the product's place and counts writes. Bad input has to fail
 * before the policy or the file changes, whereas trouble with the file is just logged.
 */
#include "connector/qel_proxy_object_converter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/network_list_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "dorran/agent_folders.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"

namespace VELTA::CVN::Facade {
namespace {

namespace S = Settings;
using namespace VELTA::CVN::testing;

// ---- The server's side, built and read with the SDK's own calls.

void SetBytes(QVPAR::Params* params, const wchar_t* name, const Blob& bytes) {
  QVSTD::AutoPtr<QVPAR::BinaryValue> value;
  QVPAR::CreateValue(bytes.data(), bytes.size(), value.out());
  params->SetValue(name, value.get());
}

void SetList(QVPAR::Params* params, const wchar_t* name, const std::vector<ParamsPtr>& items) {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  QVSTD::AutoPtr<QVPAR::ArrayValue> array;
  factory->MakeArrayValue(array.out());
  // The array gets its size first, because SetAt fills slots that already exist. An empty vector
  // still stores an array of length 0, which is different from storing no value.
  array->SetSize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    QVSTD::AutoPtr<QVPAR::ParamsValue> item;
    QVPAR::CreateValue(items[i].get(), item.out());
    array->SetAt(i, item.get());
  }
  params->SetValue(name, array.get());
}

std::vector<ParamsPtr> ListOf(const QVPAR::Params* params, const wchar_t* name) {
  std::vector<ParamsPtr> items;
  // A missing value and one of another type both come back as an empty list. A test that has to
  // tell missing from empty must ask HasValue.
  auto value = ValueOf(params, name, QVPAR::ARRAY_T);
  if (!value || value->GetType() != QVPAR::ARRAY_T) return items;
  auto* array = static_cast<QVPAR::ArrayValue*>(value.get());
  for (std::size_t i = 0; i < array->GetSize(); ++i) {
    ValuePtr item;
    array->GetAt(i, item.out());
    EXPECT_EQ(item->GetType(), QVPAR::PARAMS_T);
    // These are the containers inside the array, not copies. Tests use this to change an element
    // of an already built list in place.
    items.emplace_back(static_cast<QVPAR::ParamsValue*>(item.get())->GetValue());
  }
  return items;
}

Blob BytesOf(const QVPAR::Params* params, const wchar_t* name) {
  auto value = ValueOf(params, name, QVPAR::BINARY_T);
  // A missing value gives empty bytes, the same as a stored value of length 0.
  if (!value || value->GetType() != QVPAR::BINARY_T) return {};
  auto* binary = static_cast<QVPAR::BinaryValue*>(value.get());
  const auto* data = static_cast<const std::uint8_t*>(binary->GetValue());
  return Blob(data, data + binary->GetSize());
}

std::vector<std::wstring> NamesOf(const QVPAR::Params* params) {
  std::size_t count = 0;
  wchar_t** names = nullptr;
  params->GetNames(&count, &names);
  // The names are copied before the SDK's array is freed, and their order is kept, since tests
  // compare it.
  std::vector<std::wstring> listed(names, names + count);
  QVSTD_FreeArrayWSTR(names, count);
  return listed;
}

struct ServerKey {
  long type = 0, id = 0, create_time = 0, ttl = 0;
  Blob body;
};

// One proxy as the server sends it; an unset optional is not sent.
struct ServerProxy {
  // The defaults describe a complete, acceptable proxy, so a test changes just the field it is
  // about.
  std::optional<std::wstring> address = L"10.0.0.1";
  std::optional<long> tcp_port = 7000;
  std::optional<long> udp_port = 7001;
  std::optional<long> key_type = 1, key_id = 2, create_time = 3, ttl = 4;
  std::optional<Blob> cert = Blob{0xC0, 0xDE};
  // Present but empty by default: the array is required even when there are no further keys, and
  // resetting it leaves it out altogether.
  std::optional<std::vector<ServerKey>> certs = std::vector<ServerKey>{};
  std::optional<Blob> private_qel;
};

// Builds one element of the server's list, leaving out the unset fields so that a test can see how
// the reader treats a missing value.
ParamsPtr ServerElement(const ServerProxy& proxy) {
  ParamsPtr element = NewSyncParams();
  if (proxy.address) SetText(element.get(), L"address", proxy.address->c_str());
  if (proxy.tcp_port) SetInt(element.get(), L"tcp_port", *proxy.tcp_port);
  if (proxy.udp_port) SetInt(element.get(), L"udp_port", *proxy.udp_port);
  if (proxy.key_type) SetInt(element.get(), L"key_type", *proxy.key_type);
  if (proxy.key_id) SetInt(element.get(), L"key_id", *proxy.key_id);
  if (proxy.create_time) SetInt(element.get(), L"create_time", *proxy.create_time);
  if (proxy.ttl) SetInt(element.get(), L"ttl", *proxy.ttl);
  if (proxy.cert) SetBytes(element.get(), L"cert", *proxy.cert);
  if (proxy.certs) {
    std::vector<ParamsPtr> keys;
    for (const auto& key : *proxy.certs) {
      ParamsPtr item = NewSyncParams();
      SetInt(item.get(), L"key_type", key.type);
      SetInt(item.get(), L"key_id", key.id);
      SetInt(item.get(), L"create_time", key.create_time);
      SetInt(item.get(), L"ttl", key.ttl);
      // The body is sent even when empty, so a key without any body has to be made by deleting the
      // value afterwards.
      SetBytes(item.get(), L"key_body", key.body);
      keys.push_back(std::move(item));
    }
    SetList(element.get(), L"certs_arry", keys);
  }
  if (proxy.private_qel) SetBytes(element.get(), L"nqel_settings", *proxy.private_qel);
  return element;
}

ParamsPtr ServerList(const std::vector<ServerProxy>& proxies) {
  std::vector<ParamsPtr> elements;
  for (const auto& proxy : proxies) elements.push_back(ServerElement(proxy));
  ParamsPtr params = NewSyncParams();
  SetList(params.get(), L"qel_proxy_list", elements);
  return params;
}

std::vector<std::uint8_t> ReadHostFile(const std::wstring& path) {
  // A file that cannot be opened reads as empty, so tests that care whether it exists use
  // WindowsFileExists instead.
  std::ifstream in(platform::fs::ToHostPath(path), std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class QelProxyObjectConverterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    store_ = std::make_shared<StoredPolicies>();
    // The converter shares store_ with the test, which can prepare stored blobs, order refusals
    // and count writes through it.
    converter_ = std::make_unique<QelProxyObjectConverter>(ConnectorLogger(), store_);
    file_ = Agents::GetAgentDataFolder() + L"Qel\\pqel_settings.p7b";
  }

  // Not part of SetUp, because the converter does not create the folder itself and one test needs
  // it to be missing.
  void MakeQelFolder() {
    std::filesystem::create_directories(platform::fs::ToHostPath(file_).parent_path());
  }

  void Put(const ParamsPtr& params) {
    // Starts as null and has to stay null: this converter reports nothing as unsupported.
    QVPAR::Params* unsupported = nullptr;
    converter_->PutToProduct(params.get(), &unsupported);
    EXPECT_EQ(unsupported, nullptr);
  }
  S::QelProxyPolicy Written() const {
    // Parses the stored blob anew each time. at(15) throws when no policy has been stored, so a
    // missing write cannot pass unnoticed.
    return PolicyFromBlob<S::QelProxyPolicy>(store_->sections.at(15)).value();
  }
  ParamsPtr Get() {
    QVPAR::Params* out = nullptr;
    converter_->GetFromProduct(0, &out);
    return ParamsPtr(out);
  }
  std::size_t Count(const std::string& part) { return capture_.sink().count(part); }

  ScopedCapture capture_;
  std::shared_ptr<StoredPolicies> store_;
  std::unique_ptr<QelProxyObjectConverter> converter_;
  std::wstring file_;
};

TEST_F(QelProxyObjectConverterTest, TheFileLiesInTheAgentsQelFolder) {
  EXPECT_EQ(QelProxyObjectConverter::PrivateQelSettingsPath(), file_);
}

TEST_F(QelProxyObjectConverterTest, ThreeProxiesBecomeTheMainProxyAndTheWholeList) {
  MakeQelFolder();
  ServerProxy first;
  first.certs = std::vector<ServerKey>{{5, 6, 7, 8, {0x01}}, {9, 10, 11, 12, {0x02, 0x03}}};
  first.private_qel = Blob{'p', '7', 'b'};
  ServerProxy second;
  second.address = L"proxy.example";
  second.tcp_port = 0;  // a UDP proxy
  second.udp_port = 9000;
  second.private_qel = Blob{'x'};  // only the first element's settings count
  ServerProxy third;
  third.address = L"10.0.0.3";
  third.tcp_port = 443;

  QVPAR::Params* unsupported = nullptr;
  auto given = NewSyncParams();
  SetInt(given.get(), L"Kept", 1);
  // Gives the output pointer a container before the call. The write must leave both the pointer
  // and the container's content alone.
  given->Clone(&unsupported);
  ParamsPtr kept(unsupported);
  converter_->PutToProduct(ServerList({first, second, third}).get(), &unsupported);
  EXPECT_EQ(unsupported, kept.get());
  EXPECT_EQ(NamesOf(kept.get()), (std::vector<std::wstring>{L"Kept"}));

  ASSERT_EQ(store_->writes, 1);
  const auto policy = Written();
  const S::ProxyInfo& main = policy.ProxyInfo.Value;
  EXPECT_EQ(main.Address, L"10.0.0.1");
  EXPECT_EQ(main.TcpPort, 7000u);
  EXPECT_EQ(main.UdpPort, 7001u);
  // The port type follows from the TCP port: 7000 is not zero and gives 0, while the second
  // proxy's TCP port of 0 gives 1.
  EXPECT_EQ(main.PortType, 0);
  EXPECT_EQ(main.CryptoKey.Type, 1u);
  EXPECT_EQ(main.CryptoKey.Id, 2u);
  EXPECT_EQ(main.CryptoKey.CreationTime, 3u);
  EXPECT_EQ(main.CryptoKey.Ttl, 4u);
  EXPECT_EQ(main.CryptoKey.Data, (Blob{0xC0, 0xDE}));
  ASSERT_EQ(main.CryptoKeys.size(), 2u);
  EXPECT_EQ(main.CryptoKeys[1]->Type, 9u);
  EXPECT_EQ(main.CryptoKeys[1]->Id, 10u);
  EXPECT_EQ(main.CryptoKeys[1]->CreationTime, 11u);
  EXPECT_EQ(main.CryptoKeys[1]->Ttl, 12u);
  EXPECT_EQ(main.CryptoKeys[1]->Data, (Blob{0x02, 0x03}));
  // The main proxy is the one that keeps the private network bytes. The list entries leave them
  // out, the entry made from this same element included.
  EXPECT_EQ(main.PrivateQel, (Blob{'p', '7', 'b'}));

  const auto& list = policy.ProxyInfoList.Value;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->Address, main.Address);
  // The first element appears twice in the policy, as the main proxy and as entry 0, with its keys
  // in both places.
  EXPECT_EQ(list[0]->CryptoKeys.size(), 2u);
  EXPECT_EQ(list[1]->Address, L"proxy.example");
  EXPECT_EQ(list[1]->PortType, 1);
  EXPECT_EQ(list[1]->UdpPort, 9000u);
  EXPECT_EQ(list[2]->PortType, 0);
  for (const auto& proxy : list) EXPECT_TRUE(proxy->PrivateQel.empty());
  // Neither the switch nor any lock comes from the server.
  EXPECT_FALSE(policy.Enable.Value);
  EXPECT_FALSE(policy.ProxyInfo.Mandatory);
  EXPECT_FALSE(policy.ProxyInfoList.Mandatory);
  EXPECT_FALSE(policy.Enable.Mandatory);

  EXPECT_EQ(Count("500 QelProxyObjectConverter::TranslateFromRzToBl into proxy_info"), 1u);
  EXPECT_EQ(Count("500 QelProxyObjectConverter::TranslateFromRzToBl: count of proxies=3"), 1u);
  // Index 0 is translated twice, once for the main proxy and once for the list. That also gives 1
  // + 3 = 4 reads of the address, and two reports of the first element's two keys.
  EXPECT_EQ(Count("500 QelProxyObjectConverter::TranslateFromRzToBl by index = 0"), 2u);
  EXPECT_EQ(Count("500 QelProxyObjectConverter::TranslateFromRzToBl by index = 2"), 1u);
  EXPECT_EQ(Count("500 QVPAR::params_cast: address"), 4u);
  EXPECT_EQ(Count("500 QVPAR::params_cast: cert"), 4u);
  // The reading of a key's body does not appear among the traced values.
  EXPECT_EQ(Count("500 QVPAR::params_cast: key_body"), 0u);
  EXPECT_EQ(Count("(QVCONN_QEL_PROXY_CERTS_ARRAY): size = 2"), 2u);
  EXPECT_EQ(Count("500 Try to set BLOB of policy: QelProxy"), 1u);
}

TEST_F(QelProxyObjectConverterTest, AbsentKeyValuesKeepTheirDefaults) {
  const struct {
    // Each row removes one value and expects the default key {1, 2, 3, 4, bytes} with just that
    // field zero or empty. These values are optional, unlike the address, the ports and the key
    // array.
    const char* absent;
    std::function<void(ServerProxy&)> drop;
    S::CryptoKey expected;
  } cases[] = {
      {"key_type", [](ServerProxy& p) { p.key_type.reset(); }, {0, 2, 3, 4, {0xC0, 0xDE}}},
      {"key_id", [](ServerProxy& p) { p.key_id.reset(); }, {1, 0, 3, 4, {0xC0, 0xDE}}},
      {"create_time", [](ServerProxy& p) { p.create_time.reset(); }, {1, 2, 0, 4, {0xC0, 0xDE}}},
      {"ttl", [](ServerProxy& p) { p.ttl.reset(); }, {1, 2, 3, 0, {0xC0, 0xDE}}},
      {"cert", [](ServerProxy& p) { p.cert.reset(); }, {1, 2, 3, 4, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.absent);
    ServerProxy proxy;
    c.drop(proxy);
    // The store is shared by all rows, so each write replaces the policy left by the row before.
    Put(ServerList({proxy}));
    const auto key = Written().ProxyInfo.Value.CryptoKey;
    EXPECT_EQ(key.Type, c.expected.Type);
    EXPECT_EQ(key.Id, c.expected.Id);
    EXPECT_EQ(key.CreationTime, c.expected.CreationTime);
    EXPECT_EQ(key.Ttl, c.expected.Ttl);
    EXPECT_EQ(key.Data, c.expected.Data);
  }
}

TEST_F(QelProxyObjectConverterTest, AMissingRequiredValueFailsTheWholeWriteAndChangesNothing) {
  S::QelProxyPolicy before;
  before.ProxyInfo.Value.Address = L"old";
  // A policy and a file are put in place beforehand, so that any partial write would be visible.
  store_->sections[15] = PolicyToBlob(before);
  const Blob old_file = {'o', 'l', 'd'};
  WriteWindowsFile(file_, old_file);

  const struct {
    const char* name;
    std::function<void(ServerProxy&)> spoil;
  } cases[] = {
      {"no address", [](ServerProxy& p) { p.address.reset(); }},
      {"no tcp_port", [](ServerProxy& p) { p.tcp_port.reset(); }},
      {"no udp_port", [](ServerProxy& p) { p.udp_port.reset(); }},
      {"no certs_arry", [](ServerProxy& p) { p.certs.reset(); }},
      {"a key without its body",
       [](ServerProxy& p) {
         p.certs = std::vector<ServerKey>{{1, 2, 3, 4, {}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProxy good;
    ServerProxy spoilt;
    spoilt.private_qel = Blob{'n', 'e', 'w'};
    c.spoil(spoilt);
    // The broken element comes second, after one that converts without trouble, so the whole list
    // has to be checked before anything is stored. The first element has no private settings, so a
    // write that reached the file step would have deleted the old file.
    auto params = ServerList({good, spoilt});
    if (std::string(c.name) == "a key without its body") {
      // The list's reader sees the key container; take its body away.
      auto elements = ListOf(params.get(), L"qel_proxy_list");
      auto keys = ListOf(elements[1].get(), L"certs_arry");
      // Works on the live containers inside params, so the converter sees the key without its
      // body.
      keys[0]->DeleteValue(L"key_body", false);
    }
    QVPAR::Params* unsupported = nullptr;
    EXPECT_THROW(converter_->PutToProduct(params.get(), &unsupported), std::exception);
    EXPECT_EQ(store_->writes, 0);
    EXPECT_EQ(Written().ProxyInfo.Value.Address, L"old");
    EXPECT_EQ(ReadHostFile(file_), old_file);
  }
  // A number sent as text is no number.
  auto params = ServerList({ServerProxy{}});
  // The text is not converted to a number. The type mismatch raises std::bad_cast, a different
  // failure from that of a missing value.
  SetText(ListOf(params.get(), L"qel_proxy_list")[0].get(), L"tcp_port", L"80");
  QVPAR::Params* unsupported = nullptr;
  EXPECT_THROW(converter_->PutToProduct(params.get(), &unsupported), std::bad_cast);
  EXPECT_EQ(store_->writes, 0);
}

TEST_F(QelProxyObjectConverterTest, AnEmptyOrMissingListIsRefused) {
  QVPAR::Params* unsupported = nullptr;
  try {
    // A list that is present but empty raises an SDK error. It is thrown as a pointer, so whoever
    // catches it has to release it.
    converter_->PutToProduct(ServerList({}).get(), &unsupported);
    ADD_FAILURE() << "no SDK error";
  } catch (QVERR::Error* error) {
    EXPECT_EQ(error->module(), "QVSTD");
    EXPECT_EQ(error->code(), 1199);
    EXPECT_EQ(error->argument(), "");
    error->Release();
  }
  EXPECT_EQ(Count("200 Cant get name QVCONN_QEL_PROXY_INFO_LIST from Params"), 1u);
  try {
    // When the list is missing altogether, the reader's standard exception comes through
    // unchanged. It is the policy synchroniser that turns it into an SDK error.
    converter_->PutToProduct(NewSyncParams().get(), &unsupported);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Container params does not contain requested value.");
  }
  EXPECT_EQ(store_->writes, 0);
}

TEST_F(QelProxyObjectConverterTest, PrivateNetworkSettingsAreWrittenAndRemovedAsTheServerSays) {
  MakeQelFolder();
  ServerProxy proxy;
  proxy.private_qel = Blob{0x30, 0x82, 0x01, 0x00};
  // The bytes go to the file unchanged, besides being stored in the policy.
  Put(ServerList({proxy}));
  EXPECT_EQ(ReadHostFile(file_), *proxy.private_qel);
  EXPECT_EQ(Count("400 QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTING "
                  "save to " +
                  platform::WideToUtf8(file_)),
            1u);
  EXPECT_EQ(Count("400 QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTING "
                  "saved"),
            1u);

  // A shorter file replaces the longer one whole.
  proxy.private_qel = Blob{0x01};
  Put(ServerList({proxy}));
  EXPECT_EQ(ReadHostFile(file_), (Blob{0x01}));

  // Settings that are not sent mean that none apply, so the file is deleted and the policy's copy
  // emptied.
  proxy.private_qel.reset();
  Put(ServerList({proxy}));
  EXPECT_FALSE(WindowsFileExists(file_));
  EXPECT_TRUE(Written().ProxyInfo.Value.PrivateQel.empty());
  EXPECT_EQ(Count("300 QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTINGS "
                  "does not set"),
            1u);
  EXPECT_EQ(Count("400 QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTING "
                  "is empty"),
            1u);

  // A file that is already gone is no failure.
  Put(ServerList({proxy}));
  EXPECT_EQ(Count("unable to delete p7b"), 0u);
  // Each of the four Put calls stored the policy once, whatever happened to the file.
  EXPECT_EQ(store_->writes, 4);
}

// The file is written beside itself and renamed over: a link in its place is
// replaced, never written through, and no temporary file stays behind.
TEST_F(QelProxyObjectConverterTest, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
  MakeQelFolder();
  const auto host_file = platform::fs::ToHostPath(file_);
  // The link's target lies outside the "Qel" folder, so it does not count among the folder's
  // entries below.
  const auto target = host_file.parent_path().parent_path() / "elsewhere.bin";
  {
    // The inner block closes the stream, so "keep" is on disk before the link is made and used.
    std::ofstream out(target, std::ios::binary);
    out << "keep";
  }
  std::filesystem::create_symlink(target, host_file);
  ServerProxy proxy;
  proxy.private_qel = Blob{0x30, 0x82};
  Put(ServerList({proxy}));
  EXPECT_FALSE(std::filesystem::is_symlink(host_file));
  EXPECT_EQ(ReadHostFile(file_), *proxy.private_qel);
  std::ifstream in(target, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(host_file.parent_path())) {
    (void)entry;
    ++entries;
  }
  // One entry means just the settings file: a temporary file left behind would make it two.
  EXPECT_EQ(entries, 1u);
}

TEST_F(QelProxyObjectConverterTest, FileFailuresAreLoggedAndThePolicyIsStillWritten) {
  // No "Qel" folder: the file cannot be created.
  ServerProxy proxy;
  proxy.private_qel = Blob{0x42};
  Put(ServerList({proxy}));
  EXPECT_EQ(store_->writes, 1);
  // The policy keeps the bytes although the file could not be made, so a later read can still
  // return them.
  EXPECT_EQ(Written().ProxyInfo.Value.PrivateQel, (Blob{0x42}));
  EXPECT_EQ(Count("200 QelProxyObjectConverter::TranslateFromRzToBl: extract PQEL settings from "
                  "binary failed: "),
            1u);
  EXPECT_EQ(Count("Unable to create p7b file"), 1u);

  // A folder in the file's place cannot be deleted as a file.
  std::filesystem::create_directories(platform::fs::ToHostPath(file_));
  proxy.private_qel.reset();
  Put(ServerList({proxy}));
  EXPECT_EQ(store_->writes, 2);
  EXPECT_EQ(Count("300 QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTING "
                  "unable to delete p7b: error=0x"),
            1u);
}

TEST_F(QelProxyObjectConverterTest, WrittenThenReadGivesTheListWithTheSettingsInEveryElement) {
  MakeQelFolder();
  ServerProxy first;
  first.certs = std::vector<ServerKey>{{5, 6, 7, 8, {0x01, 0x02}}};
  // Given to the first element alone. They are kept in the main proxy, and the read copies them
  // into every element, the second included.
  first.private_qel = Blob{'q'};
  ServerProxy second;
  second.address = L"10.0.0.2";
  second.tcp_port = 0;
  second.key_id.reset();
  Put(ServerList({first, second}));

  ParamsPtr params = Get();
  ASSERT_TRUE(params);
  EXPECT_EQ(NamesOf(params.get()), (std::vector<std::wstring>{L"qel_proxy_list"}));
  const auto elements = ListOf(params.get(), L"qel_proxy_list");
  ASSERT_EQ(elements.size(), 2u);
  // The order matters as well as the names, since the two vectors are compared position by
  // position.
  const std::vector<std::wstring> names = {L"address",    L"tcp_port",     L"udp_port", L"key_type",
                                           L"key_id",     L"create_time",  L"ttl",      L"cert",
                                           L"certs_arry", L"nqel_settings"};
  for (const auto& element : elements) {
    EXPECT_EQ(NamesOf(element.get()), names);
    EXPECT_EQ(BytesOf(element.get(), L"nqel_settings"), (Blob{'q'}));
  }
  EXPECT_EQ(TextOf(elements[0].get(), L"address"), L"10.0.0.1");
  EXPECT_EQ(IntOf(elements[0].get(), L"tcp_port"), 7000);
  EXPECT_EQ(IntOf(elements[0].get(), L"udp_port"), 7001);
  EXPECT_EQ(IntOf(elements[0].get(), L"key_type"), 1);
  EXPECT_EQ(IntOf(elements[0].get(), L"key_id"), 2);
  EXPECT_EQ(IntOf(elements[0].get(), L"create_time"), 3);
  EXPECT_EQ(IntOf(elements[0].get(), L"ttl"), 4);
  EXPECT_EQ(BytesOf(elements[0].get(), L"cert"), (Blob{0xC0, 0xDE}));
  const auto keys = ListOf(elements[0].get(), L"certs_arry");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(
      NamesOf(keys[0].get()),
      (std::vector<std::wstring>{L"key_type", L"key_id", L"create_time", L"ttl", L"key_body"}));
  EXPECT_EQ(IntOf(keys[0].get(), L"key_type"), 5);
  EXPECT_EQ(IntOf(keys[0].get(), L"ttl"), 8);
  EXPECT_EQ(BytesOf(keys[0].get(), L"key_body"), (Blob{0x01, 0x02}));
  EXPECT_EQ(TextOf(elements[1].get(), L"address"), L"10.0.0.2");
  EXPECT_EQ(IntOf(elements[1].get(), L"tcp_port"), 0);
  // The server did not send this id, but the read sends it as an explicit 0: default key values
  // are not left out on the way back.
  EXPECT_EQ(IntOf(elements[1].get(), L"key_id"), 0);
  EXPECT_TRUE(ListOf(elements[1].get(), L"certs_arry").empty());
  // The one write is the Put above, so reading does not store anything.
  EXPECT_EQ(store_->writes, 1);
}

TEST_F(QelProxyObjectConverterTest, NumbersAboveTheSignedRangeCrossUnchanged) {
  ServerProxy proxy;
  // The container's numbers are signed while the policy's are unsigned. 0xF0000000 travels as
  // -268435456, and going through a 32-bit type gives that value even where long has 64 bits.
  proxy.create_time = static_cast<long>(static_cast<std::int32_t>(0xF0000000u));
  Put(ServerList({proxy}));
  EXPECT_EQ(Written().ProxyInfo.Value.CryptoKey.CreationTime, 0xF0000000u);
  ParamsPtr params = Get();
  ASSERT_TRUE(params);
  const auto elements = ListOf(params.get(), L"qel_proxy_list");
  ASSERT_EQ(elements.size(), 1u);
  // Casting back to 32 unsigned bits recovers the original number from the negative one.
  EXPECT_EQ(static_cast<std::uint32_t>(IntOf(elements[0].get(), L"create_time")), 0xF0000000u);
}

TEST_F(QelProxyObjectConverterTest, AProductWithoutProxiesGivesAnEmptyList) {
  {
    // Nothing is stored at this point, so a default policy is made and its proxy list is empty.
    ParamsPtr params = Get();
    ASSERT_TRUE(params);
    EXPECT_TRUE(ListOf(params.get(), L"qel_proxy_list").empty());
  }
  // A refused read is no empty list.
  store_->refuse = 5;
  // Code 5 is a refusal, so the caller gets an error and not a list that looks empty. The single
  // "Make default policy" line below belongs to the first read.
  ExpectSdkError([&] { Get(); }, 1186, "");
  EXPECT_EQ(Count("400 Policy dosent exist. Make default policy for section: QelProxy"), 1u);
  EXPECT_EQ(Count("200 Cant get BLOB of policy from BL: Error code: 5"), 1u);

  // A main proxy without private-network settings sends none.
  S::QelProxyPolicy stored;
  stored.ProxyInfoList.Value.push_back(std::make_shared<S::ProxyInfo>());
  // The refusal has to be lifted first, or the next read would fail before reaching the stored
  // blob.
  store_->refuse = 0;
  store_->sections[15] = PolicyToBlob(stored);
  ParamsPtr params = Get();
  ASSERT_TRUE(params);
  const auto elements = ListOf(params.get(), L"qel_proxy_list");
  ASSERT_EQ(elements.size(), 1u);
  // Empty private settings are left out altogether and not sent as an empty value.
  EXPECT_FALSE(elements[0]->HasValue(L"nqel_settings"));
  // This is the address of a ProxyInfo that was never filled in, and it passes through the read
  // unchanged.
  EXPECT_EQ(TextOf(elements[0].get(), L"address"), L"0.0.0.0");
  EXPECT_EQ(store_->writes, 0);
}

}  // namespace
}  // namespace VELTA::CVN::Facade
