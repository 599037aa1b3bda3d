// The managed-detection service over a real settings manager and registry;
// the identity is checked against MD5 computed apart with OpenSSL.
#include "velta/mdrservice/mdr_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/base/os_identity.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "settings/settings_ser/mdr_settings.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL::testing {
namespace {

std::vector<std::uint8_t> Md5(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(16);
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_md5(), nullptr);
  return out;
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> Expected(const std::string& user, const std::vector<std::uint8_t>& sid,
                                   const std::string& upper_name) {
  std::vector<std::uint8_t> all = Bytes(user);
  all.insert(all.end(), sid.begin(), sid.end());
  const auto second = Md5(Bytes(upper_name));
  all.insert(all.end(), second.begin(), second.end());
  return Md5(all);
}

std::vector<std::uint8_t> Vec(const MdrService::MachineId& id) {
  return {id.begin(), id.end()};
}

class MdrHost : public MdrServiceHost {
 public:
  MdrHost(TestAgent& agent, SettingsManager& manager) : agent_(agent), manager_(manager) {}
  SettingsManager& GetSettingsManager() override { return manager_; }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  WorkQueue& GetWorkQueue() override { return agent_.GetWorkQueue(); }

 private:
  TestAgent& agent_;
  SettingsManager& manager_;
};

class MdrServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    platform::OsIdentity identity = platform::GetOsIdentity();
    identity.computer_name = L"HOST1";
    identity.dns_domain = L"corp.example";
    platform::SetOsIdentity(identity);
    manager_ = std::make_unique<SettingsManager>(&agent_, false);
    manager_->Init();
    manager_->InitComplete();
    host_ = std::make_unique<MdrHost>(agent_, *manager_);
    seen_ =
        agent_.GetSignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& s) {
          std::lock_guard lock(mutex_);
          sections_.push_back(s.section);
        });
  }
  void TearDown() override {
    service_.reset();
    seen_.Disconnect();
    manager_.reset();
    platform::ResetOsIdentity();
    StoreTest::TearDown();
  }
  void Start() {
    service_ = std::make_unique<MdrService>(*host_);
    service_->Initialize();
    service_->CompleteInitialization();
  }
  void StoreSection(bool enable, const std::wstring& user) {
    Settings::MdrServiceSettings s;
    ASSERT_TRUE(manager_->GetSettings(s));
    s.Enable.Local = enable;
    s.UserId.Local = user;
    ASSERT_TRUE(manager_->SetSettings(s));
  }
  // Waits until every job queued so far has run: a job posted now runs after them.
  void Drain() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(agent_.GetWorkQueue().Post([done] { done->store(true); }));
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return done->load(); }));
  }
  std::vector<std::uint32_t> Sections() {
    std::lock_guard lock(mutex_);
    return sections_;
  }
  static void SetSam(const std::vector<std::uint8_t>& v) {
    winapi::scoped_reg_key key(winapi::reg_create_key(
        HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", platform::registry::KEY_ALL_ACCESS));
    ASSERT_EQ(platform::registry::RegSetValueEx(key, L"V", platform::registry::REG_BINARY, v.data(),
                                                static_cast<DWORD>(v.size())),
              0);
  }
  static void SetInstall(const std::wstring& install_id) {
    winapi::scoped_reg_key key(
        winapi::reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install",
                               platform::registry::KEY_ALL_ACCESS));
    ASSERT_TRUE(winapi::reg_write_string(key, L"InstallID", install_id));
  }
  static void SetUniqueSensorId() {
    winapi::scoped_reg_key key(winapi::reg_create_key(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
        platform::registry::KEY_ALL_ACCESS));
    const DWORD one = 1;
    ASSERT_EQ(platform::registry::RegSetValueEx(key, L"EnableUniqueSensorId",
                                                platform::registry::REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&one), 4),
              0);
  }

  TestAgent agent_;
  std::unique_ptr<SettingsManager> manager_;
  std::unique_ptr<MdrHost> host_;
  std::unique_ptr<MdrService> service_;
  SignalConnection seen_;
  std::mutex mutex_;
  std::vector<std::uint32_t> sections_;
};

