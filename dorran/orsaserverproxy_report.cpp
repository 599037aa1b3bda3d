// The proxy's task state reports: the task state JSON of a state change with
// the members and payloads its task type calls for, and the multipart report
// that carries them to the central server.
#include <cpprest/json.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/orsaserveragent_payload.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/task_payload.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/rpc/uuid.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_type.h"
#include "tool/http/multipart_composer.h"
#include "tool/http/proxied_client.h"
#include "tool/http/stream_compressor.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"

namespace VELTA::Agents {

std::uint32_t OrsaServerProxy::ToTaskType(std::uint32_t server_type) {
  using BL::TaskType;
  switch (server_type) {
    case 1:
      return TaskType::GetFile;
    case 2:
      return TaskType::QuarantineGet;
    case 3:
      return TaskType::TerminateProcess;
    case 4:
      return TaskType::ScanIoC;
    case 5:
      return TaskType::QuarantineAdd;
    case 6:
      return TaskType::RemoveFile;
    case 7:
      return TaskType::QuarantineRestore;
    case 8:
      return TaskType::QuarantineDelete;
    case 9:
      return TaskType::ExecuteCommand;
    case 10:
      return TaskType::GetForensic;
    // The task converters create service-control tasks from server type 11;
    // a failure to create one is reported as service control, not as a YARA
    // scan. 12 keeps its service-control meaning.
    case 11:
    case 12:
      return TaskType::ServiceControl;
    default:
      throw std::runtime_error("unknown task type");
  }
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::wstring OrsaServerProxy::TaskResultPathBelow(const std::wstring& ptid) {
  return L"tasks/" + PathSegment(ptid) + L"/result";
}

std::wstring OrsaServerProxy::PathSegment(const std::wstring& id) {
  if (id.empty() || id == L"." || id == L"..") {
    throw std::invalid_argument("an id cannot be a path segment");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring segment;
  for (unsigned char c : platform::WideToUtf8(id)) {
    if (Unreserved(c)) {
      segment += static_cast<wchar_t>(c);
    } else {
      segment += L'%';
      segment += static_cast<wchar_t>(kHex[c >> 4]);
      segment += static_cast<wchar_t>(kHex[c & 0xF]);
    }
  }
  return segment;
}

namespace {

// Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ; a time the calendar
// conversion refuses (before 1601) is written with zero fields.
std::wstring ResultDatetime(std::int64_t local_time) {
  SYSTEMTIME st{};
  const std::int64_t epoch_seconds =
      static_cast<std::int64_t>(platform::kFileTimeUnixEpoch / platform::kFileTimeTicksPerSecond);
  if (local_time >= -epoch_seconds &&
      local_time < (INT64_MAX / static_cast<std::int64_t>(platform::kFileTimeTicksPerSecond)) -
                       epoch_seconds) {
    const auto file_time =
        static_cast<std::uint64_t>(local_time + epoch_seconds) * platform::kFileTimeTicksPerSecond;
    if (const auto split = platform::FileTimeToSystemTime(file_time)) st = *split;
  }
  wchar_t text[32];
  std::swprintf(text, sizeof text / sizeof text[0], L"%04u-%02u-%02uT%02u:%02u:%02uZ",
                unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour},
                unsigned{st.wMinute}, unsigned{st.wSecond});
  return text;
}

}  // namespace

web::json::value OrsaServerProxy::MakeTaskStateJson(std::int32_t state,
                                                    std::uint64_t settings_version,
                                                    std::int64_t local_time) {
  web::json::value task = web::json::value::object();
  task["state"] = web::json::value::string(platform::WideToUtf8(TaskStateName(state)));
  task["settingsVersion"] = web::json::value::number(settings_version);
  task["resultDatetime"] =
      web::json::value::string(platform::WideToUtf8(ResultDatetime(local_time)));
  return task;
}

}  // namespace VELTA::Agents

namespace VELTA::Agents {

namespace {

using web::json::value;
namespace fs = platform::fs;

constexpr char kBoundary[] = "BE7CCBD0_B9AA_4D57_970F_32C9CAD1CB80";
constexpr std::size_t kMaxReplyBody = 64 * 1024;
constexpr std::uint32_t kNotFound = 1168;
constexpr std::uint16_t kNotConfiguredSubcode = 30;

using dorran::Log;

value Text(const std::wstring& text) {
  return value::string(platform::WideToUtf8(text));
}

value Unsigned(std::uint64_t number) {
  return value::number(number);
}

std::wstring NewGuidText() {
  UUID uuid{};
  if (platform::rpc::UuidCreate(&uuid) != platform::rpc::RPC_S_OK)
    throw std::runtime_error("unable to create a payload id");
  return platform::FormatGuid(uuid, platform::GuidFormat::kPlainLower);
}

// The file-name component of a Windows path.
std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

template <class T>
const T& ResultOf(const Settings::TaskResultHolderBase& holder) {
  return dynamic_cast<const Settings::TaskResultHolder<T>&>(holder).GetResult();
}

// Hands out the caller's payloads front to back, each under the id and name
// the task state gives it.
class PayloadTaker {
 public:
  PayloadTaker(OrsaServerProxy::Payloads& given, OrsaServerProxy::Payloads& attached)
      : given_(given), attached_(attached) {}
  void Attach(const std::wstring& id, const std::wstring& name) {
    if (next_ >= given_.size())
      throw std::runtime_error("task report: fewer payload streams than the result calls for");
    task_payload_t& payload = given_[next_++];
    payload.id = id;
    payload.name = name;
    attached_.push_back(std::move(payload));
  }

