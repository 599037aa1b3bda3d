#include "velta/handlers/file_change_handler.h"

#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/registry/registry.h"
#include "platform/security/token.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/system/error.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/sensor_event_ids.h"
#include "velta/messages/file_messages.h"

namespace VELTA::BL {

namespace msg = VELTA::Messages;
using system_audit::image_info;
using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

namespace {

constexpr std::uint32_t kFlagAlternateStream = 0x08;
constexpr std::uint32_t kFlagWriterToken = 0x40;
constexpr std::uint32_t kFlagTokenOrExecutable = 0x10;
constexpr std::uint32_t kRegMultiSz = 7;
constexpr DWORD kFileAttributeDirectory = 0x10;

std::string FcNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::string FcHex(const std::vector<std::uint8_t>& bytes) {
  return FcNarrow(tool::crypt::to_hex(bytes));
}

std::uint64_t FcMessageTime(const EVENT_RECORD& record) {
  return msg::FileTimeToMessageTime(static_cast<std::uint64_t>(record.EventHeader.TimeStamp));
}

Kernel::CreateNewFilePackedData ReadCreatePacked(etw::extractor& extractor) {
  return ReadPackedStruct<Kernel::CreateNewFilePackedData>(
      extractor, "_TAVSEN_EVENT_CREATE_NEW_FILE_PACKED_DATA");
}

Kernel::RegistrySetValueKeyPackedData ReadRegistryPacked(etw::extractor& extractor) {
  return ReadPackedStruct<Kernel::RegistrySetValueKeyPackedData>(
      extractor, "_TAVSEN_EVENT_REGISTRY_SET_VALUE_KEY_PACKED_DATA");
}

std::vector<std::uint8_t> FcBytes(etw::extractor& extractor, const wchar_t* name) {
  const auto p = extractor.find(name);
  if (p.data == nullptr)
    throw std::runtime_error("Property with the given name '" + FcNarrow(name) +
                             "' does not exist");
  return std::vector<std::uint8_t>(p.data, p.data + p.size);
}

// The file name of a path without its folder and extension.
std::wstring BaseNameOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name;
}

std::wstring LastComponent(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring ExtensionOf(const std::wstring& path) {
  const std::wstring name = LastComponent(path);
  const auto dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
}

bool EndsWithNoCase(const std::wstring& text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         detail::EqualsNoCase(std::wstring_view(text).substr(text.size() - suffix.size()), suffix);
}

std::string FcHex64(std::uint64_t value, int width = 0) {
  std::ostringstream out;
  out << std::hex << std::uppercase << std::setfill('0');
  if (width) out << std::setw(width);
  out << value;
  return out.str();
}

}  // namespace

bool WildcardMatchNoCase(std::wstring_view text, std::wstring_view pattern) {
  std::size_t t = 0, p = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() &&
        (pattern[p] == L'?' || platform::ToLower(pattern[p]) == platform::ToLower(text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// ---- construction ------------------------------------------------------------------------------

FileChangeHandler::FileChangeHandler(QueuedEventContext& context)
    : AsyncHandler<FileChangeHandler>(kBound), context_(context) {
  rate_threshold_ = FileRateThreshold(context_);
  unresolved_enabled_ = !context_.ServerProfile();
  HKEY key = nullptr;
  static constexpr wchar_t kParameters[] =
      L"SYSTEM\\CurrentControlSet\\Services\\tavsen\\Parameters";
  if (platform::registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kParameters, 0,
                                       platform::registry::KEY_QUERY_VALUE |
                                           platform::registry::KEY_WOW64_64KEY,
                                       &key) == ERROR_SUCCESS) {
    DWORD value = 0;
    const LONG status =
        platform::registry::QueryDwordValue(key, L"QueryFileInfoOnCleanup", &value);
    if (status == ERROR_SUCCESS) {
      VELTA_BL_LOG(400) << "Value 'QueryFileInfoOnCleanup'=" << value;
    } else if (status == ERROR_FILE_NOT_FOUND) {
      VELTA_BL_LOG(200) << "Unable to read value 'QueryFileInfoOnCleanup' key= "
                       << "HKEY_LOCAL_MACHINE\\" << FcNarrow(kParameters);
    } else {
      VELTA_BL_LOG(200) << "Unable to read value 'QueryFileInfoOnCleanup' error=" << status;
    }
    platform::registry::RegCloseKey(key);
  }
  timer_.Start(context_.ResolveTimerMs(), [this] { OnResolveTimer(); });
}

FileChangeHandler::~FileChangeHandler() {
  Stop();
  unresolved_.Clear();
}

void FileChangeHandler::Stop() {
  AsyncHandler<FileChangeHandler>::Stop();
  timer_.Stop();
  VELTA_BL_LOG(500) << "FileChangeHandler periodic operation closed";
}

void FileChangeHandler::OnEvent(const EVENT_RECORD& record) {
  switch (record.EventHeader.EventDescriptor.Id) {
    case CreateNewFileNotify:
    case RegistrySetValueKeyNotify:
    case RenameFileNotify:
    case DeleteFileNotify:
      Enqueue(record);
      break;
    default:
      break;
  }
}

// ---- trace thread ----------------------------------------------------------------------------------

FileChangeHandler::EventIds FileChangeHandler::RatedIds(const EVENT_RECORD& record,
                                                        etw::extractor& extractor) const {
  EventIds ids;
  switch (record.EventHeader.EventDescriptor.Id) {
    case CreateNewFileNotify: {
      const auto packed = ReadCreatePacked(extractor);
      ids.pid = packed.RequestorProcessId;
      ids.upid = packed.RequestorProcessUniqueId;
      break;
    }
    case RegistrySetValueKeyNotify: {
      const auto packed = ReadRegistryPacked(extractor);
      ids.pid = packed.CallerProcessId;
      ids.upid = packed.CallerProcessUniqueId;
      break;
    }
    default:
      ids.pid = extractor.extract<std::uint32_t>(L"RequestorProcessId");
      ids.upid = extractor.extract<std::uint64_t>(L"RequestorProcessUniqueId");
      break;
  }
  return ids;
}

bool FileChangeHandler::NeedToSkip(const EVENT_RECORD& record) {
  if (record.EventHeader.EventDescriptor.Id == RegistrySetValueKeyNotify) return false;
  EventIds ids;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    ids = RatedIds(record, extractor);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "FileChangeHandler::NeedToSkip: " << e.what();
    return false;
  }
  ProcessRateRule rule;
  rule.class_name = "FileChangeHandler";
  rule.threshold = rate_threshold_;
  rule.exclusion_bits = kExclusionBits;
  rule.file_counter = true;
  rule.debug_line = true;
  return CheckProcessRate(context_, rule, ids.pid, ids.upid);
}

ProcessPtr FileChangeHandler::QueryProcess(const EVENT_RECORD& record) {
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    return LookupQueuedProcess(context_, "FileChangeHandler", RatedIds(record, extractor).upid);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "FileChangeHandler::QueryProcess: " << e.what();
    return nullptr;
  }
}

// ---- worker ------------------------------------------------------------------------------------------

ProcessPtr FileChangeHandler::Resolve(ProcessPtr queued, std::uint64_t upid) {
  if (queued) return queued;
  return context_.ProcessCache().find_by_unique_pid(upid);
}

void FileChangeHandler::Publish(std::shared_ptr<telemetry::broker::Event> event) {
  context_.MessageBrokerProxy().Process(event);
}

void FileChangeHandler::WriteBack(image_info& record, bool* cache_missed) {
  ImageTrackChangesStore* store = context_.ImageTrackChangesDatabase();
  if (store == nullptr) {
    if (cache_missed) *cache_missed = true;
    return;
  }
  image_info cached = record;
  const bool hit = store->GetImageInfo(record.image_hash(), cached);
  if (cache_missed) *cache_missed = !hit;
  if (hit) {
    // The database keeps what only it knows; the file's own data is fresh.
    record.set_execution_count(cached.execution_count());
    record.set_first_exec_time(cached.first_exec_time());
  }
  record.set_sent(false);
  store->Update(record);
}

void FileChangeHandler::HandleEvent(AsyncQueueItem& item) {
  const EVENT_RECORD& record = *item.record;
  const auto id = record.EventHeader.EventDescriptor.Id;
  std::int32_t change_type = msg::kFileChangeNone;
  std::uint32_t pid = 0, flags = 0;
  std::uint64_t upid = 0;
  std::wstring native_name, native_new;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    switch (id) {
      case CreateNewFileNotify: {
        const auto packed = ReadCreatePacked(extractor);
        change_type =
            (packed.FileModificationFlags & 3) != 0 ? msg::kFileCreated : msg::kFileModified;
        pid = packed.RequestorProcessId;
        upid = packed.RequestorProcessUniqueId;
        flags = packed.FileFlags;
        native_name = extractor.extract<std::wstring>(L"FileName");
        HandleCreate(record, extractor, item.process);
        break;
      }
      case RenameFileNotify:
        change_type = msg::kFileRenamed;
        pid = extractor.extract<std::uint32_t>(L"RequestorProcessId");
        upid = extractor.extract<std::uint64_t>(L"RequestorProcessUniqueId");
        native_name = extractor.extract<std::wstring>(L"OldFileName");
        native_new = extractor.extract<std::wstring>(L"NewFileName");
        flags = extractor.extract<std::uint32_t>(L"NewFileFlags");
        HandleRename(record, extractor, item.process);
        break;
      case DeleteFileNotify:
        change_type = msg::kFileDeleted;
        pid = extractor.extract<std::uint32_t>(L"RequestorProcessId");
        upid = extractor.extract<std::uint64_t>(L"RequestorProcessUniqueId");
        native_name = extractor.extract<std::wstring>(L"FileName");
        HandleDelete(record, extractor, item.process);
        break;
      case RegistrySetValueKeyNotify:
        change_type = msg::kFileDeleteAtReboot;
        HandleRegistry(record, extractor, item.process);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "FileChangeNotify(" << msg::FileChangeTypeText(change_type)
                     << ") failed: " << e.what() << "\r\nPID          : " << pid
                     << "\r\nUPID         : " << upid
                     << "\r\nNativeName   : " << FcNarrow(native_name)
                     << "\r\nNativeNameNew: " << FcNarrow(native_new)
                     << "\r\nFileFlags    : 0x" << FcHex64(flags);
  }
}

void FileChangeHandler::UpdateZoneOfStream(const std::wstring& dos_path, std::uint32_t pid) {
  static constexpr std::wstring_view kZoneStream = L":Zone.Identifier";
  const auto at = dos_path.rfind(kZoneStream);
  if (at == std::wstring::npos) return;
  const std::wstring base = dos_path.substr(0, at);
  ChangedFileProvider& files = context_.Files();
  const auto sha256 = files.FileSha256(base);
  const auto unique_id = files.UniqueFileId(sha256, base);
  bool missed = true;
  if (ImageTrackChangesStore* store = context_.ImageTrackChangesDatabase()) {
    image_info cached(base, unique_id, 0);
    if (store->GetImageInfo(unique_id, cached)) {
      missed = false;
      cached.set_zone_id(files.ZoneId(base));
      store->Update(cached);
    }
  }
  VELTA_BL_LOG(500) << "FileChangeNotify(Zone.Identifier): " << ", PID = " << pid
                   << ", path = " << FcNarrow(base) << "\r\nStream      : " << FcNarrow(dos_path)
                   << "\r\nFileSha256  : " << FcHex(sha256)
                   << "\r\nFileUnqId   : " << FcHex(unique_id) << "\r\nCacheMissed : " << missed;
}

namespace {

// The writer's token for a file marked 0x40; the parent is tried when the
// writer cannot be opened and `parent` is given.
std::shared_ptr<platform::security::Token> OpenWriterToken(ChangedFileProvider& files,
                                                           std::uint32_t pid, std::uint64_t upid,
                                                           const ProcessPtr& parent_of,
                                                           const std::wstring& path,
                                                           const std::wstring& failure_path,
                                                           bool with_parent, std::uint32_t* flags) {
  std::uint32_t error = 0;
  bool opened = false;
  auto token = files.OpenProcessToken(pid, &error, &opened);
  if (!opened && with_parent) {
    VELTA_BL_LOG(300) << "Unable to open process: status=0x" << FcHex64(error) << ", pid=" << pid
                     << ", upid=" << upid;
    if (parent_of) {
      const std::uint32_t parent = parent_of->parent_pid();
      VELTA_BL_LOG(400) << "Try to open parent process: pid=" << parent;
      token = files.OpenProcessToken(parent, &error, &opened);
      if (!opened) {
        VELTA_BL_LOG(300) << "Unable to open parent process: status=0x" << FcHex64(error)
                         << ", pid=" << parent << ", upid=" << parent_of->parent_unique_pid();
      }
    }
  }
  if (!opened) return nullptr;
  if (token) {
    *flags |= kFlagTokenOrExecutable;
    VELTA_BL_LOG(400) << "Impersonation token is created: file='" << FcNarrow(path) << "'";
  } else {
    VELTA_BL_LOG(300) << "Unable to get process token info by handle: status=0x" << FcHex64(error)
                     << ", file='" << FcNarrow(failure_path) << "'";
  }
  return token;
}

void SetModifier(image_info& record, const system_audit::runtime_process_info& process) {
  record.set_modifier_image_hash(process.image_hash_md5());
  record.set_modifier_file_name(process.image_path());
}

}  // namespace

void FileChangeHandler::HandleCreate(const EVENT_RECORD& record, etw::extractor& extractor,
                                     ProcessPtr process) {
  const auto packed = ReadCreatePacked(extractor);
  const std::wstring native = extractor.extract<std::wstring>(L"FileName");
  const std::int32_t type =
      (packed.FileModificationFlags & 3) != 0 ? msg::kFileCreated : msg::kFileModified;
  const char* type_text = msg::FileChangeTypeText(type);
  const std::wstring path = context_.ToDosPath(native);
  std::uint32_t flags = packed.FileFlags;

  if ((flags & kFlagAlternateStream) && path.find(L":Zone.Identifier") != std::wstring::npos)
    UpdateZoneOfStream(path, packed.RequestorProcessId);

  process = Resolve(std::move(process), packed.RequestorProcessUniqueId);
  if (process) {
    const std::wstring name = BaseNameOf(process->image_path());
    auto is = [&](const wchar_t* n) { return detail::EqualsNoCase(name, n); };
    if (is(L"FileOpenTruncateWriteClose")) return;
    if (is(L"iexplore") &&
        WildcardMatchNoCase(
            path, L"C:\\Users\\*\\AppData\\Local\\Microsoft\\Windows\\INetCache\\Low\\SuggestedSites.dat")) {
      VELTA_BL_LOG(300) << "Skipped FileChangeNotification: file='" << FcNarrow(path) << "'";
      return;
    }
    if (is(L"explorer") &&
        WildcardMatchNoCase(path, L"C:\\Users\\*\\AppData\\Local\\Temp\\SYNAPSE\\*.dcm")) {
      VELTA_BL_LOG(300) << "Skipped FileChangeNotification for Synapse Workstation: file='"
                       << FcNarrow(path) << "'";
      return;
    }
    if ((is(L"infopath") || is(L"iexplore")) &&
        WildcardMatchNoCase(path, L"C:\\Users\\*\\AppData\\Local\\Microsoft\\*.infopathxml")) {
      VELTA_BL_LOG(300) << "Skipped FileChangeNotification for infopath: file='" << FcNarrow(path)
                       << "'";
      return;
    }
    if ((flags & kFlagWriterToken) && IsTemporaryOfficeFile(process->image_path(), path)) {
      VELTA_BL_LOG(300) << "Skipped FileChangeNotification for temporary MS Office files: file='"
                       << FcNarrow(path) << "'";
      return;
    }
  }

  std::shared_ptr<platform::security::Token> token;
  if (flags & kFlagWriterToken)
    token = OpenWriterToken(context_.Files(), packed.RequestorProcessId,
                            packed.RequestorProcessUniqueId, process, path, path, true, &flags);

  image_info file = context_.Files().CollectFile(path, flags, token);
  if (packed.FileSize != 0) {
    file.set_file_attributes(packed.FileAttributes);
    file.set_file_size(packed.FileSize);
    file.set_change_time(packed.ChangeTime);
    file.set_last_write_time(packed.LastWriteTime);
    file.set_creation_time(packed.CreationTime);
  }
  if (file.pe_type() != 0) {
    VELTA_BL_LOG(300) << "Skip collect info about file signature: file='" << FcNarrow(path) << "'";
  }

  if (!process) {
    UnresolvedFileChange entry;
    entry.eventTime = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);
    entry.uniqueProcessId = packed.RequestorProcessUniqueId;
    entry.file = std::move(file);
    entry.changeType = static_cast<std::uint32_t>(type);
    entry.fileFlags = flags;
    entry.modificationFlags = packed.FileModificationFlags;
    AddUnresolved(std::move(entry));
    VELTA_BL_LOG(500) << "FileChangeNotify(" << type_text
                     << "): delayed, PID = " << packed.RequestorProcessId
                     << ", path = " << FcNarrow(path);
    throw std::runtime_error(
        "FileChange(create/modify) message delayed: target process not found in the cache");
  }

