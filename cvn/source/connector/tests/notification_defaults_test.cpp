/*
 * Checks the product event names and the notification defaults that the connector hands out per
 * severity. The defaults come from a Connector queried by interface name, and TypesOf turns each
 * severity's array into a plain list of event types that the tests can compare. Objects are
 * reference counted, so the order of releases at the end of the last test is part of what is
 * checked.
 */
#include "connector/notification_defaults.h"

#include <gtest/gtest.h>

#include "connector/connector.h"
#include "connector/event_type_names.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::CVN {
namespace {

using QVSTD::AutoPtr;

// The ids 0 and 94 lie just outside the named range 1 to 93, and 11 and 13 are gaps on both sides
// of 12, so an id without a name must give the invalid text and not a neighbour's name.
TEST(EventTypeName, NamesTheProductEvents) {
  const struct {
    int id;
    const wchar_t* name;
  } cases[] = {{1, L"ProductStarted"},
               {12, L"SandboxSubmitTaskFailed"},
               {33, L"QuarantineObjectRestored"},
               {93, L"QuarantineObjectSkipped"},
               {2000, L"PqelConfigNotLoaded"},
               {0, L"Invalid Product Event"},
               {11, L"Invalid Product Event"},
               {13, L"Invalid Product Event"},
               {94, L"Invalid Product Event"}};
  for (const auto& c : cases) EXPECT_EQ(GetEventTypeName(c.id), c.name) << c.id;
}

// Expects a storage time of 30 days on each entry as it walks the list, so a call made just for
// the size checks those too. The static_cast relies on every element holding a Params value.
std::vector<std::wstring> TypesOf(QVPAR::Params& defaults, const wchar_t* list_name) {
  AutoPtr<QVPAR::ArrayValue> list;
  QVPAR::GetValue(&defaults, list_name, list.out());
  std::vector<std::wstring> types;
  for (std::size_t i = 0; i < list->GetSize(); ++i) {
    AutoPtr<QVPAR::Value> element;
    list->GetAt(i, element.out());
    AutoPtr<QVPAR::Params> entry(static_cast<QVPAR::ParamsValue*>(element.get())->GetValue());
    AutoPtr<QVPAR::IntValue> days;
    QVPAR::GetValue(entry.get(), L"QVEVP_ND_DAYS_TO_STORE_EVENT", days.out());
    EXPECT_EQ(days->GetValue(), 30);
    AutoPtr<QVPAR::StringValue> type;
    // The key is spelled this way in the data, and a corrected spelling here would not find the
    // value.
    QVPAR::GetValue(entry.get(), L"QVEVP_ND_EVETN_TYPE", type.out());
    types.emplace_back(type->GetValue());
  }
  return types;
}

using NotificationDefaultsTest = platform::testing::HostRootTest;

TEST_F(NotificationDefaultsTest, ListsEachSeverityThroughTheConnectorsReferences) {
  auto* connector = new QVSTD::RcClassImpl<Connector>(TracerProvider(nullptr));
  void* object = nullptr;
  ASSERT_TRUE(connector->QueryInterface("QVCONN::AppNotificationDefaults", &object));
  auto* defaults = static_cast<QVCONN::AppNotificationDefaults*>(object);
  // One reference belongs to the creator and one came with QueryInterface.
  EXPECT_EQ(connector->reference_count(), 2);

  AutoPtr<QVPAR::Params> first;
  defaults->GetDefaults(first.out());
  ASSERT_TRUE(first);
  std::size_t count = 0;
  wchar_t** names = nullptr;
  first->GetNames(&count, &names);
  // The names are copied before the array is freed, because the strings belong to that array.
  std::vector<std::wstring> order(names, names + count);
  QVSTD_FreeArrayWSTR(names, count);
  EXPECT_EQ(order, (std::vector<std::wstring>{L"INF", L"WRN", L"ERR", L"CRT"}));
  EXPECT_EQ(TypesOf(*first, L"CRT").size(), 18u);
  EXPECT_EQ(TypesOf(*first, L"WRN").size(), 11u);
  EXPECT_EQ(TypesOf(*first, L"INF"),
            (std::vector<std::wstring>{L"QuarantineStorageCleared", L"QuarantineObjectRemoved",
                                       L"QuarantineObjectRestored", L"ProductStarted",
                                       L"ProductStopped", L"GNRL_EV_APP_LAUNCH_TESTED_DENIED",
                                       L"OrsaServerConnectionEstablished"}));
  EXPECT_EQ(TypesOf(*first, L"ERR"),
            (std::vector<std::wstring>{L"SandboxWrongCertificate", L"SandboxResultError",
                                       L"SandboxNodeUnavailable", L"PolicyNotActivated",
                                       L"PolicyNotDeactivated", L"QuarantineObjectNotRemoved",
                                       L"QuarantineObjectNotRestored"}));

  AutoPtr<QVPAR::Params> second;
  defaults->GetDefaults(second.out());
  // The first container is still held here, so differing addresses prove that each call builds a
  // container of its own.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(TypesOf(*second, L"CRT"), TypesOf(*first, L"CRT"));

  try {
    defaults->GetDefaults(nullptr);
    ADD_FAILURE() << "nothing raised";
  } catch (QVERR::Error* error) {
    EXPECT_EQ(error->code(), 1187);
    EXPECT_EQ(error->argument(), "ppData");
    // The error is thrown as a counted pointer, so the handler has to release it.
    error->Release();
  }

  // Its reference is the connector's: releasing it and the creator's ends both.
  EXPECT_EQ(defaults->Release(), 1);
  EXPECT_EQ(connector->Release(), 0);
}

}  // namespace
}  // namespace VELTA::CVN
