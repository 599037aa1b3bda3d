/*
 * Turns process events from the sensor into records in the shared process cache and messages for
 * the broker. OnEvent lets through the ids it serves, and HandleProcessEvent decodes the record
 * and hands it to one handler, whose exception ends that event alone. A creation finds or builds
 * the process record, merges its image with the database entry, looks for script files named on
 * the command line and sends the message. Exit, handle, thread and token events look the process
 * up by its unique id, so they depend on the creation having been handled before them. The
 * categorizer and the recognizer are shared between events and used under mutex_.
 */
#include "velta/handlers/create_process_handler.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "logging/logger.h"
#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/etw/tdh.h"
#include "platform/fs/nt_open.h"
#include "platform/scm/command_line.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/system/module_info.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/file_version.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/handlers/handler_support.h"
#include "velta/messages/process_messages.h"
#include "velta/qvcomm/qvcomm_utils.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace {

using system_audit::image_info;
using system_audit::runtime_process_info;
using ProcessPtr = std::shared_ptr<runtime_process_info>;
namespace msg = VELTA::Messages;

// The logger itself is needed where a long text is built first: enabled(500) is asked before the
// work of formatting it.
const logging::logger& Log() {
  return detail::HandlersLog();
}

// Marks for the dynamic flags of a cached process. They are separate bits, so both fit into one
// flag word, as 0x6; a further mark needs a bit of its own.
constexpr std::uint32_t kMarkRemoteThread = 0x2;
constexpr std::uint32_t kMarkSuspiciousHandle = 0x4;

std::wstring Expand(const wchar_t* text) {
  return detail::ExpandEnvironment(text);
}
bool IEquals(std::wstring_view a, std::wstring_view b) {
  return detail::EqualsNoCase(a, b);
}

// The fixed paths and command lines of the exemptions, expanded once.
struct FixedNames {
  std::wstring lsass = Expand(L"%SystemRoot%\\System32\\lsass.exe");
  // Compared as a whole, ignoring case, with the caller's command line: one more switch or space
  // and the exemption does not apply. The same holds for the two conhost lines below, which is why
  // both forms are listed.
  std::wstring pca_svc =
      Expand(L"%SystemRoot%\\system32\\svchost.exe -k LocalSystemNetworkRestricted -p -s PcaSvc");
  std::wstring csrss = Expand(L"%SystemRoot%\\System32\\csrss.exe");
  std::wstring conhost_v1 = Expand(L"%SystemRoot%\\system32\\conhost.exe 0xffffffff -ForceV1");
  std::wstring conhost = Expand(L"%SystemRoot%\\system32\\conhost.exe 0xffffffff");
};