  SetModifier(file, *process);
  bool missed = true;
  if (file.pe_type() != 0) {
    VELTA_BL_LOG(500) << "FileChangeNotify(" << type_text
                     << "): before update, PID = " << packed.RequestorProcessId
                     << ", path = " << FcNarrow(path);
    WriteBack(file, &missed);
    VELTA_BL_LOG(500) << "FileChangeNotify(" << type_text
                     << "): update, PID = " << packed.RequestorProcessId
                     << ", path = " << FcNarrow(path) << ", CacheMissed = " << missed;
  }
  VELTA_BL_LOG(500) << "FileChangeNotify(" << type_text << "): PID = " << packed.RequestorProcessId
                   << ", path = " << FcNarrow(path)
                   << "\r\nUPID         : " << packed.RequestorProcessUniqueId
                   << "\r\nProcessPath  : " << FcNarrow(process->image_path())
                   << "\r\nNativeName   : " << FcNarrow(native)
                   << "\r\nFileUnqId    : " << FcHex(file.image_hash())
                   << "\r\nFileMd5      : " << FcHex(file.image_hash_md5())
                   << "\r\nFileSha256   : " << FcHex(file.image_hash_sha256())
                   << "\r\nFileFlags    : 0x" << FcHex64(flags)
                   << "\r\nFileModFlags : 0x" << FcHex64(packed.FileModificationFlags)
                   << "\r\nAttributes   : 0x" << FcHex64(file.file_attributes())
                   << "\r\nFileSize     : " << file.file_size()
                   << "\r\nChangeTime   : " << file.change_time()
                   << "\r\nLastWriteTime: " << file.last_write_time()
                   << "\r\nCreationTime : " << file.creation_time()
                   << "\r\nZoneId       : " << file.zone_id()
                   << "\r\nImageType    : 0x" << FcHex64(file.pe_type())
                   << "\r\nHeader       : " << FcHex(file.file_header())
                   << "\r\nModifMD5     : " << FcHex(file.modifier_image_hash())
                   << "\r\nModifPath    : " << FcNarrow(file.modifier_file_name())
                   << "\r\nCacheMissed  : " << missed;
  Publish(msg::MakeFileChanged(FcMessageTime(record), type, flags, packed.FileModificationFlags,
                               process, std::move(file)));
}