TEST(MdrServiceIdentity, MatchesAnIndependentDigestAndSeparatesUsersAndNames) {
  const std::vector<std::uint8_t> sid(12, 7);
  const auto id = MdrService::ComputeMachineId("user-1", sid, L"host1.corp.example");
  EXPECT_EQ(Vec(id), Expected("user-1", sid, "HOST1.CORP.EXAMPLE"));
  EXPECT_NE(id, MdrService::ComputeMachineId("user-2", sid, L"host1.corp.example"));
  EXPECT_NE(id, MdrService::ComputeMachineId("user-1", sid, L"host2.corp.example"));
  EXPECT_EQ(id, MdrService::ComputeMachineId("user-1", sid, L"HOST1.corp.EXAMPLE"));
}

// The first reload takes the section as it is, without raising anything; a
// change of Enable raises the dependent sections 3, 4 and 24.
TEST_F(MdrServiceTest, EnableChangeRaisesTheDependentSectionsAfterTheFirstReload) {
  SetSam(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  StoreSection(true, L"customer");
  Drain();  // the store's own announcement is out before the service listens
  Start();
  EXPECT_TRUE(service_->IsEnabled());
  EXPECT_EQ(service_->GetUserId(), "customer");
  const std::vector<std::uint8_t> sid = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Vec(service_->GetMachineId()), Expected("customer", sid, "HOST1.CORP.EXAMPLE"));
  EXPECT_EQ(log()
                .Matching("MDR Service: computerName=host1.corp.example, userId=customer, "
                          "machineSid=05060708090a0b0c0d0e0f10, machineSid2=")
                .size(),
            1u);
  // Only section 28 itself was announced so far.
  Drain();
  EXPECT_EQ(Sections(), std::vector<std::uint32_t>{28});

  StoreSection(false, L"customer");
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Sections().size() >= 5; }));
  EXPECT_EQ(Sections(), (std::vector<std::uint32_t>{28, 28, 3, 4, 24}));
  EXPECT_FALSE(service_->IsEnabled());
  // The same Enable again raises nothing more.
  StoreSection(false, L"other");
  Drain();
  EXPECT_EQ(service_->GetUserId(), "other");
  EXPECT_EQ(Sections().size(), 6u);
}

TEST_F(MdrServiceTest, UnreadableSamGivesZeroSidAndTheInstallationIdCanReplaceIt) {
  Start();
  EXPECT_FALSE(service_->IsEnabled());
  EXPECT_EQ(Vec(service_->GetMachineId()),
            Expected("", std::vector<std::uint8_t>(12, 0), "HOST1.CORP.EXAMPLE"));
  EXPECT_EQ(log().Matching("Unable to read SAM regkey:").size(), 1u);

  SetUniqueSensorId();
  // No installation id: the identity stays what it was.
  const auto before = service_->GetMachineId();
  service_->Reload();
  EXPECT_EQ(service_->GetMachineId(), before);

  SetInstall(L"01234567-89ab-cdef-0123-456789abcdef");
  service_->Reload();
  // The GUID in its in-memory order: the first three fields little-endian.
  const std::vector<std::uint8_t> install = {0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd,
                                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(Vec(service_->GetMachineId()), Expected("", install, "HOST1.CORP.EXAMPLE"));
  EXPECT_EQ(log()
                .Matching("MDR Service: used installId as machine sid installId="
                          "67452301ab89efcd0123456789abcdef")
                .size(),
            1u);
}

TEST_F(MdrServiceTest, ShortSamValueCountsAsNone) {
  SetSam({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::vector<std::uint8_t> sid;
  ASSERT_TRUE(MdrService::ReadMachineSid(&sid));
  EXPECT_EQ(sid, std::vector<std::uint8_t>(12, 0));
}

}  // namespace
}  // namespace VELTA::BL::testing
