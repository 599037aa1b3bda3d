#pragma once

// Creating files, folders and sockets under the host root with an exact mode.
//
// The process umask can only narrow a mode, and changing it is process-wide, so state that must
// be owner-only (or must be open to every account, as a few sockets are) is created through these
// functions: the mode is set on what was opened, never on a path that could have been swapped,
// and anything found in the way that another account owns is refused rather than adopted.

#include <sys/types.h>

#include <filesystem>

namespace platform {

// Opens `path` with `flags` (O_CREAT allowed; O_CLOEXEC and O_NOFOLLOW are always added) and gives
// the regular file it opened exactly `mode`, whatever the umask. An existing file owned by another
// account is refused with EPERM, anything but a regular file with EINVAL. Returns the descriptor,
// or -1 with errno set.
int OpenWithMode(const std::filesystem::path& path, int flags, mode_t mode);

// Creates `path` empty with `mode` when it does not exist (never truncating it) or gives an
// existing file of ours `mode`: for files another library opens itself, such as SQLite databases
// (SQLite gives its journal, WAL and shared-memory files the mode of the database). False with
// errno set on failure. An existing file is never opened for reading or writing, so the POSIX
// locks this process holds on it (SQLite's) stay.
bool EnsureFileMode(const std::filesystem::path& path, mode_t mode);
// Gives an existing file of ours `mode` as EnsureFileMode does; true when there is no file.
bool NarrowFileModeIfPresent(const std::filesystem::path& path, mode_t mode);

// Creates the folder `path` (not its parents) with exactly `mode`; an existing folder of ours gets
// `mode`. A link, a file or another account's folder in its place is refused (EEXIST, EPERM).
bool CreateDirectoryWithMode(const std::filesystem::path& path, mode_t mode);

// Binds the AF_UNIX socket `fd` at `path` so that the socket file never exists, not even for a
// moment, with a mode wider than `mode`, then checks its owner and mode. An existing file at
// `path` gives EADDRINUSE, as bind does. A stream or seqpacket socket is bound in a private
// folder and moved into place, so getsockname names the private path (peers never need it); a
// datagram socket, whose name its peers may answer to, is bound in place under a narrow umask.
bool BindUnixSocket(int fd, const std::filesystem::path& path, mode_t mode);

}  // namespace platform
