/*
 * Checks that items for DNS, ARP, port, network, system, service and user records answer their
 * attribute paths with the right value and kind. A test fills one record, builds the item from it
 * and passes a table of paths and expected values to a shared helper, which also probes an unknown
 * path and compares the error text. Further checks after the table cover other codes, missing data
 * and nested items. Values are compared as whole term_value objects, so a number of the wrong
 * width counts as a mismatch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "tool/system_audit/ioc/terms/arp_entry_item.h"
#include "tool/system_audit/ioc/terms/dns_entry_item.h"
#include "tool/system_audit/ioc/terms/network_item.h"
#include "tool/system_audit/ioc/terms/port_item.h"
#include "tool/system_audit/ioc/terms/service_item.h"
#include "tool/system_audit/ioc/terms/system_info_item.h"
#include "tool/system_audit/ioc/terms/user_item.h"

namespace system_audit::ioc::terms {
namespace {

// The expected side is a complete term_value, so a row fixes the kind of an attribute as well as
// its content.
struct Attribute {
  const wchar_t* path;
  term_value value;
};

// Every attribute of the term's table, each with its value and kind; an
// unknown path raises `unknown`.
void ExpectTable(const term& item, const std::vector<Attribute>& table, const char* unknown) {
  // An attribute is covered only if the caller lists it, so a new one needs a row in its test's
  // table.
  for (const auto& a : table) {
    // The iterator pair narrows the path one character at a time, which suits the ASCII paths used
    // here. The trace names the failing row.
    SCOPED_TRACE(std::string(a.path, a.path + std::wcslen(a.path)));
    // A failed ASSERT returns from this helper before attribute is called for a missing path. The
    // calling test itself carries on.
    ASSERT_TRUE(item.exists(a.path));
    EXPECT_EQ(item.attribute(a.path), a.value);
  }
  // Starting with the item's own name keeps the first path part right, so it is the attribute part
  // that has to be rejected.
  const std::wstring unknown_path = item.name() + L"/NoSuchAttribute";
  EXPECT_FALSE(item.exists(unknown_path));
  try {
    (void)item.attribute(unknown_path);
    // Reached only when attribute returned normally. An exception of another type passes this
    // handler and gtest reports it as a failure of the test.
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), unknown);
  }
}

// Wraps a literal as a term_value, so that it can stand in a table row or be compared directly
// with what attribute returns.
term_value Text(const wchar_t* text) {
  return make_text_value(text);
}

// Both constants name the same instant. The first counts 100-nanosecond ticks since 1601, so
// (132539328000000000 - 116444736000000000) / 10000000 = 1609459200, the second one.
constexpr std::uint64_t kFileTime2021 = 132539328000000000ull;  // 2021-01-01T00:00:00Z
constexpr std::int64_t kUnix2021 = 1609459200;

TEST(HostStateTermsTest, DnsEntryItemAnswersItsTable) {
  // The fields are filled by position: after the two names come data length 16, record type 28,
  // time to live 300 and flags 3. Type 28 is an IPv6 address record, which the item reports as
  // UNSUPPORTED instead of failing, with both record data texts empty.
  dns_cache_entry aaaa{L"v6.test", L"v6.rec", 16, 28, 300, 3, L"", L""};
  const dns_entry_item item(aaaa);
  EXPECT_EQ(item.name(), L"DnsEntryItem");
  ExpectTable(item,
              {{L"DnsEntryItem/Host", Text(L"v6.test")},
               {L"DnsEntryItem/RecordName", Text(L"v6.rec")},
               {L"DnsEntryItem/RecordType", Text(L"UNSUPPORTED")},
               {L"DnsEntryItem/TimeToLive", make_uint32_value(300)},
               {L"DnsEntryItem/DataLength", make_uint32_value(16)},
               {L"DnsEntryItem/Flags", Text(L"Addtional")},
               {L"DnsEntryItem/RecordData/Host", Text(L"")},
               {L"DnsEntryItem/RecordData/IPv4Address", Text(L"")}},
              "attribute does not exist");
  // Type 1 is the IPv4 address record, so here the type has a name and the address is filled. The
  // flags value 1 gives Answer, where 3 gave a different section name above.
  const dns_entry_item a({L"a.test", L"a.test", 4, 1, 60, 1, L"", L"10.0.0.1"});
  EXPECT_EQ(a.attribute(L"DnsEntryItem/RecordType"), Text(L"A"));
  EXPECT_EQ(a.attribute(L"DnsEntryItem/Flags"), Text(L"Answer"));
  EXPECT_EQ(a.attribute(L"DnsEntryItem/RecordData/IPv4Address"), Text(L"10.0.0.1"));
}

TEST(HostStateTermsTest, ArpEntryItemAnswersItsTable) {
  // The 4 after the interface index is the entry type and comes out as Static. The address is
  // given both as text and as raw bytes; the table checks the text form.
  const arp_entry_item item(arp_cache_entry{
      7, 4, L"00-1a-2b-3c-4d-5e", L"10.0.0.1", L"Index = 7", {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}});
  EXPECT_EQ(item.name(), L"ArpEntryItem");
  ExpectTable(item,
              {{L"ArpEntryItem/IPv4Address", Text(L"10.0.0.1")},
               {L"ArpEntryItem/PhysicalAddress", Text(L"00-1a-2b-3c-4d-5e")},
               {L"ArpEntryItem/Interface", Text(L"Index = 7")},
               {L"ArpEntryItem/CacheType", Text(L"Static")}},
              "attribute does not exist");
}

// State and direction are stored as codes and answered as text: 2 becomes LISTENING and 0 becomes
// Undefined. Ports are 16-bit values, the pid is 32-bit and the upid 64-bit, and the creation time
// is converted to Unix seconds.
TEST(HostStateTermsTest, PortItemAnswersItsTable) {
  port_entry entry;
  entry.process = L"svc.exe";
  entry.path = L"C:\\svc\\svc.exe";
  entry.state = 2;
  entry.local_ip = L"0.0.0.0";
  entry.local_port = 443;
  entry.remote_ip = L"0.0.0.0";
  entry.remote_port = 0;
  entry.protocol = L"TCP";
  entry.pid = 1234;
  entry.creation_time = kFileTime2021;
  entry.direction = 0;
  entry.upid = 99;
  const port_item item(entry);
  EXPECT_EQ(item.name(), L"PortItem");
  ExpectTable(item,
              {{L"PortItem/protocol", Text(L"TCP")},
               {L"PortItem/localIP", Text(L"0.0.0.0")},
               {L"PortItem/localPort", make_uint16_value(443)},
               {L"PortItem/remoteIP", Text(L"0.0.0.0")},
               {L"PortItem/remotePort", make_uint16_value(0)},
               {L"PortItem/state", Text(L"LISTENING")},
               {L"PortItem/pid", make_uint32_value(1234)},
               {L"PortItem/upid", make_uint64_value(99)},
               {L"PortItem/process", Text(L"svc.exe")},
               {L"PortItem/path", Text(L"C:\\svc\\svc.exe")},
               {L"PortItem/CreationTime", make_int64_value(kUnix2021)},
               {L"PortItem/Direction", Text(L"Undefined")}},
              "attribute does not exist");
  // State 13 has no name and must give UNKNOWN instead of an error.
  entry.state = 13;
  entry.direction = 2;
  // Zero means no time and has to stay 0. Converting it like any other tick count would give
  // -11644473600, a date in 1601.
  entry.creation_time = 0;
  const port_item other(entry);
  EXPECT_EQ(other.attribute(L"PortItem/state"), Text(L"UNKNOWN"));
  EXPECT_EQ(other.attribute(L"PortItem/Direction"), Text(L"Outbound"));
  EXPECT_EQ(other.attribute(L"PortItem/CreationTime"), make_int64_value(0));
}

// This item's name and path prefix are plain Network, without the Item ending the others have, and
// its error text differs too. That is why the helper takes the expected message as a parameter.
TEST(HostStateTermsTest, NetworkItemAnswersItsTableAndNamesItselfInItsError) {
  // Filled by position, with the referrer ahead of the URI. As the neighbouring fields are strings
  // too, a swap would still compile and show up only as a mismatch in the table.
  network_activity activity{L"browser.exe",
                            L"C:\\b\\browser.exe",
                            L"http://ref.test/",
                            L"/index.html",
                            L"Agent/1.0",
                            L"www.test",
                            321,
                            77,
                            kFileTime2021};
  const network_item item(activity);
  EXPECT_EQ(item.name(), L"Network");
  ExpectTable(item,
              {{L"Network/process", Text(L"browser.exe")},
               {L"Network/path", Text(L"C:\\b\\browser.exe")},
               {L"Network/pid", make_uint32_value(321)},
               {L"Network/upid", make_uint64_value(77)},
               {L"Network/DNS", Text(L"www.test")},
               {L"Network/URI", Text(L"/index.html")},
               {L"Network/HTTP_Referr", Text(L"http://ref.test/")},
               {L"Network/UserAgent", Text(L"Agent/1.0")},
               {L"Network/CreationTime", make_int64_value(kUnix2021)}},
              "IoC: Network: term does not exist");
}

// Builds a filled record without network adapters, so a test adds them or uses their absence. The
// dates are already Unix seconds and are expected back unconverted.
system_info Info() {
  system_info info;
  info.directory = L"C:\\Windows\\system32";
  info.machine = L"HOST1";
  info.total_physical_memory = 17179869184ull;
  info.available_physical_memory = 8589934592ull;
  info.uptime = 3600;
  info.date = kUnix2021;
  info.os = L"Windows 10 Pro 19045";
  info.build_number = 19045;
  info.is_64bit_os = true;
  info.host_name = L"host1";
  info.user = L"alice";
  info.domain = L"WORKGROUP";
  info.processor = L"Test CPU";
  info.bios = {L"01/02/2024", L"Vendor", L"1.2.3"};
  info.current_type = L"Multiprocessor Free";
  info.product_id = L"00330-1";
  info.product_name = L"Windows 10 Pro";
  info.registered_organization = L"Org";
  info.registered_owner = L"Owner";
  // The largest 32-bit value checks that the install date is widened without a sign: it must read
  // 4294967295, not -1.
  info.install_date = 0xFFFFFFFFull;
  info.time_zone_standard_name = L"W. Europe Standard Time";
  info.time_zone_daylight_name = L"W. Europe Daylight Time";
  return info;
}

// The item's own MAC is that of the first adapter, while the full set is reached through subterms.
// The build number is answered as text although the record holds a number, and patchLevel is
// empty.
TEST(HostStateTermsTest, SystemInfoItemAnswersItsTable) {
  system_info info = Info();
  network_adapter_info first;
  first.mac = L"00-11-22-33-44-55";
  first.addresses = {{L"10.0.0.5", L"255.255.255.0"}, {L"10.0.0.6", L"255.255.255.0"}};
  network_adapter_info second;
  second.mac = L"66-77-88-99-aa-bb";
  info.adapters = {first, second};
  const system_info_item item(info);
  EXPECT_EQ(item.name(), L"SystemInfoItem");
  ExpectTable(item,
              {{L"SystemInfoItem/hostname", Text(L"host1")},
               {L"SystemInfoItem/domain", Text(L"WORKGROUP")},
               {L"SystemInfoItem/machine", Text(L"HOST1")},
               {L"SystemInfoItem/user", Text(L"alice")},
               {L"SystemInfoItem/OS", Text(L"Windows 10 Pro 19045")},
               {L"SystemInfoItem/OSBitness", Text(L"64-bit")},
               {L"SystemInfoItem/buildNumber", Text(L"19045")},
               {L"SystemInfoItem/patchLevel", Text(L"")},
               {L"SystemInfoItem/productID", Text(L"00330-1")},
               {L"SystemInfoItem/productName", Text(L"Windows 10 Pro")},
               {L"SystemInfoItem/regOrg", Text(L"Org")},
               {L"SystemInfoItem/regOwner", Text(L"Owner")},
               {L"SystemInfoItem/procType", Text(L"Multiprocessor Free")},
               {L"SystemInfoItem/processor", Text(L"Test CPU")},
               {L"SystemInfoItem/directory", Text(L"C:\\Windows\\system32")},
               {L"SystemInfoItem/timezoneStandard", Text(L"W. Europe Standard Time")},
               {L"SystemInfoItem/timezoneDST", Text(L"W. Europe Daylight Time")},
               {L"SystemInfoItem/MAC", Text(L"00-11-22-33-44-55")},
               {L"SystemInfoItem/totalphysical", make_uint64_value(17179869184ull)},
               {L"SystemInfoItem/availphysical", make_uint64_value(8589934592ull)},
               {L"SystemInfoItem/date", make_int64_value(kUnix2021)},
               {L"SystemInfoItem/installDate", make_int64_value(4294967295)},
               {L"SystemInfoItem/uptime", make_int64_value(3600)}},
              "attribute does not exist");

  // The comparison includes order, so biosInfo has to come before the adapters.
  EXPECT_EQ(item.subterm_paths(),
            (std::vector<std::wstring>{L"SystemInfoItem/biosInfo",
                                       L"SystemInfoItem/networkArray/networkInfo"}));
  const auto bios = item.subterms(L"SystemInfoItem/biosInfo");
  // The size is asserted before indexing, since an empty result would make bios[0] undefined
  // behaviour. The adapters below are guarded in the same way.
  ASSERT_EQ(bios.size(), 1u);
  EXPECT_EQ(bios[0]->attribute(L"SystemInfoItem/biosInfo/biosDate"), Text(L"01/02/2024"));
  EXPECT_EQ(bios[0]->attribute(L"SystemInfoItem/biosInfo/biosVersion"), Text(L"1.2.3"));
  const auto adapters = item.subterms(L"SystemInfoItem/networkArray/networkInfo");
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[1]->attribute(L"SystemInfoItem/networkArray/networkInfo/MAC"),
            Text(L"66-77-88-99-aa-bb"));
  // Subterms nest: an adapter is an item with addresses below it, and its paths are still written
  // in full from SystemInfoItem. The first adapter has two addresses, hence two items.
  EXPECT_EQ(adapters[0]->subterms(L"SystemInfoItem/networkArray/networkInfo/ipArray/ipInfo").size(),
            2u);
  // An unknown subterm path gives an empty list, unlike an unknown attribute path, which throws.
  EXPECT_TRUE(item.subterms(L"SystemInfoItem/other").empty());
}

// Without adapters, MAC still exists and is empty, so looking it up does not throw, and the
// adapter list is empty as well.
TEST(HostStateTermsTest, AHostWithoutAdaptersHasNoMacAndA32BitOsSaysSo) {
  system_info info = Info();
  info.is_64bit_os = false;
  const system_info_item item(info);
  EXPECT_EQ(item.attribute(L"SystemInfoItem/MAC"), Text(L""));
  EXPECT_EQ(item.attribute(L"SystemInfoItem/OSBitness"), Text(L"32-bit"));
  EXPECT_EQ(item.attribute(L"SystemInfoItem/patchLevel"), Text(L""));
  EXPECT_TRUE(item.subterms(L"SystemInfoItem/networkArray/networkInfo").empty());
}

TEST(HostStateTermsTest, ServiceItemAnswersItsTable) {
  // Mode 2, status 4 and type 0x120 are codes that the item turns into names. The type is 0x20, a
  // shared process, plus the extra bit 0x100, which must not keep the name from being found. The
  // %s in the description has to come back untouched, as plain text.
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
  ExpectTable(item,
              {{L"ServiceItem/name", Text(L"svc")},
               {L"ServiceItem/descriptiveName", Text(L"Service")},
               {L"ServiceItem/description", Text(L"Hosts %s")},
               {L"ServiceItem/mode", Text(L"SERVICE_AUTO_START")},
               {L"ServiceItem/startedAs", Text(L"LocalSystem")},
               {L"ServiceItem/path", Text(L"C:\\svchost.exe")},
               {L"ServiceItem/arguments", Text(L"C:\\svchost.exe -k x")},
               {L"ServiceItem/serviceDLL", Text(L"C:\\svc.dll")},
               {L"ServiceItem/status", Text(L"SERVICE_RUNNING")},
               {L"ServiceItem/type", Text(L"SERVICE_WIN32_SHARE_PROCESS")},
               {L"ServiceItem/pid", make_uint32_value(812)}},
              "attribute does not exist");
}

// The flags are answered as the texts true and false, not as numbers. The last logon is already in
// Unix seconds and passes through unchanged, and the groups stay a list in record order.
TEST(HostStateTermsTest, UserItemAnswersItsTable) {
  user_account account;
  account.name = L"kiosk";
  account.sid = L"S-1-5-21-1-2-3-700";
  account.sid_type = 1;
  account.full_name = L"HOST\\kiosk";
  account.description = L"Front desk";
  account.home_directory = L"C:\\Users\\kiosk";
  account.script_path = L"logon.cmd";
  account.groups = {L"Users", L"Guests"};
  account.last_logon = 1700000000;
  account.disabled = true;
  account.locked_out = false;
  account.password_required = true;
  account.password_age = 86400;
  const user_item item(account);
  EXPECT_EQ(item.name(), L"UserItem");
  ExpectTable(item,
              {{L"UserItem/Username", Text(L"kiosk")},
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
               {L"UserItem/userpasswordage", make_uint32_value(86400)}},
              "attribute does not exist");
  // Reuses the account with only two fields changed, to show that SID type 5 gets its own name and
  // that a cleared flag reads false.
  account.sid_type = 5;
  account.disabled = false;
  const user_item group(account);
  EXPECT_EQ(group.attribute(L"UserItem/SecurityType"), Text(L"SidTypeWellKnownGroup"));
  EXPECT_EQ(group.attribute(L"UserItem/disabled"), Text(L"false"));
}

}  // namespace
}  // namespace system_audit::ioc::terms
