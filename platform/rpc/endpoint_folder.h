// Where endpoint sockets live and which one a client reaches for a name.
// Internal to platform/rpc.
//
// <run>/rpc/NAME holds the endpoints of LocalSystem (root) and, in a host root
// another account owns, of that owner: only they can write the folder. Every
// other account serves from <run>/rpc-users/UID/NAME, an owner-only folder its
// own runtime makes in rpc-users, which every account may add to but none can
// list or take from another (sticky, 01733). A name is root's: a client looks
// in another account's folder only when it names that account, after root's
// folder, and it keeps a connection only when both the socket file and the
// process listening on it belong to the account it accepts. So no account can
// stand in for a root service whose endpoint is down.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/rpc/rpc.h"

namespace platform::rpc::endpoints {

inline constexpr mode_t kSystemFolderMode = 0755;
inline constexpr mode_t kAccountsFolderMode = 01733;

std::filesystem::path SystemFolder();    // <run>/rpc
std::filesystem::path AccountsFolder();  // <run>/rpc-users
std::filesystem::path AccountFolder(std::uint32_t uid);
// The socket's file name of an endpoint: names are case-insensitive, as ALPC
// port names are.
std::string FileName(std::wstring_view endpoint);

// Makes the system folder and rpc-users with their modes (the account that
// owns the host's run folder, or root, may). False with errno set.
bool PrepareFolders();
// The folder this process serves its endpoints from, made when missing:
// the system folder for root and for its owner, else the account's own.
// False with errno set (EPERM for a folder another account made).
bool ServerFolder(std::filesystem::path* folder);

// Removes the endpoints in the folder that a process of this account left
// behind when it ended without closing them (a crash): an info file naming a
// process that is gone, with its socket when nobody listens on it.
void RemoveStaleEndpoints(const std::filesystem::path& folder);

// The account a client accepts as the server of a name: nullopt is root (or
// this process's own account where it owns the system folder).
using ServerAccount = std::optional<std::uint32_t>;

// Connects to the endpoint's socket held by the accepted account:
// ERROR_SUCCESS or RPC_S_SERVER_UNAVAILABLE (none listens, or only another
// account does).
DWORD Connect(std::wstring_view endpoint, const ServerAccount& account, int* fd);
// Connects to whatever listens at `path`, unchecked: for asking who holds a
// socket, never for a call.
bool ConnectPath(const std::filesystem::path& path, int* fd);

// The folders the endpoint map reads, root's first: each with its owner (an
// endpoint's file counts only when its owner or root wrote it) and, for an
// account's folder, that account.
struct ListedFolder {
  std::filesystem::path path;
  std::uint32_t owner = 0;
  ServerAccount account;
};
std::vector<ListedFolder> FoldersToList();

}  // namespace platform::rpc::endpoints

namespace platform::rpc {
// The account a binding the endpoint map made expects (client.cpp).
void SetBindingServerAccount(const BindingHandle& binding, std::uint32_t uid);
}  // namespace platform::rpc
