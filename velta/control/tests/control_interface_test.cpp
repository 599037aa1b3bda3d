#include "velta/control/tests/control_fixture.h"

namespace VELTA::BL {
namespace {

using namespace control_testing;
namespace rpc = platform::rpc;
namespace sec = platform::security;
namespace cr = ControlRpc;

// ---- Identity, numbers and the security callback.

TEST_F(ControlInterfaceTest, ProceduresWithoutARoutineAndNumbersBeyondTheTableAreOutOfRange) {
  RawClient client;
  rpc::ContextHandle context{};
  for (std::uint16_t procedure : {60, 61, 64, 67, 71, 200})
    EXPECT_EQ(client.Call(procedure, &context).status, 1745u) << procedure;
  // A procedure of the table gets its answer.
  EXPECT_EQ(client.Call<5>(nullptr).status, rpc::RPC_S_OK);
}

TEST_F(ControlInterfaceTest, OnlyPacketPrivacyWithWinNtOrKerberosReachesARoutine) {
  for (unsigned long level : {rpc::RPC_C_AUTHN_LEVEL_CONNECT, rpc::RPC_C_AUTHN_LEVEL_PKT,
                              rpc::RPC_C_AUTHN_LEVEL_PKT_INTEGRITY}) {
    RawClient client(level);
    EXPECT_EQ(client.Call<5>(nullptr).status, static_cast<rpc::RPC_STATUS>(ERROR_ACCESS_DENIED))
        << level;
  }
  EXPECT_EQ(agent_.routine_calls.load(), 0);
  RawClient client;
  const Answer answer = client.Call<5>(nullptr);
  EXPECT_EQ(answer, Ok(0));
  EXPECT_GT(agent_.routine_calls.load(), 0);
}

TEST(Win32ErrorToProductErrorTable, MapsEveryListedErrorAndTheRestToMinusOne) {
  const std::pair<DWORD, std::int16_t> cases[] = {
      {0, 0},  {2, 10},  {3, 10},    {1168, 10}, {1169, 10}, {5, 5},    {32, 5},
      {87, 6}, {160, 6}, {1326, 15}, {1, -1},    {6, -1},    {1722, -1}};
  for (const auto& [error, code] : cases) EXPECT_EQ(Win32ErrorToProductError(error), code) << error;
}

TEST(ProductServiceCaller, OnlyLocalSystemTheServicesOwnAccountAndTheTwoProductServicesAreTrusted) {
  const sec::Identity self = sec::CurrentProcessIdentity();
  const std::uint32_t other = self.uid == kNobody ? kNobody - 1 : kNobody;
  struct Case {
    sec::Token token;
    bool trusted;
  };
  const Case cases[] = {
      {sec::TokenFromIdentity({0, 0, {}}), true},
      {sec::TokenFromIdentity(self), true},
      {sec::TokenFromIdentity({other, other, {}}), false},
      {sec::ServiceTokenFromIdentity({other, other, {}}, L"dorran"), true},
      {sec::ServiceTokenFromIdentity({other, other, {}}, L"velta"), true},
      {sec::ServiceTokenFromIdentity({other, other, {}}, L"tiburn"), false},
  };
  for (const Case& c : cases) {
    rpc::CallContext call;
    call.token = c.token;
    ASSERT_EQ(sec::GetTokenIdentity(c.token, &call.caller), ERROR_SUCCESS);
    EXPECT_EQ(IsProductServiceCaller(call), c.trusted) << call.caller.uid;
  }
}

// ---- Rights of an ordinary account.

TEST_F(ControlInterfaceTest, AnAccountWithoutRightsGetsNineAndAtLevelFiveNoRoutineRuns) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  const auto lines = AsNobody({"raw:2", "raw:5", "raw:24:" + HexOf(cr::LongArg{4}), "weak:5"});
  EXPECT_EQ(Results(lines), (std::vector<std::int16_t>{9, 9, 9, 5}));
}

TEST_F(ControlInterfaceTest, ReadRightReadsSectionFourButNeitherWritesNorReadsTheRightsSection) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0x8");
  const Bytes section4 = SettingsBlob(Settings::MessageBrokerSettings{});
  const auto lines = AsNobody(
      {"register", "get-settings:4", "set-settings:4:" + Hex(section4), "get-settings:10"});
  EXPECT_EQ(Results(lines), (std::vector<std::int16_t>{0, 0, 9, 9}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(' '), std::string::npos) << "section 4 comes with its bytes";
}

TEST_F(ControlInterfaceTest, ReadControlAlonePassesTheAnyRightsProceduresAndNoOther) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0x20000");
  const auto lines = AsNobody({"raw:2", "raw:5", "raw:0", "raw:24:" + HexOf(cr::LongArg{4}),
                               "raw:7:" + HexOf(cr::TextArg{L"x"}), "raw:6"});
  EXPECT_EQ(Results(lines), (std::vector<std::int16_t>{0, 0, 0, 9, 9, 0}));
}

