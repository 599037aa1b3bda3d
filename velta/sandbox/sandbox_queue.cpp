// The request queue: packages moved into the queue folder and recorded in
// sandbox.db, posted to the server as multitasks and turned into submitted
// tasks once the server accepted them.
#include <cpprest/json.h>

#include <algorithm>
#include <set>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/hex.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/find.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/transaction.h"
#include "tool/esent/jetblue.h"
#include "tool/system/error.h"
#include "tool/system/files.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/sandbox/sandbox_package.h"
#include "velta/sandbox/sandbox_service.h"

namespace VELTA::BL {

namespace {

using Sandbox::Db::QueuedRequest;
using Sandbox::Db::SubmittedTask;

// Win32's ERROR_ALREADY_EXISTS. SubmitMultitask throws it for a package whose file is already in
// the queue, and its handler tells a duplicate from a real failure by this code.
constexpr DWORD kAlreadyExists = 183;
// The engine's code for a duplicate key (JET_errKeyDuplicate), thrown by SubmitMultitask itself
// when the package is still in flight, so that its handler can treat the case as a duplicate.
constexpr JET_ERR kAlreadySubmitted = -1605;

// A KTM transaction closed (and so rolled back unless committed) on every way out.
struct KtmTransaction {
  HANDLE handle = nullptr;
  KtmTransaction() {
    // When this throws, the destructor does not run, and there is no handle to close.
    handle = platform::fs::CreateTransaction();
    if (handle == nullptr)
      throw error::win32exception(platform::GetLastError(), __FILE__, __LINE__,
                                  "unable to create transaction");
  }
  ~KtmTransaction() { platform::CloseHandle(handle); }
  void Commit() {
    const DWORD error = platform::fs::CommitTransaction(handle);
    if (error != 0)
      throw error::win32exception(error, __FILE__, __LINE__, "unable to commit transaction");
  }
};

bool IsNotFound(DWORD error) {
  // A missing folder counts like a missing file: for a deletion the wanted result is already
  // there.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The service's copy of a package on its way into the queue: a hidden file
// beside the queued ones that only the service can open, removed on every way
// out unless it took its queue name.
class StagedPackage {
 public:
  // The folder must end in a separator, since names are simply appended. RecoverRequestQueue
  // recognises leftovers by the leading dot and the ".partial" ending, so the pattern must stay
  // the same in both places.
  StagedPackage(const std::wstring& folder, const std::string& hex)
      : path_(folder + L"." + platform::Utf8ToWide(hex) + L".partial") {
    // What an earlier attempt that died on the way left.
    platform::fs::DeleteFile(path_);
  }
  ~StagedPackage() {
    // After the move the file is the queue's and no longer this object's to delete.
    if (!moved_) platform::fs::DeleteFile(path_);
  }
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;
  const std::wstring& path() const { return path_; }

  // The whole file behind the caller's open, from its start.
  void CopyFrom(HANDLE source) {
    namespace fs = platform::fs;
    if (source == nullptr || source == INVALID_HANDLE_VALUE)
      throw std::invalid_argument("the package is not open");
    // The caller's handle may stand anywhere in the file, so it is rewound; the caller's own
    // position moves with it. For a move to 0 the error value cannot be mistaken for a valid
    // position.
    if (fs::SetFilePointer(source, 0, nullptr, fs::FILE_BEGIN) == fs::INVALID_SET_FILE_POINTER)
      Fail(platform::GetLastError(), __LINE__);
    DWORD error = 0;
    // CREATE_NEW refuses a file that already exists under the staging name, and share mode 0 asks
    // for exclusive use while the copy is written.
    fs::File target =
        fs::File::Open(path_, fs::GENERIC_WRITE, 0, fs::CREATE_NEW, fs::FILE_ATTRIBUTE_HIDDEN,
                       &error, fs::kHostNoLinks | fs::kHostOwnerOnly);
    if (!target) Fail(error, __LINE__);
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      DWORD read = 0;
      if (!fs::ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
        Fail(platform::GetLastError(), __LINE__);
      // A successful read of no bytes is the end of the file.
      if (read == 0) break;
      std::size_t written = 0;
      if (const DWORD code = target.Write(buffer.data(), read, &written); code != 0)
        Fail(code, __LINE__);
    }
    // Flushed while an error can still stop the submission, before the copy is hashed and given
    // its queue name.
    if (const DWORD code = target.Flush(); code != 0) Fail(code, __LINE__);
  }
  void MoveTo(const std::wstring& target) {
    // No replace flag is passed, so the move does not ask to overwrite a package queued under the
    // same name.
    if (const DWORD code = platform::fs::MoveFileEx(path_, target, 0); code != 0)
      throw error::win32exception(code, __FILE__, __LINE__, "unable to move the package in queue");
    moved_ = true;
  }

 private:
  [[noreturn]] static void Fail(DWORD code, int line) {
    throw error::win32exception(code, __FILE__, line, "unable to copy file in queue");
  }
  std::wstring path_;
  bool moved_ = false;
};

// A multitask id as the server answers it: what the records, the URLs and
// the events carry.
bool IsValidMultitaskId(const std::string& id) {
  if (id.empty() || id.size() > kMaxMultitaskId) return false;
  // Without the cast a signed char would make bytes from 0x80 up negative and so less than 0x20;
  // with it, UTF-8 text passes and only control characters are refused.
  return std::none_of(id.begin(), id.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The caller's package goes once it is queued, when the caller's open still
// names the path it gave (a file moved away since is not looked for).
void DeleteCallersPackage(HANDLE package, const std::wstring& path) {
  const auto opened = platform::fs::WindowsPathOfHandle(package);
  // Windows paths do not differ by case, so both sides are folded before the comparison. A handle
  // with no path to give also leaves the file in place.
  if (!opened || platform::ToLower(*opened) != platform::ToLower(path)) {
    VELTA_BL_LOG(300) << "Sandbox package left in place: it is no longer at " << path;
    return;
  }
  if (const DWORD code = platform::fs::DeleteFile(path); code != 0 && !IsNotFound(code))
    throw error::win32exception(code, __FILE__, __LINE__, "unable to delete task file");
}

}  // namespace

// Takes a package into the queue: stage a copy, check it against the hash, look for a task in
// flight, then record and rename it together. The signal at the end starts the sending in
// OnSandboxRequestArrived. A duplicate is logged and returns normally, so the caller cannot tell
// it from a new request; the failures handled below write an internal error event and come out as
// ProductError.
void SandboxService::SubmitMultitask(std::int32_t session_id, const std::wstring& user,
                                     const std::vector<std::uint8_t>& hash, HANDLE package,
                                     const std::wstring& path, bool delete_package) {
  // Stands outside the try block, so a disabled feature reaches the caller with its own code and
  // without an internal error event.
  if (!IsEnabled()) throw ProductError(1400, __FILE__, __LINE__, "Sandbox feature is disabled");
  if (agent_.IsShuttingDown()) {
    VELTA_BL_LOG(400) << "Sandbox submit task canceled: shutdown in progress";
    return;
  }
  const std::string hex = sandboxlib::to_hex(hash);
  auto internal_error = [&](std::uint32_t code, const std::string& text) {
    agent_.GetEventNotifier().WriteSandboxInternalError({platform::Utf8ToWide(text), code, L""});
  };
  try {
    const auto settings = GetSettings();
    const std::wstring folder =
        platform::ExpandEnvironmentStrings(settings->RequestQueuePath.Get());
    const std::wstring target = folder + platform::Utf8ToWide(hex);
    // An early test that saves the copying. It runs without the database lock, so the move further
    // down still has to cope with a name taken in the meantime.
    if (platform::fs::PathExists(target))
      throw error::win32exception(kAlreadyExists, __FILE__, __LINE__,
                                  "already exists in file queue");
    // Everything below reads the service's own copy, never the caller's file.
    StagedPackage staged(folder, hex);
    staged.CopyFrom(package);
    const sandboxlib::package_hashes members = sandboxlib::get_package_hashes(staged.path());
    const auto config = members.find("sandbox_config.json");
    const std::vector<std::uint8_t> config_md5 =
        config != members.end() ? config->second.first : std::vector<std::uint8_t>{};
    // The package hash is the MD5 of its configuration member. When that member is absent the
    // digest stays empty, which no 16-byte hash equals, so such a package is refused here as well.
    if (config_md5 != hash) throw error::win32exception(87, __FILE__, __LINE__, "hash is tampered");
    std::string listing;
    for (const auto& [name, digests] : members)
      listing += "hash=" + sandboxlib::to_hex(digests.first) + ", name: " + name + "\r\n";
    VELTA_BL_LOG(500) << "Submit multitask path='" << path << "':\r\n" << listing;
    std::vector<std::uint8_t> object_hash;
    // The object is looked for under the name "0", then "1". With neither present the hash stays
    // empty; it is used for the request event alone and does not stop the submission.
    if (auto it = members.find("0"); it != members.end()) {
      object_hash = it->second.first;
    } else if (auto one = members.find("1"); one != members.end()) {
      object_hash = one->second.first;
    }
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    // Held from the in-flight check through the insert, so no other submission can come between
    // the two. It lasts to the end of the try block, the signal included; the mutex is recursive,
    // so a handler on this thread can lock it again.
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    database_->WithTable<SubmittedTask>([&](JetBlue::Table<SubmittedTask>& table) {
      SubmittedTask found;
      if (sandbox_db::FindInFlightByHash(table, hash, found)) {
        VELTA_BL_LOG(300) << "Task already exists in submitted queue:"
                          << " task=" << found.taskId << ", hash=" << hex
                          << ", name=" << found.objectName
                          << ", md5=" << sandboxlib::to_hex(found.md5);
        // Leaving the lambda by an exception skips the commit in WithTable. Nothing was written,
        // and the handler below turns the code into a quiet return.
        throw JetBlue::Error::Exception(kAlreadySubmitted, __FILE__, __LINE__,
                                        "already exists in submitted queue");
      }
    });
    QueuedRequest record;
    record.time = now;
    record.state = 1;
    record.sessionId = static_cast<std::uint32_t>(session_id);
    record.userId = platform::WideToUtf8(user);
    record.hash = hash;
    database_->WithTable<QueuedRequest>([&](JetBlue::Table<QueuedRequest>& table) {
      table.Insert(record);
      // The copy takes its queue name as the record commits: a failure
      // before leaves neither.
      staged.MoveTo(target);
    });
    if (delete_package) DeleteCallersPackage(package, path);
    FireSignal(SandboxRequestArrivedSignal{session_id, user, hash, folder, object_hash});
  } catch (const error::win32exception& e) {
    if (e.code() == kAlreadyExists) {
      VELTA_BL_LOG(300) << "Task was not submitted to sandbox: duplicate task hash=" << hex;
      return;
    }
    internal_error(1408, e.what());
    throw ProductError(1408, __FILE__, __LINE__, "Submit task to sandbox failed",
                       Win32Error(e.code(), e.file(), e.line(), e.what()));
  } catch (const JetBlue::Error::Exception& e) {
    if (e.code() == kAlreadySubmitted) {
      VELTA_BL_LOG(300) << "Task was not submitted to sandbox: task is processing hash=" << hex;
      return;
    }
    internal_error(1410, e.what());
    throw ProductError(1410, __FILE__, __LINE__, "Submit task to sandbox failed");
  } catch (const ProductError&) {
    // Passed on as it is, so that it keeps its code instead of becoming 1408 in the general
    // handler.
    throw;
  } catch (const std::exception& e) {
    internal_error(1408, e.what());
    VELTA_BL_LOG(200) << "Task was not submitted to sandbox: unhadled exception hash=" << hex
                      << ", e=" << e.what();
    throw ProductError(1408, __FILE__, __LINE__, "Submit task to sandbox failed");
  }
}

// Tries a read-only session first, so that a long write does not hold the lookup up, and falls
// back to the writer session under the lock when that fails. With no match the row keeps state 0,
// and a request being submitted has state 2; both give false, and the caller can log the state
// from the row.
bool SandboxService::FindQueuedRequest(const std::vector<std::uint8_t>& hash, QueuedRequest& row) {
  try {
    database_->ReadOnly<QueuedRequest>([&](JetBlue::Table<QueuedRequest>& table) {
      sandbox_db::Find(table, "hash_idx", hash, row);
    });
  } catch (const std::exception&) {
    // Clears whatever the failed attempt may have put in the row before the second try.
    row = QueuedRequest{};
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    database_->WithTable<QueuedRequest>([&](JetBlue::Table<QueuedRequest>& table) {
      sandbox_db::Find(table, "hash_idx", hash, row);
    });
  }
  return row.state == 1;
}

// Sends one queued package. The way it fails decides the request's fate: a refusal by the server
// or a system error removes record and file, while other failures leave the record as stored, so
// that ResendQueuedRequests can pick it up again while its state is 1.
void SandboxService::OnSandboxRequestArrived(const SandboxRequestArrivedSignal& signal) {
  if (agent_.IsShuttingDown()) {
    VELTA_BL_LOG(400) << "Sandbox request arrived canceled: shutdown in progress";
    return;
  }
  const std::string hex = sandboxlib::to_hex(signal.hash);
  try {
    LogQueueInformation();
    agent_.GetEventNotifier().WriteSandboxRequest({static_cast<std::uint32_t>(signal.sessionId),
                                                   signal.user, WideHex(signal.hash),
                                                   WideHex(signal.objectHash)});
    const auto client = GetHttpClient();
    if (!client)
      throw ProductError(1401, __FILE__, __LINE__,
                         "Request will not process immediately: http client is null");
    QueuedRequest record;
    // The signal may be older than the queue's state, so the record decides: one that is gone or
    // already being submitted is not posted again.
    if (!FindQueuedRequest(signal.hash, record)) {
      VELTA_BL_LOG(300) << "Unable to find arrived sandbox request: hash=" << hex
                        << ": request is missed or processing state=" << record.state;
      return;
    }
    // Filled from the record rather than the signal, so a resent request keeps its original time,
    // session and user. The folder is not recorded and comes with the signal.
    SandboxSubmitTaskSignal descriptor;
    descriptor.id = record.id;
    descriptor.sessionId = static_cast<std::int32_t>(record.sessionId);
    descriptor.time = record.time;
    descriptor.user = platform::Utf8ToWide(record.userId);
    descriptor.hash = record.hash;
    descriptor.queueFolder = signal.queueFolder;
    PostMultitask(client, descriptor);
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    // Marked after the post, so a failed post leaves state 1. If OnSandboxSubmitTask has already
    // deleted the record by then, ReplaceAll finds no match and writes nothing.
    record.state = 2;
    database_->WithTable<QueuedRequest>([&](JetBlue::Table<QueuedRequest>& table) {
      sandbox_db::ReplaceAll(table, "id_idx", static_cast<std::uint64_t>(record.id), record);
    });
  } catch (const ProductError& e) {
    VELTA_BL_LOG(200) << "Unable to process arrived sandbox request: hash=" << hex
                      << ", e=" << e.code();
    // PostMultitask throws 1402 when the server answered 400 or 500, and has written the failure
    // event by then. Sending the same package again is not tried, so the request goes. Any other
    // code keeps it and renews the connection.
    if (e.code() == 1402) {
      RemoveQueuedRequest(signal.hash);
    } else {
      status_.lastRequestFailed = true;
      agent_.GetEventNotifier().WriteSandboxSubmitTaskFailed(WideHex(signal.hash),
                                                             platform::Utf8ToWide(e.what()));
      agent_.ClearProxyCache();
      ReconnectServer();
    }
  } catch (const std::system_error& e) {
    VELTA_BL_LOG(200) << "Unable to process arrived sandbox request: hash=" << hex
                      << ", system_error=" << e.what();
    agent_.ClearProxyCache();
    // PostMultitask throws a system_error when the size of the queued file cannot be read. There
    // is nothing to send in that case, so the request is dropped instead of being tried again.
    RemoveQueuedRequest(signal.hash);
  } catch (const std::exception& e) {
    agent_.GetEventNotifier().WriteSandboxSubmitTaskFailed(WideHex(signal.hash),
                                                           platform::Utf8ToWide(e.what()));
    VELTA_BL_LOG(200) << "Unable to process arrived sandbox request: hash=" << hex
                      << ", unexpected error=" << e.what();
    agent_.ClearProxyCache();
    ReconnectServer();
  }
}

// Posts the queued file and sorts the answers. Status 201 with a valid id fires the submit signal;
// 400 and 500 end in 1402, which drops the request; anything else ends in 1409, which keeps it.
// For example, a 503 is not parsed, so `json` stays null, the error block is skipped and 1409
// follows; a 201 with an empty body takes the same way out.
void SandboxService::PostMultitask(const std::shared_ptr<SandboxHttpClient>& client,
                                   SandboxSubmitTaskSignal& descriptor) {
  const std::wstring hex = WideHex(descriptor.hash);
  http::client_request request = BuildRequest("POST", {L"multitasks"}, {{L"hash", hex}});
  // Has to be the name SubmitMultitask gave the file: the folder, ending in a separator, and the
  // hash in hexadecimal.
  const std::wstring file = descriptor.queueFolder + hex;
  const auto host = platform::fs::ToHostPath(file);
  std::error_code size_error;
  const auto size = std::filesystem::file_size(host, size_error);
  if (size_error) throw std::system_error(size_error, "unable to open the queued package");
  // The request carries the file's path and size, not its bytes.
  request.body_file = host.string();
  request.body_size = size;
  request.content_type = "application/tar";
  const SandboxReply reply = client->Send(request);
  web::json::value json = web::json::value::null();
  if (reply.status == 201) {
    if (!reply.body.empty()) json = web::json::value::parse(reply.body);
  } else if (reply.status == 400 || reply.status == 500) {
    try {
      json = web::json::value::parse(reply.body);
    } catch (const std::exception&) {
      // An error body that is no JSON is replaced by an object with the same fields, so the code
      // below still has a type and a message to report and ends in 1402.
      json = web::json::value::object();
      json["type"] = web::json::value::string("UnknownError");
      json["message"] = web::json::value::string("Server did return not valid response");
    }
  }
  if (reply.status != 201) {
    VELTA_BL_LOG(200) << "\r\nPOST " << platform::WideToUtf8(client->base_uri() + request.path)
                      << " HTTP/1.1, code=" << reply.status << "\r\n"
                      << reply.body;
  }
  if (reply.status != 201 && !json.is_null()) {
    std::wstring type, message;
    if (json.has_string_field("type")) type = platform::Utf8ToWide(json.at("type").as_string());
    if (json.has_string_field("message"))
      message = platform::Utf8ToWide(json.at("message").as_string());
    const std::wstring lower = platform::ToLower(type);
    if (lower == L"saturationerror" || lower == L"internalerror") {
      SendSaturationStatistics(message);
      // Each such answer goes into the statistics, but the return value of
      // RegisterDroppedMultitask decides whether an event is written as well.
      if (status_.RegisterDroppedMultitask())
        agent_.GetEventNotifier().WriteSandboxSaturationError({client->base_uri(), message});
    }
    if (reply.status == 400 || reply.status == 500) {
      agent_.GetEventNotifier().WriteSandboxSubmitTaskFailed(hex, message);
      throw ProductError(1402, __FILE__, __LINE__,
                         "multitask was not submitted: http request failed");
    }
  }
  if (json.is_null())
    throw ProductError(1409, __FILE__, __LINE__,
                       "multitask was not submitted: http response return invalid json");
  // Set once a 201 has brought usable JSON: the server has answered, even if the id turns out to
  // be unusable below.
  status_.connected = true;
  status_.lastRequestFailed = false;
  // A missing or non-string id makes the JSON library throw, which OnSandboxRequestArrived handles
  // as an unexpected error and keeps the request.
  descriptor.taskId = json.at("id").as_string();
  if (!IsValidMultitaskId(descriptor.taskId))
    throw ProductError(1409, __FILE__, __LINE__,
                       "multitask was not submitted: http response return invalid id");
  // The descriptor now carries the task id, which OnSandboxSubmitTask needs to turn the queued
  // request into a submitted task.
  FireSignal(descriptor);
}

std::string SandboxService::ExtractObjectNames(const std::wstring& path) {
  // A set, so repeated names appear once and the joined text is sorted: "b.exe", "a.exe", "b.exe"
  // give "a.exe;b.exe".
  std::set<std::string> names;
  try {
    const auto [config, extra] = sandboxlib::read_package_info(path);
    // The extra information wins when it is present; the configuration is read only when it is
    // empty, not when parsing it fails.
    if (!extra.empty()) {
      VELTA_BL_LOG(500) << "To get object name use sb_file_extra_infos";
      const auto json = web::json::value::parse(platform::WideToUtf8(extra));
      for (const auto& item : json.at("sb_file_extra_infos").as_array())
        names.insert(item.at("file_name_path").as_string());
    } else if (!config.empty()) {
      VELTA_BL_LOG(500) << "To get object name use sb_files";
      const auto json = web::json::value::parse(platform::WideToUtf8(config));
      for (const auto& task : json.at("tasks").as_array())
        for (const auto& file : task.at("sb_files").as_array())
          names.insert(file.at("file_name_guest").as_string());
    }
  } catch (const std::exception& e) {
    // The names are for display, so a malformed description does not stop the submission: those
    // collected before the error are kept, possibly none.
    VELTA_BL_LOG(200) << "unable to extract object names from tar file: " << e.what();
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ";") + name;
  return joined;
}

// Moves an accepted request from the queue to the submitted tasks. Insert, deletion of the queued
// record and commit share one transaction, so the request does not end up in both tables or in
// neither.
void SandboxService::OnSandboxSubmitTask(const SandboxSubmitTaskSignal& signal) {
  if (agent_.IsShuttingDown()) {
    VELTA_BL_LOG(400) << "Sandbox submitted task canceled: shutdown in progress";
    return;
  }
  const std::wstring path = signal.queueFolder + WideHex(signal.hash);
  try {
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    // Declared outside the inner block because the event uses it after the commit. The block ends
    // the transaction before the event is written.
    SubmittedTask task;
    {
      JetBlue::Transaction transaction = database_->Begin();
      // Names and digests are read from the queued file, so both steps must come before
      // DeleteQueuedFile.
      task.objectName = ExtractObjectNames(path);
      const sandboxlib::package_hashes members = sandboxlib::get_package_hashes(path);
      VELTA_BL_LOG(500) << "Sandbox task submitted with objectName: " << task.objectName;
      task.taskId = signal.taskId;
      task.time = signal.time;
      task.state = 1;
      task.hash = signal.hash;
      task.sessionId = static_cast<std::uint32_t>(signal.sessionId);
      task.userId = platform::WideToUtf8(signal.user);
      task.openioc = sandboxlib::make_openioc(members);
      if (!members.empty()) {
        // The map is ordered by name byte by byte, so this is the member with the smallest name:
        // "0" comes before "sandbox_config.json" because digits sort ahead of letters.
        task.md5 = members.begin()->second.first;
        task.sha256 = members.begin()->second.second;
      }
      auto submitted = database_->Open<SubmittedTask>();
      submitted.Insert(task);
      auto queued = database_->Open<QueuedRequest>();
      sandbox_db::DeleteAll(queued, "id_idx", static_cast<std::uint64_t>(signal.id));
      // Deleted before the commit, so a failure here rolls the database back and the request stays
      // queued. The file has a transaction of its own: if the database commit fails afterwards, a
      // record without a file remains, which RecoverRequestQueue removes.
      DeleteQueuedFile(path);
      transaction.Commit(false);
    }
    agent_.GetEventNotifier().WriteSandboxSubmitTaskSuccedeed(
        {platform::Utf8ToWide(task.taskId), WideHex(signal.hash),
         platform::Utf8ToWide(task.objectName), L""});
  } catch (const std::exception& e) {
    agent_.GetEventNotifier().WriteSandboxInternalError(
        {platform::Utf8ToWide(e.what()), 1411, L""});
    VELTA_BL_LOG(200) << "Unable to add submitted task info: " << e.what() << ", file=" << path;
  }
}

void SandboxService::DeleteQueuedFile(const std::wstring& path) {
  KtmTransaction transaction;
  if (!files::delete_file(path, transaction.handle)) {
    // Read right after the failed call, before another call can replace the value. A file that is
    // already gone counts as deleted, and the method goes on to commit.
    const DWORD error = platform::GetLastError();
    if (!IsNotFound(error))
      throw error::win32exception(error, __FILE__, __LINE__, "unable to delete file from queue");
  }
  transaction.Commit();
  VELTA_BL_LOG(400) << "Deleted file='" << path << "' from sandbox queue: count="
                    << "1";
}

// Drops a request that will not be sent again, with its file. It is called from the exception
// handlers of OnSandboxRequestArrived, where a new exception would escape them, so failures are
// logged here and go no further.
void SandboxService::RemoveQueuedRequest(const std::vector<std::uint8_t>& hash) {
  try {
    const auto settings = GetSettings();
    const std::wstring path =
        platform::ExpandEnvironmentStrings(settings->RequestQueuePath.Get()) + WideHex(hash);
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    JetBlue::Transaction transaction = database_->Begin();
    auto queued = database_->Open<QueuedRequest>();
    // Deletes by hash, so several records for one package would all go with the one file they
    // share.
    sandbox_db::DeleteAll(queued, "hash_idx", hash);
    DeleteQueuedFile(path);
    transaction.Commit(false);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to remove queued request hash=" << sandboxlib::to_hex(hash) << ": "
                      << e.what();
  }
}

// Brings folder and table into line: a record without a file is deleted, a file without a record
// gets one, and an interrupted submission returns to state 1. The folder is scanned before the
// lock is taken, and staged copies are deleted whoever made them, so this belongs before new
// submissions start.
void SandboxService::RecoverRequestQueue() {
  const auto settings = GetSettings();
  if (!settings) return;
  const std::wstring folder = platform::ExpandEnvironmentStrings(settings->RequestQueuePath.Get());
  try {
    // The queue files by their hash; staged copies of submissions that died
    // on the way go.
    std::set<std::vector<std::uint8_t>> files;
    platform::fs::WIN32_FIND_DATAW data{};
    auto find = platform::fs::FindFirstFile(folder + L"*", &data);
    if (find.valid()) {
      do {
        const std::wstring& name = data.cFileName;
        if (name == L"." || name == L".." ||
            (data.dwFileAttributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) != 0)
          continue;
        if (name.starts_with(L".") && name.ends_with(L".partial")) {
          platform::fs::DeleteFile(folder + name);
          continue;
        }
        // Queue files are named by the package hash: 32 hexadecimal digits.
        if (name.size() != 32) continue;
        // 32 digits make 16 bytes; a name that does not convert to that many is ignored. Comparing
        // bytes instead of names makes the case of the digits irrelevant.
        auto hash = platform::HexToBytes(name);
        if (hash.size() == 16) files.insert(std::move(hash));
      } while (platform::fs::FindNextFile(find, &data));
    }
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    database_->WithTable<QueuedRequest>([&](JetBlue::Table<QueuedRequest>& table) {
      std::set<std::vector<std::uint8_t>> recorded;
      std::vector<QueuedRequest> rows;
      // The records are copied out first because the loop deletes and rewrites rows of the same
      // table.
      table.SelectAll().AppendAll(rows);
      for (auto& row : rows) {
        if (files.count(row.hash) == 0) {
          // Nothing to send any more: the record goes.
          VELTA_BL_LOG(300) << "Sandbox queue: request without its file removed: hash="
                            << sandboxlib::to_hex(row.hash);
          sandbox_db::DeleteAll(table, "id_idx", static_cast<std::uint64_t>(row.id));
          continue;
        }
        recorded.insert(row.hash);
        if (row.state == 2) {
          // A submission the last run did not see through is sent again.
          row.state = 1;
          sandbox_db::ReplaceAll(table, "id_idx", static_cast<std::uint64_t>(row.id), row);
        }
      }
      for (const auto& hash : files) {
        if (recorded.count(hash) != 0) continue;
        VELTA_BL_LOG(300) << "Sandbox queue: file without a request recorded: hash="
                          << sandboxlib::to_hex(hash);
        // A file name gives the hash and nothing else, so session and user stay at 0 and empty,
        // and the time is that of the recovery. The engine assigns the id.
        QueuedRequest record;
        record.time = platform::GetSystemTimeAsFileTime();
        record.state = 1;
        record.hash = hash;
        table.Insert(record);
      }
    });
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to recover the sandbox request queue: " << e.what();
  }
}

// Fires the same signal as a fresh submission for each request in state 1, so both take the same
// path from there. Requests in state 2 are not touched; RecoverRequestQueue is what sets them back
// to 1.
void SandboxService::ResendQueuedRequests() {
  const auto settings = GetSettings();
  const std::wstring folder =
      settings ? platform::ExpandEnvironmentStrings(settings->RequestQueuePath.Get()) : L"";
  // Collected first, so the read-only session is closed before the first signal is fired and
  // handlers can change the table.
  std::vector<QueuedRequest> waiting;
  database_->ReadOnly<QueuedRequest>([&](JetBlue::Table<QueuedRequest>& table) {
    table.Select("state_idx", JetBlue::Equal, sandbox_db::StateKey(1)).AppendAll(waiting);
  });
  for (const auto& record : waiting) {
    // The object hash is not kept in the record, so it is passed empty and the request event goes
    // without it.
    FireSignal(SandboxRequestArrivedSignal{static_cast<std::int32_t>(record.sessionId),
                                           platform::Utf8ToWide(record.userId),
                                           record.hash,
                                           folder,
                                           {}});
  }
}

}  // namespace VELTA::BL
