#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/orsaserveragent_payload.h"
#include "dorran/payload_files.h"
#include "dorran/payload_streams.h"
#include "dorran/task_result_json.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "tool/system/strconv.h"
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
    files.Write(first, "IoC: id = x, writing to file: ", "cannot create an IoC payload file");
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
    EXPECT_EQ(log->Count("500 IoC: id = x, writing to file: " + strconv::to_utf8(paths[0]) +
                         ", payload = " + expected),
              1u);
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

std::string FileText(const std::wstring& path) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(platform::fs::ReadFileBytes(path, &bytes), ERROR_SUCCESS);
  return std::string(bytes.begin(), bytes.end());
}

template <class R>
std::shared_ptr<R> Make(R record) {
  return std::make_shared<R>(std::move(record));
}

std::shared_ptr<Settings::IocScannerResult::IocInfo> Ioc(const wchar_t* uuid,
                                                         std::vector<std::wstring> indicators) {
  auto ioc = std::make_shared<Settings::IocScannerResult::IocInfo>();
  ioc->Uuid = uuid;
  ioc->IndicatorIds = std::move(indicators);
  ioc->UserItems.push_back(Make(Settings::IocScannerResult::UserItem{uuid}));
  return ioc;
}

TEST_F(PayloadFilesTest, IocPayloadIsOneFilePerResultWithIndicators) {
  Settings::IocScannerResult result;
  result.Results.push_back(Ioc(L"first", {L"i1"}));
  result.Results.push_back(Ioc(L"unmatched", {}));
  result.Results.push_back(Ioc(L"second", {L"i2", L"i3"}));
  logging::testing::ScopedCapture log("dorran");
  dorran::LogEnabled(500);
  PayloadFiles files = OrsaGateAgent::WriteIocPayload(result);
  ASSERT_EQ(files.size(), 2u);
  const auto paths = files.paths();
  const std::size_t written[] = {0, 2};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& ioc = *result.Results[written[i]];
    const std::string json = TaskResultJson::IocPayload(ioc).serialize();
    EXPECT_EQ(FileText(paths[i]), json);
    EXPECT_EQ(log->Count("500 IoC: id = " + strconv::to_utf8(ioc.Uuid) + ", writing to file: " +
                         strconv::to_utf8(paths[i]) + ", payload = " + json),
              1u);
  }
}

TEST_F(PayloadFilesTest, YaraPayloadsPairWithTheGroupingsByPosition) {
  using Yara = Settings::YaraScannerResult;
  Yara result;
  auto rule = [](const wchar_t* name) {
    auto r = std::make_shared<Yara::Rule>();
    r->Name = name;
    return r;
  };
  auto scan = [](const wchar_t* object, std::vector<std::shared_ptr<Yara::Rule>> rules) {
    auto s = std::make_shared<Yara::ScanResult>();
    s->ObjectName = object;
    for (auto& r : rules) s->Rules.push_back(r);
    return s;
  };
  const auto f1 = rule(L"F1"), f2 = rule(L"F2"), m1 = rule(L"M1");
  result.FilesScanResult.push_back(scan(L"C:\\a.exe", {f1, f2}));
  result.FilesScanResult.push_back(scan(L"C:\\b.exe", {f2}));
  result.MemoryScanResult.push_back(scan(L"42", {m1}));
  result.FilesScanAux.push_back(Make(Yara::AuxFile{L"C:\\a.exe", 1, {1}, {2}}));
  result.FilesScanAux.push_back(Make(Yara::AuxFile{L"C:\\b.exe", 2, {3}, {4}}));
  result.MemoryScanAux.push_back(Make(Yara::AuxMemory{L"42", 4096, L"q"}));

  PayloadFiles files = OrsaGateAgent::WriteYaraPayload(result);
  std::vector<std::string> expected;
  for (const auto& [r, group] : YaraFilesByRule(result))
    expected.push_back(TaskResultJson::YaraFileScanPayload(*r, group).serialize());
  for (const auto& [r, group] : YaraProcessesByRule(result))
    expected.push_back(TaskResultJson::YaraMemoryScanPayload(*r, group).serialize());
  ASSERT_EQ(expected.size(), 3u);  // two file-scan rules, then the memory-scan one
  std::vector<std::string> texts;
  for (const auto& path : files.paths()) texts.push_back(FileText(path));
  EXPECT_EQ(texts, expected);
}

TEST_F(PayloadFilesTest, ForensicPayloadsSkipEmptyListsAndKeepTheirOrder) {
  Settings::GetForensicResult result;
  result.Files.push_back(Make(Settings::ForensicFile{L"C:\\f", L"f", 1, 0, 0, 0, 0}));
  Settings::ForensicAutorunPoint point;
  point.Type = L"Run";
  result.Autoruns.push_back(Make(point));
  PayloadFiles files = OrsaGateAgent::WriteForensicPayload(result);
  std::vector<std::string> texts;
  for (const auto& path : files.paths()) texts.push_back(FileText(path));
  EXPECT_EQ(texts,
            (std::vector<std::string>{TaskResultJson::ForensicAutoruns(result.Autoruns).serialize(),
                                      TaskResultJson::ForensicFiles(result.Files).serialize()}));
  EXPECT_TRUE(OrsaGateAgent::WriteForensicPayload({}).empty());
}

TEST_F(PayloadFilesTest, EachWriterFailsWithItsOwnText) {
  Settings::IocScannerResult ioc;
  ioc.Results.push_back(Ioc(L"x", {L"i"}));
  Settings::YaraScannerResult yara_files, yara_memory;
  {
    auto rule = std::make_shared<Settings::YaraScannerResult::Rule>();
    auto scan = std::make_shared<Settings::YaraScannerResult::ScanResult>();
    scan->ObjectName = L"o";
    scan->Rules.push_back(rule);
    yara_files.FilesScanResult.push_back(scan);
    yara_files.FilesScanAux.push_back(Make(Settings::YaraScannerResult::AuxFile{L"o", 0, {}, {}}));
    yara_memory.MemoryScanResult.push_back(scan);
    yara_memory.MemoryScanAux.push_back(Make(Settings::YaraScannerResult::AuxMemory{L"o", 0, L""}));
  }
  Settings::GetForensicResult autoruns, processes, forensic_files;
  autoruns.Autoruns.push_back(Make(Settings::ForensicAutorunPoint{}));
  processes.Processes.push_back(Make(Settings::ForensicProcess{}));
  forensic_files.Files.push_back(Make(Settings::ForensicFile{}));
  struct Case {
    const char* text;
    std::function<PayloadFiles()> write;
  };
  const Case cases[] = {
      {"cannot create an IoC payload file", [&] { return OrsaGateAgent::WriteIocPayload(ioc); }},
      {"cannot create YARA [file scan] payload file",
       [&] { return OrsaGateAgent::WriteYaraPayload(yara_files); }},
      {"cannot create YARA [memory scan] payload file",
       [&] { return OrsaGateAgent::WriteYaraPayload(yara_memory); }},
      {"cannot create a forensic autoruns payload file",
       [&] { return OrsaGateAgent::WriteForensicPayload(autoruns); }},
      {"cannot create a forensic processes payload file",
       [&] { return OrsaGateAgent::WriteForensicPayload(processes); }},
      {"cannot create a forensic files payload file",
       [&] { return OrsaGateAgent::WriteForensicPayload(forensic_files); }},
  };
  ASSERT_EQ(platform::fs::RemoveDirectory(GetTasksFolder()), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.write();
      ADD_FAILURE() << "no exception";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.area(), 5u);
      EXPECT_EQ(e.code(), 5u);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace VELTA::Agents