void FileChangeHandler::HandleRename(const EVENT_RECORD& record, etw::extractor& extractor,
                                     ProcessPtr process) {
  const std::uint32_t pid = extractor.extract<std::uint32_t>(L"RequestorProcessId");
  const std::uint64_t upid = extractor.extract<std::uint64_t>(L"RequestorProcessUniqueId");
  const std::wstring old_native = extractor.extract<std::wstring>(L"OldFileName");
  const std::wstring new_native = extractor.extract<std::wstring>(L"NewFileName");
  const std::uint32_t new_flags = extractor.extract<std::uint32_t>(L"NewFileFlags");
  const std::uint32_t old_flags = extractor.extract<std::uint32_t>(L"OldFileFlags");
  const std::wstring old_path = context_.ToDosPath(old_native);
  const std::wstring new_path = context_.ToDosPath(new_native);
  std::uint32_t flags = new_flags;

  const std::wstring extension = ExtensionOf(new_path);
  if (detail::EqualsNoCase(extension, L"exe") || detail::EqualsNoCase(extension, L"dll") ||
      detail::EqualsNoCase(extension, L"sys")) {
    flags |= kFlagTokenOrExecutable;
    VELTA_BL_LOG(400) << "Renamed executable extension: file='" << FcNarrow(new_path) << "'";
  }
  process = Resolve(std::move(process), upid);
  std::shared_ptr<platform::security::Token> token;
  if (flags & kFlagWriterToken)
    token = OpenWriterToken(context_.Files(), pid, upid, process, new_path, old_path, false,
                            &flags);

  if (process) {
    const std::wstring name = BaseNameOf(process->image_path());
    if ((detail::EqualsNoCase(name, L"infopath") || detail::EqualsNoCase(name, L"iexplore")) &&
        WildcardMatchNoCase(new_path, L"C:\\Users\\*\\AppData\\Local\\Microsoft\\*.infopathxml")) {
      VELTA_BL_LOG(300) << "Skipped FileChangeNotification(rename) for infopath: file='"
                       << FcNarrow(new_path) << "'";
      return;
    }
    if (flags & kFlagWriterToken) {
      for (const std::wstring* candidate : {&old_path, &new_path}) {
        if (IsTemporaryOfficeFile(process->image_path(), *candidate)) {
          VELTA_BL_LOG(300)
              << "Skipped FileChangeNotification(rename) for temporary MS Office files: file='"
              << FcNarrow(*candidate) << "'";
          return;
        }
      }
    }
  }

  image_info file = context_.Files().CollectFile(new_path, flags, token);
  file.set_zone_id(context_.Files().ZoneId(new_path));

  if (!process) {
    UnresolvedFileChange entry;
    entry.eventTime = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);
    entry.uniqueProcessId = upid;
    entry.file = std::move(file);
    entry.changeType = msg::kFileRenamed;
    entry.fileFlags = flags;
    entry.previousPath = old_path;
    AddUnresolved(std::move(entry));
    throw std::runtime_error(
        "FileChange(rename) message delayed: target process not found in the cache");
  }

  SetModifier(file, *process);
  file.set_last_modify_time(static_cast<std::uint64_t>(record.EventHeader.TimeStamp));
  bool missed = true;
  if (file.pe_type() != 0) WriteBack(file, &missed);
  auto previous_id = context_.Files().UniqueFileId(file.image_hash_sha256(), old_path);
  VELTA_BL_LOG(500) << "FileChangeNotify(renamed): PID = " << pid << ", path = "
                   << FcNarrow(new_path) << "\r\nUPID         : " << upid
                   << "\r\nProcessPath  : " << FcNarrow(process->image_path())
                   << "\r\nOldNativeName: " << FcNarrow(old_native)
                   << "\r\nNativeNameNew: " << FcNarrow(new_native)
                   << "\r\nOldFileFlags : 0x" << FcHex64(old_flags)
                   << "\r\nFileNameNew  : " << FcNarrow(new_path)
                   << "\r\nFileFlags    : 0x" << FcHex64(flags)
                   << "\r\nFileUnqId    : " << FcHex(file.image_hash())
                   << "\r\nPrevFileUnqId: " << FcHex(previous_id)
                   << "\r\nFileSize     : " << file.file_size()
                   << "\r\nZoneId       : " << file.zone_id()
                   << "\r\nModifMD5     : " << FcHex(file.modifier_image_hash())
                   << "\r\nModifPath    : " << FcNarrow(file.modifier_file_name())
                   << "\r\nCacheMissed  : " << missed;
  Publish(msg::MakeFileChanged(FcMessageTime(record), msg::kFileRenamed, flags, 0, process,
                               std::move(file), old_path, std::move(previous_id)));
}

