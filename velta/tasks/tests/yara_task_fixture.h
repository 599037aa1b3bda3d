// Test support of the YARA task: YARA initialised once for the test program
// as the service's entry does, the task channel taken, and rule archives made
// by Python's zipfile with the names given, hostile ones included.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/testing/command_output.h"
#include "velta/tasks/tests/response_task_fixture.h"
#include "velta/tasks/tests/task_log_capture.h"

// <yara.h> stays out: its ERROR_* macros clash with the Win32 codes.
extern "C" int yr_initialize(void);
extern "C" int yr_finalize(void);

namespace VELTA::BL::testing {

namespace fs = std::filesystem;

inline std::string HexText(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Entry {
  std::string name;
  std::string data;
  bool symlink = false;
};

class YaraTaskFixture : public ResponseTaskTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(yr_initialize(), 0); }
  static void TearDownTestSuite() { yr_finalize(); }
  void SetUp() override {
    ResponseTaskTest::SetUp();
    TakeTaskChannel();
  }

  // An archive as Python's zipfile writes it (names taken as they are).
  std::vector<std::uint8_t> Zip(const std::vector<Entry>& entries) {
    const fs::path script = host_root() / "make_zip.py";
    const fs::path out = host_root() / "rules.zip";
    std::ofstream py(script);
    py << "import zipfile\nz = zipfile.ZipFile('" << out.string()
       << "', 'w', zipfile.ZIP_DEFLATED)\n";
    for (const auto& e : entries) {
      py << "i = zipfile.ZipInfo(bytes.fromhex('" << HexText(e.name) << "').decode())\n";
      if (e.symlink) py << "i.create_system = 3\ni.external_attr = 0o120777 << 16\n";
      py << "i.compress_type = zipfile.ZIP_DEFLATED\n";
      py << "z.writestr(i, bytes.fromhex('" << HexText(e.data) << "'))\n";
    }
    py << "z.close()\n";
    py.close();
    EXPECT_TRUE(platform::testing::CommandOutput(("python3 " + script.string()).c_str()));
    return ReadHost(out);
  }
  std::vector<std::uint8_t> ReadHost(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace VELTA::BL::testing
