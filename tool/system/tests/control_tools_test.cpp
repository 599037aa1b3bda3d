// The control side's error, token and authorization tools.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/runtime.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/sddl.h"
#include "platform/security/thread_token.h"
#include "tool/system/authorization.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system/winapi_service.h"

namespace {

namespace sec = platform::security;

sec::Identity Nobody() {
  return sec::Identity{65534, 65534, {}};
}

std::string NobodySid() {
  const std::wstring sid = sec::ConvertSidToStringSid(sec::SidFromUid(65534));
  return std::string(sid.begin(), sid.end());
}

TEST(ControlTools, ProductErrorsCarryTheirAreaAndSubcode) {
  const VELTA::ProductError own(17, "velta\\agent", 12, "Access Manager not initialized");
  ASSERT_TRUE(own.context());
  EXPECT_STREQ(own.context()->name(), "ProductError");
  EXPECT_EQ(own.area(), 4u);
  EXPECT_EQ(own.code(), 17u);
  const VELTA::ProductError control(2, 9, "insufficient privileges", "velta\\rpc", 40);
  EXPECT_EQ(control.area(), 2u);
  EXPECT_EQ(control.code(), 9u);
  EXPECT_EQ(control.context()->description(), "insufficient privileges");
  // A copy shares the context.
  const VELTA::ProductError copy = control;
  EXPECT_EQ(copy.context().get(), control.context().get());
}

TEST(ControlTools, LastErrorTextNamesTheSourceLineAndCode) {
  try {
    winapi::throw_last_error(1309, 77, "tool\\system\\authorization");
    FAIL() << "no exception";
  } catch (const winapi::last_error& e) {
    EXPECT_STREQ(e.what(),
                 "winapi error occured at source tool\\system\\authorization(77): error code 1309");
    EXPECT_EQ(e.code(), 1309u);
  }
}

TEST(ControlTools, NewUuidIsBracedLowerCaseAndFresh) {
  const std::wregex form(L"\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}");
  std::set<std::wstring> seen;
  for (int i = 0; i < 16; ++i) {
    const std::wstring uuid = winapi::new_uuid();
    EXPECT_EQ(uuid.size(), 38u);
    EXPECT_TRUE(std::regex_match(uuid, form)) << std::string(uuid.begin(), uuid.end());
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(ControlTools, ImpersonationGuardRestoresTheTokenOfItsFirstCall) {
  ASSERT_FALSE(sec::IsImpersonating());
  const sec::Token nobody = sec::TokenFromIdentity(Nobody());
  const sec::Token root = sec::TokenFromIdentity(sec::Identity{0, 0, {}});
  {
    winapi::impersonation_guard guard;
    guard.impersonate(nobody);
    std::wstring name;
    ASSERT_EQ(sec::GetUserName(&name), ERROR_SUCCESS);
    EXPECT_NE(name, L"SYSTEM");
    guard.impersonate(root);
    EXPECT_TRUE(sec::IsImpersonating());
  }
  // The thread did not impersonate before the first call: it does not now.
  EXPECT_FALSE(sec::IsImpersonating());

  ASSERT_EQ(sec::SetThreadToken(&nobody), ERROR_SUCCESS);
  {
    winapi::impersonation_guard guard;
    guard.impersonate(root);
    winapi::impersonation_guard::revert();
    EXPECT_FALSE(sec::IsImpersonating());
  }
  sec::Token restored;
  ASSERT_EQ(sec::OpenThreadToken(sec::TOKEN_QUERY, true, &restored), ERROR_SUCCESS);
  sec::Sid user;
  ASSERT_EQ(sec::GetTokenUser(restored, &user), ERROR_SUCCESS);
  EXPECT_EQ(user, sec::SidFromUid(65534));
  sec::RevertToSelf();

  // A token without TOKEN_IMPERSONATE cannot be put on the thread.
  winapi::impersonation_guard guard;
  try {
    guard.impersonate(sec::Token(nobody.object(), sec::TOKEN_QUERY));
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_NE(
        std::string(e.what()).find("cannot assign an impersonation token to the current thread"),
        std::string::npos);
  }
}

TEST(ControlTools, RevertingWithoutAnRpcCallIsProductError5) {
  try {
    VELTA::BL::RevertClientImpersonation(nullptr);
    FAIL() << "no exception";
  } catch (const VELTA::ProductError& e) {
    EXPECT_EQ(e.code(), 5u);
    EXPECT_EQ(e.context()->description(), "cannot revert RPC client impersonation");
  }
}

// The product rights of a descriptor for the thread's impersonation token.
class PrivateSecurityTest : public ::testing::Test {
 protected:
  void TearDown() override { sec::RevertToSelf(); }
  static void Impersonate(const sec::Identity& identity) {
    const sec::Token token = sec::TokenFromIdentity(identity);
    ASSERT_EQ(sec::SetThreadToken(&token), ERROR_SUCCESS);
  }
};

TEST_F(PrivateSecurityTest, ChecksAllAndAnyRightsOfTheEffectiveToken) {
  winapi::authorization::private_security rights;
  rights.set_sddl("O:SYG:BAD:(A;;0xf07fe;;;SY)(A;;0xf07fe;;;BA)(A;;0x8;;;" + NobodySid() + ")");
  struct Case {
    bool root;
    bool any;
    DWORD mask;
    bool granted;
  };
  const Case cases[] = {
      {true, false, 0xF07FE, true},      {true, false, 0x10000000, false},
      {false, false, 0x8, true},         {false, false, 0xC, false},
      {false, true, 0x607FE, true},      {false, true, 0x4, false},
      {false, true, 0x2000000, true},    {true, true, 0x2000000, true},
      {false, false, 0x80000000, false},  // GENERIC_READ maps to 0x20288
  };
  for (const auto& c : cases) {
    Impersonate(c.root ? sec::Identity{0, 0, {}} : Nobody());
    EXPECT_EQ(c.any ? rights.check_any(c.mask) : rights.check_all(c.mask), c.granted)
        << c.root << " " << c.any << " " << std::hex << c.mask;
  }
  rights.set_sddl("O:SYG:BAD:(A;;0xf07fe;;;SY)");
  Impersonate(Nobody());
  EXPECT_FALSE(rights.check_any(0x2000000));
}

TEST_F(PrivateSecurityTest, AThreadThatDoesNotImpersonateIsRefused) {
  winapi::authorization::private_security rights;
  try {
    rights.check_all(0x8);
    FAIL() << "no exception";
  } catch (const winapi::last_error& e) {
    EXPECT_EQ(e.code(), 1309u);
  }
}

TEST_F(PrivateSecurityTest, AFailedTextLeavesTheDescriptorAndAssignmentCopies) {
  winapi::authorization::private_security rights;
  rights.set_sddl("O:SYG:BAD:(A;;0x8;;;" + NobodySid() + ")");
  try {
    rights.set_sddl("O:SYG:BAD:(A;;0x8;;;Nobody)");
    FAIL() << "no exception";
  } catch (const winapi::last_error& e) {
    EXPECT_EQ(e.code(), ERROR_INVALID_ACL);
  }
  winapi::authorization::private_security copy(sec::TokenFromIdentity(Nobody()));
  copy = rights;
  Impersonate(Nobody());
  EXPECT_TRUE(rights.check_all(0x8));
  EXPECT_TRUE(copy.check_all(0x8));
}

class ServiceSecurityTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    platform::scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }
};

TEST_F(ServiceSecurityTest, SetsTheDaclOnlyAndNamesTheFailedStep) {
  namespace scmt = platform::scm::testing;
  ASSERT_EQ(scmt::InstallInProcessFake(L"velta", scmt::FakeServiceScript{}), ERROR_SUCCESS);
  void* sd = nullptr;
  ASSERT_TRUE(sec::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "O:BAG:BAD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;LC;;;BU)", 1, &sd, nullptr));
  winapi::service::set_service_security(L"velta", sd);
  platform::scm::ScManager manager = winapi::sc_manager();
  platform::scm::ScService service = winapi::open_service(manager, L"velta", sec::READ_CONTROL);
  std::vector<BYTE> bytes;
  ASSERT_EQ(platform::scm::QueryServiceObjectSecurity(
                service, sec::OWNER_SECURITY_INFORMATION | sec::DACL_SECURITY_INFORMATION, &bytes),
            ERROR_SUCCESS);
  sec::SecurityDescriptor stored;
  ASSERT_EQ(sec::FromSelfRelative(bytes.data(), bytes.size(), &stored), ERROR_SUCCESS);
  EXPECT_NE(stored.owner, sec::BuiltinAdministratorsSid());
  ASSERT_TRUE(stored.dacl);
  EXPECT_EQ(stored.dacl->size(), 2u);
  try {
    winapi::service::set_service_security(L"tiburn", sd);
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_NE(std::string(e.what()).find("set_service_security:OpenService failed"),
              std::string::npos);
  }
  platform::LocalFree(sd);
}

}  // namespace
