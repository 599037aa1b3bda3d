/*
 * Answers raw SMBIOS requests from two files in a tables folder and passes CPUID leaves to the
 * processor. A request reads both files afresh, takes the version numbers from the entry point and
 * puts an eight-byte header in front of the structure table. The folder is shared process-wide
 * under a mutex and is copied out before a file is opened, so the reads themselves hold no lock.
 */
#include "platform/base/firmware.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/base/error.h"

namespace platform {

namespace {

std::mutex& FolderMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::filesystem::path>& FolderOverride() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

std::filesystem::path TablesFolder() {
  std::lock_guard lock(FolderMutex());
  return FolderOverride().value_or("/sys/firmware/dmi/tables");
}

// An empty file still counts as read: an empty entry point then fails the size checks in
// RawSmbios, while an empty table gives a header with length 0.
bool ReadAll(const std::filesystem::path& path, std::vector<std::uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The RawSMBIOSData blob from the entry point and the structure table.
bool RawSmbios(std::vector<std::uint8_t>* blob) {
  const auto folder = TablesFolder();
  std::vector<std::uint8_t> entry, table;
  if (!ReadAll(folder / "smbios_entry_point", &entry) || !ReadAll(folder / "DMI", &table))
    return false;
  std::uint8_t major = 0, minor = 0, revision = 0;
  // Each size test covers the highest index read in its branch (0x1E here, 9 below) and runs
  // before memcmp, so a short file is never read past its end.
  if (entry.size() >= 0x1F && std::memcmp(entry.data(), "_SM_", 4) == 0) {
    major = entry[6];
    minor = entry[7];
    revision = entry[0x1E];
  } else if (entry.size() >= 10 && std::memcmp(entry.data(), "_SM3_", 5) == 0) {
    major = entry[7];
    minor = entry[8];
    revision = entry[9];
  } else {
    return false;
  }
  const auto length = static_cast<std::uint32_t>(table.size());
  // The shifts fix the byte order whatever the host's: a table of 0x1234 bytes is written as 34 12
  // 00 00.
  blob->assign({0, major, minor, revision, static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 24)});
  blob->insert(blob->end(), table.begin(), table.end());
  return true;
}

}  // namespace

UINT GetSystemFirmwareTable(DWORD provider, DWORD table_id, void* buffer, DWORD size) {
  if (provider != kFirmwareProviderRsmb) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<std::uint8_t> blob;
  if (table_id != 0 || !RawSmbios(&blob)) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  // The copy is all or nothing. With a 300-byte table the result is 308 either way, so a caller
  // learns from a result above `size` that nothing was written.
  if (buffer != nullptr && size >= blob.size()) std::memcpy(buffer, blob.data(), blob.size());
  return static_cast<UINT>(blob.size());
}

std::optional<std::array<std::uint32_t, 4>> Cpuid(std::uint32_t leaf) {
#if defined(__x86_64__) || defined(__i386__)
  std::array<std::uint32_t, 4> regs{};
  // Hypervisor leaves (0x40000000 on) are not counted by __get_cpuid_max.
  __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
  return regs;
#else
  (void)leaf;
  return std::nullopt;
#endif
}

namespace testing {
void SetFirmwareTablesFolder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(FolderMutex());
  FolderOverride() = std::move(folder);
}
}  // namespace testing

}  // namespace platform
