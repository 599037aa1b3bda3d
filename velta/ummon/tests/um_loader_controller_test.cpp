#include "velta/ummon/um_loader_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/rpc/server.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA::BL::detail {
namespace {

std::uint32_t ReadU32(const std::vector<std::uint8_t>& in, std::size_t at) {
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

std::vector<std::uint8_t> Status(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Plays the loader program: serves its interface, records the calls and
// writes a placeholder dump.
class FakeLoader {
 public:
  explicit FakeLoader(const std::wstring& endpoint) : server_(endpoint) {
    server_.RegisterInterface(kLoaderInterface, [this](const platform::rpc::CallContext& call,
                                                       const std::vector<std::uint8_t>& in,
                                                       std::vector<std::uint8_t>* out) -> DWORD {
      std::lock_guard lock(mutex);
      if (call.procedure == 0 && in.size() == 8) {
        injected.push_back(static_cast<std::int64_t>(
            ReadU32(in, 0) | static_cast<std::uint64_t>(ReadU32(in, 4)) << 32));
        *out = Status(0);
        return 0;
      }
      if (call.procedure == 1 && in.size() >= 12) {
        const std::uint32_t length = ReadU32(in, 8);
        if (in.size() != 12 + 2 * std::size_t{length}) return 1783;
        std::u16string path;
        for (std::uint32_t i = 0; i < length; ++i)
          path += static_cast<char16_t>(in[12 + 2 * i] | in[13 + 2 * i] << 8);
        dumps.push_back({ReadU32(in, 0), ReadU32(in, 4), platform::FromUtf16(path)});
        std::ofstream(std::filesystem::path(dumps.back().path)) << "MDMP placeholder";
        *out = Status(0);
        return 0;
      }
      return 1783;
    });
    EXPECT_EQ(server_.Listen(), 0u);
  }

  struct Dump {
    std::uint32_t pid;
    std::uint32_t type;
    std::wstring path;
  };
  std::mutex mutex;
  std::vector<std::int64_t> injected;
  std::vector<Dump> dumps;

 private:
  platform::rpc::Server server_;
};

class UmLoaderControllerTest : public platform::testing::HostRootTest {};

TEST_F(UmLoaderControllerTest, RequestsAreLaidOutAsTheLoaderReadsThem) {
  EXPECT_EQ(EncodeInjectRequest(-1), std::vector<std::uint8_t>(8, 0xFF));
  // A handle value with the top bit of 32 set arrives sign-extended.
  EXPECT_EQ(EncodeInjectRequest(static_cast<std::int32_t>(0x80000010)),
            (std::vector<std::uint8_t>{0x10, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(EncodeDumpRequest(0x1234, 0x1826, L"C:\\d"),
            (std::vector<std::uint8_t>{0x34, 0x12, 0, 0, 0x26, 0x18, 0, 0, 4, 0, 0, 0, 'C', 0,
                                       ':', 0, '\\', 0, 'd', 0}));
}

TEST_F(UmLoaderControllerTest, StartsTheLoaderDumpsThroughItAndEndsIt) {
  VELTA::detail::UmmonLog();
  const auto program = drive_c() / "svc" / "x64" / "umloader.exe";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  FakeLoader fake(L"loader-1");
  const auto dump_path = (host_root() / "p.dmp").wstring();
  {
    UmLoaderController controller(L"loader-1", L"C:\\svc\\");
    ASSERT_TRUE(controller.LoaderStarted());
    EXPECT_EQ(controller.CommandLine(), L"\"C:\\svc\\x64\\umloader.exe\" --uuid loader-1");
    EXPECT_EQ(controller.DumpProcess(77, 0x1826, dump_path), 0u);
    platform::security::ProcessHandle self;
    ASSERT_EQ(platform::security::OpenProcess(0x400, platform::security::GetCurrentProcessId(),
                                              &self),
              0u);
    // Nothing is handed over without duplication.
    EXPECT_EQ(controller.Inject(self), 50u);
    std::lock_guard lock(fake.mutex);
    EXPECT_TRUE(fake.injected.empty());
  }
  std::lock_guard lock(fake.mutex);
  ASSERT_EQ(fake.dumps.size(), 1u);
  EXPECT_EQ(fake.dumps[0].pid, 77u);
  EXPECT_EQ(fake.dumps[0].type, 0x1826u);
  EXPECT_EQ(fake.dumps[0].path, dump_path);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dump_path)));
  // Destruction sends -1 before ending the loader.
  EXPECT_EQ(fake.injected, std::vector<std::int64_t>{-1});
}

TEST_F(UmLoaderControllerTest, WithoutALoaderCallsFailWithTheRpcStatus) {
  UmLoaderController controller(L"loader-2", L"C:\\nowhere\\");
  EXPECT_FALSE(controller.LoaderStarted());
  EXPECT_EQ(controller.DumpProcess(1, 0x1826, L"C:\\x.dmp"), 1722u);  // RPC_S_SERVER_UNAVAILABLE
}

}  // namespace
}  // namespace VELTA::BL::detail