void FileChangeHandler::HandleDelete(const EVENT_RECORD& record, etw::extractor& extractor,
                                     ProcessPtr process) {
  const std::uint32_t pid = extractor.extract<std::uint32_t>(L"RequestorProcessId");
  const std::uint64_t upid = extractor.extract<std::uint64_t>(L"RequestorProcessUniqueId");
  const std::wstring native = extractor.extract<std::wstring>(L"FileName");
  const std::wstring path = context_.ToDosPath(native);
  image_info file(path, context_.Files().UniqueFileId({}, path), 0);

  process = Resolve(std::move(process), upid);
  if (!process) {
    UnresolvedFileChange entry;
    entry.eventTime = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);
    entry.uniqueProcessId = upid;
    entry.file = std::move(file);
    entry.changeType = msg::kFileDeleted;
    AddUnresolved(std::move(entry));
    throw std::runtime_error(
        "FileChange(delete) message delayed: target process not found in the cache");
  }
  SetModifier(file, *process);
  file.set_last_modify_time(static_cast<std::uint64_t>(record.EventHeader.TimeStamp));
  VELTA_BL_LOG(500) << "FileChangeNotify(deleted): PID = " << pid << ", path = " << FcNarrow(path)
                   << "\r\nUPID         : " << upid
                   << "\r\nProcessPath  : " << FcNarrow(process->image_path())
                   << "\r\nNativeName   : " << FcNarrow(native)
                   << "\r\nFileUnqId    : " << FcHex(file.image_hash());
  Publish(msg::MakeFileChanged(FcMessageTime(record), msg::kFileDeleted, 0, 0, process,
                               std::move(file)));
}

