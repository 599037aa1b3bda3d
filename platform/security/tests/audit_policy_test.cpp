/*
 * Checks the audit policy calls: the fixed table of categories and subcategories, the privilege
 * that guards reading and changing the policy, and the registry value behind a setting. Tests look
 * up a subcategory by name through Find, which walks Subcategories and Name, then pass its GUID to
 * Query or AuditSetSystemPolicy. Both need SeSecurityPrivilege enabled in the process token, so
 * SetSecurityPrivilege(true) has to come first. What the calls allocate is released with
 * AuditFree.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "platform/security/audit_policy.h"
#include "platform/security/token.h"

namespace platform::security {
namespace {

class AuditPolicyTest : public platform::testing::HostRootTest {
 protected:
  // The privilege sits in the process token, not in the fixture, so it would carry over to the
  // next test; QueryAndSetNeedTheSecurityPrivilegeEnabled starts by expecting it to be off.
  void TearDown() override {
    SetSecurityPrivilege(false);
    HostRootTest::TearDown();
  }

  static void SetSecurityPrivilege(bool enabled) {
    Token process;
    ASSERT_EQ(OpenCurrentProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &process),
              ERROR_SUCCESS);
    LUID luid{};
    ASSERT_EQ(LookupPrivilegeValue(L"SeSecurityPrivilege", &luid), ERROR_SUCCESS);
    bool not_all = false;
    // Attributes of 0 disable the privilege. not_all is not looked at, because TearDown comes
    // through here without root too, where the token lacks the privilege.
    ASSERT_EQ(
        AdjustTokenPrivileges(process, {{luid, enabled ? SE_PRIVILEGE_ENABLED : 0u}}, &not_all),
        ERROR_SUCCESS);
  }

  static std::vector<GUID> Subcategories(POLICY_AUDIT_EVENT_TYPE id) {
    GUID category{};
    EXPECT_TRUE(AuditLookupCategoryGuidFromCategoryId(id, &category));
    GUID* list = nullptr;
    ULONG count = 0;
    EXPECT_TRUE(AuditEnumerateSubCategories(&category, true, &list, &count));
    std::vector<GUID> out(list, list + count);
    AuditFree(list);
    return out;
  }

  static std::wstring Name(const GUID& subcategory) {
    wchar_t* name = nullptr;
    if (!AuditLookupSubCategoryNameW(&subcategory, &name)) return L"";
    std::wstring text = name;
    AuditFree(name);
    return text;
  }

  // Takes the first subcategory whose name matches exactly. A miss marks the test failed but does
  // not stop it: the caller goes on with a zero GUID.
  static GUID Find(POLICY_AUDIT_EVENT_TYPE id, const std::wstring& wanted) {
    for (const GUID& g : Subcategories(id))
      if (Name(g) == wanted) return g;
    ADD_FAILURE() << "no subcategory";
    return {};
  }

  static ULONG Query(const GUID& subcategory) {
    AUDIT_POLICY_INFORMATION* info = nullptr;
    EXPECT_TRUE(AuditQuerySystemPolicy(&subcategory, 1, &info)) << GetLastError();
    // No combination of the policy flags used here equals ~0u, so the caller's comparison fails
    // too instead of passing on a made-up value.
    if (!info) return ~0u;
    EXPECT_EQ(info->AuditSubCategoryGuid, subcategory);
    const ULONG value = info->AuditingInformation;
    AuditFree(info);
    return value;
  }
};

TEST_F(AuditPolicyTest, NineCategoriesByIdWithTheSystemsNames) {
  GUID* categories = nullptr;
  ULONG count = 0;
  ASSERT_TRUE(AuditEnumerateCategories(&categories, &count));
  ASSERT_EQ(count, 9u);
  const wchar_t* names[] = {L"System",
                            L"Logon/Logoff",
                            L"Object Access",
                            L"Privilege Use",
                            L"Detailed Tracking",
                            L"Policy Change",
                            L"Account Management",
                            L"DS Access",
                            L"Account Logon"};
  // The id doubles as the index into both categories and names, so the order of names matters: id
  // 1 must give categories[1], map back to 1 and be called Logon/Logoff.
  for (ULONG id = 0; id < count; ++id) {
    GUID by_id{};
    ASSERT_TRUE(AuditLookupCategoryGuidFromCategoryId(id, &by_id));
    EXPECT_EQ(by_id, categories[id]);
    POLICY_AUDIT_EVENT_TYPE back = 99;
    ASSERT_TRUE(AuditLookupCategoryIdFromCategoryGuid(&by_id, &back));
    EXPECT_EQ(back, id);
    wchar_t* name = nullptr;
    ASSERT_TRUE(AuditLookupCategoryNameW(&by_id, &name));
    EXPECT_STREQ(name, names[id]);
    AuditFree(name);
  }
  AuditFree(categories);
  GUID none{};
  EXPECT_FALSE(AuditLookupCategoryGuidFromCategoryId(9, &none));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(AuditPolicyTest, TheSubcategoriesTheProductLooksFor) {
  const auto logon = Subcategories(AuditCategoryLogon);
  ASSERT_FALSE(logon.empty());
  EXPECT_EQ(Name(logon[0]), L"Logon");
  EXPECT_NE(Find(AuditCategoryPolicyChange, L"MPSSVC Rule-Level Policy Change"), GUID{});
  // Every GUID is distinct and the same in every process (name-based).
  GUID* all = nullptr;
  ULONG count = 0;
  ASSERT_TRUE(AuditEnumerateSubCategories(nullptr, true, &all, &count));
  // A null category lists the subcategories of every category. The set drops duplicates, so a size
  // equal to count means that no GUID occurs twice.
  std::set<GUID> unique(all, all + count);
  EXPECT_EQ(unique.size(), count);
  EXPECT_GT(count, 50u);
  AuditFree(all);
  GUID unknown = NameBasedGuid(GUID{}, "x");
  wchar_t* name = nullptr;
  EXPECT_FALSE(AuditLookupSubCategoryNameW(&unknown, &name));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(AuditPolicyTest, QueryAndSetNeedTheSecurityPrivilegeEnabled) {
  if (::geteuid() != 0) GTEST_SKIP() << "the privilege is only present for root here";
  const GUID logon = Find(AuditCategoryLogon, L"Logon");
  AUDIT_POLICY_INFORMATION* info = nullptr;
  EXPECT_FALSE(AuditQuerySystemPolicy(&logon, 1, &info));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  const AUDIT_POLICY_INFORMATION change{logon, POLICY_AUDIT_EVENT_SUCCESS, {}};
  EXPECT_FALSE(AuditSetSystemPolicy(&change, 1));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);

  SetSecurityPrivilege(true);
  EXPECT_EQ(Query(logon), POLICY_AUDIT_EVENT_SUCCESS);  // a fresh host audits logons
}

TEST_F(AuditPolicyTest, SetValuesAreKeptInTheRegistry) {
  if (::geteuid() != 0) GTEST_SKIP() << "the privilege is only present for root here";
  SetSecurityPrivilege(true);
  const GUID rule = Find(AuditCategoryPolicyChange, L"MPSSVC Rule-Level Policy Change");
  const GUID logoff = Find(AuditCategoryLogon, L"Logoff");
  EXPECT_EQ(Query(rule), 0u);

  const struct {
    ULONG set;
    ULONG expected;
  } steps[] = {
      {POLICY_AUDIT_EVENT_SUCCESS, 1},
      {POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE, 3},
      {POLICY_AUDIT_EVENT_UNCHANGED, 3},
      {POLICY_AUDIT_EVENT_FAILURE, 2},
      {POLICY_AUDIT_EVENT_NONE, 0},
  };
  // The steps build on one another: success gives 1, both flags give 3, UNCHANGED keeps that 3,
  // then failure alone replaces it with 2 rather than adding to it, and NONE clears it to 0.
  for (const auto& step : steps) {
    const AUDIT_POLICY_INFORMATION change{rule, step.set, {}};
    ASSERT_TRUE(AuditSetSystemPolicy(&change, 1)) << GetLastError();
    EXPECT_EQ(Query(rule), step.expected) << step.set;
  }

  // A bad entry refuses the whole call before anything is written.
  const AUDIT_POLICY_INFORMATION batch[] = {
      {logoff, POLICY_AUDIT_EVENT_FAILURE, {}},
      {rule, POLICY_AUDIT_EVENT_NONE | POLICY_AUDIT_EVENT_SUCCESS, {}}};
  EXPECT_FALSE(AuditSetSystemPolicy(batch, 2));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The first entry of the batch was valid and would have made this FAILURE; still reading SUCCESS
  // shows that it was not written before the second was refused.
  EXPECT_EQ(Query(logoff), POLICY_AUDIT_EVENT_SUCCESS);
  const AUDIT_POLICY_INFORMATION unknown{NameBasedGuid(GUID{}, "y"), 1, {}};
  EXPECT_FALSE(AuditSetSystemPolicy(&unknown, 1));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const AUDIT_POLICY_INFORMATION success{rule, POLICY_AUDIT_EVENT_SUCCESS, {}};
  ASSERT_TRUE(AuditSetSystemPolicy(&success, 1));
  HKEY key = nullptr;
  // Reads past the audit calls: the setting is a DWORD under this key, named by the formatted
  // GUID. Changing either would orphan values stored already.
  ASSERT_EQ(registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\VeltaHost\\AuditPolicy", 0,
                                   registry::KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD stored = 0;
  EXPECT_EQ(registry::QueryDwordValue(key, FormatGuid(rule), &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored, 1u);
  registry::RegCloseKey(key);
}

}  // namespace
}  // namespace platform::security
