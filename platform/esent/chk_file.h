// The instance's checkpoint file (edb.chk): which database files the instance
// has attached and the signature each carried, so the next start can tell a
// database that was replaced, restored or removed behind the engine's back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::esent {

struct ChkEntry {
  std::filesystem::path path;
  std::string signature;  // 16 bytes
};

// Lines "<32 hex digits> <host path>"; a missing or unreadable file is empty,
// damaged lines are skipped.
std::vector<ChkEntry> ReadChkFile(const std::filesystem::path& file);
// Records (or replaces) the entry for `path`, written through a temporary file.
bool UpdateChkFile(const std::filesystem::path& file, const std::filesystem::path& path,
                   const std::string& signature);
bool WriteChkFile(const std::filesystem::path& file, const std::vector<ChkEntry>& entries);

}  // namespace platform::esent
