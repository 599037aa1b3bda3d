#include "settings/serialization/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/settings_ser/sandbox_settings.h"

namespace VELTA::Settings {
namespace {

using Secrets = platform::testing::HostRootTest;

const ByteVector kClear{'s', 'e', 'c', 'r', 'e', 't'};

// Every secret the structures hold, at every nesting level, with a marker of its place.
template <class S>
std::vector<std::wstring> SecretNames(S& s) {
  std::vector<std::wstring> names;
  ForEachSecret(s, [&](ByteVector&, const wchar_t* name) { names.push_back(name); });
  return names;
}

TEST(SecretKeys, MarkExactlyTheSecretFields) {
  EXPECT_TRUE(IsSecretKey<MdrServiceSettings>(4));
  EXPECT_TRUE(IsSecretKey<MdrServiceSettings>(5));
  EXPECT_FALSE(IsSecretKey<MdrServiceSettings>(3));
  EXPECT_TRUE(IsSecretKey<CryptoKey>(5));
  EXPECT_TRUE(IsSecretKey<OrsaServerSettings>(12));
  EXPECT_FALSE(IsSecretKey<OrsaServerSettings>(5));  // the pinned certificate is public
  EXPECT_TRUE(HasSecrets<MessageBrokerSettings>());
  EXPECT_TRUE(HasSecrets<QelProxyPolicy>());
  EXPECT_TRUE(HasSecrets<SandBoxServerSettings>());
  EXPECT_TRUE(HasSecrets<ProxyProviderSettings>());
  EXPECT_FALSE(HasSecrets<NetworkIsolationSettings>());
  EXPECT_FALSE(HasSecrets<QelServiceSettings>());

  MdrServiceSettings mdr;
  EXPECT_EQ(SecretNames(mdr), (std::vector<std::wstring>{L"PrimarySecret", L"PrimarySecret",
                                                         L"SecondarySecret", L"SecondarySecret"}));
  MessageBrokerSettings broker;
  EXPECT_EQ(SecretNames(broker).size(), 4u);  // local and enforced of two servers
  QelProxySettings proxy;
  proxy.ProxyInfoList.Local.push_back(std::make_shared<ProxyInfo>());
  proxy.ProxyInfoList.Local[0]->CryptoKeys.push_back(std::make_shared<CryptoKey>());
  // ProxyInfo local and enforced (one key each), then the list entry's key and its further key.
  EXPECT_EQ(SecretNames(proxy).size(), 4u);
}

TEST(SecretKeys, WithholdingEmptiesEverySecretAndNothingElse) {
  SandBoxServerSettings s;
  s.CvnAuth.Local = {L"admin", kClear};
  s.CvnAuth.Enforced = {L"enforced", kClear};
  s.PinnedCertificate.Local = kClear;
  WithholdSecrets(s);
  EXPECT_TRUE(s.CvnAuth.Local.CvnPassword.empty());
  EXPECT_TRUE(s.CvnAuth.Enforced.CvnPassword.empty());
  EXPECT_EQ(s.CvnAuth.Local.CvnLogin, L"admin");
  EXPECT_EQ(s.PinnedCertificate.Local, kClear);
}

TEST(SecretKeys, AWithheldSecretSentBackEmptyTakesTheStoredOneAtItsPlace) {
  const ByteVector other{'o', 't', 'h', 'e', 'r'};
  SandBoxServerSettings stored;
  stored.CvnAuth.Local = {L"admin", kClear};
  stored.CvnAuth.Enforced = {L"enforced", other};
  SandBoxServerSettings incoming = stored;
  WithholdSecrets(incoming);
  incoming.CvnAuth.Local.CvnLogin = L"renamed";
  KeepWithheldSecrets(incoming, stored);
  EXPECT_EQ(incoming.CvnAuth.Local.CvnPassword, kClear);
  EXPECT_EQ(incoming.CvnAuth.Enforced.CvnPassword, other);
  EXPECT_EQ(incoming.CvnAuth.Local.CvnLogin, L"renamed");
  // A secret that is sent is kept as sent.
  incoming.CvnAuth.Local.CvnPassword = other;
  KeepWithheldSecrets(incoming, stored);
  EXPECT_EQ(incoming.CvnAuth.Local.CvnPassword, other);

  // Secrets in list entries come back at their places; an entry the stored
  // settings do not have gets nothing.
  QelProxySettings proxies;
  proxies.ProxyInfoList.Local.push_back(std::make_shared<ProxyInfo>());
  proxies.ProxyInfoList.Local[0]->CryptoKey.Data = kClear;
  QelProxySettings grown = proxies;
  grown.ProxyInfoList.Local[0] = std::make_shared<ProxyInfo>(*proxies.ProxyInfoList.Local[0]);
  WithholdSecrets(grown);
  grown.ProxyInfoList.Local.push_back(std::make_shared<ProxyInfo>());
  KeepWithheldSecrets(grown, proxies);
  EXPECT_EQ(grown.ProxyInfoList.Local[0]->CryptoKey.Data, kClear);
  EXPECT_TRUE(grown.ProxyInfoList.Local[1]->CryptoKey.Data.empty());
  EXPECT_EQ(proxies.ProxyInfoList.Local[0]->CryptoKey.Data, kClear);
}

TEST_F(Secrets, ProtectAndUnprotectRoundTrip) {
  const ByteVector stored = ProtectSecret(kClear, L"PrimarySecret");
  EXPECT_TRUE(IsProtectedSecret(stored));
  EXPECT_EQ(std::search(stored.begin(), stored.end(), kClear.begin(), kClear.end()), stored.end());
  EXPECT_EQ(UnprotectSecret(stored, L"PrimarySecret"), kClear);
  // Bound to its key: the same blob does not open under another field.
  EXPECT_THROW(UnprotectSecret(stored, L"SecondarySecret"), SecretProtectionError);
  // A changed blob does not open.
  ByteVector changed = stored;
  changed.back() ^= 1;
  EXPECT_THROW(UnprotectSecret(changed, L"PrimarySecret"), SecretProtectionError);
  // Empty stays empty; a clear value without the envelope reads as it stands.
  EXPECT_TRUE(ProtectSecret({}, L"PrimarySecret").empty());
  EXPECT_EQ(UnprotectSecret(kClear, L"PrimarySecret"), kClear);
}

TEST_F(Secrets, StructureWalksProtectAndReportClearValues) {
  MdrServiceSettings s;
  s.PrimarySecret.Local = kClear;
  s.SecondarySecret.Enforced = kClear;
  MdrServiceSettings stored = s;
  ProtectSecrets(stored);
  EXPECT_TRUE(IsProtectedSecret(stored.PrimarySecret.Local));
  EXPECT_TRUE(IsProtectedSecret(stored.SecondarySecret.Enforced));
  EXPECT_TRUE(stored.SecondarySecret.Local.empty());
  ProtectSecrets(stored);  // already protected values are not wrapped twice
  MdrServiceSettings opened = stored;
  EXPECT_FALSE(UnprotectSecrets(opened));
  EXPECT_EQ(opened.PrimarySecret.Local, kClear);
  EXPECT_EQ(opened.SecondarySecret.Enforced, kClear);
  MdrServiceSettings legacy = s;
  EXPECT_TRUE(UnprotectSecrets(legacy));
  EXPECT_EQ(legacy.PrimarySecret.Local, kClear);
}

}  // namespace
}  // namespace VELTA::Settings