// ---- deletion at the next reboot ------------------------------------------------------------------

bool FileChangeHandler::IsPendingFileRenameOperations(const std::wstring& key_name,
                                                      const std::wstring& value_name) {
  const bool machine = key_name.find(L"REGISTRY\\MACHINE\\SYSTEM") != std::wstring::npos;
  const auto control_set = key_name.find(L"ControlSet");
  const bool has_control_set = control_set != std::wstring::npos && control_set >= 24;
  const auto session = key_name.find(L"Control\\Session Manager");
  const bool has_session = session != std::wstring::npos && session >= 34;
  VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: REGISTRY\\MACHINE\\SYSTEM = " << machine;
  VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: ControlSet = " << has_control_set;
  VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: Control\\Session Manager = " << has_session;
  if (!(machine && has_control_set && has_session)) return false;
  VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: " << FcNarrow(value_name);
  return value_name == L"PendingFileRenameOperations";
}

std::wstring FileChangeHandler::PendingDeletePath(const std::wstring& text) {
  const auto at = text.rfind(L"\\??\\");
  if (at == std::wstring::npos) throw std::runtime_error("unsupported pending operation format");
  return text.substr(at + 4);
}

std::vector<std::uint8_t> FileChangeHandler::ReadRegistryMultiString(
    const std::wstring& key_path, const std::wstring& value_name) {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  LONG status = reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS)
    throw error::win32exception(static_cast<DWORD>(status), "filechangehandler", 598,
                                "cannot open a registry key");
  struct Closer {
    HKEY key;
    ~Closer() { reg::RegCloseKey(key); }
  } closer{key};
  DWORD type = 0, size = 0;
  status = reg::RegQueryValueEx(key, value_name, &type, nullptr, &size);
  if (status != ERROR_SUCCESS)
    throw error::win32exception(static_cast<DWORD>(status), "filechangehandler", 606,
                                "cannot get the registry value data size");
  if (type != kRegMultiSz) throw std::runtime_error("an unexpected registry value data type");
  std::vector<std::uint8_t> data(size);
  status = reg::RegQueryValueEx(key, value_name, &type, data.data(), &size);
  if (status != ERROR_SUCCESS)
    throw error::win32exception(static_cast<DWORD>(status), "filechangehandler", 616,
                                "cannot read the registry data");
  data.resize(size);
  return data;
}