TEST_F(ControlInterfaceTest, TheRightsSectionNeedsReadControlBesideReadAndWriteDacBesideWrite) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0x2000C");
  const Bytes section10 = SettingsBlob(DefaultProductPermissionSettings());
  const std::string blob = Hex(section10);
  const auto lines = AsNobody({"register", "get-settings:10", "set-settings:10:" + blob,
                               "get-policy:10", "set-policy:10:" + blob, "set-settings:4:" + blob});
  const auto results = Results(lines);
  // Reading passes with 0x20000; writing needs 0x60000; no policy is stored;
  // another section needs no more than 0x4.
  EXPECT_EQ(results, (std::vector<std::int16_t>{0, 0, 9, 502, 9, -1}));
}

// ---- Contexts.

TEST_F(ControlInterfaceTest, UnregisterClientNullsTheHandleAndACallWithItGetsWrongContext) {
  RawClient client;
  rpc::ContextHandle context{};
  ASSERT_EQ(client.Call<2>(&context), Ok(0));
  ASSERT_NE(context, rpc::ContextHandle{});
  EXPECT_EQ(LiveSecurityContexts(), 1u);
  const rpc::ContextHandle kept = context;
  EXPECT_EQ(client.Call<6>(&context), Ok(0));
  EXPECT_EQ(context, rpc::ContextHandle{});
  EXPECT_EQ(LiveSecurityContexts(), 0u);
  // The null handle, the bytes of the closed context, and bytes never handed out.
  rpc::ContextHandle forged{};
  forged.fill(0x5A);
  for (rpc::ContextHandle bytes : {context, kept, forged}) {
    EXPECT_EQ(client.Call<6>(&bytes), Ok(16));
    EXPECT_EQ(client.Call<24>(&bytes, cr::LongArg{4}), Ok(16));
  }
  EXPECT_EQ(
      log().Matching("IRpcSystemMonitorAgentControl_UnregisterClient failed: wrong context").size(),
      3u);
  EXPECT_EQ(log()
                .Matching("IRpcSystemMonitorAgentControl_GetSettings: failed, section=4, "
                          "error=wrong RPC context")
                .size(),
            3u);
}

TEST_F(ControlInterfaceTest, AnotherClientsContextBytesAreNoContext) {
  RawClient owner, other;
  rpc::ContextHandle context{};
  ASSERT_EQ(owner.Call<2>(&context), Ok(0));
  rpc::ContextHandle borrowed = context;
  EXPECT_EQ(other.Call<24>(&borrowed, cr::LongArg{4}), Ok(16));
  EXPECT_EQ(other.Call<6>(&borrowed), Ok(16));
  // The owner's context is untouched.
  EXPECT_EQ(owner.Call<24>(&context, cr::LongArg{4}).result, 0);
  EXPECT_EQ(LiveSecurityContexts(), 1u);
}

TEST_F(ControlInterfaceTest, AClientThatDiesWithAContextIsRunDownOnce) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0x8");
  // The probe ends at once, holding its context.
  AsNobody({"raw:2", "exit"});
  // The line is written once the context left the table.
  const char* line = "IRpcSystemMonitorAgentControl_SecurityContextHandle_rundown: h=0x";
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !log().Matching(line).empty(); }));
  EXPECT_EQ(LiveSecurityContexts(), 0u);
  EXPECT_EQ(log().Matching(line).size(), 1u);
}