 private:
  OrsaServerProxy::Payloads& given_;
  OrsaServerProxy::Payloads& attached_;
  std::size_t next_ = 0;
};

void AddErrorCode(value& task, const Settings::TaskResultHolderBase& holder) {
  task["systemErrorCode"] = Unsigned(holder.GetResult().SystemErrorCode);
}

void AddCompletedMembers(value& task, std::uint32_t type,
                         const Settings::TaskResultHolderBase& holder, PayloadTaker& take) {
  using BL::TaskType;
  switch (type) {
    case TaskType::RemoveFile: {
      // A removal without any file result has nothing to say about a reboot;
      // the report goes without that member rather than failing for good.
      const auto& results = ResultOf<Settings::RemoveFileResult>(holder).Results;
      if (!results.empty() && results[0])
        task["deleteFileAfterReboot"] = value::boolean(results[0]->DeleteOnReboot);
      return;
    }
    case TaskType::QuarantineAdd: {
      const auto& r = ResultOf<Settings::QuarantineAddResult>(holder);
      task["deleteFileAfterReboot"] = value::boolean(r.DeleteOnReboot);
      task["fileSize"] = Unsigned(r.Size);
      task["filePath"] = Text(OrsaServerProxy::JoinObjectPath(r.Path, r.Name));
      task["quarantineFileId"] = Text(r.Uuid);
      return;
    }
    case TaskType::QuarantineRestore:
    case TaskType::QuarantineDelete:
      return;
    case TaskType::ExecuteCommand: {
      const auto& r = ResultOf<Settings::ExecuteCommandResult>(holder);
      task["exitCode"] = Unsigned(r.ExitCode);
      if (OrsaServerProxy::IsOutputFileName(r.StandardOutputUUID)) {
        task["standardOutputFileId"] = Text(r.StandardOutputUUID);
        take.Attach(r.StandardOutputUUID, L"stdout");
      }
      if (OrsaServerProxy::IsOutputFileName(r.StandardErrorUUID)) {
        task["standardErrorFileId"] = Text(r.StandardErrorUUID);
        take.Attach(r.StandardErrorUUID, L"stderr");
      }
      return;
    }
    case TaskType::TerminateProcess: {
      const auto& r = ResultOf<Settings::TerminateProcessResult>(holder);
      AddErrorCode(task, holder);
      value list = value::array();
      std::size_t i = 0;
      for (const auto& process : r.TerminatedProcessList) {
        if (!process) continue;
        value entry = value::object();
        entry["uniqueProcessId"] = Unsigned(process->UniqueID);
        entry["systemProcessId"] = Unsigned(process->SystemID);
        entry["systemErrorCode"] = Unsigned(process->SystemErrorCode);
        list[i++] = std::move(entry);
      }
      task["processTerminationResult"] = std::move(list);
      return;
    }
    case TaskType::ServiceControl: {
      const auto& r = ResultOf<Settings::ServiceControlResult>(holder);
      AddErrorCode(task, holder);
      value list = value::array();
      std::size_t i = 0;
      for (const auto& service : r.ProcessedServicesList) {
        if (!service) continue;
        value entry = value::object();
        if (!service->ServiceName.empty()) entry["serviceName"] = Text(service->ServiceName);
        entry["systemErrorCode"] = Unsigned(service->SystemErrorCode);
        list[i++] = std::move(entry);
      }
      task["operationResult"] = std::move(list);
      return;
    }
    case TaskType::GetFile: {
      const auto& r = ResultOf<Settings::GetFileResult>(holder);
      task["filePath"] = Text(r.Path);
      task["fileId"] = Text(r.UUID);
      take.Attach(r.UUID, FileNameOf(r.Path));
      return;
    }
    case TaskType::QuarantineGet: {
      const auto& r = ResultOf<Settings::QuarantineGetResult>(holder);
      task["fileId"] = Text(r.UUID);
      take.Attach(r.UUID, r.Name);
      return;
    }
    case TaskType::GetForensic: {
      const auto& r = ResultOf<Settings::GetForensicResult>(holder);
      value list = value::array();
      std::size_t i = 0;
      auto add = [&](bool present, const char* type_name, const wchar_t* payload_name) {
        if (!present) return;
        const std::wstring id = NewGuidText();
        value entry = value::object();
        entry["fileType"] = value::string(type_name);
        entry["fileId"] = Text(id);
        list[i++] = std::move(entry);
        take.Attach(id, payload_name);
      };
      add(!r.Autoruns.empty(), "autoruns", L"forensic autoruns");
      add(!r.Processes.empty(), "processes", L"forensic processes");
      add(!r.Files.empty(), "files", L"forensic files");
      task["forensicFiles"] = std::move(list);
      return;
    }
    default:
      return;
  }
}

void AddIocResults(value& task, const Settings::TaskResultHolderBase& holder, PayloadTaker& take) {
  const auto& r = ResultOf<Settings::IocScannerResult>(holder);
  value list = value::array();
  std::size_t i = 0;
  for (const auto& ioc : r.Results) {
    if (!ioc) continue;
    value entry = value::object();
    entry["iocId"] = Text(ioc->Uuid);
    entry["scanResult"] = value::number(static_cast<std::int32_t>(ioc->Matched ? 0 : kNotFound));
    if (!ioc->IndicatorIds.empty()) {
      const std::wstring id = NewGuidText();
      entry["foundItemsFileId"] = Text(id);
      take.Attach(id, ioc->Name);
    }
    list[i++] = std::move(entry);
  }
  task["iocResults"] = std::move(list);
}

void AddYaraResults(value& task, const Settings::TaskResultHolderBase& holder, PayloadTaker& take) {
  const auto& r = ResultOf<Settings::YaraScannerResult>(holder);
  value list = value::array();
  std::size_t i = 0;
  auto grouped = [&](const auto& groups, const wchar_t* payload_name) {
    for (const auto& [rule, matched] : groups) {
      const std::wstring id = NewGuidText();
      value entry = value::object();
      entry["iocId"] = Text(rule->Name);
      entry["scanResult"] =
          value::number(static_cast<std::int32_t>(matched.empty() ? kNotFound : 0));
      entry["foundItemsFileId"] = Text(id);
      list[i++] = std::move(entry);
      take.Attach(id, payload_name);
    }
  };
  // The payload files were written in this order (file scan, then memory scan).
  grouped(YaraFilesByRule(r), L"1485C383-C5C8-4DBD-A883-17E264801C73");
  grouped(YaraProcessesByRule(r), L"D22CBD31-DA7D-4C14-8395-F394DE798500");
  for (const auto& skipped : r.SkippedRules) {
    if (!skipped) continue;
    value entry = value::object();
    entry["iocId"] = Text(skipped->Name);
    entry["scanResult"] = Unsigned(skipped->Error);
    list[i++] = std::move(entry);
  }
  if (i == 0) {
    for (const std::wstring& identifier : r.Identifiers) {
      value entry = value::object();
      entry["iocId"] = Text(identifier);
      entry["scanResult"] = value::number(static_cast<std::int32_t>(kNotFound));
      list[i++] = std::move(entry);
    }
  }
  task["iocResults"] = std::move(list);
}

std::string Ids(const Events::TaskStateChanged& event) {
  return "name = " + platform::WideToUtf8(event.taskName) +
         ", ptid = " + platform::WideToUtf8(event.ptid) +
         ", rtid = " + platform::WideToUtf8(event.rtid);
}

// The .gz files of one report, gone with it.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles() {
    for (auto& [path, stream] : files_) {
      stream.reset();
      if (const DWORD e = fs::DeleteFile(path))
        Log(300, "Unable to delete a temporary report file, path = " + platform::WideToUtf8(path) +
                     ", error = " + std::to_string(e));
    }
  }
  // Creates the file for this process alone and opens it for reading and writing.
  std::shared_ptr<std::fstream> Create(const std::wstring& path) {
    DWORD error = ERROR_SUCCESS;
    fs::File file =
        fs::File::Open(path, fs::GENERIC_READ | fs::GENERIC_WRITE, 0, fs::CREATE_NEW, 0, &error);
    if (!file)
      throw std::runtime_error("unable to create " + platform::WideToUtf8(path) +
                               ", error = " + std::to_string(error));
    file.Close();
    files_.emplace_back(path, nullptr);
    auto stream = std::make_shared<std::fstream>(
        fs::ToHostPath(path), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!*stream) throw std::runtime_error("unable to open " + platform::WideToUtf8(path));
    files_.back().second = stream;
    return stream;
  }

