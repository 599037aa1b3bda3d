// The files of scan tasks: downloaded from the central server once and kept
// in the Tasks folder under their file id for later tasks and later runs.
#include <algorithm>
#include <cwctype>
#include <string_view>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/tasksettings.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "tool/http/proxied_client.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {

namespace {

namespace fs = platform::fs;

constexpr char kSource[] = "dorran\\orsaserverproxy_download";
constexpr std::uint16_t kProductErrorCode = 5;
constexpr std::uint16_t kOtherDownloadFailure = 4;
constexpr std::uint16_t kCacheFileFailure = 5;
constexpr std::uint16_t kNotFound = 10;
constexpr std::uint16_t kRefused = 104;
// The side file of an entry being written; the name is never a cache name.
constexpr wchar_t kSideSuffix[] = L".partial";

// Names the agent gives its own files in the Tasks folder: retry entries
// and their side files, payload files, report bodies and compressed parts.
constexpr std::wstring_view kOwnSuffixes[] = {L".task.report", L".partial", L".damaged",
                                              L".json",        L".gz",      L".body"};

void Log(int level, const std::string& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text);
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

[[noreturn]] void Fail(std::uint16_t subcode, const std::string& text, int line) {
  throw ProductError(kProductErrorCode, subcode, text, kSource, line);
}

std::string Ids(const std::wstring& task_id, const std::wstring& file_id) {
  return "ptid = " + Narrow(task_id) + ", id = " + Narrow(file_id);
}

}  // namespace

bool OrsaServerProxy::IsCacheableFileId(const std::wstring& file_id) {
  // Windows drops a trailing dot, so such a name would be another file's.
  if (!tasksettings::IsSafeFileId(file_id) || file_id.back() == L'.') return false;
  if (IsOutputFileName(file_id)) return false;
  return std::none_of(std::begin(kOwnSuffixes), std::end(kOwnSuffixes),
                      [&](std::wstring_view suffix) { return EndsWithNoCase(file_id, suffix); });
}

std::wstring OrsaServerProxy::CachePath(const std::wstring& file_id) const {
  return platform::Utf8ToWide(download_cache_folder_ + Narrow(file_id));
}

std::vector<std::uint8_t> OrsaServerProxy::GetTaskFile(const std::wstring& task_id,
                                                       const std::wstring& file_id) {
  if (!IsCacheableFileId(file_id)) return DownloadFile(task_id, file_id);
  try {
    return GetCachedDownload(task_id, file_id);
  } catch (const ProductError& e) {
    if (e.code() != kNotFound) throw;
  }
  std::vector<std::uint8_t> bytes = DownloadFile(task_id, file_id);
  try {
    AddToDownloadCache(task_id, file_id, bytes);
  } catch (const std::exception& e) {
    Log(300, "File has not added to the cache: " + Ids(task_id, file_id) +
                 ", reason = " + dorran::ErrorText(e));
  }
  return bytes;
}

std::vector<std::uint8_t> OrsaServerProxy::GetCachedDownload(const std::wstring& task_id,
                                                             const std::wstring& file_id) {
  const std::wstring path = CachePath(file_id);
  DWORD error = ERROR_SUCCESS;
  fs::File file = fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::OPEN_EXISTING,
                                 fs::FILE_FLAG_SEQUENTIAL_SCAN, &error);
  if (!file) Fail(kNotFound, "cache miss: file not found", __LINE__);
  Log(500, "Get from downloads: " + Ids(task_id, file_id) + ", cache = " + Narrow(path));
  std::vector<std::uint8_t> bytes;
  std::uint8_t piece[64 * 1024];
  while (true) {
    std::size_t read = 0;
    if (DWORD e = file.Read(piece, sizeof piece, &read))
      throw error::win32exception(e, kSource, __LINE__, "cannot read a download cache file");
    if (read == 0) break;
    bytes.insert(bytes.end(), piece, piece + read);
  }
  return bytes;
}

std::vector<std::uint8_t> OrsaServerProxy::DownloadFile(const std::wstring& task_id,
                                                        const std::wstring& file_id) {
  Log(500, "Downloading file from ORSA server: " + Ids(task_id, file_id));
  const std::shared_ptr<HttpClient> client = GetHttpClient();
  http::client_request request;
  request.method = "GET";
  // Both ids come from the server: each stays one segment of the path.
  request.path = RequestPath(L"tasks/" + PathSegment(task_id) + L"/files/" + PathSegment(file_id));
  const http::client_reply reply = client->send(request, kMaxDownloadSize + 1);
  Log(400, request.method + " " + Narrow(request.path) +
               " HTTP/1.1, status = " + std::to_string(reply.status));
  return ReadDownloadReply(reply);
}

std::vector<std::uint8_t> OrsaServerProxy::ReadDownloadReply(const http::client_reply& reply) {
  switch (reply.status) {
    case 200:
      if (reply.body.size() > kMaxDownloadSize)
        Fail(kOtherDownloadFailure, "file download: the file is larger than 64 MiB", __LINE__);
      return std::vector<std::uint8_t>(reply.body.begin(), reply.body.end());
    case 400:
      Fail(kRefused, reply.body, __LINE__);
    case 404:
      Fail(kNotFound, "file download retry needed", __LINE__);
    default:
      Fail(kOtherDownloadFailure, "file download: retry is not implemented", __LINE__);
  }
}

void OrsaServerProxy::AddToDownloadCache(const std::wstring& task_id, const std::wstring& file_id,
                                         const std::vector<std::uint8_t>& bytes) {
  const std::wstring path = CachePath(file_id);
  // The entry is written beside its name and renamed into place: a crash
  // leaves a side file, never a cut entry that a later task reads as whole.
  const std::wstring side = path + kSideSuffix;
  DWORD error = ERROR_SUCCESS;
  {
    fs::File file = fs::File::Open(side, fs::GENERIC_WRITE, 0, fs::CREATE_ALWAYS,
                                   fs::FILE_FLAG_SEQUENTIAL_SCAN, &error);
    if (!file) Fail(kCacheFileFailure, "cannot create an IoC cache file", __LINE__);
    Log(500, "Add to downloads: " + Ids(task_id, file_id) + ", cache = " + Narrow(path));
    std::size_t written = 0;
    if (!bytes.empty()) error = file.Write(bytes.data(), bytes.size(), &written);
    if (!error && written != bytes.size()) error = ERROR_WRITE_FAULT;
    if (!error) error = file.Flush();
  }
  if (!error)
    error = fs::MoveFileEx(side, path, fs::MOVEFILE_REPLACE_EXISTING | fs::MOVEFILE_WRITE_THROUGH);
  if (error) {
    fs::DeleteFile(side);
    throw error::win32exception(error, kSource, __LINE__, "cannot write an IoC cache file");
  }
}

}  // namespace VELTA::Agents
