// The proxy's task state reports: the task state of every task type and state
// against documents written by hand, and the multipart report as the fake
// central server reads it.
#include <cpprest/filestream.h>
#include <cpprest/json.h>
#include <cpprest/producerconsumerstream.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "dorran/orsaserveragent.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/task_payload.h"
#include "dorran/tests/central_server_fixture.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_type.h"

namespace VELTA::Agents {
namespace {

namespace S = Settings;
using BL::TaskType;
using Holder = std::shared_ptr<S::TaskResultHolderBase>;

template <class T>
std::shared_ptr<S::TaskResultHolder<T>> Filled(const std::function<void(T&)>& fill = {}) {
  auto holder = std::make_shared<S::TaskResultHolder<T>>();
  holder->GetResult().SystemErrorCode = 7;
  if (fill) fill(holder->GetResult());
  return holder;
}

Events::TaskStateChanged Event(std::uint32_t type, std::uint32_t state) {
  Events::TaskStateChanged event;
  event.taskType = type;
  event.taskState = state;
  event.settingsVersion = 42;
  event.localTime = 86400 + 3661;  // 1970-01-02T01:01:01Z
  event.taskName = L"n";
  event.ptid = L"p-1";
  event.rtid = L"{0a000000-0000-0000-0000-000000000001}";
  return event;
}

// The caller's stream list: n streams of nothing, named by nobody yet.
OrsaServerProxy::Payloads Streams(std::size_t n) {
  OrsaServerProxy::Payloads out;
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(pplx::task_from_result(concurrency::streams::istream()));
  return out;
}

// Fresh payload ids are lower-case GUIDs; the documents show them as "G".
std::string MaskNewIds(const std::string& text) {
  static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_replace(text, guid, "G");
}

const wchar_t kOut[] = L"AAAAAAAA-0000-0000-0000-000000000001";
const wchar_t kErr[] = L"BBBBBBBB-0000-0000-0000-000000000002";

std::shared_ptr<S::YaraScannerResult::Rule> Rule(const wchar_t* name) {
  auto rule = std::make_shared<S::YaraScannerResult::Rule>();
  rule->Name = name;
  return rule;
}

Holder YaraWithGroups() {
  return Filled<S::YaraScannerResult>([](S::YaraScannerResult& r) {
    auto file_scan = std::make_shared<S::YaraScannerResult::ScanResult>();
    file_scan->ObjectName = L"C:\\a.exe";
    file_scan->Rules.push_back(Rule(L"FileRule"));
    r.FilesScanResult.push_back(file_scan);
    auto file = std::make_shared<S::YaraScannerResult::AuxFile>();
    file->ObjectName = L"C:\\a.exe";
    r.FilesScanAux.push_back(file);
    auto memory_scan = std::make_shared<S::YaraScannerResult::ScanResult>();
    memory_scan->ObjectName = L"proc";
    memory_scan->Rules.push_back(Rule(L"MemRule"));
    r.MemoryScanResult.push_back(memory_scan);
    auto process = std::make_shared<S::YaraScannerResult::AuxMemory>();
    process->ObjectName = L"proc";
    r.MemoryScanAux.push_back(process);
    auto skipped = std::make_shared<S::YaraScannerResult::SkippedRule>();
    skipped->Name = L"Skipped";
    skipped->Error = 4000000000u;
    r.SkippedRules.push_back(skipped);
    r.Identifiers = {L"never shown"};
  });
}

struct MetaCase {
  const char* name;
  std::uint32_t type;
  std::uint32_t state;
  std::function<Holder()> result;
  std::size_t streams;  // handed in by the caller
  const char* task;     // the task state as the server reads it, new ids as "G"
  std::vector<std::pair<std::wstring, std::wstring>> attached;  // (id, name); L"G" = new
};

// "resultDatetime" and "settingsVersion" of every case.
#define T_ "\"resultDatetime\":\"1970-01-02T01:01:01Z\",\"settingsVersion\":42"

std::vector<MetaCase> MetaCases() {
  const auto remove = [](bool with_result) {
    return [with_result] {
      return Holder(Filled<S::RemoveFileResult>([with_result](S::RemoveFileResult& r) {
        if (!with_result) return;
        auto one = std::make_shared<S::RemoveFileResult::Result>();
        one->DeleteOnReboot = true;
        r.Results.push_back(one);
      }));
    };
  };
  const auto quarantine_add = [](const wchar_t* path) {
    return [path] {
      return Holder(Filled<S::QuarantineAddResult>([path](S::QuarantineAddResult& r) {
        r.Path = path;
        r.Name = L"f.exe";
        r.Size = 5000000000ull;
        r.Uuid = L"q-1";
      }));
    };
  };
  const auto command = [](const wchar_t* out, const wchar_t* err) {
    return [out, err] {
      return Holder(Filled<S::ExecuteCommandResult>([out, err](S::ExecuteCommandResult& r) {
        r.ExitCode = 3;
        r.StandardOutputUUID = out;
        r.StandardErrorUUID = err;
      }));
    };
  };
  const auto terminate = [] {
    return Holder(Filled<S::TerminateProcessResult>([](S::TerminateProcessResult& r) {
      auto p = std::make_shared<S::TerminateProcessResult::ProcessInfo>();
      p->UniqueID = 1ull << 40;
      p->SystemID = 12;
      p->SystemErrorCode = 5;
      r.TerminatedProcessList.push_back(p);
    }));
  };
  const auto services = [] {
    return Holder(Filled<S::ServiceControlResult>([](S::ServiceControlResult& r) {
      auto named = std::make_shared<S::ServiceControlResult::ProcessedService>();
      named->ServiceName = L"svc";
      named->SystemErrorCode = 1060;
      r.ProcessedServicesList.push_back(named);
      r.ProcessedServicesList.push_back(
          std::make_shared<S::ServiceControlResult::ProcessedService>());
    }));
  };
  const auto ioc = [] {
    return Holder(Filled<S::IocScannerResult>([](S::IocScannerResult& r) {
      auto matched = std::make_shared<S::IocScannerResult::IocInfo>();
      matched->Uuid = L"ioc-1";
      matched->Name = L"First";
      matched->Matched = true;
      matched->IndicatorIds = {L"i"};
      auto plain = std::make_shared<S::IocScannerResult::IocInfo>();
      plain->Uuid = L"ioc-2";
      r.Results.push_back(matched);
      r.Results.push_back(plain);
    }));
  };
  const auto get_file = [] {
    return Holder(Filled<S::GetFileResult>([](S::GetFileResult& r) {
      r.Path = L"C:\\d\\f.bin";
      r.UUID = L"u-1";
    }));
  };
  const auto quarantine_get = [] {
    return Holder(Filled<S::QuarantineGetResult>([](S::QuarantineGetResult& r) {
      r.Path = L"C:\\q\\obj";
      r.UUID = L"u-2";
      r.Name = L"orig.doc";
    }));
  };
  const auto forensic = [](bool with_lists) {
    return [with_lists] {
      return Holder(Filled<S::GetForensicResult>([with_lists](S::GetForensicResult& r) {
        if (!with_lists) return;
        r.Autoruns.push_back(std::make_shared<S::ForensicAutorunPoint>());
        r.Files.push_back(std::make_shared<S::ForensicFile>());
      }));
    };
  };
  const auto plain = [](auto tag) { return [] { return Holder(Filled<decltype(tag)>()); }; };
  return {
      {"RemoveFileStopped",
       TaskType::RemoveFile,
       5,
       remove(true),
       0,
       "{" T_ ",\"state\":\"stopped\",\"systemErrorCode\":7}",
       {}},
      {"RemoveFileFailed",
       TaskType::RemoveFile,
       8,
       remove(true),
       0,
       "{" T_ ",\"state\":\"failed\",\"systemErrorCode\":7}",
       {}},
      {"RemoveFileCompleted",
       TaskType::RemoveFile,
       9,
       remove(true),
       0,
       "{\"deleteFileAfterReboot\":true," T_ ",\"state\":\"completed\"}",
       {}},
      // No file result: reported without the reboot member, not retried for ever.
      {"RemoveFileCompletedWithoutResults",
       TaskType::RemoveFile,
       9,
       remove(false),
       0,
       "{" T_ ",\"state\":\"completed\"}",
       {}},
      {"QuarantineAddCompleted",
       TaskType::QuarantineAdd,
       9,
       quarantine_add(L"C:\\d\\"),
       0,
       "{\"deleteFileAfterReboot\":false,\"filePath\":\"C:\\\\d\\\\f.exe\",\"fileSize\":5000000000,"
       "\"quarantineFileId\":\"q-1\"," T_ ",\"state\":\"completed\"}",
       {}},
      // A folder without its trailing backslash still gives the file's path.
      {"QuarantineAddJoinsFolderAndName",
       TaskType::QuarantineAdd,
       9,
       quarantine_add(L"C:\\d"),
       0,
       "{\"deleteFileAfterReboot\":false,\"filePath\":\"C:\\\\d\\\\f.exe\",\"fileSize\":5000000000,"
       "\"quarantineFileId\":\"q-1\"," T_ ",\"state\":\"completed\"}",
       {}},
      {"QuarantineAddFailed",
       TaskType::QuarantineAdd,
       8,
       quarantine_add(L"C:\\d"),
       0,
       "{" T_ ",\"state\":\"failed\",\"systemErrorCode\":7}",
       {}},
      {"QuarantineRestoreCompleted",
       TaskType::QuarantineRestore,
       9,
       plain(S::QuarantineRestoreResult{}),
       0,
       "{" T_ ",\"state\":\"completed\"}",
       {}},
      {"QuarantineDeleteStopped",
       TaskType::QuarantineDelete,
       5,
       plain(S::QuarantineDeleteResult{}),
       0,
       "{" T_ ",\"state\":\"stopped\",\"systemErrorCode\":7}",
       {}},
      {"ExecuteCommandStopped",
       TaskType::ExecuteCommand,
       5,
       command(kOut, kErr),
       0,
       "{" T_ ",\"state\":\"stopped\"}",
       {}},
      {"ExecuteCommandFailed",
       TaskType::ExecuteCommand,
       8,
       command(kOut, kErr),
       0,
       "{" T_ ",\"state\":\"failed\",\"systemErrorCode\":7}",
       {}},
      {"ExecuteCommandCompletedWithBothOutputs",
       TaskType::ExecuteCommand,
       9,
       command(kOut, kErr),
       2,
       "{\"exitCode\":3," T_ ",\"standardErrorFileId\":\"BBBBBBBB-0000-0000-0000-000000000002\","
       "\"standardOutputFileId\":\"AAAAAAAA-0000-0000-0000-000000000001\",\"state\":\"completed\"}",
       {{kOut, L"stdout"}, {kErr, L"stderr"}}},
      {"ExecuteCommandCompletedWithStandardErrorOnly",
       TaskType::ExecuteCommand,
       9,
       command(L"", kErr),
       1,
       "{\"exitCode\":3," T_ ",\"standardErrorFileId\":\"BBBBBBBB-0000-0000-0000-000000000002\","
       "\"state\":\"completed\"}",
       {{kErr, L"stderr"}}},
      // An output id that is no GUID never names a file; the gate agent opens none.
      {"ExecuteCommandOutputIdThatIsNoGuid",
       TaskType::ExecuteCommand,
       9,
       command(L"..\\..\\secret", L""),
       0,
       "{\"exitCode\":3," T_ ",\"state\":\"completed\"}",
       {}},
      {"TerminateProcessCompleted",
       TaskType::TerminateProcess,
       9,
       terminate,
       0,
       "{\"processTerminationResult\":[{\"systemErrorCode\":5,\"systemProcessId\":12,"
       "\"uniqueProcessId\":1099511627776}]," T_ ",\"state\":\"completed\",\"systemErrorCode\":7}",
       {}},
      {"ScanIoCStopped",
       TaskType::ScanIoC,
       5,
       ioc,
       1,
       "{\"iocResults\":[{\"foundItemsFileId\":\"G\",\"iocId\":\"ioc-1\",\"scanResult\":0},"
       "{\"iocId\":\"ioc-2\",\"scanResult\":1168}]," T_ ",\"state\":\"stopped\"}",
       {{L"G", L"First"}}},
      {"ScanIoCFailed", TaskType::ScanIoC, 8, ioc, 0, "{" T_ ",\"state\":\"failed\"}", {}},
      {"ScanYaraCompleted",
       TaskType::ScanYara,
       9,
       YaraWithGroups,
       2,
       "{\"iocResults\":[{\"foundItemsFileId\":\"G\",\"iocId\":\"FileRule\",\"scanResult\":0},"
       "{\"foundItemsFileId\":\"G\",\"iocId\":\"MemRule\",\"scanResult\":0},"
       "{\"iocId\":\"Skipped\",\"scanResult\":4000000000}]," T_ ",\"state\":\"completed\"}",
       {{L"G", L"1485C383-C5C8-4DBD-A883-17E264801C73"},
        {L"G", L"D22CBD31-DA7D-4C14-8395-F394DE798500"}}},
      {"ScanYaraIdentifiersOnly",
       TaskType::ScanYara,
       9,
       [] {
         return Holder(Filled<S::YaraScannerResult>([](S::YaraScannerResult& r) {
           r.Identifiers = {L"r1", L"r2"};
         }));
       },
       0,
       "{\"iocResults\":[{\"iocId\":\"r1\",\"scanResult\":1168},{\"iocId\":\"r2\",\"scanResult\":"
       "1168}]," T_ ",\"state\":\"completed\"}",
       {}},
      {"GetFileCompleted",
       TaskType::GetFile,
       9,
       get_file,
       1,
       "{\"fileId\":\"u-1\",\"filePath\":\"C:\\\\d\\\\f.bin\"," T_ ",\"state\":\"completed\"}",
       {{L"u-1", L"f.bin"}}},
      {"GetFileFailed",
       TaskType::GetFile,
       8,
       get_file,
       0,
       "{" T_ ",\"state\":\"failed\",\"systemErrorCode\":7}",
       {}},
      {"QuarantineGetCompleted",
       TaskType::QuarantineGet,
       9,
       quarantine_get,
       1,
       "{\"fileId\":\"u-2\"," T_ ",\"state\":\"completed\"}",
       {{L"u-2", L"orig.doc"}}},
      {"GetForensicCompleted",
       TaskType::GetForensic,
       9,
       forensic(true),
       2,
       "{\"forensicFiles\":[{\"fileId\":\"G\",\"fileType\":\"autoruns\"},{\"fileId\":\"G\","
       "\"fileType\":\"files\"}]," T_ ",\"state\":\"completed\"}",
       {{L"G", L"forensic autoruns"}, {L"G", L"forensic files"}}},
      {"GetForensicCompletedWithoutLists",
       TaskType::GetForensic,
       9,
       forensic(false),
       0,
       "{\"forensicFiles\":[]," T_ ",\"state\":\"completed\"}",
       {}},
      // Outside 5, 8 and 9 the forensic and service-control members come as for Completed.
      {"GetForensicStarted",
       TaskType::GetForensic,
       3,
       forensic(false),
       0,
       "{\"forensicFiles\":[]," T_ ",\"state\":\"started\"}",
       {}},
      {"ServiceControlCompleted",
       TaskType::ServiceControl,
       9,
       services,
       0,
       "{\"operationResult\":[{\"serviceName\":\"svc\",\"systemErrorCode\":1060},"
       "{\"systemErrorCode\":0}]," T_ ",\"state\":\"completed\",\"systemErrorCode\":7}",
       {}},
      {"ServiceControlInactive",
       TaskType::ServiceControl,
       0,
       services,
       0,
       "{\"operationResult\":[{\"serviceName\":\"svc\",\"systemErrorCode\":1060},"
       "{\"systemErrorCode\":0}]," T_ ",\"state\":\"inactive\",\"systemErrorCode\":7}",
       {}},
      {"TerminateProcessStopping",
       TaskType::TerminateProcess,
       4,
       terminate,
       0,
       "{" T_ ",\"state\":\"stopped\"}",
       {}},
  };
}

void PrintTo(const MetaCase& c, std::ostream* out) {
  *out << c.name;
}

class TaskReportMeta : public ::testing::TestWithParam<MetaCase> {};

TEST_P(TaskReportMeta, TheTaskStateAndItsPayloadsAreThoseOfTheDocument) {
  const MetaCase& c = GetParam();
  OrsaServerProxy::Payloads given = Streams(c.streams);
  OrsaServerProxy::Payloads attached;
  const Holder result = c.result();
  const web::json::value task =
      OrsaServerProxy::MakeTaskReport(Event(c.type, c.state), *result, given, attached);
  EXPECT_EQ(MaskNewIds(task.serialize()), c.task);
  ASSERT_EQ(attached.size(), c.attached.size());
  for (std::size_t i = 0; i < attached.size(); ++i) {
    EXPECT_EQ(c.attached[i].first == L"G" ? L"G" : attached[i].id, c.attached[i].first) << i;
    EXPECT_EQ(attached[i].name, c.attached[i].second) << i;
  }
  // A new id is the text the task state refers to.
  const std::string text = task.serialize();
  for (const auto& payload : attached)
    EXPECT_NE(text.find(platform::WideToUtf8(payload.id)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndState, TaskReportMeta, ::testing::ValuesIn(MetaCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TaskReportRefusals, NothingIsBuiltForOtherTypesWrongResultsOrMissingStreams) {
  OrsaServerProxy::Payloads none, attached;
  const Holder get_file = Filled<S::GetFileResult>();
  for (std::uint32_t type : {TaskType::AutoStartScan, TaskType::UpdateBases, 0x2000u}) {
    EXPECT_THROW(OrsaServerProxy::MakeTaskReport(Event(type, 9), *get_file, none, attached),
                 OrsaServerProxy::task_state_not_handled)
        << type;
  }
  EXPECT_STREQ(OrsaServerProxy::task_state_not_handled().what(),
               "'task state changed' event not handled: unsupported task type");
  EXPECT_THROW(
      OrsaServerProxy::MakeTaskReport(Event(TaskType::RemoveFile, 9), *get_file, none, attached),
      std::bad_cast);
  // GetFile always goes with its one stream.
  EXPECT_THROW(
      OrsaServerProxy::MakeTaskReport(Event(TaskType::GetFile, 9), *get_file, none, attached),
      std::runtime_error);
  EXPECT_TRUE(attached.empty());
}

class TaskReportWireTest : public OrsaServerProxyWireTest {
 protected:
  void SetUp() override {
    OrsaServerProxyWireTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(GetTasksFolder()), ERROR_SUCCESS);
    Make();
    proxy_->ApplySettings(Broker(), nullptr, nullptr);
  }
  // Writes a file of the Tasks folder and opens it as a payload stream.
  task_payload_t Payload(const std::wstring& name, const std::string& bytes) {
    const std::wstring path = GetTasksFolder() + name;
    {
      platform::fs::File file = platform::fs::File::Open(path, platform::fs::GENERIC_WRITE, 0,
                                                         platform::fs::CREATE_ALWAYS, 0, nullptr);
      EXPECT_TRUE(static_cast<bool>(file));
      std::size_t written = 0;
      file.Write(bytes.data(), bytes.size(), &written);
    }
    return task_payload_t(concurrency::streams::fstream::open_istream(
        platform::fs::ToHostPath(path).string(), std::ios::in | std::ios::binary));
  }
  web::json::value Records() { return web::json::value::parse(Control("/records")); }
};

TEST_F(TaskReportWireTest,
       ACompletedGetFileGoesAsOneMultipartReportWhoseGzipPartInflatesToTheFile) {
  std::string bytes(20000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 256);
  OrsaServerProxy::Payloads payloads;
  payloads.push_back(Payload(L"collected.bin", bytes));
  auto result = Filled<S::GetFileResult>([](S::GetFileResult& r) {
    r.Path = L"C:\\d\\a \"b\"\r\n.bin";  // a name that would break a part header
    r.UUID = L"u-1";
  });
  Events::TaskStateChanged event = Event(TaskType::GetFile, 9);
  event.ptid = L"a/b c";
  logging::testing::ScopedCapture log("dorran");
  ASSERT_EQ(proxy_->ProcessTaskState(event, std::move(payloads), result), 200);

  const web::json::value records = Records();
  ASSERT_EQ(records.at("violations").size(), 0u) << records.serialize();
  const web::json::array& reports = records.at("reports").as_array();
  ASSERT_EQ(reports.size(), 1u);
  const web::json::value& report = reports.at(0);
  EXPECT_EQ(report.at("ptid").as_string(), "a/b c") << "the ptid travels as one segment";
  EXPECT_EQ(report.at("contentType").as_string(),
            "multipart/form-data; boundary=BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80");
  EXPECT_EQ(report.at("meta").at("agent"), web::json::value::parse(kAgent));
  EXPECT_EQ(report.at("meta").at("task").serialize(),
            "{\"fileId\":\"u-1\",\"filePath\":\"C:\\\\d\\\\a \\\"b\\\"\\r\\n.bin\"," T_
            ",\"state\":\"completed\"}");
  const web::json::array& parts = report.at("parts").as_array();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts.at(0).at("name").as_string(), "u-1");
  EXPECT_EQ(parts.at(0).at("filename").as_string(), "a %22b%22%0D%0A.bin");
  EXPECT_EQ(parts.at(0).at("contentType").as_string(), "application/gzip");
  const std::vector<unsigned char> inflated =
      utility::conversions::from_base64(parts.at(0).at("data").as_string());
  EXPECT_EQ(std::string(inflated.begin(), inflated.end()), bytes);
  EXPECT_EQ(log->Count("400 POST orsa/agent/v1/sensors/sensor-1/tasks/a%2Fb%20c/result HTTP/1.1, "
                       "status = 200"),
            1u);
  EXPECT_EQ(log->Count("500 Compressing..."), 1u);
  EXPECT_EQ(log->Count("500 gzip: processed = 20000 bytes, produced : "), 1u);
  // The temporary .gz file went with the report.
  EXPECT_EQ(TasksFiles(), std::vector<std::string>{"collected.bin"});
}

struct StatusCase {
  int forced;
  bool retried;  // by the gate agent's rule
};

TEST_F(TaskReportWireTest, TheServersStatusComesBackAsItIsWithItsBodyLogged) {
  const std::vector<StatusCase> cases = {{503, true}, {501, false}, {404, false},
                                         {401, true}, {400, false}, {505, true}};
  for (const StatusCase& c : cases) {
    Control("/force", R"({"route":"result","status":)" + std::to_string(c.forced) +
                          R"(,"body":"no way","count":1})");
    logging::testing::ScopedCapture log("dorran");
    const auto status =
        proxy_->ProcessTaskState(Event(TaskType::ScanIoC, 8), Filled<S::IocScannerResult>());
    EXPECT_EQ(status, c.forced);
    EXPECT_EQ(log->Count("200 POST orsa/agent/v1/sensors/sensor-1/tasks/p-1/result HTTP/1.1, "
                         "status = " +
                         std::to_string(c.forced) + ", response = no way"),
              1u)
        << c.forced;
  }
  EXPECT_EQ(Records().at("reports").size(), 0u) << "forced answers read no report";
}

TEST_F(TaskReportWireTest, AFailedExchangeIs500WithTheLineOfItsCause) {
  logging::testing::ScopedCapture log("dorran");
  // Not configured: a warning, not an error.
  proxy_->ApplySettings(nullptr, nullptr, nullptr);
  EXPECT_EQ(proxy_->ReportUnsupportedTask(L"p-1", 50, 0, 1), 500);
  EXPECT_EQ(log->Count("300 Tasks synchronization is skipped: ORSA is disabled or not configured"),
            1u);
  // A payload stream that never opened.
  proxy_->ApplySettings(Broker(), nullptr, nullptr);
  OrsaServerProxy::Payloads payloads;
  payloads.push_back(task_payload_t(concurrency::streams::fstream::open_istream(
      platform::fs::ToHostPath(GetTasksFolder() + L"missing").string(), std::ios::in)));
  EXPECT_EQ(proxy_->ProcessTaskState(Event(TaskType::QuarantineGet, 9), std::move(payloads),
                                     Filled<S::QuarantineGetResult>()),
            500);
  EXPECT_EQ(log->Count("200 Unable to POST task state: "), 1u);
  EXPECT_TRUE(TasksFiles().empty()) << "no .gz file stays behind";
  EXPECT_EQ(Records().at("reports").size(), 0u);
}

TEST_F(TaskReportWireTest, APayloadWhoseReadFailsFailsTheReportInsteadOfSendingAShortOne) {
  concurrency::streams::producer_consumer_buffer<std::uint8_t> buffer;
  const std::string bytes(1000, 'x');
  buffer.putn_nocopy(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).wait();
  const concurrency::streams::istream stream(buffer);
  // Every read from here on fails with this cause.
  buffer.close(std::ios_base::in, std::make_exception_ptr(std::runtime_error("the disk went away")))
      .wait();
  OrsaServerProxy::Payloads payloads;
  payloads.push_back(task_payload_t(pplx::task_from_result(stream)));
  logging::testing::ScopedCapture log("dorran");
  EXPECT_EQ(proxy_->ProcessTaskState(Event(TaskType::QuarantineGet, 9), std::move(payloads),
                                     Filled<S::QuarantineGetResult>()),
            500);
  EXPECT_EQ(log->Count("200 Unable to POST task state: gzip compressor: the input stream failed"),
            1u);
  EXPECT_EQ(Records().at("reports").size(), 0u) << "no report with a short payload";
  EXPECT_TRUE(TasksFiles().empty()) << "no .gz file stays behind";
}

TEST_F(TaskReportWireTest, FailedActionsAndUnsupportedTasksAreReportedAsFailed) {
  // Server type 11 is a service-control task: its failure is not a YARA scan's.
  ASSERT_EQ(proxy_->ReportTaskActionFailure(L"p-11", 11, 1060, 0, 9), 200);
  ASSERT_EQ(proxy_->ReportUnsupportedTask(L"p-13", 50, 86400, 10), 200);
  EXPECT_THROW(proxy_->ReportTaskActionFailure(L"p-0", 13, 1, 0, 0), std::runtime_error);
  const web::json::value records = Records();
  const web::json::array& reports = records.at("reports").as_array();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.at(0).at("ptid").as_string(), "p-11");
  EXPECT_EQ(reports.at(0).at("meta").at("task").serialize(),
            "{\"resultDatetime\":\"1970-01-01T00:00:00Z\",\"settingsVersion\":9,\"state\":"
            "\"failed\",\"systemErrorCode\":1060}");
  EXPECT_EQ(reports.at(1).at("meta").at("task").serialize(),
            "{\"resultDatetime\":\"1970-01-02T00:00:00Z\",\"settingsVersion\":10,\"state\":"
            "\"failed\",\"systemErrorCode\":50}");
  EXPECT_TRUE(reports.at(1).at("parts").as_array().size() == 0);
}

#undef T_

}  // namespace
}  // namespace VELTA::Agents
