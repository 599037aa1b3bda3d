#include "platform/rpc/endpoint_folder.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/rpc/wire.h"

namespace platform::rpc::endpoints {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// The owner of the host's run folder: with root, the account whose endpoints
// are the system's.
std::optional<std::uint32_t> RunFolderOwner() {
  struct stat st {};
  if (::lstat(HostRunDir().c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The system folder's owner when only its owner can change it and the owner
// is root or the run folder's.
std::optional<std::uint32_t> TrustedSystemFolderOwner() {
  struct stat st {};
  if (::lstat(SystemFolder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & kOthersWrite) != 0)
    return std::nullopt;
  if (st.st_uid != 0 && st.st_uid != RunFolderOwner()) return std::nullopt;
  return st.st_uid;
}

// Whether an account's folder is that account's and closed to others.
bool TrustedAccountFolder(const std::filesystem::path& folder, std::uint32_t uid) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 077) == 0;
}

// Connects to the socket at `path` when its file belongs to one of `accepted`
// and the process listening on it runs as that same account.
bool ConnectHeldBy(const std::filesystem::path& path, const std::vector<std::uint32_t>& accepted,
                   int* fd) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      std::find(accepted.begin(), accepted.end(), st.st_uid) == accepted.end())
    return false;
  int s = -1;
  if (!ConnectPath(path, &s)) return false;
  wire::PeerCredentials peer;
  if (!wire::GetPeerCredentials(s, &peer) || peer.uid != st.st_uid) {
    ::close(s);
    return false;
  }
  *fd = s;
  return true;
}

}  // namespace

std::filesystem::path SystemFolder() {
  return HostRunDir() / "rpc";
}

std::filesystem::path AccountsFolder() {
  return HostRunDir() / "rpc-users";
}

std::filesystem::path AccountFolder(std::uint32_t uid) {
  return AccountsFolder() / std::to_string(uid);
}

std::string FileName(std::wstring_view endpoint) {
  return WideToUtf8(ToLower(endpoint));
}

bool PrepareFolders() {
  return CreateStateFolder(SystemFolder(), kSystemFolderMode) &&
         CreateStateFolder(AccountsFolder(), kAccountsFolderMode);
}

bool ServerFolder(std::filesystem::path* folder) {
  const std::uint32_t self = ::geteuid();
  // Made here by root or the host's owner; another account finds them made.
  PrepareFolders();
  const auto system_owner = TrustedSystemFolderOwner();
  if (system_owner && (self == 0 || self == *system_owner)) {
    *folder = SystemFolder();
    return true;
  }
  // Root serves only from a system folder nobody but root or the host's
  // owner could have prepared.
  struct stat st {};
  if (self == 0 || ::lstat(AccountsFolder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & S_ISVTX) == 0 || (st.st_uid != 0 && st.st_uid != system_owner)) {
    errno = EPERM;
    return false;
  }
  // Another account may have made a folder of this account's name first: it
  // is refused, and this account serves nothing until root removes it.
  if (!CreateDirectoryWithMode(AccountFolder(self), kOwnerOnlyFolderMode)) return false;
  *folder = AccountFolder(self);
  return true;
}

bool ConnectPath(const std::filesystem::path& path, int* fd) {
  const std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(s);
    return false;
  }
  *fd = s;
  return true;
}

DWORD Connect(std::wstring_view endpoint, const ServerAccount& account, int* fd) {
  const std::string name = FileName(endpoint);
  const std::uint32_t self = ::geteuid();
  // Root's folder first; in it, root's endpoints, or this account's own where
  // it owns the folder (a host root of its own).
  const std::vector<std::uint32_t> system_accepted =
      account ? std::vector<std::uint32_t>{*account} : std::vector<std::uint32_t>{0, self};
  const auto system_owner = TrustedSystemFolderOwner();
  if (system_owner && ConnectHeldBy(SystemFolder() / name, system_accepted, fd))
    return ERROR_SUCCESS;
  if (account && *account != 0) {
    const std::filesystem::path folder = AccountFolder(*account);
    if (TrustedAccountFolder(folder, *account) && ConnectHeldBy(folder / name, {*account}, fd))
      return ERROR_SUCCESS;
  }
  return RPC_S_SERVER_UNAVAILABLE;
}

std::vector<ListedFolder> FoldersToList() {
  std::vector<ListedFolder> folders;
  if (const auto owner = TrustedSystemFolderOwner())
    folders.push_back({SystemFolder(), *owner, std::nullopt});
  // Those this process may read: every account's for root (rpc-users lists
  // nothing to others), its own for another account.
  std::vector<std::uint32_t> accounts;
  if (const std::uint32_t self = ::geteuid(); self != 0) {
    if (TrustedAccountFolder(AccountFolder(self), self)) accounts.push_back(self);
  } else {
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(AccountsFolder(), ec)) {
      const std::string name = item.path().filename().string();
      std::uint32_t uid = 0;
      const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), uid);
      if (parsed != std::errc() || end != name.data() + name.size() || uid == 0) continue;
      if (TrustedAccountFolder(item.path(), uid)) accounts.push_back(uid);
    }
  }
  std::sort(accounts.begin(), accounts.end());
  for (std::uint32_t uid : accounts) folders.push_back({AccountFolder(uid), uid, uid});
  return folders;
}

void RemoveStaleEndpoints(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path info = it->path();
    if (info.extension() != ".info") continue;
    struct stat st {};
    if (::lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    std::ifstream in(info);
    std::string line;
    long pid = 0;
    while (std::getline(in, line)) {
      if (line.rfind("pid=", 0) == 0) pid = std::strtol(line.c_str() + 4, nullptr, 10);
    }
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    std::filesystem::path socket = info;
    socket.replace_extension();
    int probe = -1;
    if (ConnectPath(socket, &probe)) {
      ::close(probe);  // a newer server holds the name
      continue;
    }
    std::error_code ignored;
    if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
      std::filesystem::remove(socket, ignored);
    std::filesystem::remove(info, ignored);
  }
}

}  // namespace platform::rpc::endpoints
