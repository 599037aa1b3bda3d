// File steps the file and quarantine tasks share: the checks of the paths
// and uuids a task is given, the file hash compared with the expected one,
// and the temporary copy that is deleted on every way out.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace VELTA::BL {

// The central server's tasks: no per-object events, no folders, one source.
inline constexpr std::int32_t kGroupLocalCategory = 4;
// A system-critical object was left alone.
inline constexpr std::uint32_t kScoObjectSkipped = 8560;

// UTF-8 for log lines.
std::string LogText(const std::wstring& text);
bool IsFolderAttributes(DWORD attributes);
// VELTA::ProductError of area 5, code 111 (a task result of 160).
[[noreturn]] void ThrowSchemaViolation(const char* text, const char* source, int line);

// Raises error::win32exception 87 "invalid path: ..." unless the path is an
// absolute local path ("C:\...") or a UNC path ("\\server\share\..."), either
// possibly in its "\\?\" long form, with no "." or ".." component, no stream
// colon, no device or object-manager form ("\\.\", "\\?\GLOBALROOT", "\??\")
// and fewer than 32767 characters.
void CheckTaskPath(const std::wstring& path);
// A path that names a network object: "\\..." other than the "\\?\" forms,
// and "\\?\UNC\...".
bool IsNetworkPath(const std::wstring& path);
// The 36-character GUID text, with or without its two braces.
bool IsUuidText(const std::wstring& uuid);
// Raises error::win32exception 1168 "object not found: invalid uuid" for a
// uuid that is not a GUID text, before any store is asked.
void CheckTaskUuid(const std::wstring& uuid);

// The file's MD5 (algorithm 1) or SHA-256 (any other) in hexadecimal; a file
// that does not exist hashes to zeros.
std::wstring FileHash(const std::wstring& path, std::int32_t algorithm);
bool SameHash(const std::wstring& a, const std::wstring& b);

// The temporary folder + a unique name + ".quarantine".
std::wstring MakeQuarantineTempPath();

// Deletes the file it holds when destroyed, or registers it for deletion at
// the next restart when the delete fails. Release() keeps the file.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::wstring path = std::wstring()) : path_(std::move(path)) {}
  ~TemporaryFileGuard();
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  void Reset(std::wstring path) { path_ = std::move(path); }
  std::wstring Release() { return std::exchange(path_, std::wstring()); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace VELTA::BL
