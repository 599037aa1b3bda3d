// Test support: a host root holding the indicator schemas under C:\Program
// (as the scanner finds them beside the program) and the fixture documents
// under C:\Documents.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "tool/system_audit/ioc/msxml.h"

namespace system_audit::ioc::testing {

class IocFilesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::copy(IOC_SCHEMA_DIR, drive_c() / "Program",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(std::string(TEST_DATA_DIR) + "/documents", drive_c() / "Documents",
                          std::filesystem::copy_options::recursive);
  }

  // The scanner's list: the extension schema, OpenIOC 1.0, 1.1 and hunts.
  static std::vector<msxml::schema_location> Schemas() {
    return {{L"C:\\Program\\openioc\\1.0\\ioc-TR.xsd", L"http://schemas.mandiant.com/2010/ioc/TR/"},
            {L"C:\\Program\\openioc\\1.0\\ioc.xsd", L"http://schemas.mandiant.com/2010/ioc"},
            {L"C:\\Program\\openioc\\1.1\\ioc.xsd", L"http://openioc.org/schemas/OpenIOC_1.1"},
            {L"C:\\Program\\hunt.xsd", L"urn:velta:schemas:hunt:1.0"}};
  }
  static std::wstring Document(const std::wstring& name) { return L"C:\\Documents\\" + name; }
  std::filesystem::path HostDocument(const std::string& name) const {
    return drive_c() / "Documents" / name;
  }
};

}  // namespace system_audit::ioc::testing
