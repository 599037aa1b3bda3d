#include "platform/rpc/endpoint_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/base/text.h"
#include "platform/rpc/endpoint_folder.h"
#include "platform/rpc/wire.h"

namespace platform::rpc {

namespace {

struct MapEntry {
  std::wstring endpoint;
  InterfaceId interface_id;
  GUID object{};  // nil for the interface itself
  // The account serving it from a folder of its own; nullopt for root's.
  endpoints::ServerAccount account;
  long pid = 0;                  // as the server's file gives it
  std::filesystem::path socket;  // beside that file
};

// "<uuid> <major>.<minor>" at the reader.
std::optional<InterfaceId> ReadInterface(std::istream& fields) {
  std::string uuid;
  unsigned major = 0, minor = 0;
  char dot = 0;
  auto guid = (fields >> uuid) ? ParseGuid(uuid) : std::nullopt;
  if (!guid || !(fields >> major >> dot >> minor) || dot != '.' || major > 0xFFFF || minor > 0xFFFF)
    return std::nullopt;
  return InterfaceId{*guid, static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor)};
}

// Whether an interface of the map matches the one asked for under the option.
bool VersionMatches(const InterfaceId& entry, const InterfaceId& asked, unsigned long option) {
  switch (option) {
    case RPC_C_VERS_ALL:
      return true;
    case RPC_C_VERS_COMPATIBLE:
      return entry.major == asked.major && entry.minor >= asked.minor;
    case RPC_C_VERS_EXACT:
      return entry.major == asked.major && entry.minor == asked.minor;
    case RPC_C_VERS_MAJOR_ONLY:
      return entry.major == asked.major;
    case RPC_C_VERS_UPTO:
      return entry.major < asked.major ||
             (entry.major == asked.major && entry.minor <= asked.minor);
    default:
      return false;
  }
}

bool ProcessRuns(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The text of an endpoint's file when the folder's owner or root wrote it, up
// to a size no server's list of interfaces comes near. Empty otherwise.
std::string ReadEndpointFile(const std::filesystem::path& info_path, std::uint32_t owner) {
  constexpr std::size_t kMaxInfo = 1 << 20;
  const int fd = ::open(info_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == owner || st.st_uid == 0) &&
      static_cast<std::size_t>(st.st_size) <= kMaxInfo) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < text.size()) {
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    text.resize(have);
  }
  ::close(fd);
  return text;
}

// The entries of one server's file; none when its process has ended or the
// file is not one of ours.
std::vector<MapEntry> ReadEntries(const std::filesystem::path& info_path,
                                  const endpoints::ListedFolder& folder) {
  std::istringstream in(ReadEndpointFile(info_path, folder.owner));
  std::string line;
  long pid = 0;
  const std::wstring file_name = Utf8ToWide(info_path.stem().string());
  std::wstring endpoint = file_name;
  std::vector<InterfaceId> interfaces;
  std::vector<std::pair<InterfaceId, GUID>> objects;
  while (std::getline(in, line)) {
    if (line.rfind("pid=", 0) == 0) {
      pid = std::strtol(line.c_str() + 4, nullptr, 10);
    } else if (line.rfind("endpoint=", 0) == 0) {
      if (auto text = TryUtf8ToWide(line.substr(9))) endpoint = *text;
    } else if (line.rfind("interface=", 0) == 0) {
      std::istringstream fields(line.substr(10));
      if (auto id = ReadInterface(fields)) interfaces.push_back(*id);
    } else if (line.rfind("object=", 0) == 0) {
      // "object=<object> <manager type> <interface> <major>.<minor>"
      std::istringstream fields(line.substr(7));
      std::string object, type;
      auto uuid = (fields >> object >> type) ? ParseGuid(object) : std::nullopt;
      auto id = uuid ? ReadInterface(fields) : std::nullopt;
      if (uuid && id) objects.emplace_back(*id, *uuid);
    }
  }
  std::vector<MapEntry> entries;
  // A file speaks only for the endpoint beside it.
  if (!ProcessRuns(pid) || !EqualsNoCase(endpoint, file_name)) return entries;
  const std::filesystem::path socket = info_path.parent_path() / info_path.stem();
  for (const auto& id : interfaces)
    entries.push_back({endpoint, id, GUID_NULL, folder.account, pid, socket});
  for (const auto& [id, object] : objects)
    entries.push_back({endpoint, id, object, folder.account, pid, socket});
  return entries;
}