TEST_F(ControlInterfaceTest, CallsRacingUnregisterClientSeeTheContextOrWrongContext) {
  // Each round: readers call with the context while it is unregistered; under
  // AddressSanitizer a context freed too early shows as a fault.
  for (int round = 0; round < 20; ++round) {
    RawClient client;
    rpc::ContextHandle context{};
    ASSERT_EQ(client.Call<2>(&context), Ok(0));
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    std::atomic<int> odd{0};
    for (int i = 0; i < 4; ++i)
      readers.emplace_back([&, copy = context]() mutable {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < 20; ++n) {
          rpc::ContextHandle bytes = copy;
          const Answer answer = client.Call<0>(&bytes);
          if (answer.status != 0 || (answer.result != 0 && answer.result != 16)) ++odd;
        }
      });
    go = true;
    EXPECT_EQ(client.Call<6>(&context), Ok(0));
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(odd.load(), 0);
  }
  EXPECT_EQ(LiveSecurityContexts(), 0u);
}

TEST_F(ControlInterfaceTest,
       UnregisterAfterTheRundownAndTheRundownAfterUnregisterFreeNothingTwice) {
  {
    RawClient client;
    rpc::ContextHandle context{};
    ASSERT_EQ(client.Call<2>(&context), Ok(0));
    EXPECT_EQ(client.Call<6>(&context), Ok(0));
  }  // the association ends after the unregistration: nothing left to run down
  EXPECT_TRUE(log().Matching("SecurityContextHandle_rundown").empty());
  {
    RawClient client;
    rpc::ContextHandle context{};
    ASSERT_EQ(client.Call<2>(&context), Ok(0));
  }  // the association ends holding the context
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return !log().Matching("SecurityContextHandle_rundown").empty(); }));
  EXPECT_EQ(LiveSecurityContexts(), 0u);
  EXPECT_EQ(log().Matching("SecurityContextHandle_rundown").size(), 1u);
}

// ---- Password protection.

TEST_F(ControlInterfaceTest, APasswordSetByOneClientLocksOutTheOthersUntilTheyRegisterWithIt) {
  SystemMonitorAgentController setter, other, trusted;
  ASSERT_EQ(setter.RegisterClient(), 0);
  ASSERT_EQ(other.RegisterClient(), 0);
  ASSERT_EQ(trusted.RegisterTrustedClient(), 0);
  ASSERT_EQ(setter.SetSettings(11, SettingsBlob(PasswordOn(Digest(Wide(kPassword))))), 0);
  EXPECT_FALSE(agent_.stoppable.load());
  Bytes bytes;
  EXPECT_EQ(setter.GetSettings(4, bytes), 0);
  EXPECT_EQ(other.GetSettings(4, bytes), 15);
  EXPECT_EQ(trusted.GetSettings(4, bytes), 0);
  bool need = false;
  EXPECT_EQ(other.IsNeedCredential(need), 0);
  EXPECT_TRUE(need);
  EXPECT_EQ(other.RegisterClient(), 15);
  EXPECT_EQ(other.RegisterClientWithCredential(L"wrong"), 15);
  EXPECT_EQ(other.RegisterClientWithCredential(Wide(kPassword)), 0);
  EXPECT_EQ(other.GetSettings(4, bytes), 0);
  EXPECT_EQ(trusted.RegisterTrustedClient(), 0);
  EXPECT_EQ(trusted.GetSettings(4, bytes), 0);
  // Stoppable again only with the password.
  EXPECT_EQ(other.MakeServiceStoppable(L"wrong"), 15);
  EXPECT_EQ(other.MakeServiceStoppable(Wide(kPassword)), 0);
  EXPECT_TRUE(agent_.stoppable.load());
  // Protection off again: the service may be stopped.
  Settings::PasswordSettings off = PasswordOn(L"");
  off.UsePassword = Settings::LockableValue<bool>(false);
  EXPECT_EQ(setter.SetSettings(11, SettingsBlob(off)), 0);
  EXPECT_TRUE(agent_.stoppable.load());
  EXPECT_EQ(other.RegisterClient(), 0);
}

