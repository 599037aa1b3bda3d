/*
 * Builds a service term and a user term from hand-filled records and checks each path they answer,
 * with the type as well as the value. Both tests pass their item and a table of expected answers
 * to one helper, which also checks that an unknown path is refused. Numeric codes in the records
 * are expected back as their Win32 names, flags as the texts "true" and "false".
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/terms/service_item.h"
#include "tool/system_audit/ioc/terms/user_item.h"

namespace system_audit::ioc::terms {
namespace {

term_value Text(const wchar_t* text) {
  return make_text_value(text);
}

// Checks exists() before attribute() for each row, because attribute() throws on a path the term
// does not know. A failed ASSERT leaves this helper only, so the remaining rows are skipped while
// the calling test goes on.
void ExpectTable(const term& item,
                 const std::vector<std::pair<const wchar_t*, term_value>>& table) {
  for (const auto& [path, value] : table) {
    SCOPED_TRACE(std::string(path, path + std::wcslen(path)));
    ASSERT_TRUE(item.exists(path));
    // The variant compares its alternative before its value: a uint32 812 does not equal an int64
    // 812, so the table fixes the type too.
    EXPECT_EQ(item.attribute(path), value);
  }
  // Built from the item's own name, so it is the unknown last part that gets refused, not a
  // foreign prefix.
  EXPECT_FALSE(item.exists(item.name() + L"/nosuch"));
  EXPECT_THROW((void)item.attribute(item.name() + L"/nosuch"), std::invalid_argument);
}

TEST(ServiceUserTermsTest, ServiceItemAnswersItsTable) {
  // Filled by position, so the order must follow the fields of service_entry. Start mode 2 is
  // expected as SERVICE_AUTO_START and state 4 as SERVICE_RUNNING. Type 0x120 is
  // SERVICE_WIN32_SHARE_PROCESS (0x20) with the interactive flag 0x100 added, and only the
  // share-process name is expected.
  const service_entry entry{L"svc",
                            L"Service",
                            L"Hosts %s",
                            2,
                            L"LocalSystem",
                            L"C:\\svchost.exe",
                            L"C:\\svchost.exe -k x",
                            L"C:\\svc.dll",
                            4,
                            0x120,
                            812};
  const service_item item(entry);
  EXPECT_EQ(item.name(), L"ServiceItem");
  ExpectTable(item, {{L"ServiceItem/name", Text(L"svc")},
                     {L"ServiceItem/descriptiveName", Text(L"Service")},
                     {L"ServiceItem/description", Text(L"Hosts %s")},
                     {L"ServiceItem/mode", Text(L"SERVICE_AUTO_START")},
                     {L"ServiceItem/startedAs", Text(L"LocalSystem")},
                     {L"ServiceItem/path", Text(L"C:\\svchost.exe")},
                     {L"ServiceItem/arguments", Text(L"C:\\svchost.exe -k x")},
                     {L"ServiceItem/serviceDLL", Text(L"C:\\svc.dll")},
                     {L"ServiceItem/status", Text(L"SERVICE_RUNNING")},
                     {L"ServiceItem/type", Text(L"SERVICE_WIN32_SHARE_PROCESS")},
                     {L"ServiceItem/pid", make_uint32_value(812)}});
}

TEST(ServiceUserTermsTest, UserItemAnswersItsTable) {
  user_account account;
  account.name = L"kiosk";
  account.sid = L"S-1-5-21-1-2-3-700";
  account.sid_type = 1;
  account.full_name = L"HOST\\kiosk";
  account.description = L"Front desk";
  account.home_directory = L"C:\\Users\\kiosk";
  account.script_path = L"logon.cmd";
  // Both groups come back under the single path grouplist/groupname, as one text list in this
  // order.
  account.groups = {L"Users", L"Guests"};
  account.last_logon = 1700000000;
  account.disabled = true;
  account.locked_out = false;
  account.password_required = true;
  account.password_age = 86400;
  const user_item item(account);
  EXPECT_EQ(item.name(), L"UserItem");
  ExpectTable(item, {{L"UserItem/Username", Text(L"kiosk")},
                     {L"UserItem/fullname", Text(L"HOST\\kiosk")},
                     {L"UserItem/description", Text(L"Front desk")},
                     {L"UserItem/homedirectory", Text(L"C:\\Users\\kiosk")},
                     {L"UserItem/scriptpath", Text(L"logon.cmd")},
                     {L"UserItem/SecurityID", Text(L"S-1-5-21-1-2-3-700")},
                     {L"UserItem/SecurityType", Text(L"SidTypeUser")},
                     {L"UserItem/LastLogin", make_int64_value(1700000000)},
                     {L"UserItem/grouplist/groupname", make_text_list_value({L"Users", L"Guests"})},
                     {L"UserItem/disabled", Text(L"true")},
                     {L"UserItem/lockedout", Text(L"false")},
                     {L"UserItem/passwordrequired", Text(L"true")},
                     {L"UserItem/userpasswordage", make_uint32_value(86400)}});
  // A second item built from the changed account covers another SID type and the "false" text of
  // the disabled flag.
  account.sid_type = 5;
  account.disabled = false;
  const user_item group(account);
  EXPECT_EQ(group.attribute(L"UserItem/SecurityType"), Text(L"SidTypeWellKnownGroup"));
  EXPECT_EQ(group.attribute(L"UserItem/disabled"), Text(L"false"));
}

}  // namespace
}  // namespace system_audit::ioc::terms