// The pid of the entry's server: the file's word, taken only when the kernel
// names the same process as the socket's listener.
std::uint32_t ListeningServer(const MapEntry& entry) {
  int fd = -1;
  if (!endpoints::ConnectPath(entry.socket, &fd)) return 0;
  wire::PeerCredentials peer;
  const bool ok = wire::GetPeerCredentials(fd, &peer);
  ::close(fd);
  if (!ok || entry.pid <= 0 || peer.pid != static_cast<std::uint32_t>(entry.pid)) return 0;
  return peer.pid;
}

}  // namespace

class EndpointInquiry {
 public:
  std::mutex mutex;
  std::vector<MapEntry> entries;
  std::size_t next = 0;
};

RPC_STATUS RpcIfInqId(const InterfaceId& interface_spec, InterfaceId* interface_id) {
  if (interface_id == nullptr) return ERROR_INVALID_PARAMETER;
  *interface_id = interface_spec;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtEpEltInqBegin(const BindingHandle& ep_binding, unsigned long inquiry_type,
                                const InterfaceId* interface_id, unsigned long vers_option,
                                const GUID* object_uuid, RPC_EP_INQ_HANDLE* inquiry) {
  if (inquiry == nullptr || inquiry_type > RPC_C_EP_MATCH_BY_BOTH) return ERROR_INVALID_PARAMETER;
  if (ep_binding) return RPC_S_CANNOT_SUPPORT;  // only this computer's map
  const bool by_interface =
      inquiry_type == RPC_C_EP_MATCH_BY_IF || inquiry_type == RPC_C_EP_MATCH_BY_BOTH;
  const bool by_object =
      inquiry_type == RPC_C_EP_MATCH_BY_OBJ || inquiry_type == RPC_C_EP_MATCH_BY_BOTH;
  if (by_interface &&
      (interface_id == nullptr || vers_option < RPC_C_VERS_ALL || vers_option > RPC_C_VERS_UPTO)) {
    return ERROR_INVALID_PARAMETER;
  }
  auto result = std::make_shared<EndpointInquiry>();
  // Root's endpoints first; a name root serves is root's, so another
  // account's endpoint of that name is not listed.
  std::set<std::string> root_names;
  for (const auto& folder : endpoints::FoldersToList()) {
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder.path, ec)) {
      if (item.path().extension() != ".info") continue;
      const std::string name = item.path().stem().string();
      if (folder.account && root_names.count(name) != 0) continue;
      std::vector<MapEntry> entries = ReadEntries(item.path(), folder);
      if (!folder.account && !entries.empty()) root_names.insert(name);
      for (auto& entry : entries) {
        if (by_interface && (entry.interface_id.uuid != interface_id->uuid ||
                             !VersionMatches(entry.interface_id, *interface_id, vers_option))) {
          continue;
        }
        if (by_object && entry.object != (object_uuid != nullptr ? *object_uuid : GUID_NULL))
          continue;
        result->entries.push_back(std::move(entry));
      }
    }
  }
  *inquiry = std::move(result);
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtEpEltInqNext(const RPC_EP_INQ_HANDLE& inquiry, InterfaceId* interface_id,
                               BindingHandle* binding, GUID* object_uuid,
                               std::wstring* annotation, std::uint32_t* server_pid) {
  if (!inquiry) return RPC_S_INVALID_BINDING;
  MapEntry entry;
  {
    std::lock_guard lock(inquiry->mutex);
    if (inquiry->next >= inquiry->entries.size()) return RPC_X_NO_MORE_ENTRIES;
    entry = inquiry->entries[inquiry->next++];
  }
  if (binding != nullptr) {
    std::wstring text;
    RPC_STATUS status = RpcStringBindingCompose(nullptr, L"ncalrpc", nullptr,
                                                entry.endpoint.c_str(), nullptr, &text);
    if (status == RPC_S_OK) status = RpcBindingFromStringBinding(text, binding);
    if (status != RPC_S_OK) return status;
    // Calls through it reach the server listed, not root's of a later day.
    if (entry.account) SetBindingServerAccount(*binding, *entry.account);
  }
  if (interface_id != nullptr) *interface_id = entry.interface_id;
  if (object_uuid != nullptr) *object_uuid = entry.object;
  if (annotation != nullptr) annotation->clear();
  if (server_pid != nullptr) *server_pid = ListeningServer(entry);
  return RPC_S_OK;
}

bool PrepareEndpointFolders() {
  return endpoints::PrepareFolders();
}

RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* inquiry) {
  if (inquiry == nullptr || !*inquiry) return RPC_S_INVALID_BINDING;
  inquiry->reset();
  return RPC_S_OK;
}

}  // namespace platform::rpc
