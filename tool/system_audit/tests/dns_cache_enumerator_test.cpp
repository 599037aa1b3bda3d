#include "tool/system_audit/dns_cache_enumerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/module/module.h"
#include "platform/net/dnsapi.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

namespace net = platform::net;

net::DnsCacheRecord Record(std::wstring entry, std::wstring name, WORD type,
                           std::vector<std::uint8_t> data, std::wstring target = L"",
                           DWORD section = net::DnsSectionAnswer) {
  net::DnsCacheRecord r;
  r.entry_name = std::move(entry);
  r.record_name = std::move(name);
  r.type = type;
  r.data = std::move(data);
  r.target = std::move(target);
  r.ttl = 120;
  r.flags = section | net::kDnsCharSetUnicodeFlag;
  return r;
}

class DnsCacheEnumeratorTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1700000000));
    platform::SetClock(clock_);
  }
  void TearDown() override {
    EXPECT_EQ(net::dnsapi_testing::OutstandingLists(), 0u);
    platform::module_testing::ResetModules();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }
  std::shared_ptr<platform::ManualClock> clock_;
  std::atomic<bool> cancel_{false};
};

dns_cache_entry Entry(std::wstring host, std::wstring name, std::uint32_t length,
                      std::uint32_t type, std::uint32_t flags, std::wstring host_data,
                      std::wstring address) {
  return {std::move(host),      std::move(name),   length, type, 120, flags,
          std::move(host_data), std::move(address)};
}

TEST_F(DnsCacheEnumeratorTest, ListsTheARecordsCnameAndPtrRecordsOfTheCacheOnly) {
  constexpr DWORD kUnicode = net::kDnsCharSetUnicodeFlag;
  struct Case {
    const char* what;
    std::vector<net::DnsCacheRecord> cache;
    std::vector<dns_cache_entry> expected;
  } cases[] = {
      {"only AAAA and MX records",
       {Record(L"v6.test", L"v6.test", net::DNS_TYPE_AAAA, std::vector<std::uint8_t>(16, 1)),
        Record(L"mail.test", L"mail.test", net::DNS_TYPE_MX, {0, 10}, L"mx.mail.test")},
       {}},
      {"an A record",
       {Record(L"a.test", L"a.test", net::DNS_TYPE_A, {10, 0, 0, 1})},
       {Entry(L"a.test", L"a.test", 4, 1, net::DnsSectionAnswer | kUnicode, L"", L"10.0.0.1")}},
      {"a CNAME and a PTR record in the additional section",
       {Record(L"www.test", L"www.test", net::DNS_TYPE_CNAME, {}, L"web.test"),
        Record(L"1.0.0.10.in-addr.arpa", L"1.0.0.10.in-addr.arpa", net::DNS_TYPE_PTR, {},
               L"host.test", net::DnsSectionAdditional)},
       {Entry(L"www.test", L"www.test", 8, 5, net::DnsSectionAnswer | kUnicode, L"web.test", L""),
        Entry(L"1.0.0.10.in-addr.arpa", L"1.0.0.10.in-addr.arpa", 8, 12,
              net::DnsSectionAdditional | kUnicode, L"host.test", L"")}},
      {"a name longer than a DNS name can be",
       {Record(std::wstring(300, L'n'), std::wstring(300, L'r'), net::DNS_TYPE_CNAME, {},
               std::wstring(280, L't'))},
       {Entry(std::wstring(255, L'n'), std::wstring(255, L'r'), 8, 5,
              net::DnsSectionAnswer | kUnicode, std::wstring(255, L't'), L"")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::dnsapi_testing::ClearCache();
    ASSERT_TRUE(net::AddDnsCacheRecords(c.cache));
    EXPECT_EQ(dns_cache_enumerator::enumerate(cancel_), c.expected);
  }
}

TEST_F(DnsCacheEnumeratorTest, CancelStopsAmongTheRecordsOfOneName) {
  ASSERT_TRUE(net::AddDnsCacheRecords(
      {Record(L"multi.test", L"multi.test", net::DNS_TYPE_A, {10, 0, 0, 1}),
       Record(L"multi.test", L"multi.test", net::DNS_TYPE_A, {10, 0, 0, 2}),
       Record(L"later.test", L"later.test", net::DNS_TYPE_A, {10, 0, 0, 3})}));
  const auto all = dns_cache_enumerator::enumerate(cancel_);
  ASSERT_EQ(all.size(), 3u);
  const auto entries =
      dns_cache_enumerator::enumerate(cancel_, [&](const dns_cache_entry&) { cancel_ = true; });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ipv4_address, L"10.0.0.1");
  EXPECT_TRUE(dns_cache_enumerator::enumerate(cancel_).empty());
}

TEST_F(DnsCacheEnumeratorTest, AMissingLibraryOrExportIsLoggedAndGivesNothing) {
  ASSERT_TRUE(
      net::AddDnsCacheRecords({Record(L"a.test", L"a.test", net::DNS_TYPE_A, {10, 0, 0, 1})}));
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  platform::module_testing::SetLoadError(L"dnsapi.dll", 126);
  EXPECT_TRUE(dns_cache_enumerator::enumerate(cancel_).empty());
  EXPECT_EQ(capture->Count("200 dns_cache_enumerator::enumerate failed: winapi error occured at "
                           "source tool\\system_audit\\dns_cache_enumerator("),
            1u);
  EXPECT_EQ(capture->Count("error code 126, unable to load dnsapi.dll"), 1u);
  platform::module_testing::SetLoadError(L"dnsapi.dll", 0);
  platform::module_testing::SetExportHidden(L"dnsapi.dll", "DnsQuery_W", true);
  EXPECT_TRUE(dns_cache_enumerator::enumerate(cancel_).empty());
  EXPECT_EQ(capture->Count("error code 127"), 1u);
}

TEST(DnsCacheNamesTest, RecordTypesAndSectionsHaveTheirTexts) {
  const std::pair<std::uint32_t, const wchar_t*> types[] = {
      {1, L"A"}, {5, L"CNAME"}, {12, L"PTR"}, {28, L"UNSUPPORTED"}, {0, L"UNSUPPORTED"}};
  for (const auto& [type, text] : types) EXPECT_EQ(dns_record_type_name(type), text) << type;
  const std::pair<std::uint32_t, const wchar_t*> sections[] = {
      {0, L"Question"},  {1, L"Answer"},       {2, L"Authority"},
      {3, L"Addtional"}, {0x2B, L"Addtional"}, {0x8, L"Question"}};
  for (const auto& [flags, text] : sections) EXPECT_EQ(dns_section_name(flags), text) << flags;
}

}  // namespace
}  // namespace system_audit