TEST_F(ControlInterfaceTest, TrustedContextsAndThePrivateKeyGoOnlyToLocalSystem) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0xC");
  SystemMonitorAgentController setter;
  ASSERT_EQ(setter.RegisterTrustedClient(), 0);
  ASSERT_EQ(setter.SetSettings(11, SettingsBlob(PasswordOn(Digest(Wide(kPassword))))), 0);
  Bytes key;
  EXPECT_EQ(setter.GetPrivateCryptoKeyForSettingsProtected(key), 0);
  EXPECT_EQ(key, agent_.crypto->GetProtectedPrivateKey());
  EXPECT_FALSE(key.empty());
  const auto lines = AsNobody({"register-trusted", std::string("register-password:") + kPassword,
                               "private-key", "public-key"});
  EXPECT_EQ(Results(lines), (std::vector<std::int16_t>{15, 0, 9, 0}));
  EXPECT_EQ(log().Matching("is no product service, registered untrusted").size(), 1u);
  EXPECT_EQ(log()
                .Matching("IRpcSystemMonitorAgentControl_GetPrivateCryptoKeyForSettingsProtected: "
                          "failed due error: ")
                .size(),
            1u);
}

TEST_F(ControlInterfaceTest, APasswordSectionWithoutAUsableDigestIsRefusedAndNothingIsStored) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  const auto before = Snapshot(drive_c());
  const std::wstring bad_digests[] = {L"", L"1234", L"PBKDF2-SHA512$5$" + std::wstring(128, L'A'),
                                      std::wstring(127, L'A') + L"Z"};
  for (const std::wstring& digest : bad_digests) {
    EXPECT_EQ(client.SetSettings(11, SettingsBlob(PasswordOn(digest))), 6);
    // Enforced values a client sends count for nothing.
    Settings::PasswordSettings forged = PasswordOn(digest);
    forged.UsePassword.Locked = true;
    forged.UsePassword.Enforced = false;
    EXPECT_EQ(client.SetSettings(11, SettingsBlob(forged)), 6);
  }
  EXPECT_EQ(client.SetSettings(11, {}), 6);
  EXPECT_EQ(Snapshot(drive_c()), before);
  EXPECT_EQ(log()
                .Matching("IRpcSystemMonitorAgentControl_SetSettings: failed, section=11, "
                          "error=6")
                .size(),
            8u);
  EXPECT_EQ(agent_.stop_switches.load(), 0);
}

// A rights text the access manager would refuse is refused to the caller with
// its code, and the stored section and the rights in force stay.
TEST_F(ControlInterfaceTest, ProductRightsThatCannotApplyAreRefusedWithTheirCodeAndNotStored) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  const auto before = Snapshot(drive_c());
  const struct {
    std::wstring rights;
    std::int16_t code;
  } cases[] = {
      {L"D:NO_ACCESS_CONTROL", 1336},  // a NULL DACL: every right to every account
      {L"D:(A;;0x8;;;S-1-5-21-1-2-3-1001)", 6},  // the service's own account left without rights
      {L"D:(A;;0x8;;;XX)", 1336},  // an account alias the text form does not have
  };
  for (const auto& c : cases) {
    Settings::ProductPermissionSettings section = DefaultProductPermissionSettings();
    section.ProductRights = c.rights;
    EXPECT_EQ(client.SetSettings(10, SettingsBlob(section)), c.code) << platform::WideToUtf8(c.rights);
  }
  EXPECT_EQ(Snapshot(drive_c()), before);
  EXPECT_EQ(log().Matching("IRpcSystemMonitorAgentControl_SetSettings: failed, section=10").size(), 3u);
  EXPECT_EQ(client.SetSettings(10, SettingsBlob(DefaultProductPermissionSettings())), 0);
}

// ---- Settings and policies.

TEST_F(ControlInterfaceTest, BlobsThatAreNoContainerOrOfAnotherVersionChangeNothingStored) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  const auto before = Snapshot(drive_c());
  Bytes wrong_version = BlobOf([](auto& c) {
    Settings::WriteVersionInfo(c, cctool::Serialization::VersionInfo{2, 0});
  });
  const Bytes blobs[] = {{1, 2, 3, 4, 5}, Bytes(64, 0xFF), wrong_version};
  for (const Bytes& blob : blobs) {
    EXPECT_EQ(client.SetSettings(4, blob), -1);
    EXPECT_EQ(client.SetPolicy(4, blob), -1);
  }
  EXPECT_EQ(Snapshot(drive_c()), before);
}