// A function-local static: the variables are expanded at the first suspicious handle event, not at
// load, and the language makes that first call thread-safe. Later changes of the environment are
// not seen.
const FixedNames& Names() {
  static const FixedNames names;
  return names;
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Lower-case digits with no padding: 4096 gives 0x1000 and 0 gives 0x0.
std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

std::vector<std::uint8_t> Bytes(const std::uint8_t* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

// The result still counts from 1601, as a FILETIME does. A value meant for a message time has to
// go through FileTimeToMessageTime first.
std::uint64_t FileTimeValue(const FILETIME& time) {
  return platform::ToUint64(time);
}

// Any binary property, copied as it is.
std::vector<std::uint8_t> ReadBytes(etw::extractor& extractor, const wchar_t* name) {
  if (name == nullptr) throw std::invalid_argument("etw::extractor::extract: name is nullptr");
  const auto p = extractor.find(name);
  // A property that is absent throws, which drops the whole event in HandleProcessEvent. One that
  // is present with size 0 gives an empty vector and the event goes on.
  if (p.data == nullptr)
    throw std::runtime_error("Property with the given name '" + Narrow(name) + "' does not exist");
  return Bytes(p.data, p.size);
}

std::uint64_t ReadFileTime(etw::extractor& extractor, const wchar_t* name) {
  return FileTimeValue(extractor.extract<FILETIME>(name));
}

// 100-ns ticks since 1970 of the ETW record's time stamp (a FILETIME).
std::uint64_t RecordTime(const EVENT_RECORD& record) {
  return msg::FileTimeToMessageTime(static_cast<std::uint64_t>(record.EventHeader.TimeStamp));
}

// Read data, read extended attributes, read attributes; read, write and
// delete sharing, so the script's own host is never refused.
constexpr DWORD kScriptAccess = 0x89;
constexpr DWORD kScriptSharing = 7;

// Closes a handle of the native open at the end of a scope.
struct NativeHandle {
  // The destructor closes whatever is held, so the struct is filled only after a successful open.
  // A copy would close the same handle twice; keep one named local per handle.
  HANDLE handle;
  ~NativeHandle() { platform::fs::NtClose(handle); }
};

// The third character has to be a backslash, so the drive-relative "C:run.js" fails, and so do
// "C:/run.js" and a bare "run.js", while "c:\run.js" passes. The size test comes first because the
// three characters are read by index.
bool IsLocalDrivePath(const std::wstring& path) {
  // "C:\..." only: UNC shares, device and namespace paths are never opened.
  return path.size() >= 3 &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && path[2] == L'\\';
}

}  // namespace

CreateProcessHandler::CreateProcessHandler(ProcessEventContext& context)
    : CreateProcessHandler(
          context,
          // The rules answer from the request alone: the images a machine
          // starts again and again are categorized once.
          std::make_unique<interpreter::services::categorization::RememberingCategorizer>(
              interpreter::services::categorization::BuildReteCategorizerEngine()),
          interpreter::services::recognition::CreateRecognizerEngine()) {}

// The context is kept by reference and must outlive the handler. Either engine may be null:
// without a categorizer every process gets the category pair 0/0, and without a recognizer no
// script files are reported.
CreateProcessHandler::CreateProcessHandler(
    ProcessEventContext& context,
    std::unique_ptr<interpreter::services::categorization::Categorizer> categorizer,
    std::unique_ptr<interpreter::services::recognition::Recognizer> recognizer)
    : context_(context), categorizer_(std::move(categorizer)), recognizer_(std::move(recognizer)) {}

// The recognizer goes first, then the categorizer. Neither reset takes mutex_, so no event may
// still be in progress when the handler is destroyed.
CreateProcessHandler::~CreateProcessHandler() {
  recognizer_.reset();
  categorizer_.reset();
}

// Filters on the id in the raw header, so that no event or extractor is built for records nobody
// here handles. The same ids are listed again in HandleProcessEvent; a new event needs a case in
// both switches, or it is dropped without a trace.
void CreateProcessHandler::OnEvent(const EVENT_RECORD& record) {
  switch (record.EventHeader.EventDescriptor.Id) {
    case CreateProcessNotify:
    case ExitProcessNotify:
    case CreateSuspiciousProcessHandleNotify:
    case DuplicateSuspiciousProcessHandleNotify:
    case CreateRemoteThreadNotify:
    case ProcessTokenChangeNotify:
      HandleProcessEvent(record);
      break;
    default:
      break;
  }
}

// The single place where a handler's failure ends. The extractors throw on a missing or malformed
// property; the event is then logged and lost, and the next record is handled as usual. Whatever a
// handler had already written to the cache or the database before throwing stays there.
void CreateProcessHandler::HandleProcessEvent(const EVENT_RECORD& record) {
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    switch (event.id()) {
      case CreateProcessNotify:
        HandleCreate(record, extractor);
        break;
      case ExitProcessNotify:
        HandleExit(extractor);
        break;
      case CreateSuspiciousProcessHandleNotify:
      case DuplicateSuspiciousProcessHandleNotify:
        HandleSuspiciousHandle(record, extractor);
        break;
      case CreateRemoteThreadNotify:
        HandleRemoteThread(extractor);
        break;
      case ProcessTokenChangeNotify:
        HandleTokenChange(record, extractor);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "CreateProcessNotify failed: " << e.what();
  }
}

// Every message of this handler leaves through here, whatever its concrete type.
void CreateProcessHandler::Send(std::shared_ptr<telemetry::broker::Event> event) {
  context_.MessageBrokerProxy().Process(event);
}

// Three checks come before the copy: the property exists, it is declared as a structure, and it
// holds at least sizeof(CreateProcessPackedData) bytes. A larger property is accepted and its tail
// ignored, so fields appended at the end do no harm, while a shorter one throws instead of being
// read past its end.
Kernel::CreateProcessPackedData CreateProcessHandler::ReadPackedData(etw::extractor& extractor) {
  const auto p = extractor.find(L"PackedData");
  if (p.data == nullptr) throw std::invalid_argument("Raw pointer to structure is invalid");
  if ((p.info->Flags & PropertyStruct) == 0)
    throw std::runtime_error(
        "Requested a structure from property that does not contain a structure");
  if (p.size < sizeof(Kernel::CreateProcessPackedData))
    throw std::runtime_error(
        "Size of requested structure _TAVSEN_EVENT_CREATE_PROCESS_PACKED_DATA is less then exists: "
        "sz=" +
        std::to_string(p.size));
  Kernel::CreateProcessPackedData packed;
  // Copied rather than cast in place: the event buffer promises no alignment for the structure,
  // and the copy does not depend on the buffer's lifetime.
  std::memcpy(&packed, p.data, sizeof(packed));
  return packed;
}

// ---- exit ------------------------------------------------------------------------------------

void CreateProcessHandler::HandleExit(etw::extractor& extractor) {
  const auto pid = extractor.extract<std::uint32_t>(L"ProcessId");
  const auto upid = extractor.extract<std::uint64_t>(L"ProcessUniqueId");
  const auto start_time = ReadFileTime(extractor, L"ProcessCreateTime");
  const auto exit_time = ReadFileTime(extractor, L"ProcessExitTime");
  const auto status = extractor.extract<std::uint32_t>(L"ProcessExitStatus");
  HANDLER_LOG(500) << "ExitProcessNotify: PID = " << pid << ", UPID = " << Hex(upid)
                   << "\r\nExitStatus: " << Hex(status) << "\r\nStartTime : " << start_time
                   << "\r\nExitTime  : " << exit_time;

  auto& cache = context_.ProcessCache();
  // Looked up before the removal, since afterwards the cache can no longer give the record; the
  // shared pointer keeps it alive for the message. The key is the unique id because Windows reuses
  // plain process ids. An exit of a process that was not cached sends nothing.
  ProcessPtr process = cache.find_by_unique_pid(upid);
  cache.remove(upid);
  if (!process) return;
  // The exit time is passed in two forms: first as ticks since 1970, last as the raw FILETIME
  // since 1601. An exit one second after the start of 1970 is 116444736010000000 raw, so the first
  // argument is 10000000 and the last stays as it was.
  Send(std::make_shared<msg::ProcessExit>(msg::FileTimeToMessageTime(exit_time), process, status,
                                          exit_time));
}

// ---- suspicious handles and remote threads ---------------------------------------------------

void CreateProcessHandler::HandleSuspiciousHandle(const EVENT_RECORD& record,
                                                  etw::extractor& extractor) {
  const auto id = static_cast<SensorEventId>(record.EventHeader.EventDescriptor.Id);
  const auto caller_pid = extractor.extract<std::uint32_t>(L"CallerProcessId");
  const auto caller_upid = extractor.extract<std::uint64_t>(L"CallerProcessUniqueId");
  const auto victim_pid = extractor.extract<std::uint32_t>(L"VictimProcessId");
  const auto victim_upid = extractor.extract<std::uint64_t>(L"VictimProcessUniqueId");
  const auto access = extractor.extract<std::uint32_t>(L"OriginalDesiredAccess");
  const auto flags = extractor.extract<std::uint32_t>(L"ObfltFlags");

  auto& cache = context_.ProcessCache();
  ProcessPtr victim = cache.find_by_unique_pid(victim_upid);
  // Without the victim's record there is neither an image path to compare nor an object to mark,
  // so the event ends here. The code below relies on victim being set, including the lambda, which
  // reads its parent id.
  if (!victim) {
    HANDLER_LOG(200) << "CreateSuspiciousProcessHandleNotify was skipped: VCTMUPID="
                     << Hex(victim_upid) << " was not found:\r\nCLLRPID : " << caller_pid
                     << "\r\nCLLRUPID: " << Hex(caller_upid) << "\r\nVCTMPID : " << victim_pid
                     << "\r\n";
    return;
  }
  auto details = [&](std::ostream& out) {
    out << "CLLRPID : " << caller_pid << "\r\nCLLRUPID: " << Hex(caller_upid)
        << "\r\nVCTMPID : " << victim_pid << "\r\nVCTMPPID: " << victim->parent_pid()
        << "\r\nVCTMUPID: " << Hex(victim_upid) << "\r\nDACCSS  : " << Hex(access)
        << "\r\nOFLGS   : " << Hex(flags) << "\r\n";
  };

  // Tested before the exemptions below, so that opening lsass is reported even when the caller is
  // its parent, csrss or the PcaSvc host. Only the create event takes this path; a duplicated
  // handle to lsass falls through and at most marks the victim. The caller may be null here and
  // the message is sent all the same.
  if (id == CreateSuspiciousProcessHandleNotify && IEquals(victim->image_path(), Names().lsass)) {
    ProcessPtr caller = cache.find_by_unique_pid(caller_upid);
    if (Log().enabled(500)) {
      std::ostringstream out;
      out << "OpenProcess LSASS: \r\n";
      details(out);
      HANDLER_LOG(500) << out.str();
    }
    Send(std::make_shared<msg::OpenLsass>(RecordTime(record), victim, caller, access));
    return;
  }
  // A parent holding a handle to its own child is the normal result of starting it. For example,
  // with caller 400 and a victim whose parent id is 400 nothing is marked, and the caller is not
  // even looked up.
  if (victim->parent_pid() == caller_pid) return;

  ProcessPtr caller = cache.find_by_unique_pid(caller_upid);
  // Unlike the lsass case, an unknown caller ends the event: the exemptions need its command line
  // and image path, and without them an exempt caller could not be told from another.
  if (!caller) {
    HANDLER_LOG(200) << "CreateSuspiciousProcessHandleNotify was skipped: CLLRUPID="
                     << Hex(caller_upid) << " was not found";
    return;
  }
  const auto& names = Names();
  // A console host is exempt only for a victim with the same parent id as its own. With conhost
  // and a tool both started by 400 the handle is ignored; if the tool's parent is 520, the victim
  // is marked.
  const bool sibling_console = caller->parent_pid() == victim->parent_pid() &&
                               (IEquals(caller->command_line(), names.conhost_v1) ||
                                IEquals(caller->command_line(), names.conhost));
  if (sibling_console || IEquals(caller->command_line(), names.pca_svc) ||
      IEquals(caller->image_path(), names.csrss))
    return;

  // No message is sent for this case. The mark is left on the shared process record, where holders
  // of that record can read it.
  victim->set_dynamic_flag_bits(kMarkSuspiciousHandle);
  if (Log().enabled(500)) {
    std::ostringstream out;
    out << ToString(id) << ": \r\nCLLRARGS: " << Narrow(caller->command_line()) << "\r\n";
    details(out);
    HANDLER_LOG(500) << out.str();
  }
}

void CreateProcessHandler::HandleRemoteThread(etw::extractor& extractor) {
  const auto caller_pid = extractor.extract<std::uint32_t>(L"CallerProcessId");
  const auto caller_upid = extractor.extract<std::uint64_t>(L"CallerProcessUniqueId");
  const auto target_pid = extractor.extract<std::uint32_t>(L"TargetProcessId");
  const auto target_upid = extractor.extract<std::uint64_t>(L"TargetProcessUniqueId");

  ProcessPtr target = context_.ProcessCache().find_by_unique_pid(target_upid);
  if (!target) {
    HANDLER_LOG(200) << "CreateRemoteThreaNotify was skipped: TRGTUPID=" << Hex(target_upid)
                     << " was not found:\r\nCLLRPID : " << caller_pid
                     << "\r\nCLLRUPID: " << Hex(caller_upid) << "\r\nTRGTPID : " << target_pid
                     << "\r\n";
    return;
  }
  // The parent creates the first thread of a new process from outside, which makes it a remote
  // thread as well. Without this test an ordinary process start could mark the child.
  if (caller_pid == target->parent_pid()) return;
  // As with suspicious handles, the mark on the target's record is the only result. The caller is
  // not looked up, so a caller missing from the cache does not prevent it.
  target->set_dynamic_flag_bits(kMarkRemoteThread);
  HANDLER_LOG(500) << "CreateRemoteThreaNotify: \r\nCLLRPID : " << caller_pid
                   << "\r\nCLLRUPID: " << Hex(caller_upid) << "\r\nTRGTPID : " << target_pid
                   << "\r\nTRGTPPID: " << target->parent_pid()
                   << "\r\nTRGTUPID: " << Hex(target_upid) << "\r\n";
}

// ---- token change ----------------------------------------------------------------------------

void CreateProcessHandler::HandleTokenChange(const EVENT_RECORD& record,
                                             etw::extractor& extractor) {
  msg::TokenChangeInfo info;
  info.process_id = extractor.extract<std::uint32_t>(L"ProcessId");
  info.unique_process_id = extractor.extract<std::uint64_t>(L"ProcessUniqueId");
  HANDLER_LOG(500) << "ProcessTokenChangeNotify: PID = " << info.process_id
                   << ", UPID = " << Hex(info.unique_process_id);
  // The privileges are taken as raw bytes, before and after the change, and their layout is left
  // to the message. If either property is missing, the exception ends the event before anything is
  // sent.
  info.new_token_privileges = ReadBytes(extractor, L"NewTokenPrivileges");
  info.original_token_privileges = ReadBytes(extractor, L"OriginalTokenPrivileges");
  info.original_logon_session_id = extractor.extract<std::uint64_t>(L"OriginalLogonSessionId");
  info.new_logon_session_id = extractor.extract<std::uint64_t>(L"NewLogonSessionId");
  info.original_integrity_level = extractor.extract<std::uint32_t>(L"OriginalIntegrityLevel");
  info.new_integrity_level = extractor.extract<std::uint32_t>(L"NewIntegrityLevel");
  info.change_mask = extractor.extract<std::uint32_t>(L"ChangeMask");
  // The pointer may be null for a process that is not cached. The message still goes out, with the
  // ids in info to tell which process it was, so its consumers have to expect a null process.
  ProcessPtr process = context_.ProcessCache().find_by_unique_pid(info.unique_process_id);
  Send(std::make_shared<msg::ProcessTokenChanged>(RecordTime(record), process, std::move(info)));
}

// ---- creation --------------------------------------------------------------------------------

namespace {

// The event's image fields (step 5 of the creation, repeated for images never executed).
void SetEventImageFields(image_info& image, const Kernel::CreateProcessPackedData& packed,
                         const std::wstring& description, const std::wstring& company,
                         const std::wstring& product, const std::wstring& original,
                         const std::wstring& product_version, const std::wstring& file_version) {
  image.set_file_description(description);
  image.set_vendor_name(company);
  image.set_product_name(product);
  image.set_original_file_name(original);
  image.set_product_version(packed.ProductVersion);
  image.set_product_version_string(product_version);
  image.set_file_version(packed.FileVersion);
  image.set_file_version_string(file_version);
  // The subsystem and the characteristics are folded into one type value. CollectScriptFile relies
  // on the same field when it takes a nonzero value as the sign of an executable image.
  image.set_pe_type(system_audit::combine_type_flag(packed.Subsystem, packed.Characteristics));
  const auto type = packed.ImageType;
  // Image types 11, 12, 13 and 19 set the flag and every other value clears it. The setter is
  // called either way, so a true left in a stored record does not survive an event of, say, type
  // 10.
  image.set_dotnet_module(type == 11 || type == 12 || type == 13 || type == 19);
  image.set_file_attributes(packed.FileAttributes);
  image.set_creation_time(static_cast<std::uint64_t>(packed.CreationTime));
  image.set_last_write_time(static_cast<std::uint64_t>(packed.LastWriteTime));
  image.set_change_time(static_cast<std::uint64_t>(packed.ChangeTime));
  // The last modification starts out equal to the last write time. For an image already executed
  // before, step 7 may replace it with the change time from the journal.
  image.set_last_modify_time(static_cast<std::uint64_t>(packed.LastWriteTime));
}

}  // namespace

void CreateProcessHandler::HandleCreate(const EVENT_RECORD& record, etw::extractor& extractor) {
  // Held to the end of the function because steps 6 and 7 open the image by its path. With
  // redirection on, a 32-bit process asking for System32 is given SysWOW64, and the USN, zone and
  // signature would be those of another file.
  winapi::wow64_fs_redirection_guard redirection;

  // 1. Properties.
  const std::wstring native_name = extractor.extract<std::wstring>(L"ProcessName");
  // The properties are read before anything is written, so a missing one throws while the cache
  // and the image database are still untouched. CurrentDirectory is read only for a process not
  // yet cached, which is also before the first write.
  const std::wstring user_sid = extractor.extract<etw::sid_text>(L"UserSid");
  const std::vector<std::uint8_t> privileges = ReadBytes(extractor, L"TokenPrivileges");
  const std::wstring original = extractor.extract<std::wstring>(L"OriginalFileName");
  const std::wstring description = extractor.extract<std::wstring>(L"FileDescription");
  const std::wstring product = extractor.extract<std::wstring>(L"ProductName");
  const std::wstring company = extractor.extract<std::wstring>(L"CompanyName");
  const std::wstring product_version = extractor.extract<std::wstring>(L"ProductVersionString");
  const std::wstring file_version = extractor.extract<std::wstring>(L"FileVersionString");
  const std::wstring parent_native = extractor.extract<std::wstring>(L"ParentProcessName");
  std::wstring parent_command_line = extractor.extract<std::wstring>(L"ParentCommandLine");
  const Kernel::CreateProcessPackedData packed = ReadPackedData(extractor);
  std::wstring command_line = extractor.extract<std::wstring>(L"CommandLine");
  const std::wstring grandparent_native =
      extractor.extract<std::wstring>(L"GrandparentProcessName");
  std::wstring grandparent_command_line =
      extractor.extract<std::wstring>(L"GrandparentCommandLine");

  const std::uint64_t flags = packed.ProcessFlags;
  // With this flag the names are used as they come: they are not converted to DOS paths, and the
  // USN, zone and signature reads of the process image are skipped.
  const bool raw_names = (flags & Kernel::kProcessFlagRawNames) != 0;
  const std::uint64_t start_time = static_cast<std::uint64_t>(packed.ProcessCreateTime);

  // 2. Names.
  const std::wstring image_path = raw_names ? native_name : context_.ToDosPath(native_name);
  const std::wstring parent_path = raw_names ? parent_native : context_.ToDosPath(parent_native);
  const std::wstring grandparent_path =
      raw_names ? grandparent_native : context_.ToDosPath(grandparent_native);
  // 3. Command lines.
  for (std::wstring* line : {&command_line, &parent_command_line, &grandparent_command_line})
    if (!line->empty()) Kernel::NormalizeCommandLine(*line);

  // 4. Process record.
  auto& cache = context_.ProcessCache();
  // A record already cached under this unique id is used as it stands. The command lines and
  // parent paths decoded above go only into a newly built record, so a repeated event does not
  // overwrite them.
  ProcessPtr process = cache.find_by_unique_pid(packed.ProcessUniqueId);
  const bool runtime_miss = !process;
  if (!process) {
    const std::wstring current_directory = extractor.extract<std::wstring>(L"CurrentDirectory");
    process = std::make_shared<runtime_process_info>(
        packed.ProcessId, packed.ProcessUniqueId, image_path, user_sid,
        Bytes(packed.MD5Hash, sizeof(packed.MD5Hash)),
        Bytes(packed.SHA256Hash, sizeof(packed.SHA256Hash)), command_line, start_time, packed.Usn,
        privileges, static_cast<std::int32_t>(packed.IntegrityLevel),
        static_cast<std::int32_t>(packed.SessionId),
        static_cast<std::int64_t>(packed.LogonSessionId()),
        static_cast<std::int32_t>(packed.LogonType), flags, packed.ParentProcessId,
        packed.ParentProcessUniqueId, parent_path, parent_command_line,
        Bytes(packed.ParentSHA256Hash, sizeof(packed.ParentSHA256Hash)),
        packed.GrandparentProcessUniqueId, packed.GrandparentProcessId, grandparent_path,
        grandparent_command_line,
        Bytes(packed.GrandparentSHA256Hash, sizeof(packed.GrandparentSHA256Hash)),
        current_directory);
  }

  // 5. Image information from the event.
  image_info image(process->image_path(), process->image_hash(), 0);
  // The database is keyed by image_hash(); the MD5 and SHA-256 are carried beside it as plain file
  // digests.
  image.set_image_hash_md5(process->image_hash_md5());
  image.set_image_hash_sha256(process->image_hash_sha256());
  SetEventImageFields(image, packed, description, company, product, original, product_version,
                      file_version);

  // 6. USN journal.
  auto& provider = context_.ImageProvider();
  ImageChange change;
  // Starts as the event's own USN, so that "unknown" reads as "unchanged". With raw names, or when
  // the read below throws, both values stay equal and the last modification time is left alone in
  // step 7.
  std::int64_t current_usn = packed.Usn;
  if (!raw_names) {
    change = provider.IsImageModified(process->image_path(), process->image_usn());
    try {
      current_usn = provider.ReadFileUsn(process->image_path());
    } catch (const std::exception&) {
      // The USN only refines the change check; the event goes on without it.
    }
  }

  // 7. Image database.
  ImageTrackChangesStore* store = context_.ImageTrackChangesDatabase();
  // On a hit the stored record is loaded into the same object that was just filled from the event.
  // Without a database, stored is false, and each start is treated as that of an image never seen
  // before.
  const bool stored = store && store->GetImageInfo(process->image_hash(), image);
  const auto category = GetCategoryByProcess(process->image_path(), image);
  if (!stored || image.execution_count() == 0) {
    // Reached for an unknown image and for a stored one never executed. The event fields are
    // written again because the lookup may have replaced them. Zone and signature are collected
    // here only, so later starts of the image reuse what was stored.
    image.set_file_size(packed.FileSize);
    image.set_first_exec_time(start_time);
    SetEventImageFields(image, packed, description, company, product, original, product_version,
                        file_version);
    if (!raw_names) {
      if (flags & Kernel::kProcessFlagReadZone)
        image.set_zone_id(provider.ReadZoneId(process->image_path()));
      provider.CollectSignatureInfo(process->image_path(), image);
      HANDLER_LOG(500) << "CreateProcessNotify: update signature, UPID = "
                       << Hex(packed.ProcessUniqueId) << ", image = " << Narrow(image_path);
    }
  } else if (change.changed && current_usn != packed.Usn && change.reason != 0x80000000u) {
    // Needs three things at once: the journal reports a change, the file's USN differs from the
    // event's, and the reason is more than the bare 0x80000000. With event USN 500, current USN
    // 740 and reason 0x80000002 the time is updated; with USN 500 on both sides it is not.
    image.set_last_modify_time(change.change_time);
  }
  if ((flags & Kernel::kProcessFlagNotExecution) == 0) {
    // An ordinary start adds one. A new image goes from 0 to 1 and its next start makes it 2; an
    // event flagged as not an execution only lifts 0 to 1, so a count of 2 stays 2.
    image.set_execution_count(image.execution_count() + 1);
    HANDLER_LOG(500) << "CreateProcessNotify: execution counter increased.";
  } else {
    if (image.execution_count() == 0) {
      image.set_execution_count(1);
      HANDLER_LOG(500) << "CreateProcessNotify: execution counter set to 1.";
    }
    // Fills the gap in stored records that have a count but no first execution time. Images that
    // are new or had a zero count got theirs above.
    if (stored && image.first_exec_time() == 0) {
      image.set_first_exec_time(start_time);
      HANDLER_LOG(500)
          << "CreateProcessNotify: first execution time set to current process start time.";
    }
  }
  // Comes after the counter and the times are settled, and before step 16 moves the image away.
  if (store) store->Update(image);

  // 8. Scripts; 9. interpreter and account flags.
  process->set_interpreted_files(ExtractInterpreterFiles(category.first, *process));
  // The pair holds the interpreter first and the category second. The first selects how the
  // recognizer reads the command line; any nonzero second value makes the process an interpreter.
  process->set_is_interpreter(category.second != 0);
  process->set_access_flags(packed.AccountFlags);

  // 10. System-critical objects.
  if (auto result = context_.CheckSystemCriticalProcess(process->pid(), process->parent_pid(),
                                                        process->image_path()))
    process->set_is_critical(*result == 0);

  // 11.
  cache.add(process);

  // 12. Parent.
  ProcessPtr parent = cache.find_by_unique_pid(process->parent_unique_pid());
  // The parent is not in the cache, for instance because its own start was never handled. A
  // substitute is built from what the child's event says about it, unless the unique id is 0,
  // which means there is nothing to identify it by.
  if (!parent && process->parent_unique_pid() != 0) {
    const auto& parent_sha256 = process->parent_sha256();
    image_info parent_image;
    // The key combines path and content, so the same path with other content is another image. It
    // has to be formed as image_hash() is, or the records saved in step 7 would not be found here.
    const auto key = tool::crypt::get_hash_provider()->salted_sha256(process->parent_image_path(),
                                                                     parent_sha256);
    if (!store || !store->GetImageInfo(key, parent_image)) {
      HANDLER_LOG(500) << "CreateProcessNotify: unresolved, UPID = " << Hex(packed.ProcessUniqueId)
                       << ", image = " << Narrow(process->parent_image_path());
      parent_image = provider.DescribeImage(process->parent_image_path(), {}, parent_sha256);
      if (store) store->Update(parent_image);
    }
    // The start time, user, integrity level, session and logon passed here are the child's. They
    // stand in for the parent's and are no evidence about it.
    parent = std::make_shared<runtime_process_info>(
        process->parent_pid(), process->parent_unique_pid(), process->parent_image_path(),
        process->user_sid(), parent_image.image_hash_md5(), parent_image.image_hash_sha256(),
        process->parent_command_line(), start_time, 0, std::vector<std::uint8_t>{},
        process->integrity_level(), process->session_id(), process->logon_id(),
        process->logon_type(), Kernel::kProcessFlagNotExecution, process->grandparent_pid(),
        process->grandparent_unique_pid(), process->grandparent_image_path(),
        process->grandparent_command_line(), process->grandparent_sha256(), 0, 0, L"", L"",
        std::vector<std::uint8_t>{}, L"");
    // Once cached, the substitute is found by the next child of the same parent and is not
    // announced again. Its creation message goes out before the child's, so a consumer meets the
    // parent first.
    cache.add(parent);
    parent->set_terminated();
    parent->set_image(parent_image);
    Send(std::make_shared<msg::ProcessCreation>(msg::FileTimeToMessageTime(start_time), parent,
                                                nullptr, nullptr));
  }

  // 13. Call trace.
  if (parent) {
    // The trace is matched by the parent's id and both start times, because an id alone could
    // belong to an earlier process. If none is found or it is empty, the process keeps the call
    // trace it has.
    CreationTrace trace;
    if (context_.TakeCreationTrace(parent->pid(), parent->start_time(), process->start_time(),
                                   &trace) &&
        !trace.call_trace.empty())
      process->set_call_trace(trace.call_trace);
  }

  // 14. Creator.
  ProcessPtr creator;
  // Looked up only when the process that made the call is not the recorded parent, as when a start
  // names another process as parent: parent 400 with creating process 912 gives a creator, 400
  // with 400 leaves it null. The event time goes with the plain id because ids are reused.
  if (process->parent_pid() != packed.CreatingProcessId)
    creator = cache.find_by_pid(packed.CreatingProcessId,
                                static_cast<std::uint64_t>(record.EventHeader.TimeStamp));

  // 15. Trace.
  if (Log().enabled(500)) {
    // Has to stay before step 16: image is moved into the process there and would print as emptied
    // fields. The parent can still be null, hence the zeros for its counters.
    std::ostringstream out;
    out << "CreateProcessNotify: PID = " << process->pid()
        << ", UPID = " << Hex(process->unique_pid()) << "\r\nNative    : " << Narrow(native_name)
        << "\r\nName      : " << Narrow(process->image_path())
        << "\r\nCmdLine   : " << Narrow(process->command_line())
        << "\r\nCurrDir   : " << Narrow(process->current_directory())
        << "\r\nStartTime : " << process->start_time()
        << "\r\nEventTime : " << record.EventHeader.TimeStamp
        << "\r\nMD5       : " << system_audit::lower_hex(image.image_hash_md5())
        << "\r\nSHA256    : " << system_audit::lower_hex(image.image_hash_sha256())
        << "\r\nUFileId   : " << system_audit::lower_hex(image.image_hash())
        << "\r\nFile Version: " << Hex(image.file_version())
        << "\r\nProduct Version: " << Hex(image.product_version())
        << "\r\nCATEGORY  : " << category.first << "/" << category.second
        << "\r\nUser      : " << Narrow(process->user_sid())
        << "\r\nAccFlags  : " << Hex(process->access_flags())
        << "\r\nLogonType : " << process->logon_type()
        << "\r\nEXECCNT   : " << image.execution_count()
        << "\r\nFEXECTIME : " << image.first_exec_time()
        << "\r\nCallTrace : " << Narrow(process->call_trace())
        << "\r\nModifMD5  : " << system_audit::lower_hex(image.modifier_image_hash())
        << "\r\nModifPath : " << Narrow(image.modifier_file_name())
        << "\r\nUSN       : " << packed.Usn << "\r\nPFLAGS    : " << Hex(flags)
        << "\r\nRuntime Cache Miss: " << runtime_miss << "\r\nImage Cache Miss: " << !stored
        << "\r\nChanged   : " << change.changed << "\r\nChngTime  : " << change.change_time
        << "\r\nChngReason: " << Hex(change.reason) << "\r\nPNative   : " << Narrow(parent_native)
        << "\r\nPName     : " << Narrow(process->parent_image_path())
        << "\r\nPCmdLine  : " << Narrow(process->parent_command_line())
        << "\r\nCPID      : " << packed.CreatingProcessId
        << "\r\nPPID      : " << process->parent_pid()
        << "\r\nPUPID     : " << Hex(process->parent_unique_pid())
        << "\r\nPCeatedCnt: " << (parent ? parent->stats().process->count() : 0)
        << "\r\nPCeatedAll: " << (parent ? parent->stats().process->total() : 0)
        << "\r\nGPNative  : " << Narrow(grandparent_native)
        << "\r\nGPName    : " << Narrow(process->grandparent_image_path())
        << "\r\nGPCmdLine : " << Narrow(process->grandparent_command_line())
        << "\r\nGPPID     : " << process->grandparent_pid()
        << "\r\nGPUPID    : " << Hex(process->grandparent_unique_pid())
        << "\r\nSCO       : " << process->is_critical();
    HANDLER_LOG(500) << out.str();
  }

  // 16. The message.
  process->set_image(std::move(image));
  // Sent last, when the scripts, flags, call trace and image are all on the record that the
  // message refers to. Parent and creator may be null.
  Send(std::make_shared<msg::ProcessCreation>(msg::FileTimeToMessageTime(process->start_time()),
                                              process, parent, creator));

  // 17. Autostart entry.
  if ((process->process_flags() & Kernel::kProcessFlagNotExecution) &&
      !(process->process_flags() & Kernel::kProcessFlagNoAutostart) && context_.IsMdrActive()) {
    auto entry = std::make_shared<msg::AutoStartEntry>();
    entry->set_running_process(true);
    // A copy of the image, so the entry does not depend on later changes to the process record.
    entry->set_image(std::make_shared<image_info>(process->image()));
    HANDLER_LOG(500) << "CreateProcessNotify: Send 9.1 AutostartEntryEvent";
    Send(entry);
  }
}

// ---- categories and scripts ------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> CreateProcessHandler::GetCategoryByProcess(
    const std::wstring& image_path, const image_info& image) {
  // Both slashes count as separators, and a path without any is taken whole as the file name. The
  // view points into image_path, which outlives it here.
  const auto separator = image_path.find_last_of(L"\\/");
  const std::wstring_view file = separator == std::wstring::npos
                                     ? std::wstring_view(image_path)
                                     : std::wstring_view(image_path).substr(separator + 1);

  interpreter::services::categorization::CategorizeRequest request;
  // Stem, dot and extension: the file name itself, with a dot added when it
  // has none.
  request.FileName.reserve(file.size() + 1);
  request.FileName = file;
  // "C:\Tools\run" gives the file name "run.", while "cmd.exe" stays as it is. A path ending in a
  // separator leaves an empty name, which becomes a single dot.
  if (file.find(L'.') == std::wstring_view::npos) request.FileName += L'.';
  request.FilePath = image_path;
  request.VendorName = image.vendor_name();
  request.ProductName = image.product_name();
  request.FileDescription = image.file_description();
  request.OriginalFileName = image.original_file_name();
  HANDLER_LOG(500) << "CreateProcessHandler::GetCategoryByProcess:\r\nFileName: "
                   << Narrow(request.FileName) << "\r\nFilePath: " << Narrow(request.FilePath)
                   << "\r\nVendorName: " << Narrow(request.VendorName)
                   << "\r\nProductName: " << Narrow(request.ProductName)
                   << "\r\nFileDescription: " << Narrow(request.FileDescription)
                   << "\r\nOriginalFileName: " << Narrow(request.OriginalFileName);
  // Taken only after the request is complete, so that copying and logging do not hold up other
  // events. It covers the null test as well as the call.
  std::lock_guard lock(mutex_);
  if (!categorizer_) return {0, 0};
  const auto result = categorizer_->Categorize(request);
  return {static_cast<std::uint32_t>(result.Interpreter),
          static_cast<std::uint32_t>(result.Category)};
}

