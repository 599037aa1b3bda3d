// The dump_memory task: minidumps of the chosen processes packed into one zip
// archive in the temporary folder and sent like a get_file task.
#include <cpprest/json.h>

#include "platform/base/text.h"
#include "tool/system/winapi.h"
#include "tool/zip/minizipper.h"
#include "velta/mdr/mdr_agent.h"
#include "velta/mdr/mdr_log.h"
#include "velta/tasks/file_functions.h"

namespace VELTA::BL {

namespace task = Messages::MDR::task;

namespace {

// Full memory, handle data, unloaded modules, full memory information and
// thread information.
constexpr DWORD kMinidumpType = 0x1826;

struct DumpTarget {
  std::wstring image_name;
  std::uint64_t unique_pid = 0;
  DWORD pid = 0;
};

// The image path's last component; one without extension ends in a point.
std::wstring ImageFileName(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (name.find(L'.') == std::wstring::npos) name += L'.';
  return name;
}

std::string OrNone(const std::optional<std::string>& text) {
  return text ? *text : "<none>";
}

// Deletes the file when it goes out of scope.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryFile() { winapi::delete_file_or_on_reboot(path_); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace

void MdrAgent::RunDumpMemory(ozu::IServiceLocator* client, const Task& t) {
  MDR_LOG(500) << "Run task: id = " << t.id << ", TTL = " << t.ttl;
  const auto& parameters = t.element->at("task_parameters");
  const auto& process = parameters.at("process");
  std::vector<DumpTarget> targets;
  if (process.has_field("unique_id")) {
    const std::uint64_t unique_id = MdrUnsigned(process.at("unique_id"), UINT64_MAX);
    MDR_LOG(500) << "Searching process: uid = " << unique_id;
    const MdrCachedProcess cached = host_.FindProcessByUniqueId(unique_id);
    targets.push_back({ImageFileName(cached.image_path), unique_id, cached.pid});
  } else {
    const auto& image = process.at("image");
    std::optional<std::wstring> path;
    if (image.has_field("path")) path = platform::Utf8ToWide(image.at("path").as_string());
    std::optional<std::string> hash;
    std::int32_t algorithm = 0;  // 1 MD5, 2 SHA-256
    if (image.has_field("sha256")) {
      hash = image.at("sha256").as_string();
      algorithm = 2;
    } else if (image.has_field("md5")) {
      hash = image.at("md5").as_string();
      algorithm = 1;
    }
    if (!path && !hash) {
      store_.MarkProcessed(t.id);
      Publish(std::make_shared<task::dump_memory::invalid_parameters>(
          t.id, std::string("none of path/md5/sha256 provided")));
      return;
    }
    std::optional<std::uint32_t> limit;
    if (parameters.has_field("process_count_limit")) {
      const auto value =
          static_cast<std::uint32_t>(MdrUnsigned(parameters.at("process_count_limit"), UINT32_MAX));
      if (value != 0) limit = value;
    }
    if (path) {
      MDR_LOG(500) << "Enumerating processes: path = " << platform::WideToUtf8(*path)
                   << ", case sensitive = false";
    } else {
      MDR_LOG(500) << "Enumerating processes...";
    }
    const std::vector<DWORD> pids = host_.EnumerateProcesses(path);
    MDR_LOG(500) << pids.size() << " processes found.";
    MDR_LOG(500) << "Filtering: hash = " << OrNone(hash)
                 << ", limit = " << (limit ? std::to_string(*limit) : std::string("<none>"));
    for (DWORD pid : pids) {
      try {
        MDR_LOG(500) << "Querying process information: id = " << pid;
        const ProcessEntryInfo entry = host_.QueryProcessEntry(pid);
        if (hash && !MatchProcessImageHash(entry, *hash, algorithm)) continue;
        if (limit) {
          if (*limit == 0) break;
          --*limit;
        }
        targets.push_back(
            {ImageFileName(platform::Utf8ToWide(entry.image_path)), entry.unique_pid, pid});
      } catch (const std::exception& e) {
        MDR_LOG(400) << "Skipped: pid = " << pid << ", reason = " << e.what();
      }
    }
  }
  if (targets.empty()) throw MDR::not_found("no process(es) to dump");
  const std::int64_t dump_type =
      parameters.has_field("dump_type") ? parameters.at("dump_type").as_number().to_int64() : 0;
  if (dump_type == 1) throw std::runtime_error("kernel mode dump not supported");
  if (dump_type != 0) throw std::runtime_error("unsupported dump type");

  const std::wstring folder = host_.GetTempFolder();
  TemporaryFile archive(folder + platform::Utf8ToWide(winapi::new_uuid_string_a()) + L".zip");
  std::size_t dumped = 0;
  {
    zip::minizipper zipper(archive.path(), false, 9);
    for (const auto& target : targets) {
      TemporaryFile dump(folder + target.image_name + L"." + std::to_wstring(target.pid) + L"." +
                         std::to_wstring(target.unique_pid) + L".dmp");
      try {
        MDR_LOG(500) << "Writing memory dump... [pid = " << target.pid
                     << ", upid = " << target.unique_pid
                     << ", image name = " << platform::WideToUtf8(target.image_name) << "]";
        host_.DumpProcessMemory(target.pid, kMinidumpType, dump.path());
        MDR_LOG(500) << "Compressing... [" << platform::WideToUtf8(dump.path()) << "]";
        zipper.AddFile(dump.path());
        ++dumped;
      } catch (const std::exception& e) {
        MDR_LOG(400) << "Skipped: pid = " << target.pid << ", reason = " << e.what();
      }
    }
  }
  // An archive without a single dump is no result: nothing is sent.
  if (dumped == 0) throw std::runtime_error("no memory dump was written");
  const std::string verdict = parameters.at("p2p_verdict").as_string();
  std::optional<std::uint64_t> size_limit;
  if (parameters.has_field("file_size_limit")) {
    const std::uint64_t value = MdrUnsigned(parameters.at("file_size_limit"), UINT64_MAX);
    if (value != 0) size_limit = value;
  }
  const std::string archive_path = platform::WideToUtf8(archive.path());
  MDR_LOG(500) << "Sending... [path = " << archive_path << ", size limit = "
               << (size_limit ? std::to_string(*size_limit) : std::string("<none>")) << "]";
  const SentFile sent = SendFile(client, t.id, archive_path, size_limit, verdict);
  store_.MarkProcessed(t.id);
  MDR_LOG(400) << "Task completed: id = " << t.id << ", size = " << sent.size << " bytes.";
  Publish(std::make_shared<task::dump_memory::completed>(t.id, sent.size, sent.md5));
}

}  // namespace VELTA::BL
