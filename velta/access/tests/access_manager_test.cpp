/*
 * Runs AccessManagerImpl against a test host: rights checks for impersonated users, password
 * checks with both digest forms, policies over local settings, and DACLs stored on fake services.
 * Settings reach the manager by a direct load or through a change signal, and the tests read the
 * outcome from return values, product error codes, log lines and the service store. Identity is
 * the state to watch: a test either impersonates on its thread or replaces the process identity,
 * and has to undo that before a step that should run under its own account.
 */
#include "velta/access/access_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/base/testing/wait.h"
#include "platform/scm/service_store.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/token.h"
#include "tool/system/hex_string.h"
#include "tool/system/winapi_service.h"
#include "velta/access/password_digest.h"
#include "velta/access/tests/access_fixture.h"

namespace VELTA::BL {
namespace {

namespace sec = platform::security;
namespace scm = platform::scm;
using platform::testing::WaitUntil;

// The manager is built here but not initialised, so a test decides itself whether to call Init,
// load one section or feed a signal by hand.
class AccessManagerTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    access_ = std::make_unique<AccessManagerImpl>(agent_);
  }
  void TearDown() override {
    // The manager was built on a reference to the agent, so it goes while the agent's settings
    // manager is still working; the base TearDown then shuts that down.
    access_.reset();
    scm::testing::StopAllServices();
    sec::testing::SetCurrentProcessIdentity(std::nullopt);
    AccessTest::TearDown();
  }
  // Returns 0 when the call succeeds. Just ProductError is caught, so another exception type
  // leaves the helper and fails the test instead of being mistaken for a code.
  static std::uint32_t ProductErrorCode(const std::function<void()>& call) {
    try {
      call();
    } catch (const ProductError& e) {
      return e.code();
    }
    return 0;
  }
  // The DACL stored for the service.
  static std::optional<std::vector<sec::Ace>> ServiceDacl(const wchar_t* name) {
    // Reads the descriptor back from the service store rather than from the access manager, so a
    // test sees what was really stored. The checks are EXPECT because ASSERT can't be used in a
    // function that returns a value.
    scm::ScService service = winapi::open_service(winapi::sc_manager(), name, sec::READ_CONTROL);
    std::vector<BYTE> bytes;
    EXPECT_EQ(scm::QueryServiceObjectSecurity(service, sec::DACL_SECURITY_INFORMATION, &bytes),
              ERROR_SUCCESS);
    sec::SecurityDescriptor sd;
    EXPECT_EQ(sec::FromSelfRelative(bytes.data(), bytes.size(), &sd), ERROR_SUCCESS);
    return sd.dacl;
  }

  std::unique_ptr<AccessManagerImpl> access_;
};

TEST_F(AccessManagerTest, RightsTableUnderTheDefaultAndAGrantedUser) {
  // `any` selects the check that is content with one right of the mask; without it the whole mask
  // is needed. With 0x8 granted to uid 65534, mask 0xC (0x8 and 0x4) is refused because 0x4 is
  // missing, while 0x607FE with `any` passes because it contains 0x8.
  struct Case {
    std::uint32_t uid;
    bool any;
    std::uint32_t mask;
    bool with_default;
    bool with_grant;
  };
  const Case cases[] = {
      {0, false, 0xF07FE, true, true},   {0, false, 0x8, true, true},
      {0, true, 0x607FE, true, true},    {0, true, 0x2000000, true, true},
      {65534, false, 0x8, false, true},  {65534, true, 0x607FE, false, true},
      {65534, false, 0xC, false, false}, {65534, true, 0x2000000, false, true},
      {65534, true, 0x4, false, false},
  };
  const std::wstring texts[] = {
      AccessManager::DefaultProductRights(),
      AccessManager::DefaultProductRights() + L"(A;;0x8;;;" + NobodySid() + L")"};
  // Round 0 uses the default text and round 1 the default plus the 0x8 entry, so the two rounds
  // differ by that entry alone. Each round replaces the rights set by the one before.
  for (int t = 0; t < 2; ++t) {
    access_->SetUserAccessRights(texts[t]);
    for (const auto& c : cases) {
      Impersonate(c.uid);
      const bool granted =
          c.any ? access_->CheckAnyPrivileges(c.mask) : access_->CheckPrivileges(c.mask);
      EXPECT_EQ(granted, t == 0 ? c.with_default : c.with_grant)
          << "text " << t << " uid " << c.uid << " mask " << std::hex << c.mask;
      // The next round sets the rights text, which should happen under the test's own identity and
      // not under the last case's uid.
      sec::RevertToSelf();
    }
  }
  // A thread that does not impersonate holds the primary token: refused, logged.
  log().clear();
  EXPECT_FALSE(access_->CheckPrivileges(0x8));
  EXPECT_FALSE(access_->CheckAnyPrivileges(0x607FE));
  // The two checks log under different texts, so one match for each shows that both refusals were
  // reported, and reported once.
  const auto all = log().Matching("AccessManager::CheckPrivileges failed: ");
  const auto any = log().Matching("internal error occured: ");
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(all[0].level, 100);
  EXPECT_NE(all[0].text.find("error code 1309"), std::string::npos) << all[0].text;
}