TEST_F(ControlInterfaceTest, SectionsWithoutSettingsOrPoliciesAnswerTheirCodes) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  Bytes bytes;
  const Bytes section4 = SettingsBlob(Settings::MessageBrokerSettings{});
  EXPECT_EQ(client.GetSettings(99, bytes), 504);
  EXPECT_EQ(client.GetSettings(21, bytes), 504);
  EXPECT_EQ(client.SetSettings(15, section4), 504);
  EXPECT_EQ(client.SetSettings(99, section4), 504);
  EXPECT_EQ(client.GetSettings(15, bytes), 0);  // never stored: the defaults
  EXPECT_EQ(client.GetPolicy(4, bytes), 502);
  EXPECT_EQ(client.RemovePolicy(4), 502);
  EXPECT_EQ(client.SetPolicy(12, section4), 501);
  EXPECT_EQ(client.SetPolicy(4, {}), 6);
  EXPECT_TRUE(log().Matching("IRpcSystemMonitorAgentControl_GetPolicy").empty());
  // Sections that take no policy.
  EXPECT_EQ(client.GetPolicy(12, bytes), 502);
  EXPECT_EQ(client.RemovePolicy(12), 502);
  EXPECT_EQ(client.GetPolicy(99, bytes), 502);
}

TEST_F(ControlInterfaceTest, APolicyIsStoredReadBackAndRemovedAndAPasswordPolicyNeedsADigest) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  Settings::MessageBrokerPolicy policy;
  policy.EnableOrsa.Value = true;
  policy.EnableOrsa.Mandatory = true;
  const Bytes blob = BlobOf([&](auto& c) { Settings::SerializePolicy(policy, c); });
  EXPECT_EQ(client.SetPolicy(4, blob), 0);
  Bytes read;
  EXPECT_EQ(client.GetPolicy(4, read), 0);
  EXPECT_EQ(read, blob);
  EXPECT_EQ(client.RemovePolicy(4), 0);
  EXPECT_EQ(client.GetPolicy(4, read), 502);
  // A policy that turns protection on without a usable digest.
  Settings::PasswordPolicy password;
  password.UsePassword.Value = true;
  password.UsePassword.Mandatory = true;
  for (const std::wstring& digest : {std::wstring(), std::wstring(L"not a digest")}) {
    password.PasswordHash.Value = digest;
    password.PasswordHash.Mandatory = true;
    EXPECT_EQ(
        client.SetPolicy(11, BlobOf([&](auto& c) { Settings::SerializePolicy(password, c); })), 6);
  }
  EXPECT_EQ(client.GetPolicy(11, read), 502);
  EXPECT_EQ(
      log().Matching("IRpcSystemMonitorAgentControl_SetPolicy: failed, section=11, error=6").size(),
      2u);
  // With a digest the policy is in force and the caller keeps working.
  password.PasswordHash.Value = Digest(Wide(kPassword));
  EXPECT_EQ(client.SetPolicy(11, BlobOf([&](auto& c) { Settings::SerializePolicy(password, c); })),
            0);
  EXPECT_FALSE(agent_.stoppable.load());
  EXPECT_EQ(client.GetPolicy(11, read), 0);
  SystemMonitorAgentController other;
  EXPECT_EQ(other.RegisterClient(), 15);
}

TEST_F(ControlInterfaceTest, AStoredPolicyThatCannotBeReadIs503) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  const Bytes blob =
      BlobOf([](auto& c) { Settings::SerializePolicy(Settings::MessageBrokerPolicy{}, c); });
  ASSERT_EQ(client.SetPolicy(4, blob), 0);
  // Damage the stored file and start the settings manager again, without its cache.
  int damaged = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(drive_c()))
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "Policy") {
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "<not a policy";
      ++damaged;
    }
  ASSERT_EQ(damaged, 1);
  agent_.manager->Deinit();
  agent_.manager = std::make_unique<SettingsManager>(&agent_, false);
  agent_.manager->Init();
  Bytes read;
  EXPECT_EQ(client.GetPolicy(4, read), 503);
  EXPECT_EQ(log().Matching("IRpcSystemMonitorAgentControl_GetPolicy: failed: ").size(), 1u);
}

