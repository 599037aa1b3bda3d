#include "tool/system/process_image_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/os_identity.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/volumes.h"
#include "tool/system/error.h"

namespace winapi {
namespace {

class ProcessImageNameTest : public platform::testing::HostRootTest {};

std::wstring DeviceOf(const wchar_t* drive) {
  wchar_t device[260] = {};
  if (platform::fs::QueryDosDeviceW(drive, device, 260) == 0) return {};
  return device;
}

// Each Windows release has its own name call; all give this process's image.
TEST_F(ProcessImageNameTest, EveryReleasesResolverGivesTheImagePath) {
  const std::wstring image = std::filesystem::read_symlink("/proc/self/exe").wstring();
  struct Case {
    DWORD major, minor, build;
  } cases[] = {{5, 0, 2195}, {5, 1, 2600}, {6, 1, 7601}, {10, 0, 19045}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    auto identity = platform::GetOsIdentity();
    identity.major_version = c.major;
    identity.minor_version = c.minor;
    identity.build_number = c.build;
    platform::SetOsIdentity(identity);
    process_image_name<wchar_t> names;
    std::wstring path;
    names.resolve(static_cast<DWORD>(::getpid()), path);
    EXPECT_EQ(path, image);
  }
}

// A path longer than the first buffer of 260 characters is read with a
// grown one.
TEST_F(ProcessImageNameTest, ALongImagePathIsReadWhole) {
  std::filesystem::path folder = host_root();
  while (folder.native().size() < 400) folder /= std::string(60, 'd');
  std::filesystem::create_directories(folder);
  const auto program = folder / "waiter";
  std::filesystem::copy_file("/bin/sh", program);
  // The shell answers once it runs as the copied image, so the name asked
  // for is never the test's own from before the child's exec.
  platform::testing::ChildProcess child({program.string(), "-c", "echo ready; read line"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.WaitForLine("ready"));
  for (const auto& release : {platform::Windows10Identity(), platform::Windows7Identity()}) {
    platform::SetOsIdentity(release);
    process_image_name<wchar_t> names;
    std::wstring path;
    names.resolve(static_cast<DWORD>(child.pid()), path);
    EXPECT_EQ(path, program.wstring());
  }
  child.Kill();
  child.Stop();
}

TEST_F(ProcessImageNameTest, AProcessThatIsGoneRaises) {
  process_image_name<wchar_t> names;
  std::wstring path;
  EXPECT_THROW(names.resolve(0x7FFFFFF0u, path), error::win32exception);
}

TEST_F(ProcessImageNameTest, DevicePathsBecomeDrivePaths) {
  const std::wstring device = DeviceOf(L"C:");
  ASSERT_FALSE(device.empty());
  struct Case {
    std::wstring native;
    bool converted;
    std::wstring dos;
  } cases[] = {
      {device + L"\\Windows\\notepad.exe", true, L"C:\\Windows\\notepad.exe"},
      {device, true, L"C:"},
      // Another volume whose name begins like this one's.
      {device + L"0\\tools\\x.exe", false, L""},
      {L"\\Device\\Mup\\server\\share\\x.exe", false, L""},
      {device.substr(0, device.size() - 1), false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.native.begin(), c.native.end()));
    std::wstring dos;
    EXPECT_EQ(device_path_to_dos_path(c.native.c_str(), c.native.size(), dos), c.converted);
    EXPECT_EQ(dos, c.dos);
  }
}

}  // namespace
}  // namespace winapi
