#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <string>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/payload_files.h"
#include "dorran/payload_streams.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {
namespace {

class PayloadFilesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    dorran::LogEnabled(200);
    ASSERT_EQ(platform::fs::CreateDirectories(GetTasksFolder()), ERROR_SUCCESS);
  }
};

std::string ReadStream(concurrency::streams::istream& stream) {
  concurrency::streams::container_buffer<std::string> sink;
  stream.read_to_end(sink).wait();
  return sink.collection();
}

TEST_F(PayloadFilesTest, EachPayloadIsOneCompactUtf8FileReadBackThroughItsStream) {
  web::json::value first;
  first["iocId"] = web::json::value::string("caf\xc3\xa9");
  first["foundItems"] = web::json::value::array();
  const web::json::value second = web::json::value::number(7);
  std::vector<std::wstring> paths;
  {
    logging::testing::ScopedCapture log("dorran");
    PayloadFiles files;
    files.Write(first, "IoC: id = x, writing to file: path", "cannot create an IoC payload file");
    files.Write(second, "second", "cannot create");
    ASSERT_EQ(files.size(), 2u);
    paths = files.paths();
    EXPECT_NE(paths[0], paths[1]);  // the counter moved on
    for (const auto& path : paths) {
      EXPECT_EQ(path.rfind(GetTasksFolder(), 0), 0u);
      EXPECT_EQ(path.substr(path.size() - 5), L".json");
    }
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(platform::fs::ReadFileBytes(paths[0], &bytes), ERROR_SUCCESS);
    const std::string expected = "{\"foundItems\":[],\"iocId\":\"caf\xc3\xa9\"}";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);  // no BOM, no line end
    EXPECT_EQ(ReadStream(files.impl().files[0].stream), expected);
    EXPECT_EQ(ReadStream(files.impl().files[1].stream), "7");
    EXPECT_EQ(log->Count("500 IoC: id = x, writing to file: path, payload = " + expected), 1u);
  }
  // Gone with the list that owned them.
  for (const auto& path : paths) EXPECT_FALSE(platform::fs::PathExists(path));
}

TEST_F(PayloadFilesTest, FileThatCannotBeCreatedIsProductError5With5) {
  ASSERT_EQ(platform::fs::RemoveDirectory(GetTasksFolder()), ERROR_SUCCESS);
  PayloadFiles files;
  try {
    files.Write(web::json::value::null(), "x", "cannot create YARA [file scan] payload file");
    FAIL() << "no exception";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.area(), 5u);
    EXPECT_EQ(e.code(), 5u);
    EXPECT_NE(std::string(e.what()).find("cannot create YARA [file scan] payload file"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace VELTA::Agents
