// The substitutes' own state under the host root (databases, status files,
// locks, logs, their folders), made with exact modes through file_mode.h, so
// that what is owner-only never depends on the umask of whoever ran first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Folders other accounts pass through to reach the sockets they may use,
// without listing or changing what is inside.
inline constexpr mode_t kPassThroughFolderMode = 0711;
inline constexpr mode_t kOwnerOnlyFolderMode = 0700;
inline constexpr mode_t kOwnerOnlyFileMode = 0600;

// Creates `folder` with exactly `mode` (an existing folder of ours gets it);
// folders missing above it are created kPassThroughFolderMode, existing ones
// are left as they are. False with errno set.
bool CreateStateFolder(const std::filesystem::path& folder, mode_t mode);

// For an SQLite database: creates it empty with `mode` when missing, else
// gives it `mode`, and gives its journal, WAL and shared-memory files `mode`
// where they are left from an earlier run (SQLite gives new ones the
// database's mode). Another account's file is refused. False with errno set.
bool EnsureDatabaseFileMode(const std::filesystem::path& database, mode_t mode);

// Replaces the file with `bytes`: written to a temporary file beside it that
// has exactly `mode` from the start, then renamed over it, so readers meet the
// old or the new content whole. With `durable` the content and the rename
// reach the disk before it returns. False with errno set.
bool ReplaceStateFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                      bool durable = false);

// Appends `bytes` to the file, created with exactly `mode` when missing (an
// existing file of ours gets `mode`, another account's is refused). False
// with errno set.
bool AppendStateFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Reads a state file whose content only its owner can have chosen: a regular
// file (never through a link) of this account or root, without `refused_bits`
// (group and other write by default), in a folder of this account or root
// that no other account can write, of at most `max_bytes`. False with errno
// set: ENOENT when the file or its folder is missing, EPERM when another
// account could have written it or the bits refused are set, EINVAL for
// anything but a regular file, EFBIG when it is larger.
bool ReadStateFile(const std::filesystem::path& path, std::size_t max_bytes, std::string* bytes,
                   mode_t refused_bits = S_IWGRP | S_IWOTH);

}  // namespace platform