 private:
  std::vector<std::pair<std::wstring, std::shared_ptr<std::fstream>>> files_;
};

// A payload's byte stream as a standard input stream for the compressor, read
// in blocks through the byte stream's own buffer. A failed read fails the
// stream (its bad bit), so the compressor refuses the payload instead of
// taking a short one.
class PayloadReader : public std::streambuf {
 public:
  explicit PayloadReader(concurrency::streams::istream source) : source_(std::move(source)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t got = source_.streambuf().getn(bytes_.data(), bytes_.size()).get();
    if (got == 0) return traits_type::eof();
    char* first = reinterpret_cast<char*>(bytes_.data());
    setg(first, first, first + got);
    return traits_type::to_int_type(*first);
  }

 private:
  concurrency::streams::istream source_;
  std::array<std::uint8_t, 64 * 1024> bytes_{};
};

}  // namespace

const char* OrsaServerProxy::task_state_not_handled::what() const noexcept {
  return "'task state changed' event not handled: unsupported task type";
}

std::wstring OrsaServerProxy::JoinObjectPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L'\\' + name;
}

bool OrsaServerProxy::IsOutputFileName(const std::wstring& text) {
  return text.size() == 36 && platform::ParseGuid(text).has_value();
}

value OrsaServerProxy::MakeTaskReport(const Events::TaskStateChanged& event,
                                      const Settings::TaskResultHolderBase& result, Payloads& given,
                                      Payloads& attached) {
  using BL::TaskType;
  value task = MakeTaskStateJson(static_cast<std::int32_t>(event.taskState), event.settingsVersion,
                                 static_cast<std::int64_t>(event.localTime));
  PayloadTaker take(given, attached);
  const std::uint32_t type = event.taskType;
  switch (type) {
    case TaskType::RemoveFile:
    case TaskType::QuarantineAdd:
    case TaskType::QuarantineRestore:
    case TaskType::QuarantineDelete:
    case TaskType::ExecuteCommand:
    case TaskType::TerminateProcess:
    case TaskType::ScanIoC:
    case TaskType::ScanYara:
    case TaskType::GetFile:
    case TaskType::QuarantineGet:
    case TaskType::GetForensic:
    case TaskType::ServiceControl:
      break;
    default:
      throw task_state_not_handled();
  }
  const bool scan = type == TaskType::ScanIoC || type == TaskType::ScanYara;
  switch (event.taskState) {
    case 5:  // Stopped
      if (scan)
        (type == TaskType::ScanIoC ? AddIocResults : AddYaraResults)(task, result, take);
      else if (type != TaskType::ExecuteCommand)
        AddErrorCode(task, result);
      break;
    case 8:  // Failed
      if (!scan) AddErrorCode(task, result);
      break;
    case 9:  // Completed
      if (scan)
        (type == TaskType::ScanIoC ? AddIocResults : AddYaraResults)(task, result, take);
      else
        AddCompletedMembers(task, type, result, take);
      break;
    default:
      if (type == TaskType::GetForensic || type == TaskType::ServiceControl)
        AddCompletedMembers(task, type, result, take);
      break;
  }
  return task;
}