void FileChangeHandler::HandleRegistry(const EVENT_RECORD& record, etw::extractor& extractor,
                                       ProcessPtr process) {
  const auto packed = ReadRegistryPacked(extractor);
  VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: got registry notification, pid = "
                   << packed.CallerProcessId << ", upid = " << packed.CallerProcessUniqueId;
  const std::wstring key_name = extractor.extract<std::wstring>(L"KeyName");
  const std::wstring value_name = extractor.extract<std::wstring>(L"ValueName");
  if (!IsPendingFileRenameOperations(key_name, value_name)) return;
  if (packed.DataType != kRegMultiSz)
    throw std::runtime_error("an unexpected registry value data type");
  VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: pending operation registered.";
  std::vector<std::uint8_t> data = FcBytes(extractor, L"CapturedData");
  VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: data size = " << packed.DataSize
                   << ", capture size = " << data.size();
  if (data.size() < packed.DataSize) {
    const auto system = key_name.find(L"SYSTEM");
    const std::wstring key_path = key_name.substr(system);
    VELTA_BL_LOG(500) << "Accessing registry, path = HKEY_LOCAL_MACHINE\\" << FcNarrow(key_path)
                     << "\\" << FcNarrow(value_name);
    data = ReadRegistryMultiString(key_path, value_name);
    VELTA_BL_LOG(500) << data.size() << " byte(s) read.";
    if (data.size() != packed.DataSize) {
      VELTA_BL_LOG(300) << "MOVEFILE_DELAY_UNTIL_REBOOT: some pending operations might be skipped.";
    }
  }
  std::wstring text;
  text.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
  {
    std::wstring shown = text;
    for (auto& c : shown)
      if (c == L'\0') c = L'|';
    VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: data = " << FcNarrow(shown);
  }
  // Pairs end "source NUL target NUL" and the list one more NUL: only a last
  // pair with an empty target (three NULs at the end) is a deletion.
  std::size_t trailing_nuls = 0;
  while (trailing_nuls < text.size() && text[text.size() - 1 - trailing_nuls] == L'\0')
    ++trailing_nuls;
  if (text.size() > 3 && trailing_nuls >= 3) {
    text.pop_back();
    VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: triple terminating null character, fixed.";
  }
  if (text.size() < 3) {
    VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: path too short, skipped.";
    return;
  }
  if (text.back() != L'\0') {
    VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: unknown pending operation format, skipped.";
    return;
  }
  text.pop_back();
  if (text.back() != L'\0' || trailing_nuls < 3) {
    VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: rename, skipped.";
    return;
  }
  text.pop_back();
  try {
    const std::wstring path = PendingDeletePath(text);
    VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: delete, path = " << FcNarrow(path)
                     << ", PID = " << packed.CallerProcessId
                     << ", UPID = " << packed.CallerProcessUniqueId;
    ChangedFileProvider& files = context_.Files();
    const std::uint32_t attributes = files.FileAttributes(path);
    if (attributes != platform::fs::INVALID_FILE_ATTRIBUTES && (attributes & kFileAttributeDirectory)) {
      VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: delete, skipped - path that is tagged "
                          "for deletion is directory.";
      return;
    }
    std::vector<std::uint8_t> sha256;
    try {
      sha256 = files.FileSha256(path);
    } catch (const std::exception&) {
      // A file that cannot be read is described by its path alone below.
    }
    const auto unique_id = files.UniqueFileId(sha256, path);
    image_info file(path, unique_id, 0);
    bool found = false;
    ImageTrackChangesStore* store = context_.ImageTrackChangesDatabase();
    if (store != nullptr) found = store->GetImageInfo(unique_id, file);
    if (!found) {
      VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: no cached data, ufid = "
                       << FcHex(unique_id) << ", error = not in the image database";
      try {
        file = files.DescribeFile(path);
      } catch (const std::exception& e) {
        VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: cannot retrieve file information, ufid = "
                         << FcHex(unique_id) << ", error = " << e.what();
        file = image_info(path, unique_id, 0);
        if (attributes != platform::fs::INVALID_FILE_ATTRIBUTES) file.set_file_attributes(attributes);
      }
    }
    if (!process) process = context_.ProcessCache().get_by_unique_pid(packed.CallerProcessUniqueId);
    Publish(msg::MakeFileChanged(FcMessageTime(record), msg::kFileDeleteAtReboot, 0, 0, process,
                                 std::move(file)));
    VELTA_BL_LOG(500) << "MOVEFILE_DELAY_UNTIL_REBOOT: delete, processed.";
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "MOVEFILE_DELAY_UNTIL_REBOOT: delete, skipped, reason = " << e.what();
  }
}

