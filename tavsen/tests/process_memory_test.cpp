// The IOC process term over the service's driver library and the driver's
// own memory commands: a simulated process's image is found, hashed and read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/kernel/process.h"
#include "platform/kernel/test_control.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/tests/ports_fixture.h"
#include "tool/system_audit/ioc/terms/process_item.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/qvcomm_process_memory.h"

namespace tavsen {
namespace {

std::string Output(const std::string& command) {
  return platform::testing::CommandOutput(command.c_str()).value_or("");
}

namespace k = platform::kernel;
using system_audit::ioc::text_list_value;
using system_audit::ioc::text_value;
using system_audit::ioc::terms::process_item;

const std::wstring kSection = L"ProcessItem/SectionList/MemorySection";
const std::wstring kPe = kSection + L"/PEInfo";

std::shared_ptr<system_audit::runtime_process_info> Record(std::uint32_t pid,
                                                           const std::wstring& image) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, pid, image, L"S-1-5-18", std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{},
      L"", 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 0, 0, 4, 4, L"", L"",
      std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
}

class ProcessMemoryTest : public testing::PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    // The kernel services the driver resolves at its start.
    ULONG data_scan = 0;
    ASSERT_EQ(TavsenResolveSystemServices(&data_scan), STATUS_SUCCESS);
    ASSERT_EQ(QvcommInitialize(), S_OK);
    ASSERT_EQ(QvcommConnectCommandPort(&client_), S_OK);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(QvcommDisconnect(client_), S_OK);
    }
    EXPECT_EQ(QvcommUninitialize(), S_OK);
    TavsenResetSystemServices();
    PortsTest::TearDown();
  }
  QvcommClient* client_ = nullptr;
};

TEST_F(ProcessMemoryTest, ASimulatedProcessShowsItsImageHashedAndReadThroughTheDriver) {
  const auto host = platform::fs::ToHostPath(L"C:\\fx\\dll64.dll");
  std::filesystem::create_directories(host.parent_path());
  std::filesystem::copy_file(std::string(IOC_PE_FIXTURES) + "/dll64.dll", host);
  k::test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\fx\\dll64.dll";
  start.commandLine = u"dll64.dll";
  const auto outcome = k::test::StartProcess(start);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);

  auto memory = std::make_shared<VELTA::BL::Kernel::SensorProcessMemory>(client_);
  EXPECT_EQ(memory->open(outcome.processId), ERROR_SUCCESS);
  // Free memory is one region up to the next mapping; past user space nothing.
  system_audit::ioc::memory_region_info free{};
  DWORD error = 0;
  ASSERT_TRUE(memory->query_region(outcome.processId, 0x1234, &free, &error));
  EXPECT_EQ(free.state, system_audit::ioc::kMemFree);
  EXPECT_EQ(free.base_address, 0x1000u);
  EXPECT_GT(free.region_size, 0x1000u);
  system_audit::ioc::memory_region_info next{};
  ASSERT_TRUE(memory->query_region(outcome.processId, free.base_address + free.region_size, &next,
                                   &error));
  EXPECT_NE(next.state, system_audit::ioc::kMemFree);
  EXPECT_FALSE(memory->query_region(outcome.processId, 0x7FFFFFFF0000ull, &next, &error));
  process_item item(Record(outcome.processId, L"C:\\fx\\dll64.dll"), true, true, true, true,
                    memory);
  const auto sections = item.subterms(kSection);
  ASSERT_FALSE(sections.empty());
  std::shared_ptr<system_audit::ioc::term> image;
  for (const auto& s : sections) {
    if (!s->subterms(kPe).empty()) image = s;
  }
  ASSERT_TRUE(image);
  // The driver writes only into 4-byte aligned buffers; a read into any byte
  // of the caller's buffer still gives the image's first bytes.
  const auto base =
      std::get<system_audit::ioc::uint64_value>(image->attribute(kSection + L"/RegionStart"));
  std::ifstream file(host, std::ios::binary);
  char expected[6] = {};
  file.read(expected, sizeof expected);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    SCOPED_TRACE(offset);
    alignas(4) std::uint8_t bytes[12] = {};
    ASSERT_EQ(memory->read(outcome.processId, base, bytes + offset, sizeof expected),
              sizeof expected);
    EXPECT_EQ(std::memcmp(bytes + offset, expected, sizeof expected), 0);
  }
  EXPECT_EQ(std::get<text_value>(image->attribute(kSection + L"/Name")), L"C:\\fx\\dll64.dll");
  EXPECT_EQ(platform::ToLower(std::get<text_value>(image->attribute(kSection + L"/Sha256sum"))),
            platform::Utf8ToWide(Output("sha256sum '" + host.string() + "'").substr(0, 64)));
  const auto pe = image->subterms(kPe);
  const auto exports = pe[0]->subterms(kPe + L"/Exports");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(std::get<text_list_value>(
                exports[0]->attribute(kPe + L"/Exports/ExportedFunctions/string")),
            (std::vector<std::wstring>{L"Alpha", L"Beta", L"7"}));
  const auto modules = pe[0]->subterms(kPe + L"/ImportedModules/Module");
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(std::get<text_list_value>(
                modules[1]->attribute(kPe + L"/ImportedModules/Module/ImportedFunctions/string")),
            std::vector<std::wstring>{L"KERNEL32.dll:12"});
  // Asked again: the same sections, no second walk.
  EXPECT_EQ(item.subterms(kSection).size(), sections.size());
}

TEST_F(ProcessMemoryTest, AHostPidTheDriverDoesNotKnowGivesNothing) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  k::PEPROCESS process = nullptr;
  if (k::PsLookupProcessByProcessId(k::KsimIdToHandle(pid), &process) >= 0) {
    k::ObDereferenceObject(process);
    GTEST_SKIP() << "the simulated kernel has a process with this host's pid";
  }
  auto memory = std::make_shared<VELTA::BL::Kernel::SensorProcessMemory>(client_);
  EXPECT_NE(memory->open(pid), ERROR_SUCCESS);
  std::uint8_t byte = 0;
  EXPECT_EQ(memory->read(pid, reinterpret_cast<std::uint64_t>(&byte), &byte, 1), 0u);
  process_item item(Record(pid, L"C:\\x.exe"), true, true, true, true, memory);
  EXPECT_TRUE(item.subterms(kSection).empty());
  EXPECT_NE(memory->open(0), ERROR_SUCCESS);
}

}  // namespace
}  // namespace tavsen