// Gives uid 65534 the right 0x8 first, then offers texts that must be refused. The final check for
// 0x8 would fail if a refused text had replaced the rights or put the default back, because the
// default gives that uid nothing here.
TEST_F(AccessManagerTest, ARefusedTextLeavesTheRightsInForce) {
  const std::wstring granted =
      AccessManager::DefaultProductRights() + L"(A;;0x8;;;" + NobodySid() + L")";
  access_->SetUserAccessRights(granted);
  // Refusals come in two kinds: an empty text and a text that lacks the product's own entries give
  // a product error code, while text that can't be parsed gives a runtime_error.
  EXPECT_EQ(ProductErrorCode([&] { access_->SetUserAccessRights(L""); }), 22u);
  EXPECT_EQ(ProductErrorCode([&] {
              access_->SetUserAccessRights(L"O:SYG:BAD:(A;;0x8;;;" + NobodySid() + L")");
            }),
            6u);
  EXPECT_THROW(access_->SetUserAccessRights(L"O:SYG:BAD:(A;;0x8;;;<a|b|c>)"), std::runtime_error);
  EXPECT_THROW(access_->SetUserAccessRights(L"O:SYG:BAD:(X;;0x8;;;SY)"), std::runtime_error);
  Impersonate(65534);
  EXPECT_TRUE(access_->CheckPrivileges(0x8));
  sec::RevertToSelf();
  // While the service stops, a text with unknown names is not applied.
  agent_.shutting_down = true;
  access_->SetUserAccessRights(L"O:SYG:BAD:(A;;0xf07fe;;;SY)(A;;0x4;;;<S-1-5-32-545|NoSuch>)");
  EXPECT_EQ(log().Matching("set user access rights to default value: skipped (shutdown)").size(),
            1u);
  Impersonate(65534);
  // Both halves matter. Keeping 0x8 shows that the default was not put in force, and lacking 0x4
  // shows that the new text was not applied either.
  EXPECT_TRUE(access_->CheckPrivileges(0x8));
  EXPECT_FALSE(access_->CheckPrivileges(0x4));
}

