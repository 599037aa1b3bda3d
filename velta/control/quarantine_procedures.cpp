// The quarantine procedures 38-51, over the quarantine storage.
//
// Paths a client names are used as the service, which reaches every file:
// each is first opened while the thread still impersonates the caller, with
// the access the operation implies, and the service then works on the path
// that open resolved, never on the client's text again.
#include <algorithm>
#include <string>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "platform/security/account.h"
#include "platform/security/file_security.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "qb/qb_error.h"
#include "qb/qb_records.h"
#include "tool/mszip/cabinet_writer.h"
#include "tool/system/error.h"
#include "tool/system/files.h"
#include "tool/system/hex_string.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "velta/control/caller_paths.h"
#include "velta/control/control_frame.h"
#include "velta/control/packed_object.h"
#include "velta/detail/settings_log.h"
#include "velta/quarantine/qb_storage.h"

namespace VELTA::BL {

namespace cr = ControlRpc;
namespace fs = platform::fs;
namespace sec = platform::security;

namespace {

constexpr const char* kQuarantineSource = "velta\\control\\quarantine_procedures";
// Ids go through the pipe in runs of at most this many, so 300 ids leave as 128, 128 and 44.
constexpr std::uint32_t kIdsPerChunk = 128;
// Compared with the action argument of a restore. kExactPath below has the same value but goes
// into the location argument, so the two are not interchangeable.
constexpr std::int32_t kActionStoredForm = 4;
constexpr std::int32_t kExactPath = 4;
// Returned directly when the working folder or the empty cabinet cannot be created; a later
// failure of the packing goes through HandleFailure instead.
constexpr std::int16_t kPackingFailed = 326;
constexpr int kCabinetLimit = 0x7FFFFFFF;

// The caller's account as DOMAIN\user, read while impersonating.
std::wstring CallerAccount() {
  // This has to run before RevertToService, because afterwards the thread would report the
  // service's own account.
  std::wstring name;
  platform::security::GetUserNameEx(platform::security::NameSamCompatible, &name);
  return name;
}

// Either kind of slash separates. For C:\in\a.txt this gives C:\in, and NameOf gives a.txt;
// without a slash the folder is empty and the whole text is the name.
std::wstring FolderOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}
std::wstring NameOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The folder resolved, after proving that the caller may create a file in
// it: a probe file of a fresh name is created there as the caller and goes
// again when it is closed.
std::wstring WritableFolder(const std::wstring& folder) {
  // Windows opens a directory only with the backup-semantics flag. The probe and the returned
  // value both use the resolved path, so the folder that was tested is the one the service goes on
  // to use.
  const std::wstring resolved = OpenedPath(folder, fs::FILE_READ_ATTRIBUTES, fs::OPEN_EXISTING,
                                           fs::FILE_FLAG_BACKUP_SEMANTICS);
  // CREATE_NEW fails on a name already taken, so the probe can never touch an existing file, and
  // delete-on-close needs the DELETE access asked for here. The resolved name of the probe is
  // dropped; only the success of the open counts.
  OpenedPath(resolved + L"\\" + winapi::new_uuid() + L".tmp", fs::GENERIC_WRITE | fs::DELETE,
             fs::CREATE_NEW, fs::FILE_FLAG_DELETE_ON_CLOSE);
  return resolved;
}

// A file the caller may read and delete, resolved.
std::wstring RemovableFile(const std::wstring& path) {
  // One open asks for reading and deleting together, which tests both rights without deleting
  // anything. The folder is then taken from the resolved path, not from the client's text, so the
  // write test applies to the place where the file really lies.
  const std::wstring resolved =
      OpenedPath(path, fs::GENERIC_READ | fs::DELETE, fs::OPEN_EXISTING, 0);
  WritableFolder(FolderOf(resolved));
  return resolved;
}

// The uuid is not copied into the row; a client gets it from procedure 51.
cr::QbRpcRow RowOf(const qb::object& object) {
  cr::QbRpcRow row;
  row.id = object.id;
  row.path = object.path;
  row.name = object.name;
  row.virname = object.virname;
  row.virtype = object.virtype;
  row.level = object.level;
  row.time = object.time;
  row.size = object.size;
  row.status = object.status;
  row.sent = object.sent;
  row.user = object.user;
  return row;
}

// The filter array up to its first zero unit, or whole.
std::wstring FilterText(const cr::QbRpcFilter& filter) {
  // When no zero is found, std::find returns the end, so a completely filled array needs no
  // terminator. Units a, b, 0, c give the text ab.
  const auto& units = filter.filter.units;
  const auto end = std::find(units.begin(), units.end(), 0);
  return std::wstring(units.begin(), end);
}

QBStorage& Quarantine(ControlCall& call) {
  return call.agent.GetQuarantineStorage();
}

// The count is in elements of kIdSize bytes, not in bytes. A null pointer with a count of zero
// marks the end of the pipe. A failed push is thrown, so that callers stop at once instead of
// sending the rest.
void Push(ControlCall& call, const void* elements, std::uint32_t count) {
  const auto status = platform::rpc::RpcPipePush(call.rpc.binding, elements, count, cr::kIdSize);
  if (status != platform::rpc::RPC_S_OK)
    throw error::win32exception(static_cast<DWORD>(status), kQuarantineSource, __LINE__,
                                "cannot push to the pipe");
}

// The account of the impersonated caller.
sec::Sid CallerSid() {
  // The true argument lets the token be opened with the rights of the service process instead of
  // those of the impersonated caller. A thread that does not impersonate has no token of its own
  // and the open fails, so this has to be called before RevertToService.
  sec::Token token;
  sec::Sid user;
  if (sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token) != ERROR_SUCCESS ||
      sec::GetTokenUser(token, &user) != ERROR_SUCCESS)
    throw ProductError(kAccessDenied, kQuarantineSource, __LINE__, "cannot read the caller's token");
  return user;
}