TEST_F(ControlInterfaceTest, SettingsAndPoliciesGoThroughTheInterfaceWholeAndNameTheCaller) {
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0xC");
  Settings::MessageBrokerSettings broker;
  broker.EnableOrsa = Settings::LockableValue<bool>(true);
  const Bytes section4 = SettingsBlob(broker);
  const auto lines = AsNobody({"register", "set-settings:4:" + Hex(section4), "get-settings:4"});
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "0", "0 " + Hex(section4)}));
  Settings::MessageBrokerSettings stored;
  ASSERT_TRUE(agent_.manager->GetSettings(stored));
  EXPECT_TRUE(stored.EnableOrsa.Get());
  // The change record names the caller as DOMAIN\user.
  const sec::Token nobody = sec::TokenFromIdentity({kNobody, kNobody, {}});
  ASSERT_EQ(sec::SetThreadToken(&nobody), ERROR_SUCCESS);
  std::wstring account;
  ASSERT_EQ(sec::GetUserNameEx(sec::NameSamCompatible, &account), ERROR_SUCCESS);
  sec::RevertToSelf();
  bool named = false;
  for (const auto& [event, record] : agent_.notifier.events())
    if (event == 3 && record.section == 4) named = record.user == account;
  EXPECT_TRUE(named) << platform::WideToUtf8(account);
}

