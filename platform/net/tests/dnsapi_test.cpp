#include "platform/net/dnsapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/net/addrinfo.h"

namespace platform::net {
namespace {

constexpr DWORD kCacheOnly = 0x8010;  // DNS_QUERY_NO_WIRE_QUERY with 0x8000, as the collector asks

DnsCacheRecord Record(std::wstring name, WORD type, std::vector<std::uint8_t> data,
                      std::wstring target = L"", DWORD ttl = 60, DWORD section = DnsSectionAnswer) {
  DnsCacheRecord r;
  r.entry_name = name;
  r.record_name = std::move(name);
  r.type = type;
  r.data = std::move(data);
  r.target = std::move(target);
  r.ttl = ttl;
  r.flags = section | kDnsCharSetUnicodeFlag;
  return r;
}

class DnsCacheTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<ManualClock>(UnixSecondsToFileTime(1700000000));
    SetClock(clock_);
  }
  void TearDown() override {
    EXPECT_EQ(dnsapi_testing::OutstandingLists(), 0u);
    SetClock(nullptr);
    HostRootTest::TearDown();
  }

  // The records a query returns, as (name, type, data length, TTL, flags); the list is freed.
  std::vector<std::tuple<std::wstring, WORD, WORD, DWORD, DWORD>> Query(const wchar_t* name,
                                                                        WORD type,
                                                                        DNS_STATUS* status) {
    DNS_RECORDW* records = nullptr;
    *status = DnsQuery_W(name, type, kCacheOnly, nullptr, &records, nullptr);
    std::vector<std::tuple<std::wstring, WORD, WORD, DWORD, DWORD>> out;
    for (auto* r = records; r; r = r->pNext)
      out.emplace_back(r->pName, r->wType, r->wDataLength, r->dwTtl, r->Flags);
    DnsFree(records, DnsFreeRecordList);
    return out;
  }

  std::shared_ptr<ManualClock> clock_;
};

TEST_F(DnsCacheTest, CacheTableListsEachNameAndTypeOnce) {
  DnsCacheRecord alias = Record(L"www.example.test", DNS_TYPE_CNAME, {}, L"web.example.test");
  ASSERT_TRUE(AddDnsCacheRecords({
      Record(L"www.example.test", DNS_TYPE_A, {10, 0, 0, 1}),
      Record(L"www.example.test", DNS_TYPE_A, {10, 0, 0, 2}),
      alias,
      Record(L"1.0.0.10.in-addr.arpa", DNS_TYPE_PTR, {}, L"host.example.test"),
      Record(L"v6.example.test", DNS_TYPE_AAAA, std::vector<std::uint8_t>(16, 1)),
      Record(L"mail.example.test", DNS_TYPE_MX, {0, 10}, L"mx.example.test", 60,
             DnsSectionAdditional),
  }));
  DNS_CACHE_ENTRY* table = nullptr;
  ASSERT_NE(DnsGetCacheDataTable(&table), 0);
  std::vector<std::tuple<std::wstring, WORD, WORD, DWORD>> entries;
  for (auto* e = table; e; e = e->pNext)
    entries.emplace_back(e->pszName, e->wType, e->wDataLength, e->dwFlags);
  DnsFree(table, DnsFreeRecordList);
  EXPECT_EQ(entries, (std::vector<std::tuple<std::wstring, WORD, WORD, DWORD>>{
                         {L"www.example.test", DNS_TYPE_A, 4, 9},
                         {L"www.example.test", DNS_TYPE_CNAME, 8, 9},
                         {L"1.0.0.10.in-addr.arpa", DNS_TYPE_PTR, 8, 9},
                         {L"v6.example.test", DNS_TYPE_AAAA, 16, 9},
                         {L"mail.example.test", DNS_TYPE_MX, 16, 0xB},
                     }));
}

TEST_F(DnsCacheTest, CachedRecordsCarryTheirDataAndCountTheirTtlDown) {
  ASSERT_TRUE(AddDnsCacheRecords({
      Record(L"www.example.test", DNS_TYPE_A, {10, 0, 0, 1}),
      Record(L"1.0.0.10.in-addr.arpa", DNS_TYPE_PTR, {}, L"host.example.test", 600),
      Record(L"mail.example.test", DNS_TYPE_MX, {1, 2}, L"mx.example.test"),
  }));
  DNS_RECORDW* records = nullptr;
  ASSERT_EQ(DnsQuery_W(L"WWW.Example.Test.", DNS_TYPE_A, kCacheOnly, nullptr, &records, nullptr),
            0);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records->pNext, nullptr);
  EXPECT_EQ(records->Data.A, inet_addr("10.0.0.1"));
  DnsFree(records, DnsFreeRecordList);

  ASSERT_EQ(
      DnsQuery_W(L"1.0.0.10.in-addr.arpa", DNS_TYPE_PTR, kCacheOnly, nullptr, &records, nullptr),
      0);
  EXPECT_EQ(std::wstring(records->Data.PTR.pNameHost), L"host.example.test");
  DnsFree(records, DnsFreeRecordList);
  ASSERT_EQ(DnsQuery_W(L"mail.example.test", DNS_TYPE_MX, kCacheOnly, nullptr, &records, nullptr),
            0);
  EXPECT_EQ(std::wstring(records->Data.MX.pNameExchange), L"mx.example.test");
  EXPECT_EQ(records->Data.MX.wPreference, 0x0102);
  DnsFree(records, DnsFreeRecordList);

  DNS_STATUS status = 0;
  clock_->Advance(std::chrono::seconds(20));
  EXPECT_EQ(std::get<3>(Query(L"www.example.test", DNS_TYPE_A, &status).at(0)), 40u);
  clock_->Advance(std::chrono::seconds(40));
  EXPECT_TRUE(Query(L"www.example.test", DNS_TYPE_A, &status).empty());
  EXPECT_EQ(status, DNS_ERROR_RECORD_DOES_NOT_EXIST);
  EXPECT_EQ(Query(L"1.0.0.10.in-addr.arpa", DNS_TYPE_PTR, &status).size(), 1u);
  // Another type of a cached name is not cached.
  EXPECT_TRUE(Query(L"1.0.0.10.in-addr.arpa", DNS_TYPE_A, &status).empty());
  EXPECT_EQ(status, DNS_ERROR_RECORD_DOES_NOT_EXIST);
}