std::uint16_t OrsaServerProxy::ProcessTaskState(
    const Events::TaskStateChanged& event, Payloads payloads,
    std::shared_ptr<const Settings::TaskResultHolderBase> result) {
  Log(400, "Processing task state: " +
               platform::WideToUtf8(OrsaGateAgent::TaskStateLogName(event.taskState)) +
               ", type = " + platform::WideToUtf8(OrsaGateAgent::TaskTypeLogName(event.taskType)) +
               ", " + Ids(event));
  if (!result) throw std::invalid_argument("task report without a result");
  Payloads attached;
  const value task = MakeTaskReport(event, *result, payloads, attached);
  if (attached.empty()) return PostTaskReport(task, event.ptid);
  return PostTaskReport(task, event.ptid, std::move(attached));
}

std::uint16_t OrsaServerProxy::ProcessTaskState(
    const Events::TaskStateChanged& event,
    std::shared_ptr<const Settings::TaskResultHolderBase> result) {
  return ProcessTaskState(event, Payloads{}, std::move(result));
}

value OrsaServerProxy::MakeReportMeta(const value& task) const {
  return MakeRequestEnvelope("task", task);
}

std::uint16_t OrsaServerProxy::PostTaskReport(const value& task, const std::wstring& ptid) {
  return PostTaskReport(task, ptid, Payloads{});
}