// The console gets a section without its secrets and writes it back without losing them; only
// trusted contexts see them, whatever rights the console has.
TEST_F(ControlInterfaceTest, SecretsGoToTrustedContextsOnlyAndAnEmptyOneSentBackKeepsTheStoredOne) {
  using Settings::ByteVector;
  using Settings::LockableValue;
  const ByteVector primary{'f', 'i', 'r', 's', 't'}, secondary{'s', 'e', 'c', 'o', 'n', 'd'};
  Settings::MdrServiceSettings mdr;
  mdr.UserId = LockableValue<std::wstring>(L"user");
  mdr.PrimarySecret = LockableValue<ByteVector>(primary);
  mdr.SecondarySecret = LockableValue<ByteVector>(secondary);
  SystemMonitorAgentController trusted, console;
  ASSERT_EQ(trusted.RegisterTrustedClient(), 0);
  ASSERT_EQ(console.RegisterClient(), 0);
  ASSERT_EQ(trusted.SetSettings(28, SettingsBlob(mdr)), 0);
  const auto read = [](SystemMonitorAgentController& client) {
    Bytes bytes;
    EXPECT_EQ(client.GetSettings(28, bytes), 0);
    Settings::MdrServiceSettings seen;
    Settings::DeserializeFull(seen, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    return seen;
  };
  Settings::MdrServiceSettings seen = read(console);
  EXPECT_TRUE(seen.PrimarySecret.Local.empty());
  EXPECT_TRUE(seen.SecondarySecret.Local.empty());
  EXPECT_EQ(seen.UserId.Get(), L"user");
  EXPECT_EQ(read(trusted).PrimarySecret.Get(), primary);

  // Another field changed by the console: both secrets stay.
  seen.UserId = LockableValue<std::wstring>(L"changed");
  ASSERT_EQ(console.SetSettings(28, SettingsBlob(seen)), 0);
  Settings::MdrServiceSettings stored;
  ASSERT_TRUE(agent_.manager->GetSettings(stored));
  EXPECT_EQ(stored.UserId.Get(), L"changed");
  EXPECT_EQ(stored.PrimarySecret.Get(), primary);
  EXPECT_EQ(stored.SecondarySecret.Get(), secondary);
  // A secret the console sets is taken as sent.
  const ByteVector replaced{'n', 'e', 'w'};
  seen.SecondarySecret = LockableValue<ByteVector>(replaced);
  ASSERT_EQ(console.SetSettings(28, SettingsBlob(seen)), 0);
  ASSERT_TRUE(agent_.manager->GetSettings(stored));
  EXPECT_EQ(stored.PrimarySecret.Get(), primary);
  EXPECT_EQ(stored.SecondarySecret.Get(), replaced);
  // A trusted context may empty a secret it was shown.
  Settings::MdrServiceSettings whole = read(trusted);
  whole.SecondarySecret = LockableValue<ByteVector>();
  ASSERT_EQ(trusted.SetSettings(28, SettingsBlob(whole)), 0);
  ASSERT_TRUE(agent_.manager->GetSettings(stored));
  EXPECT_TRUE(stored.SecondarySecret.Get().empty());

  // A console user of another account with the read right sees no secret either.
  if (!RootOnly()) GTEST_SKIP() << "needs root to run a client under another account";
  Grant(L"0xC");
  const auto lines = AsNobody({"register", "get-settings:28"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("0 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].find(Hex(primary)), std::string::npos) << lines[1];
}

// ---- Status procedures.

TEST_F(ControlInterfaceTest, StatusAndStatisticsAreTheSerializedRecordsAndAnAbsentBrokerIs17) {
  agent_.status.EdrStatus.Connected = true;
  agent_.statistics.NumSummary = 42;
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  Bytes status, statistics;
  EXPECT_EQ(client.GetProductAggregatedStatus(status), 0);
  EXPECT_EQ(status, BlobOf([&](auto& c) { Settings::Serialize(agent_.status, c); }));
  EXPECT_EQ(client.GetMessageBrokerStatistics(statistics), 0);
  EXPECT_EQ(statistics, BlobOf([&](auto& c) { Settings::Serialize(agent_.statistics, c); }));
  agent_.broker = false;
  EXPECT_EQ(client.GetMessageBrokerStatistics(statistics), 17);
  EXPECT_EQ(log()
                .Matching("IRpcSystemMonitorAgentControl_GetMessageBrokerStatistics failed: "
                          "error=Message Broker not initialized")
                .size(),
            1u);
}

TEST_F(ControlInterfaceTest, ThePublicKeyGoesToEveryRegisteredClient) {
  SystemMonitorAgentController client;
  Bytes key;
  ASSERT_EQ(client.RegisterClient(), 0);
  EXPECT_EQ(client.GetPublicCryptoKeyForSettings(key), 0);
  EXPECT_EQ(key, agent_.crypto->GetPublicKey());
  EXPECT_FALSE(key.empty());
}

// ---- Peers: the clients of the other deliverables against this server.

TEST_F(ControlInterfaceTest, TheServerAgentsProxyReadsAndWritesItsSections) {
  Agents::SystemMonitorAgentProxy proxy;  // registers as a trusted client
  ASSERT_NE(proxy.GetMessageBrokerSettings(), nullptr);
  EXPECT_NE(proxy.GetSelfDefenceSettings(), nullptr);
  EXPECT_NE(proxy.GetConnectionSettings(), nullptr);
  EXPECT_NE(proxy.GetProxySettings(), nullptr);
  // Every section at its defaults: no group to report.
  EXPECT_TRUE(proxy.GetLocalSettings().empty());

  Settings::PreventionSettings prevention;
  prevention.Enable = Settings::LockableValue<bool>(true);
  prevention.Base.Revision = Settings::LockableValue<std::uint64_t>(7);
  proxy.SetSettings(22, Settings::SettingsHolder<Settings::PreventionSettings>(prevention));
  const auto states = proxy.GetLocalSettings();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], (Agents::LocalSettingsState{Agents::LocalSettingsState::kPrevention,
                                                   Agents::LocalSettingsState::kEnabled, 7}));
  Settings::PreventionSettings stored;
  ASSERT_TRUE(agent_.manager->GetSettings(stored));
  EXPECT_TRUE(stored.Enable.Get());
}

TEST_F(ControlInterfaceTest, TheClientLibrarysCheckedCallsGetTheServersAnswers) {
  SystemMonitorAgentController client;
  EXPECT_EQ(client.RegisterClientChecked(L""), 0);
  Bytes key;
  EXPECT_EQ(client.GetPublicCryptoKeyForSettingsChecked(key), 0);
  EXPECT_EQ(key, agent_.crypto->GetPublicKey());
  // An untrusted context gets no private key, whatever its rights.
  EXPECT_EQ(client.GetPrivateCryptoKeyForSettingsProtectedChecked(key), 9);
  EXPECT_EQ(client.UnregisterClient(), 0);
  EXPECT_FALSE(client.registered());
  EXPECT_EQ(client.RegisterTrustedClient(), 0);
  EXPECT_EQ(client.GetPrivateCryptoKeyForSettingsProtectedChecked(key), 0);
  EXPECT_EQ(key, agent_.crypto->GetProtectedPrivateKey());
  EXPECT_EQ(LiveSecurityContexts(), 1u);
}

}  // namespace
}  // namespace VELTA::BL