TEST_F(DnsCacheTest, FreeRefusesPointersItDidNotHandOut) {
  ASSERT_TRUE(AddDnsCacheRecords({Record(L"a.example.test", DNS_TYPE_A, {10, 0, 0, 1})}));
  DNS_RECORDW* records = nullptr;
  ASSERT_EQ(DnsQuery_W(L"a.example.test", DNS_TYPE_A, kCacheOnly, nullptr, &records, nullptr), 0);
  EXPECT_EQ(dnsapi_testing::OutstandingLists(), 1u);
  DNS_RECORDW foreign{};
  DnsFree(&foreign, DnsFreeRecordList);
  DnsFree(&records->Data, DnsFreeRecordList);  // inside a list, not its start
  EXPECT_EQ(dnsapi_testing::OutstandingLists(), 1u);
  DnsFree(records, DnsFreeRecordList);
  DnsFree(records, DnsFreeRecordList);  // twice: the second is not ours any more
  EXPECT_EQ(dnsapi_testing::OutstandingLists(), 0u);

  EXPECT_EQ(DnsQuery_W(nullptr, DNS_TYPE_A, kCacheOnly, nullptr, &records, nullptr),
            static_cast<DNS_STATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(AddDnsCacheRecords({Record(L"bad\tname", DNS_TYPE_A, {1, 2, 3, 4})}));
  EXPECT_FALSE(AddDnsCacheRecords({Record(L"short.example.test", DNS_TYPE_A, {1, 2, 3})}));
  EXPECT_FALSE(AddDnsCacheRecords({Record(L"alias.example.test", DNS_TYPE_CNAME, {})}));
}

// The table is outside input: lines that do not parse are skipped, the rest read.
TEST_F(DnsCacheTest, MalformedTableLinesAreSkipped) {
  ASSERT_TRUE(AddDnsCacheRecords({Record(L"good.example.test", DNS_TYPE_A, {10, 0, 0, 9})}));
  const auto file = host_root() / "net" / "dns_cache.tsv";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the machine's cache is the owner's alone
  std::ifstream in(file);
  std::string good;
  std::getline(in, good);
  in.close();
  const std::string far = std::to_string(UnixSecondsToFileTime(1800000000));
  std::ofstream(file) << "short.example.test\tshort.example.test\t1\t9\t" << far << "\t0a0000\t\n"
                      << "x\tx\t70000\t9\t" << far << "\t0a000001\t\n"
                      << "x\tx\t1\t9\tsoon\t0a000001\t\n"
                      << "x\tx\t1\t9\t" << far << "\t0A000001\t\n"
                      << "x\tx\t5\t9\t" << far << "\t\t\n"
                      << "x\tx\t1\t9\t" << far << "\t0a000001\n"
                      << "\xff\tx\t1\t9\t" << far << "\t0a000001\t\n"
                      << good << "\n";
  DNS_CACHE_ENTRY* table = nullptr;
  ASSERT_NE(DnsGetCacheDataTable(&table), 0);
  EXPECT_EQ(std::wstring(table->pszName), L"good.example.test");
  EXPECT_EQ(table->pNext, nullptr);
  DnsFree(table, DnsFreeRecordList);
}

// Name resolution caches what it heard for 300 seconds; numeric names are not cached.
TEST_F(DnsCacheTest, ResolvedNamesEnterTheCache) {
  std::vector<AddrInfo> answers;
  if (GetAddrInfoW(L"localhost", AddrInfoHints{AF_INET_W, 0, 0}, &answers) != 0)
    GTEST_SKIP() << "localhost does not resolve here";
  ASSERT_EQ(GetAddrInfoW(L"127.0.0.2", AddrInfoHints{}, &answers), 0);
  DNS_STATUS status = 0;
  const auto records = Query(L"localhost", DNS_TYPE_A, &status);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(std::get<3>(records[0]), 300u);
  EXPECT_EQ(std::get<4>(records[0]) & 3, DnsSectionAnswer);
  EXPECT_TRUE(Query(L"127.0.0.2", DNS_TYPE_A, &status).empty());

  // A query that may use the wire resolves a name the cache does not hold.
  dnsapi_testing::ClearCache();
  DNS_RECORDW* resolved = nullptr;
  ASSERT_EQ(DnsQuery_W(L"localhost", DNS_TYPE_A, 0, nullptr, &resolved, nullptr), 0);
  EXPECT_EQ(resolved->Data.A, inet_addr("127.0.0.1"));
  DnsFree(resolved, DnsFreeRecordList);
}

}  // namespace
}  // namespace platform::net