std::uint16_t OrsaServerProxy::PostTaskReport(const value& task, const std::wstring& ptid,
                                              task_payload_t payload) {
  Payloads payloads;
  payloads.push_back(std::move(payload));
  return PostTaskReport(task, ptid, std::move(payloads));
}

std::uint16_t OrsaServerProxy::PostTaskReport(const value& task, const std::wstring& ptid,
                                              Payloads payloads) {
  const std::string id = platform::WideToUtf8(ptid);
  // Declared before the composer's body, which reads them.
  TemporaryFiles temporary;
  try {
    const std::shared_ptr<HttpClient> client = GetHttpClient();
    http::client_request request;
    request.method = "POST";
    request.path = RequestPath(TaskResultPathBelow(ptid));
    request.headers.emplace_back("User-Agent", platform::WideToUtf8(host_.user_agent));

    http::multipart_composer composer(kBoundary);
    const std::string meta = MakeReportMeta(task).serialize();
    Log(500, "Preparing task report: ptid = " + id);
    Log(500, meta);
    composer.add("meta", "", "application/json", std::make_shared<std::istringstream>(meta));

    for (task_payload_t& payload : payloads) {
      const std::wstring path =
          GetTasksFolder() + winapi::unique_name_from_performance_counter() + L".gz";
      Log(500, "Processing payload: ptid = " + id +
                   ", payload: id = " + platform::WideToUtf8(payload.id) + ", name = " +
                   platform::WideToUtf8(payload.name) + ", gzip = " + platform::WideToUtf8(path));
      std::shared_ptr<std::fstream> gz = temporary.Create(path);
      Log(500, "Compressing...");
      if (!payload.has_stream) throw std::runtime_error("payload without a stream");
      PayloadReader reader(payload.stream.get());
      std::istream in(&reader);
      const http::compression_counts counts = http::gzip_compress(in, *gz, kBodyCompression);
      Log(500, "gzip: processed = " + std::to_string(counts.input) +
                   " bytes, produced : " + std::to_string(counts.output) + " bytes.");
      Log(500, "Composing...");
      gz->flush();
      gz->seekg(0);
      if (!*gz) throw std::runtime_error("unable to rewind " + platform::WideToUtf8(path));
      composer.add(platform::WideToUtf8(payload.id), platform::WideToUtf8(payload.name),
                   "application/gzip", gz);
    }

    Log(500, "Finalizing request body: ptid = " + id);
    const std::shared_ptr<std::istream> body = composer.finalize();
    // The client reads the body from a file of its own: the parts are copied
    // through in chunks, never held whole.
    const std::wstring body_path =
        GetTasksFolder() + winapi::unique_name_from_performance_counter() + L".body";
    {
      std::shared_ptr<std::fstream> out = temporary.Create(body_path);
      *out << body->rdbuf();
      out->flush();
      if (!*out || body->bad())
        throw std::runtime_error("unable to write " + platform::WideToUtf8(body_path));
    }
    Log(500, "Attaching request body: ptid = " + id);
    request.body_file = fs::ToHostPath(body_path).string();
    request.content_type = std::string("multipart/form-data; boundary=") + kBoundary;
    request.body_size = composer.size();
    request.headers.emplace_back("Content-Length", std::to_string(composer.size()));

    Log(500, "Posting task state: ptid = " + id);
    const http::client_reply reply = client->send(request, kMaxReplyBody);
    const std::string uri = platform::WideToUtf8(request.path);
    if (reply.status == 200)
      Log(400, "POST " + uri + " HTTP/1.1, status = 200");
    else
      Log(200, "POST " + uri + " HTTP/1.1, status = " + std::to_string(reply.status) +
                   ", response = " + reply.body);
    return reply.status;
  } catch (const ProductError& e) {
    const std::string text = dorran::ErrorText(e);
    if (e.code() == kNotConfiguredSubcode)
      Log(300, "Tasks synchronization is skipped: " + text);
    else
      Log(200, "Unable to synchronize tasks with ORSA Server: " + text);
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to POST task state: ") + e.what());
  }
  return 500;
}

