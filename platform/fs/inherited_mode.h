// The host mode of a new file or folder, as Windows would have it inherit
// its parent's access: a folder closed to a class of accounts (the group, or
// everyone else) passes nothing of it on to what is made in it, so that the
// files of a folder only its owner may enter are the owner's alone even once
// moved or linked elsewhere. Internal to platform/fs.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace platform::fs::detail {

// `wanted` narrowed by the parent folder's mode (as it is now; `wanted` as it
// is when the parent cannot be read).
mode_t InheritedMode(const std::filesystem::path& parent, mode_t wanted);

}  // namespace platform::fs::detail
