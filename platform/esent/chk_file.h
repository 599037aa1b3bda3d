// The instance's checkpoint file (edb.chk): which database files the instance
// has attached and the signature each carried, so the next start can tell a
// database that was replaced, restored or removed behind the engine's back.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/esent/jet_errors.h"

namespace platform::esent {

struct ChkEntry {
  std::filesystem::path path;
  std::string signature;  // 16 bytes
};

// Lines "<32 hex digits> <host path>"; damaged lines are skipped. A missing
// file has no entries; one that cannot be read keeps its error, so a start
// never takes an unreadable file for an empty one.
JET_ERR ReadChkFile(const std::filesystem::path& file, std::vector<ChkEntry>* entries);

// Reads, edits and rewrites the file under its lock (shared by every process
// of the host root), through a temporary file of a name of its own. `edit`
// returns false to leave the file as it is.
JET_ERR EditChkFile(const std::filesystem::path& file,
                    const std::function<bool(std::vector<ChkEntry>&)>& edit);

// Records (or replaces) the entry for `path`.
JET_ERR UpdateChkFile(const std::filesystem::path& file, const std::filesystem::path& path,
                      const std::string& signature);

}  // namespace platform::esent