std::vector<image_info> CreateProcessHandler::ExtractInterpreterFiles(
    std::uint32_t category, const runtime_process_info& process) {
  // Held until the script files have been collected, so file access here delays other events that
  // need either engine. HandleCreate calls GetCategoryByProcess first, and that call has released
  // the lock on return.
  std::lock_guard lock(mutex_);
  std::vector<image_info> files;
  if (!recognizer_) return files;
  interpreter::services::recognition::RecognizeRequest request;
  request.Interpreter = static_cast<std::int32_t>(category);
  request.ImagePath = process.image_path();
  request.CurrentDirectory = process.current_directory();
  request.Arguments = platform::scm::detail::SplitCommandLine(process.command_line());
  std::vector<std::wstring> paths;
  try {
    paths = recognizer_->Recognize(request).Files;
  } catch (const std::exception& e) {
    // A command line built to be too costly to search must not hide the
    // process start: the process is reported without its scripts.
    HANDLER_LOG(200) << "Unable to extract interpreter files: " << Narrow(process.image_path())
                     << ", error: " << e.what();
    return files;
  }
  // The usual case of a process without scripts leaves before redirection is touched and before
  // any file is opened.
  if (paths.empty()) return files;
  winapi::wow64_fs_redirection_guard redirection;
  for (const auto& path : paths) {
    // Each path stands alone: one that cannot be opened is logged and skipped while the rest are
    // still collected. The order is the recognizer's, and a path it names twice is added twice.
    if (auto file = CollectScriptFile(path)) {
      HANDLER_LOG(500) << "script file: " << Narrow(path)
                       << ", uniqueFileId: " << system_audit::lower_hex(file->image_hash())
                       << " added to interpreter list";
      files.push_back(std::move(*file));
    } else {
      HANDLER_LOG(500) << "script file: " << Narrow(path) << " not added to interpreter list";
    }
  }
  return files;
}

