// The network settings of the process as the HTTP body stores see them.
#include "velta/entry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/registry/registry.h"
#include "tool/http/body_store.h"
#include "tool/system/winapi.h"
#include "tool/web/io_data.h"

namespace VELTA {
namespace {

namespace reg = platform::registry;

constexpr wchar_t kNetworkKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment\\Network";

class NetworkGlobalSettingsTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    SetNetworkGlobalSettings(NetworkGlobalSettings{2, winapi::get_temp_path(), {}});
    HostRootTest::TearDown();
  }
  static void SetValues(DWORD pages, const std::wstring& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(
        reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kNetworkKey, 0, reg::KEY_ALL_ACCESS, &key, nullptr),
        ERROR_SUCCESS);
    reg::SetDwordValue(key, L"MemoryNumberOfPage", pages);
    reg::SetStringValue(key, L"TemporaryFolder", folder);
    reg::SetMultiStringValue(key, L"IgnoreDomains", {L"*.example.org"});
    reg::RegCloseKey(key);
  }
  // Where a body of this length is kept: "memory" or the file's folder.
  static std::wstring StoreFor(std::uint32_t length) {
    const std::unique_ptr<web::io_data> store = http::make_body_store(length);
    const auto* property = dynamic_cast<const web::io_property*>(store.get());
    std::wstring path;
    if (!property || !property->file_name(&path)) return L"memory";
    return path.substr(0, path.rfind(L'\\') + 1);
  }
};

TEST_F(NetworkGlobalSettingsTest, TheBodyStoresFollowThePageCountAndFolderOfTheRegistry) {
  SetNetworkGlobalSettings(ReadNetworkGlobalSettings());
  const std::wstring temp = winapi::get_temp_path();
  ASSERT_EQ(platform::fs::CreateDirectories(temp), ERROR_SUCCESS);
  EXPECT_EQ(GetNetworkGlobalSettings().TemporaryFolder, temp);
  EXPECT_EQ(StoreFor(131070), L"memory");
  EXPECT_EQ(StoreFor(131071), temp);

  ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\bodies"), ERROR_SUCCESS);
  SetValues(3, L"C:\\bodies");  // a backslash is added
  SetNetworkGlobalSettings(ReadNetworkGlobalSettings());
  EXPECT_EQ(StoreFor(131071), L"memory");
  EXPECT_EQ(StoreFor(196605), L"memory");
  EXPECT_EQ(StoreFor(196606), L"C:\\bodies\\");
  EXPECT_EQ(StoreFor(http::kUnknownLength), L"C:\\bodies\\");

  // Text values are read as the text they hold.
  EXPECT_EQ(GetNetworkGlobalSettings().TemporaryFolder, L"C:\\bodies\\");
  EXPECT_EQ(GetNetworkGlobalSettings().IgnoreDomains,
            (std::vector<std::string>{"*.update.microsoft.com", "*.example.org"}));

  // A page count outside 1 to 21 leaves the default.
  SetValues(22, L"C:\\bodies\\");
  SetNetworkGlobalSettings(ReadNetworkGlobalSettings());
  EXPECT_EQ(StoreFor(131070), L"memory");
  EXPECT_EQ(StoreFor(131071), L"C:\\bodies\\");
}

}  // namespace
}  // namespace VELTA