TEST_F(AccessManagerTest, PasswordTable) {
  const std::vector<std::uint8_t> salt = {0x01, 0x02, 0xA0, 0xFF};
  // The same four bytes as `salt`, written with mixed-case digits; the GetPasswordSalt check after
  // the loop shows that they parse to the same value.
  const std::wstring salt_text = L"0102a0FF";
  struct Case {
    bool use;
    std::wstring stored;
    std::wstring password;
    bool accepted;
  };
  const std::wstring legacy = access_->HashPassword(L"right", salt);
  const std::wstring fresh = PasswordDigest::Make(L"right", salt);
  const Case cases[] = {
      {false, L"", L"", true},
      {false, legacy, L"anything", true},
      {true, legacy, L"right", true},
      {true, legacy, L"wrong", false},
      {true, fresh, L"right", true},
      {true, fresh, L"Right", false},
      {true, L"", L"", false},
      {true, L"", L"right", false},
      {true, L"not a digest", L"right", false},
  };
  for (const auto& c : cases) {
    Settings::PasswordSettings settings;
    settings.UsePassword = c.use;
    settings.PasswordHash = c.stored;
    settings.PasswordSalt = salt_text;
    access_->SetPasswordSettings(settings);
    // A marker for the output argument. It may change only when protection is on and the password
    // is accepted; with protection off the check succeeds and the marker stays.
    std::wstring digest = L"kept";
    EXPECT_EQ(access_->IsNeedCredential(), c.use);
    EXPECT_EQ(access_->CheckPassword(c.password, digest), c.accepted)
        << std::string(c.password.begin(), c.password.end());
    EXPECT_EQ(digest, c.use && c.accepted ? c.stored : L"kept");
    // Contexts: any digest passes with protection off; on, only the stored
    // one, and never an empty one.
    EXPECT_EQ(access_->CheckCurrentDigest(c.stored), !c.use || !c.stored.empty());
    EXPECT_EQ(access_->CheckCurrentDigest(L""), !c.use);
  }
  EXPECT_EQ(legacy.size(), 128u);
  EXPECT_EQ(access_->GetPasswordSalt(), salt);

  Settings::PasswordSettings odd;
  odd.UsePassword = true;
  odd.PasswordHash = legacy;
  // Three digits don't make whole bytes, so the salt can't be converted. CheckPassword has to turn
  // that failure into a refusal and a log line, not let the exception out.
  odd.PasswordSalt = std::wstring(L"abc");
  access_->SetPasswordSettings(odd);
  std::wstring digest;
  EXPECT_FALSE(access_->CheckPassword(L"right", digest));
  const auto lines = log().Matching("CheckPassword failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "CheckPassword failed: hexStringToBytes: invalid arg");
  // Contexts that hold the digest still pass.
  EXPECT_TRUE(access_->CheckCurrentDigest(legacy));
}

// The local and policy values differ in all three fields. Mixing them would show: the policy's
// hash with the local salt 1122 would refuse the password "policy", and the local switch would
// leave protection off.
TEST_F(AccessManagerTest, LockedPasswordValuesWinOverLocalOnes) {
  const std::vector<std::uint8_t> salt = {0x11, 0x22};
  Settings::PasswordSettings settings;
  settings.UsePassword = false;
  settings.PasswordHash = access_->HashPassword(L"local", salt);
  settings.PasswordSalt = std::wstring(L"1122");
  ASSERT_TRUE(agent_.manager->SetSettings(settings));
  // A mandatory policy locks all three.
  Settings::PolicyHolder<Settings::PasswordPolicy> policy;
  policy.Get().UsePassword.Value = true;
  policy.Get().UsePassword.Mandatory = true;
  policy.Get().PasswordHash.Value = access_->HashPassword(L"policy", {0x33});
  policy.Get().PasswordHash.Mandatory = true;
  policy.Get().PasswordSalt.Value = L"33";
  policy.Get().PasswordSalt.Mandatory = true;
  agent_.manager->SetPolicy(policy);
  // Init was not called, so nothing reloads by itself and the section is loaded by hand after the
  // policy is in place.
  access_->LoadPasswordSettings();
  std::wstring digest;
  EXPECT_TRUE(access_->IsNeedCredential());
  EXPECT_FALSE(access_->CheckPassword(L"local", digest));
  EXPECT_TRUE(access_->CheckPassword(L"policy", digest));
  EXPECT_EQ(digest, policy.Get().PasswordHash.Value);
}

// Installs two fake services and starts only velta, so a change of service rights is tested on a
// running service and on a stopped one.
class ServiceRightsTest : public AccessManagerTest {
 protected:
  void SetUp() override {
    AccessManagerTest::SetUp();
    for (const wchar_t* name : {L"velta", L"dorran"})
      ASSERT_EQ(scm::testing::InstallInProcessFake(name, scm::testing::FakeServiceScript{}),
                ERROR_SUCCESS);
    winapi::start_service(L"velta");
    ASSERT_TRUE(scm::testing::WaitForServiceState(L"velta", scm::SERVICE_RUNNING));
  }
  // What uid 65534 may do with the velta service: query its status, stop it.
  static std::pair<DWORD, DWORD> NobodyQueryAndStop() {
    sec::testing::SetCurrentProcessIdentity(sec::Identity{65534, 65534, {}});
    scm::ScManager manager;
    scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager);
    scm::ScService query;
    DWORD queried = scm::OpenService(manager, L"velta", scm::SERVICE_QUERY_STATUS, &query);
    // The first code is a success only if the open and the status query both succeed.
    if (queried == ERROR_SUCCESS) {
      scm::ServiceStatus status;
      queried = scm::QueryServiceStatus(query, &status);
    }
    scm::ScService stop;
    const DWORD stopped = scm::OpenService(manager, L"velta", scm::SERVICE_STOP, &stop);
    sec::testing::SetCurrentProcessIdentity(std::nullopt);
    return {queried, stopped};
  }
  // A process of uid 65534 sends the controls to the velta service's own
  // control socket, which checks the caller against the stored DACL: the
  // child's exit status: 0 when interrogate was answered and stop refused
  // with 5, 1 otherwise, 253-255 when it could not talk to the socket.
  int NobodyProcessInterrogateAndStop() {
    const std::string path = scm::detail::ControlSocketPath(L"velta").string();
    // Search permission on the directory lets uid 65534 reach the socket below it; without it,
    // connect would fail before the service could judge the caller.
    std::filesystem::permissions(host_root(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once the process has given up uid 0 it may no longer change its
      // group ids. The child leaves through _exit throughout, so no test teardown runs in it.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(255);
      int codes[2] = {0, 0};
      const BYTE controls[2] = {scm::SERVICE_CONTROL_INTERROGATE, scm::SERVICE_CONTROL_STOP};
      for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(254);
        // The control code is the first of twelve request bytes and the rest are zero. The
        // answer's first two bytes are read as a little-endian error code, so 05 00 means 5,
        // access denied.
        BYTE request[12] = {controls[i]};
        BYTE reply[32] = {};
        if (::write(fd, request, sizeof request) != sizeof request ||
            ::read(fd, reply, sizeof reply) != 32)
          ::_exit(253);
        codes[i] = reply[0] | (reply[1] << 8);
        ::close(fd);
      }
      ::_exit(codes[0] == 0 && codes[1] == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child that was ended by a signal gives -1, which can't be confused with its exit statuses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Takes a decorated service text from the settings to the stored DACLs and then to what another
// account can really do. Refused texts follow, and the last count shows that they left the DACLs
// alone.
TEST_F(ServiceRightsTest, APermissionChangeReachesTheInstalledServices) {
  Settings::ProductPermissionSettings settings;
  settings.ServiceRights = std::wstring(
      L"O:SYG:SYD:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;<S-1-5-32-545|Users>)");
  settings.ProductRights = AccessManager::DefaultProductRights();
  ASSERT_TRUE(agent_.manager->SetSettings(settings));
  access_->Init();
  // A change of the section reaches the manager through the signal hub.
  ASSERT_TRUE(WaitUntil([&] { return NobodyQueryAndStop().first == ERROR_SUCCESS; }));
  EXPECT_EQ(NobodyQueryAndStop(), std::make_pair(DWORD{ERROR_SUCCESS}, DWORD{ERROR_ACCESS_DENIED}));
  // Switching to another uid in the child needs root, so the socket check is left out for other
  // users.
  if (::geteuid() == 0) {
    EXPECT_EQ(NobodyProcessInterrogateAndStop(), 0);
  }
  EXPECT_EQ(scm::testing::WaitForServiceState(L"velta", scm::SERVICE_RUNNING), true);
  const auto users = sec::BuiltinUsersSid();
  for (const wchar_t* name : {L"velta", L"dorran"}) {
    const auto dacl = ServiceDacl(name);
    ASSERT_TRUE(dacl);
    ASSERT_EQ(dacl->size(), 2u) << name;
    EXPECT_EQ((*dacl)[1].sid, users);
    // The entry's letters add up to this mask: CC 0x1, LC 0x4, SW 0x8, LO 0x80, CR 0x100 and RC
    // 0x20000 give 0x2018D. WP (0x20), the right to stop the service, is not among them, hence the
    // access denied above.
    EXPECT_EQ((*dacl)[1].mask, 0x2018Du);
  }
  // A service of the manager's list that isn't installed here costs a log line and doesn't keep
  // the others from getting their rights.
  EXPECT_FALSE(
      log().Matching("AccessManagerImpl::SetServiceRights() failed service 'tiburn': ").empty());

  // A malformed decoration is product error 23 and leaves the DACLs.
  log().clear();
  EXPECT_EQ(ProductErrorCode([&] { access_->SetServiceRights(L"D:(A;;CC;;;<a|b|c>)"); }), 23u);
  EXPECT_EQ(
      log()
          .Matching("AccessManagerImpl::SetServiceRights() failed: wrong decorated sddl format")
          .size(),
      1u);
  EXPECT_EQ(ServiceDacl(L"velta")->size(), 2u);
  EXPECT_EQ(ProductErrorCode([&] { access_->SetServiceRights(L"D:(A;;CC;;;QQ)"); }), 23u);
  EXPECT_EQ(ProductErrorCode([&] { access_->SetServiceRights(L""); }), 22u);
  EXPECT_EQ(ServiceDacl(L"velta")->size(), 2u);
  // Pairs with Init and ends the manager's work while the fake services still exist.
  access_->Close();
}

TEST_F(ServiceRightsTest, AnEmptyProductRightsTextKeepsTheRightsAndStillSetsTheServices) {
  access_->SetUserAccessRights(AccessManager::DefaultProductRights() + L"(A;;0x8;;;" + NobodySid() +
                               L")");
  Settings::ProductPermissionSettings settings;
  // Explicitly empty rather than unset; ServiceRights is left alone, so its default applies. The
  // load must log the refused product text and still go on to the services.
  settings.ProductRights = std::wstring();
  ASSERT_TRUE(agent_.manager->SetSettings(settings));
  access_->LoadPermissions();
  const auto failed = log().Matching("set new product permission failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 200);
  Impersonate(65534);
  EXPECT_TRUE(access_->CheckPrivileges(0x8));
  sec::RevertToSelf();
  // The default service text: interactive and service users query, others nothing.
  EXPECT_EQ(ServiceDacl(L"velta")->size(), 4u);
  EXPECT_EQ(NobodyQueryAndStop().first, ERROR_ACCESS_DENIED);
}

TEST_F(ServiceRightsTest, OwnerRightsApplyAndANullDaclIsRefusedAloud) {
  const std::wstring base = AccessManager::DefaultProductRights();
  // The owner rights alias is a product rights text like any other.
  access_->SetUserAccessRights(base + L"(A;;0x8;;;OW)");
  // A NULL DACL would give every right to every account: refused, the earlier
  // rights kept, and the refusal logged as an error with its code.
  access_->SetUserAccessRights(base + L"(A;;0x8;;;" + NobodySid() + L")");
  Settings::ProductPermissionSettings settings;
  // SDDL's way to write a NULL DACL, which is different from an empty one: an empty DACL grants
  // nothing.
  settings.ProductRights = std::wstring(L"D:NO_ACCESS_CONTROL");
  ASSERT_TRUE(agent_.manager->SetSettings(settings));
  access_->LoadPermissions();
  const auto failed = log().Matching("set new product permission failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 200);
  EXPECT_NE(failed[0].text.find("1336"), std::string::npos) << failed[0].text;
  Impersonate(65534);
  EXPECT_TRUE(access_->CheckPrivileges(0x8));
  // This check tells the kept rights from a NULL DACL, which would also have passed the one for
  // 0x8.
  EXPECT_FALSE(access_->CheckPrivileges(0x10));
  sec::RevertToSelf();
}

TEST_F(AccessManagerTest, OnlyItsTwoSectionsReloadAnything) {
  Settings::PasswordSettings settings;
  settings.UsePassword = true;
  settings.PasswordSalt = std::wstring(L"00");
  ASSERT_TRUE(agent_.manager->SetSettings(settings));
  // The manager hasn't subscribed, so the stored settings are unknown to it until a signal is
  // passed in by hand. Section 4 must leave the password switch off, and section 11 must load it.
  access_->OnSettingsChanged(ApplicationSettingsChangedSignal{4, 0, 0});
  EXPECT_FALSE(access_->IsNeedCredential());
  access_->OnSettingsChanged(ApplicationSettingsChangedSignal{11, 0, 0});
  EXPECT_TRUE(access_->IsNeedCredential());
}

}  // namespace
}  // namespace VELTA::BL