// ---- Office rule ------------------------------------------------------------------------------------

bool FileChangeHandler::IsTemporaryOfficeFile(const std::wstring& process_image_path,
                                              const std::wstring& file_path) {
  if (!WildcardMatchNoCase(process_image_path, L"*\\Microsoft Office\\*")) return false;
  if (WildcardMatchNoCase(file_path, L"*.tmp")) {
    VELTA_BL_LOG(300) << "Skipped modification of temporary MS Office files: prevFile='"
                     << FcNarrow(file_path) << "'";
    return true;
  }
  const std::wstring name = LastComponent(file_path);
  if (!WildcardMatchNoCase(name, L"~$*.*")) return false;
  static constexpr const wchar_t* kOfficeExtensions[] = {
      L".xls", L".xlsx", L".doc", L".docx", L".ppt", L".pptx", L".xlsm", L".docm", L".pptm"};
  for (const wchar_t* extension : kOfficeExtensions) {
    if (EndsWithNoCase(name, extension)) {
      VELTA_BL_LOG(300) << "Skipped modification of ~$ files of MS Office: file='"
                       << FcNarrow(file_path) << "'";
      return true;
    }
  }
  return false;
}

// ---- unresolved events ----------------------------------------------------------------------------

void FileChangeHandler::AddUnresolved(UnresolvedFileChange entry) {
  if (!unresolved_enabled_.load()) {
    VELTA_BL_LOG(300) << "FileChangeHandler: skip unresolved image upid=" << entry.uniqueProcessId
                     << ", name='" << FcNarrow(entry.file.file_path()) << "'";
    return;
  }
  entry.queued = UnresolvedStamp::Now();
  unresolved_.Add(std::move(entry), [](const UnresolvedFileChange& oldest) {
    VELTA_BL_LOG(300) << "FileChangeHandler: unresolved list full, dropped upid="
                     << oldest.uniqueProcessId << ", name='"
                     << FcNarrow(oldest.file.file_path()) << "'";
  });
}

