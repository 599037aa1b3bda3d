/*
 * Drives a name translator through its steps: create the object, Init it against a global catalog,
 * Set a name in one format, then Get it in another. Whether Init succeeds depends on the joined
 * domain and its directory entries, which the tests supply through shared test controls. Each step
 * is also checked for the error it gives when it comes too early or is told to fail.
 */
#include "platform/security/name_translate.h"

#include <gtest/gtest.h>

#include "platform/base/guid.h"
#include "platform/security/account.h"

namespace platform::security {
namespace {

// The domain and the forced failures are global state, so they are reset after every test,
// including one that stopped at a failed assertion.
class NameTranslateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::ClearDomain();
    testing::ResetNameTranslate();
  }
  // Reports a failed creation but still returns the pointer, which may then be null; a caller that
  // could meet this has to check it.
  std::shared_ptr<NameTranslate> Create() {
    std::shared_ptr<NameTranslate> object;
    EXPECT_EQ(CreateNameTranslate(L"NameTranslate", &object), S_OK);
    return object;
  }
};

TEST_F(NameTranslateTest, AWorkgroupHostHasNoGlobalCatalog) {
  auto object = Create();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Init(ADS_NAME_INITTYPE_GC, L""), kNoSuchDomain);
  // After a failed Init the object cannot translate, so Set fails in general and does not report a
  // name that was not found.
  EXPECT_EQ(object->Set(ADS_NAME_TYPE_NT4, L"WORKGROUP\\HOST$"), E_FAIL);
  // A joined domain without directory entries cannot be reached either.
  testing::JoinDomain({L"CORP", L"corp.example.com", L"example.com", GUID{}});
  EXPECT_EQ(Create()->Init(ADS_NAME_INITTYPE_GC, L""), kNoSuchDomain);
}

TEST_F(NameTranslateTest, AJoinedHostTranslatesItsNt4NameToItsDnAndGuid) {
  const GUID guid = *ParseGuid(std::wstring_view(L"{6F1C2A10-0B47-4C2E-8F5E-2D7E1A9B3C44}"));
  testing::JoinDomain({L"CORP", L"corp.example.com", L"example.com", GUID{}});
  testing::AddDirectoryEntry(
      {L"CORP\\HOST$", L"CN=HOST,OU=Workstations,DC=corp,DC=example,DC=com", guid});
  auto object = Create();
  ASSERT_EQ(object->Init(ADS_NAME_INITTYPE_GC, L""), S_OK);
  std::wstring name;
  EXPECT_EQ(object->Get(ADS_NAME_TYPE_1779, &name), E_FAIL);  // nothing set yet
  // A name without an entry gives its own error, unlike a Set on an object that was never
  // initialised.
  EXPECT_EQ(object->Set(ADS_NAME_TYPE_NT4, L"CORP\\OTHER$"), kNameNotFound);
  // The entry was added in upper case, so this also checks that the lookup ignores case.
  ASSERT_EQ(object->Set(ADS_NAME_TYPE_NT4, L"corp\\host$"), S_OK);
  ASSERT_EQ(object->Get(ADS_NAME_TYPE_1779, &name), S_OK);
  EXPECT_EQ(name, L"CN=HOST,OU=Workstations,DC=corp,DC=example,DC=com");
  ASSERT_EQ(object->Get(ADS_NAME_TYPE_GUID, &name), S_OK);
  EXPECT_EQ(name, L"{6F1C2A10-0B47-4C2E-8F5E-2D7E1A9B3C44}");
  EXPECT_EQ(object->Get(42, &name), E_INVALIDARG);
}

TEST_F(NameTranslateTest, CreationAndStepsFailAsTestControlSays) {
  std::shared_ptr<NameTranslate> object;
  EXPECT_EQ(CreateNameTranslate(L"Pathname", &object), CO_E_CLASSSTRING);
  // A failed creation leaves the caller's pointer empty.
  EXPECT_FALSE(object);
  testing::FailNameTranslate(testing::NameTranslateStep::kCreate, E_POINTER);
  EXPECT_EQ(CreateNameTranslate(L"NameTranslate", &object), E_POINTER);
  // Giving S_OK for a step lifts its forced failure. Without this, Create below would fail before
  // Init could be tested.
  testing::FailNameTranslate(testing::NameTranslateStep::kCreate, S_OK);
  testing::FailNameTranslate(testing::NameTranslateStep::kInit, E_ACCESSDENIED);
  EXPECT_EQ(Create()->Init(ADS_NAME_INITTYPE_GC, L""), E_ACCESSDENIED);
}

}  // namespace
}  // namespace platform::security
