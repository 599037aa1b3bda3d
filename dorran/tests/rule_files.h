// Test support for the rule-file parsers: a host root with the indicator
// schemas where the inspection reads them and the IoC fixture documents.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dorran/tasksettings.h"
#include "platform/base/testing/host_root_test.h"

namespace dorran_testing {

// The indicator schemas where the inspection reads them.
inline void InstallIocSchemas(const std::filesystem::path& drive_c) {
  std::filesystem::copy(IOC_SCHEMA_DIR, drive_c / "Program",
                        std::filesystem::copy_options::recursive);
  // The schema cache is built once per process: every test names the same folder.
  tasksettings::testing::SetSchemaFolder(L"C:\\Program\\");
}

class RuleFilesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    InstallIocSchemas(drive_c());
  }

  // The bytes of a fixture document of dorran/tests/data/ioc.
  static std::vector<std::uint8_t> Fixture(const std::string& name) {
    std::ifstream in(std::string(DORRAN_TEST_DATA) + "/ioc/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteHost(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
};

}  // namespace dorran_testing