// The packed object is the caller's alone: owner, and the only account
// besides LocalSystem that the DACL admits.
void GiveTo(const sec::Sid& caller, const std::wstring& path) {
  constexpr DWORD kFullAccess = 0x1F01FF;
  sec::SecurityDescriptor descriptor;
  descriptor.owner = caller;
  // The LocalSystem entry keeps the service able to work in a folder it has already given away.
  // Both entries have zero flags and are not inherited, so files created in the folder later need
  // a call of their own.
  descriptor.dacl = std::vector<sec::Ace>{
      {sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFullAccess, sec::LocalSystemSid()},
      {sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFullAccess, caller}};
  const auto bytes = sec::ToSelfRelative(descriptor);
  // Only the parts named by the flags are applied, so both are needed for the owner and the DACL
  // to change together.
  if (!sec::SetFileSecurityW(path.c_str(),
                             sec::OWNER_SECURITY_INFORMATION | sec::DACL_SECURITY_INFORMATION,
                             bytes.data()))
    throw error::win32exception(platform::GetLastError(), kQuarantineSource, __LINE__,
                                "cannot give the packed object to the caller");
}

// Removes the working folder of a packing that did not succeed.
class PackingFolder {
 public:
  // An empty path means that no folder was created, and kept is set only once the packing is
  // complete. Every exit in between, by return or by exception, removes the whole tree.
  ~PackingFolder() {
    if (!path.empty() && !kept) files::remove_directory_tree(path);
  }
  std::wstring path;
  bool kept = false;
};

}  // namespace

// The pipe carries the total first, then the ids in chunks, then an empty push. The ids are all
// fetched before the first push, so a failing query never follows a total already sent. For 300
// ids the pushes hold 1, 128, 128, 44 and 0 elements; for no ids they hold 1 and 0.
std::int16_t IRpcSystemMonitorAgentControl_GetQBIdsByFilter(ControlCall& call, const cr::In<38>& in,
                                                            cr::Out<38>&) {
  try {
    ApplyFrame(call);
    const std::vector<std::int64_t> ids = Quarantine(call).GetIds(FilterText(in));
    const std::uint64_t count = ids.size();
    Push(call, &count, 1);
    for (std::size_t from = 0; from < ids.size(); from += kIdsPerChunk) {
      // The last chunk is cut to what is left: with 300 ids and from at 256 it is min(128, 44), so
      // the push does not read past the end of the vector.
      const auto chunk =
          static_cast<std::uint32_t>(std::min<std::size_t>(kIdsPerChunk, ids.size() - from));
      Push(call, ids.data() + from, chunk);
    }
    // An empty push is how an RPC pipe is closed; without it the client would go on waiting for
    // more elements.
    Push(call, nullptr, 0);
    return kSuccess;
  } catch (...) {
    // The client's pipe ends whatever happened.
    platform::rpc::RpcPipePush(call.rpc.binding, nullptr, 0, cr::kIdSize);
    return HandleFailure(call);
  }
}