std::uint16_t OrsaServerProxy::ReportTaskActionFailure(const std::wstring& ptid,
                                                       std::uint32_t server_type,
                                                       std::uint32_t system_error_code,
                                                       std::uint64_t local_time,
                                                       std::uint64_t settings_version) {
  Events::TaskStateChanged event;
  event.taskState = 8;
  event.taskType = ToTaskType(server_type);
  event.ptid = ptid;
  event.localTime = local_time;
  event.settingsVersion = settings_version;
  std::shared_ptr<Settings::TaskResultHolderBase> result =
      BL::detail::CreateDefaultTaskResultHolder(event.taskType);
  result->GetResult().SystemErrorCode = system_error_code;
  return ProcessTaskState(event, std::move(result));
}

std::uint16_t OrsaServerProxy::ReportUnsupportedTask(const std::wstring& ptid,
                                                     std::uint32_t system_error_code,
                                                     std::uint64_t local_time,
                                                     std::uint64_t settings_version) {
  value task = MakeTaskStateJson(8, settings_version, static_cast<std::int64_t>(local_time));
  task["systemErrorCode"] = Unsigned(system_error_code);
  return PostTaskReport(task, ptid);
}

task_payload_t::task_payload_t(task_payload_t&& other) noexcept
    : id(std::move(other.id)),
      name(std::move(other.name)),
      stream(std::move(other.stream)),
      has_stream(std::exchange(other.has_stream, false)) {}

task_payload_t& task_payload_t::operator=(task_payload_t&& other) noexcept {
  if (this != &other) {
    id = std::move(other.id);
    name = std::move(other.name);
    stream = std::move(other.stream);
    has_stream = std::exchange(other.has_stream, false);
  }
  return *this;
}

task_payload_t::~task_payload_t() {
  if (!has_stream) return;
  try {
    const std::string which =
        "task_payload_t id=" + platform::WideToUtf8(id) + ", name=" + platform::WideToUtf8(name);
    if (!stream.is_done()) {
      Log(300, which + " was not complet need cancel task");
      // The opening ends later: its stream is closed then and its error taken.
      stream.then([](pplx::task<concurrency::streams::istream> opened) {
        try {
          opened.get().close().wait();
        } catch (...) {
        }
      });
      return;
    }
    try {
      concurrency::streams::istream opened = stream.get();
      if (opened.is_valid()) opened.close().wait();
    } catch (const std::exception& e) {
      Log(300, which + "complete with excption: done=true");
      Log(200, std::string("task_payload_t was not completed: ") + e.what());
    }
  } catch (...) {
    // Destruction goes on.
  }
}

}  // namespace VELTA::Agents
