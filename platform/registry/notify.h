// Change notification of the registry substitute (internal): every write
// records its key in the store's change log; a watcher thread reads the log,
// so changes made by other processes reach this process's watches too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/win_types.h"
#include "platform/threading/sync.h"

namespace platform::registry::detail {

class Store;
std::shared_ptr<Store> CurrentStore();

// A change kind of our own: the key itself went away (wakes watches on it and below).
inline constexpr DWORD kChangeKeyDeleted = 0x100;

void AddWatch(const std::filesystem::path& db, std::string folded_path, bool subtree, DWORD filter,
              std::shared_ptr<threading::Event> event, std::int64_t after_seq);
// Makes the watcher look at the log now rather than at its next poll.
void WakeWatcher();

}  // namespace platform::registry::detail