// The same query as procedure 38, but the ids come back in the reply as one array, so there is no
// pipe to end on failure.
std::int16_t IRpcSystemMonitorAgentControl_GetQBIdsByFilter2(ControlCall& call,
                                                             const cr::In<39>& in,
                                                             cr::Out<39>& out) {
  try {
    ApplyFrame(call);
    out.ids = Quarantine(call).GetIds(FilterText(in));
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// The reply can hold fewer rows than ids were asked for, so a client has to match rows by their id
// and not by position. Ids 5, 9 and 12 with 9 unreadable give the rows of 5 and 12. The storage is
// fetched outside the inner try, so failing to reach it fails the whole call.
std::int16_t IRpcSystemMonitorAgentControl_GetQBRowsByIds(ControlCall& call, const cr::In<40>& in,
                                                          cr::Out<40>& out) {
  try {
    ApplyFrame(call);
    QBStorage& storage = Quarantine(call);
    for (const std::int64_t id : in.ids) {
      try {
        out.rows.push_back(RowOf(storage.GetRowById(id)));
      } catch (const std::exception&) {
        // An id without a readable row is left out.
      }
    }
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// With a single row asked for, a failed lookup fails the call, where procedure 40 would just leave
// the row out.
std::int16_t IRpcSystemMonitorAgentControl_GetQBRowByUuid(ControlCall& call, const cr::In<41>& in,
                                                          cr::Out<41>& out) {
  try {
    ApplyFrame(call);
    out.row = RowOf(Quarantine(call).GetRowByUuid(in.text));
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// The account and the resolved path are both obtained while impersonating, and only then does the
// thread revert, so that the storage works with the service's rights. Swapping these steps would
// record the service as the user and test the file against the service's access. The file must be
// deletable by the caller, which procedure 50 does not ask.
std::int16_t IRpcSystemMonitorAgentControl_AddQBObject(ControlCall& call, const cr::In<42>& in,
                                                       cr::Out<42>& out) {
  try {
    ApplyFrame(call);
    const std::wstring user = CallerAccount();
    const std::wstring path = RemovableFile(in.path);
    RevertToService(call);
    out.id = Quarantine(call).Add(user, path).id;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetQBRows(ControlCall& call, const cr::In<43>& in,
                                                     cr::Out<43>& out) {
  try {
    ApplyFrame(call);
    for (const qb::object& object : Quarantine(call).GetRows(in.position, in.limit, in.filter))
      out.rows.push_back(RowOf(object));
    return kSuccess;
  } catch (...) {
    // A failure part way through the conversion would otherwise return an error together with the
    // rows already added.
    out.rows.clear();
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_ClearQB(ControlCall& call, const cr::In<44>& in,
                                                   cr::Out<44>&) {
  try {
    ApplyFrame(call);
    Quarantine(call).Clear(in.filter);
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_SizeOfQB(ControlCall& call, const cr::In<45>& in,
                                                    cr::Out<45>& out) {
  try {
    ApplyFrame(call);
    out.count = static_cast<std::uint32_t>(Quarantine(call).Count(in.filter));
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// Ids are removed in the order given, up to the first failure, and nothing is rolled back. If 7
// fails in the list 4, 7, 9, then 4 is gone, 9 was not tried and the reply names 7.
std::int16_t IRpcSystemMonitorAgentControl_RemoveQBObjects(ControlCall& call, const cr::In<46>& in,
                                                           cr::Out<46>& out) {
  try {
    ApplyFrame(call);
    QBStorage& storage = Quarantine(call);
    for (const std::int64_t id : in.ids) {
      try {
        storage.Remove(id);
      } catch (...) {
        out.id = id;
        // The name is only an extra for the client, and the row may itself be unreadable. This
        // inner handler keeps a failed lookup from replacing the removal's own error, which the
        // throw below then passes on.
        try {
          out.name = storage.GetRowById(id).name;
        } catch (const std::exception&) {
        }
        throw;
      }
    }
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// The thread changes identity three times: back to the service to plan the path, to the caller to
// test it, and to the service again to write. Each step relies on the one before, and the final
// write uses only the path that came out of the caller's test.
std::int16_t IRpcSystemMonitorAgentControl_RestoreQBObject(ControlCall& call, const cr::In<47>& in,
                                                           cr::Out<47>& out) {
  const std::int32_t action = in.first;
  const std::int32_t location = in.second;
  // Declared outside the try so that the handlers can read it. While it is empty the failure came
  // before a destination was known, and there is no path to report.
  std::wstring destination;
  try {
    ApplyFrame(call);
    // Where the store would write, read as the service, then that place
    // checked as the caller: its folder must take a new file, an existing
    // file there must open for writing.
    RevertToService(call);
    QBStorage& storage = Quarantine(call);
    const std::wstring planned =
        storage.ResolveRestorePath(in.target.id, in.target.path, action, location);
    // A failure has to stop the restore here, because the path tests below would otherwise run
    // with the service's rights and prove nothing about the caller.
    if (platform::rpc::RpcImpersonateClient(call.rpc.binding) != platform::rpc::RPC_S_OK)
      throw ProductError(kAccessDenied, kQuarantineSource, __LINE__,
                         "cannot impersonate RPC client");
    destination = WritableFolder(FolderOf(planned)) + L"\\" + NameOf(planned);
    // When nothing has that name, the path stays as built from the resolved folder. An existing
    // file is opened without being truncated, and the path it resolves to replaces the built one.
    const DWORD attributes = fs::GetFileAttributes(destination);
    if (attributes != fs::INVALID_FILE_ATTRIBUTES)
      destination = OpenedPath(destination, fs::GENERIC_WRITE, fs::OPEN_EXISTING, 0);
    RevertToService(call);
    // The destination is already a complete path, so kExactPath replaces the location the client
    // sent. The last argument is true only for action 4.
    out.text =
        storage.Restore(in.target.id, destination, action, kExactPath, action == kActionStoredForm);
    return kSuccess;
  } catch (const QB::Error& e) {
    // This case is answered with the path in the reply, so that the client learns which file is in
    // the way; other storage errors carry no path. The handler below does the same when the
    // conflict shows up as a Windows error.
    if (e.qb_code() == QB::kDestinationExists && !destination.empty()) {
      out.text = destination;  // the file in the way
      return kOtherFailure;
    }
    return HandleFailure(call);
  } catch (const error::win32exception& e) {
    if (e.code() == ERROR_FILE_EXISTS && !destination.empty()) {
      out.text = destination;
      return kOtherFailure;
    }
    return HandleFailure(call);
  } catch (...) {
    return HandleFailure(call);
  }
}

// The caller's SID is read first, since it is lost once the thread reverts. The service then fills
// a temporary folder with the restored object, two description texts and a cabinet of all three,
// and replies with the cabinet's path. The files stay on disk after success for the caller to
// fetch.
std::int16_t IRpcSystemMonitorAgentControl_GetQBPackedFile(ControlCall& call, const cr::In<48>& in,
                                                           cr::Out<48>& out) {
  PackingFolder folder;
  try {
    ApplyFrame(call);
    const sec::Sid caller = CallerSid();
    RevertToService(call);
    // A new uuid for each call keeps simultaneous packings in separate folders.
    const std::wstring path = fs::GetTempPath() + winapi::new_uuid();
    if (const DWORD error = fs::CreateDirectory(path); error != ERROR_SUCCESS) {
      VELTA_BL_LOG(200) << "IRpcSystemMonitorAgentControl_GetQBPackedFile Could not create temporary "
                           "folder: win32 error 0x"
                        << tool::to_hex_number(error) << "'" << platform::WideToUtf8(path) << "'";
      return kPackingFailed;
    }
    // Set only after the creation succeeded, so the destructor never removes a folder this call
    // did not make.
    folder.path = path;
    // The caller's from the start, so that nobody else reads the files
    // while they are being written.
    GiveTo(caller, path);
    const std::wstring cabinet = path + L"\\object.cab";
    // The cabinet is created empty and closed at once, so a folder that cannot take it ends the
    // call with 326 before the object is restored.
    HANDLE placeholder = fs::CreateFileW(
        cabinet, fs::GENERIC_READ | fs::GENERIC_WRITE | sec::WRITE_OWNER, fs::FILE_SHARE_READ,
        nullptr, fs::CREATE_ALWAYS, fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (placeholder == INVALID_HANDLE_VALUE || placeholder == nullptr) {
      VELTA_BL_LOG(200) << "IRpcSystemMonitorAgentControl_GetQBPackedFile: could not create file: "
                           "win32 error 0x"
                        << tool::to_hex_number(platform::GetLastError()) << " '"
                        << platform::WideToUtf8(cabinet) << "'";
      return kPackingFailed;
    }
    platform::CloseHandle(placeholder);

    QBStorage& storage = Quarantine(call);
    const qb::object row = storage.GetRowById(in.id);
    const std::wstring object = path + L"\\" + row.uuid + L".qvq";
    // The stored form is requested through the last argument directly; action 0 alone would not
    // select it the way action 4 does in procedure 47.
    storage.Restore(in.id, object, 0, kExactPath, true);
    const std::wstring system_info = path + L"\\SysInfo.txt";
    const std::wstring description = path + L"\\" + row.uuid + L".txt";
    WriteSysInfoFile(system_info);
    WriteObjectDescriptionFile(description, row);
    {
      // The block ends the writer's life before the cabinet's owner and DACL are replaced below.
      mszip::cabinet_writer writer(platform::WideToAnsi(path), "object", mszip::kCompressionMszip,
                                   kCabinetLimit);
      for (const std::wstring& file : {system_info, description, object})
        writer.AddFile(platform::WideToAnsi(file));
      writer.Close();
    }
    // Each file is handed over separately because the folder's entries are not inherited. It
    // happens after the last write, and a failure here still removes the whole folder.
    for (const std::wstring& file : {system_info, description, object, cabinet}) GiveTo(caller, file);
    out.text = cabinet;
    folder.kept = true;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_ReservedQB49(ControlCall& call, const cr::In<49>& in,
                                                        cr::Out<49>&) {
  try {
    ApplyFrame(call);
    CallerAccount();
    RevertToService(call);
    const std::wstring dropped = in.text;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

// The source needs to be only readable by the caller, not deletable. The origin path, security,
// attributes and times are taken from the arguments and not from the source file, so they can
// describe a file that lay elsewhere.
std::int16_t IRpcSystemMonitorAgentControl_AddQBObject3(ControlCall& call, const cr::In<50>& in,
                                                        cr::Out<50>& out) {
  try {
    ApplyFrame(call);
    const std::wstring user = CallerAccount();
    const std::wstring source = OpenedPath(in.source_path, fs::GENERIC_READ, fs::OPEN_EXISTING, 0);
    RevertToService(call);
    out.id = Quarantine(call)
                 .AddEx(user, source, in.origin_path, in.security, in.attributes,
                        static_cast<std::uint64_t>(in.creation_time),
                        static_cast<std::uint64_t>(in.access_time),
                        static_cast<std::uint64_t>(in.write_time))
                 .id;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

std::int16_t IRpcSystemMonitorAgentControl_GetQBObjectAttrs(ControlCall& call, const cr::In<51>& in,
                                                            cr::Out<51>& out) {
  try {
    ApplyFrame(call);
    QBStorage& storage = Quarantine(call);
    const qb::object row = storage.GetRowById(in.id);
    // The attributes are keyed by uuid while the client sends an id, so the row has to be read
    // first.
    const qb::attributes attributes = storage.GetAttributes(row.uuid);
    out.attributes = static_cast<std::uint32_t>(attributes.attrs);
    out.creation_time = attributes.creation_time;
    out.access_time = attributes.access_time;
    out.write_time = attributes.write_time;
    out.uuid = row.uuid;
    out.location = storage.GetStorePath();
    // An empty store path stays empty; adding a backslash would turn it into the root of a drive.
    if (!out.location.empty() && out.location.back() != L'\\') out.location += L'\\';
    out.rights = attributes.rights;
    out.origin_path = row.path;
    // A folder ending in either slash is joined as it is. C:\in with a.txt gives C:\in\a.txt, and
    // an empty folder gives just the name.
    if (!row.path.empty() && row.path.back() != L'\\' && row.path.back() != L'/')
      out.origin_path += L'\\';
    out.origin_path += row.name;
    return kSuccess;
  } catch (...) {
    return HandleFailure(call);
  }
}

}  // namespace VELTA::BL