void FileChangeHandler::OnResolveTimer() {
  ResolveTimerTick("FileChangeHandler", unresolved_enabled_.load(), unresolved_.Size(),
                   [this] { ResolvePending(); });
}

void FileChangeHandler::ResolvePending() {
  unresolved_.RetryPass(
      [this] { return context_.IsShuttingDown(); },
      [] { VELTA_BL_LOG(500) << "Unresolved result queue was canceled: shutdown"; },
      [this](UnresolvedFileChange& pending) {
        ProcessPtr process = context_.ProcessCache().find_by_unique_pid(pending.uniqueProcessId);
        if (!process) {
          if (pending.queued.Expired()) return true;
          VELTA_BL_LOG(300) << "Unresolved FileChaged result: target process was not found:\r\n"
                           << "TargetUPID: 0x" << FcHex64(pending.uniqueProcessId, 16) << "\r\n"
                           << "FileName  : " << FcNarrow(pending.file.file_path());
          return false;
        }
        UnresolvedFileChange entry = std::move(pending);
        try {
          VELTA_BL_LOG(500) << "Resolved FileChanged upid=0x" << FcHex64(entry.uniqueProcessId)
                           << ", name='" << FcNarrow(entry.file.file_path()) << "'";
          if (entry.file.pe_type() != 0 && entry.changeType != msg::kFileDeleted) {
            SetModifier(entry.file, *process);
            WriteBack(entry.file, nullptr);
          }
          auto previous_id =
              context_.Files().UniqueFileId(entry.file.image_hash_sha256(), entry.previousPath);
          SetModifier(entry.file, *process);
          Publish(msg::MakeFileChanged(msg::FileTimeToMessageTime(entry.eventTime),
                                       static_cast<std::int32_t>(entry.changeType),
                                       entry.fileFlags, entry.modificationFlags, process,
                                       std::move(entry.file), entry.previousPath,
                                       std::move(previous_id)));
        } catch (const std::exception& e) {
          VELTA_BL_LOG(200) << "FileChangeHandler unresolved info failed: " << e.what();
        }
        return true;
      });
}

}  // namespace VELTA::BL
