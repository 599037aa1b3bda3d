/*
 * Checks the WinHTTP proxy lookups against settings planted in the registry, and the global-memory
 * blocks that carry their strings. The machine-wide tests store a raw binary record, call
 * WinHttpGetDefaultProxyConfiguration and compare the access type and the lists. The per-user test
 * writes settings under another account's SID and reads them while the thread impersonates that
 * account. Returned strings belong to the caller, so the tests release them with GlobalFree, and
 * one compares the count of live blocks before and after.
 */
#include "platform/net/winhttp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::net {
namespace {

// "netsh winhttp set proxy proxy1:8080;proxy2:8080 <local>", byte by byte
// from the record's layout: 0x18, change counter 5, flags 3 (direct and
// proxy), then each list as a byte count and its ANSI bytes.
const std::vector<BYTE> kNetshProxy = {0x18, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00,
                                       0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 'p',  'r',  'o',  'x',
                                       'y',  '1',  ':',  '8',  '0',  '8',  '0',  ';',  'p',  'r',
                                       'o',  'x',  'y',  '2',  ':',  '8',  '0',  '8',  '0',  0x07,
                                       0x00, 0x00, 0x00, '<',  'l',  'o',  'c',  'a',  'l',  '>'};
// "netsh winhttp reset proxy": direct access, both lists empty.
const std::vector<BYTE> kNetshReset = {0x18, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                       0,    0, 0, 0, 0, 0, 0, 0, 0, 0};

class WinHttpTest : public platform::testing::HostRootTest {
 protected:
  // Plants the bytes unchecked, so damaged records can be stored too. A failed ASSERT here leaves
  // only this helper; the calling test goes on.
  void StoreRecord(const std::vector<BYTE>& record) {
    HKEY key = nullptr;
    ASSERT_EQ(registry::RegCreateKeyEx(
                  HKEY_LOCAL_MACHINE,
                  L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                  0, registry::KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(registry::SetBinaryValue(key, L"WinHttpSettings", record), ERROR_SUCCESS);
    registry::RegCloseKey(key);
  }
};

TEST_F(WinHttpTest, NoStoredSettingMeansDirectAccess) {
  // 99 is no access type, so the check below passes only if the call wrote the field.
  WINHTTP_PROXY_INFO info{99, nullptr, nullptr};
  ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(info.lpszProxy, nullptr);
  EXPECT_EQ(info.lpszProxyBypass, nullptr);

  // A stored record with empty lists must read the same as no record at all.
  StoreRecord(kNetshReset);
  ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(info.lpszProxy, nullptr);
}

TEST_F(WinHttpTest, ARecordWrittenByNetshGivesTheNamedProxyInGlobalBlocks) {
  const std::size_t blocks = platform::testing::LiveGlobalBlocks();
  StoreRecord(kNetshProxy);
  WINHTTP_PROXY_INFO info{};
  ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  ASSERT_NE(info.lpszProxy, nullptr);
  EXPECT_STREQ(info.lpszProxy, L"proxy1:8080;proxy2:8080");
  ASSERT_NE(info.lpszProxyBypass, nullptr);
  EXPECT_STREQ(info.lpszProxyBypass, L"<local>");
  // One block for each non-empty list: the proxy string and the bypass string.
  EXPECT_EQ(platform::testing::LiveGlobalBlocks(), blocks + 2);
  // GlobalFree returns null on success and the block itself on failure.
  EXPECT_EQ(GlobalFree(info.lpszProxy), nullptr);
  EXPECT_EQ(GlobalFree(info.lpszProxyBypass), nullptr);
  EXPECT_EQ(platform::testing::LiveGlobalBlocks(), blocks);

  // Our own writer makes the same bytes.
  testing::WriteWinHttpSettings("proxy1:8080;proxy2:8080", "<local>");
  HKEY key = nullptr;
  ASSERT_EQ(registry::RegOpenKeyEx(
                HKEY_LOCAL_MACHINE,
                L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                registry::KEY_READ, &key),
            ERROR_SUCCESS);
  std::vector<BYTE> stored;
  ASSERT_EQ(registry::QueryBinaryValue(key, L"WinHttpSettings", &stored), ERROR_SUCCESS);
  registry::RegCloseKey(key);
  std::vector<BYTE> expected = kNetshProxy;
  // Index 4 is the low byte of the little-endian counter at offset 4, which is 5 in the netsh
  // record.
  expected[4] = 0;  // our writer's change counter starts at 0
  EXPECT_EQ(stored, expected);
}

TEST_F(WinHttpTest, EveryDamagedRecordIsRefusedWithoutReadingPastIt) {
  // Every cut of the record inside a field fails; a cut right after the proxy
  // list (a record without the bypass count) is still whole.
  const std::size_t after_proxy = 16 + 0x17;
  // The record has 50 bytes and after_proxy is 39. Cuts at 0 to 38 end in the header or proxy
  // list, 40 to 42 in the bypass count, 43 to 49 in the bypass list.
  for (std::size_t size = 0; size < kNetshProxy.size(); ++size) {
    // The copy ends at the cut, so a memory checker can notice a read past it; a shorter length
    // over the full record would hide one.
    const std::vector<BYTE> cut(kNetshProxy.begin(), kNetshProxy.begin() + size);
    const auto parsed = detail::ParseWinHttpSettings(cut.data(), cut.size());
    EXPECT_EQ(parsed.has_value(), size == after_proxy) << size;
  }
  std::vector<BYTE> wrong_magic = kNetshProxy;
  wrong_magic[0] = 0x46;
  std::vector<BYTE> long_count = kNetshProxy;
  // The proxy count goes from 23 to 255, though only 34 bytes follow it.
  long_count[12] = 0xFF;
  std::vector<BYTE> huge_count = kNetshProxy;
  // Index 15 is the top byte of the proxy count, giving 0x80000017. That is negative as a signed
  // 32-bit number, so a signed comparison would let it through.
  huge_count[15] = 0x80;
  for (const auto& record : {wrong_magic, long_count, huge_count}) {
    StoreRecord(record);
    WINHTTP_PROXY_INFO info{};
    EXPECT_FALSE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INTERNAL_ERROR);
    EXPECT_EQ(info.lpszProxy, nullptr);
  }
}

TEST_F(WinHttpTest, InternetSettingsAreTheImpersonatedUsersOwn) {
  const std::wstring other = security::ConvertSidToStringSid(security::SidFromUid(65534));
  testing::IeSettings settings;
  settings.proxy_enable = 1;
  settings.proxy_server = L"http=proxy.corp:3128";
  settings.proxy_override = L"*.corp;<local>";
  settings.auto_config_url = L"http://wpad.corp/wpad.dat";
  settings.auto_detect = 1;
  testing::WriteIeSettings(other, settings);

  security::Identity identity;
  identity.uid = 65534;
  identity.gid = 65534;
  const security::Token token = security::TokenFromIdentity(identity);
  ASSERT_EQ(security::ImpersonateLoggedOnUser(token), ERROR_SUCCESS);
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  // The result is kept and checked only after RevertToSelf. A failed ASSERT returns from the test
  // at once and would leave the thread impersonating.
  const BOOL read = WinHttpGetIEProxyConfigForCurrentUser(&config);
  security::RevertToSelf();
  ASSERT_TRUE(read);
  EXPECT_TRUE(config.fAutoDetect);
  ASSERT_NE(config.lpszProxy, nullptr);
  EXPECT_STREQ(config.lpszProxy, L"http=proxy.corp:3128");
  ASSERT_NE(config.lpszProxyBypass, nullptr);
  EXPECT_STREQ(config.lpszProxyBypass, L"*.corp;<local>");
  ASSERT_NE(config.lpszAutoConfigUrl, nullptr);
  EXPECT_STREQ(config.lpszAutoConfigUrl, L"http://wpad.corp/wpad.dat");
  for (wchar_t* text : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
    EXPECT_EQ(GlobalFree(text), nullptr);

  // The process's own account has set nothing.
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_FALSE(config.fAutoDetect);
  // config still holds the pointers freed above, so null here shows that the call overwrote them.
  EXPECT_EQ(config.lpszProxy, nullptr);
  EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);

  // A disabled proxy is not reported; the script and detection still are.
  settings.proxy_enable = 0;
  settings.auto_detect = 0;
  // The server and override strings stay stored, so the nulls expected below come from the enable
  // switch and not from missing values.
  testing::WriteIeSettings(other, settings);
  ASSERT_EQ(security::ImpersonateLoggedOnUser(token), ERROR_SUCCESS);
  const BOOL again = WinHttpGetIEProxyConfigForCurrentUser(&config);
  security::RevertToSelf();
  ASSERT_TRUE(again);
  EXPECT_FALSE(config.fAutoDetect);
  EXPECT_EQ(config.lpszProxy, nullptr);
  EXPECT_EQ(config.lpszProxyBypass, nullptr);
  ASSERT_NE(config.lpszAutoConfigUrl, nullptr);
  EXPECT_EQ(GlobalFree(config.lpszAutoConfigUrl), nullptr);
}

TEST(GlobalMemory, ForeignAndFreedBlocksAreRefused) {
  wchar_t* text = GlobalAllocString(L"abc");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, L"abc");
  EXPECT_EQ(GlobalFree(text), nullptr);
  // The pointer is passed only as a value here. A refused block comes back as the result, with the
  // reason in GetLastError.
  EXPECT_EQ(GlobalFree(text), text);  // freed already
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int local = 0;
  // A stack address was never handed out by GlobalAlloc, so it is refused in the same way.
  EXPECT_EQ(GlobalFree(&local), &local);
  EXPECT_EQ(GlobalAlloc(0x0002 /* GMEM_MOVEABLE */, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // GPTR asks for fixed, zero-filled memory, so the result can be used directly as a pointer.
  auto* zeroed = static_cast<unsigned char*>(GlobalAlloc(GPTR, 16));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(GlobalFree(zeroed), nullptr);
}

}  // namespace
}  // namespace platform::net