std::optional<image_info> CreateProcessHandler::CollectScriptFile(const std::wstring& path) {
  // Pipe names are common in command lines and are turned away here without a log entry. Windows
  // versions before major version 6 get no script files at all.
  if (detail::StartsWithNoCase(path, L"\\\\.\\pipe\\") ||
      platform::GetOsIdentity().major_version < 6)
    return std::nullopt;
  // A command line can name any path; the service opens local drive files only,
  // so it never reaches out to a remote share or a device.
  if (!IsLocalDrivePath(path)) {
    HANDLER_LOG(400) << "script file: " << Narrow(path) << " is not on a local drive";
    return std::nullopt;
  }
  try {
    HANDLE file = nullptr;
    // The open also asks for the oplock, so a file on which it cannot be granted counts as not
    // collected. Nothing has to be closed on this failure.
    const HRESULT hr =
        QvcommOpenFileOplocked(&file, path.c_str(), kScriptAccess, kScriptSharing, 0, nullptr);
    if (FAILED(hr)) {
      HANDLER_LOG(200) << "Unable to set RSH oplock on script='" << Narrow(path) << "': hr=0x"
                       << std::hex << static_cast<std::uint32_t>(hr);
      return std::nullopt;
    }
    // Closing the handle releases the oplock; every path out closes it.
    const NativeHandle closer{file};
    HANDLER_LOG(400) << "RSH oplock on script='" << Narrow(path) << "' was granted";
    image_info image = context_.ImageProvider().DescribeOpenFile(file, path);
    // Version texts exist only in executable images, so a plain script skips this. They are read
    // through the handle already open, which ties them to the file just described rather than to
    // whatever the path names by now. If they cannot be read, the image is returned without them.
    if (image.pe_type() != 0) {
      if (const auto block = GetVersionInfoByHandle(file, path)) {
        system_audit::image_info_provider::set_version_texts(
            winapi::module_info_provider::from_block(*block, path), image);
      }
    }
    return image;
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "Unable to extract interpreter files: " << Narrow(path)
                     << ", error: " << e.what();
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> CreateProcessHandler::GetVersionInfoByHandle(
    HANDLE file, const std::wstring& path) {
  void* block = nullptr;
  DWORD size = 0;
  if (!system_audit::get_file_version_info_from_handle(0, file, &block, &size)) {
    // Fetched before anything else runs, since the logging below may itself change the thread's
    // last error.
    const DWORD error_code = platform::GetLastError();
    HANDLER_LOG(200) << "Unable to get version info by handle: status=0x" << std::hex << error_code
                     << ", script='" << Narrow(path) << "'";
    return std::nullopt;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  // The block comes from the C heap and belongs to this function. It is copied into a vector and
  // then released with free, so the caller has nothing to clean up.
  std::vector<std::uint8_t> out(bytes, bytes + size);
  std::free(block);
  return out;
}

}  // namespace VELTA::BL
