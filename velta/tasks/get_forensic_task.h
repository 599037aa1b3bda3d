// The forensic collection task (0x100E): a snapshot of the host for an
// investigator in the task's result: the autorun points of every area, the
// running processes with their image hashes and logon data, and the files
// (and their named streams) of chosen folders, filtered by name patterns,
// depth and count. It writes no files and sends nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct GetForensicSettings;
struct GetForensicResult;
struct ForensicFile;
}  // namespace VELTA::Settings

namespace platform::fs {
struct WIN32_FIND_DATAW;
}

namespace system_audit::autoruns {
struct entry;
}

namespace VELTA::BL {

class GetForensicTask : public TaskImpl<0x100E, NormalPriorityTaskTrait> {
 public:
  explicit GetForensicTask(const TaskCreation& creation);

  // The item callback of the autorun scan: appends the entry's points to the
  // result, filtered by the two hints; false ends the scan.
  bool OnAutorunEntry(void* context, const system_audit::autoruns::entry& entry);
  // Collects one folder's files (and subfolders' within the depth) into the
  // result; the records appended.
  std::uint32_t CollectFiles(const std::wstring& path, std::uint32_t attributes,
                             std::optional<std::uint32_t> depth,
                             std::optional<std::uint32_t> limit);
  // Sets the hints OnAutorunEntry filters by (read from the registry at the
  // autorun step).
  void SetAutorunHints(std::wstring key_hint, std::wstring path_hint);
  // The task's settings and result in place (std::bad_cast for holders of
  // another type): the run appends to the result and drive roots to the
  // settings' start folders.
  Settings::GetForensicSettings& GetSettings() const;
  Settings::GetForensicResult& GetResult() const;

 protected:
  void Run() override;
  // No product event for this task type; the state is committed always.
  void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) override;

 private:
  void Work();
  void CollectAutoruns();
  void CollectProcesses();
  void CollectAllFiles();

  // One walk of CollectFiles: records appended and the records still allowed.
  struct Walk {
    std::uint32_t count = 0;
    std::optional<std::uint32_t> limit;
  };
  std::uint32_t CollectFolder(const std::wstring& path, std::uint32_t attributes,
                              std::optional<std::uint32_t> depth, Walk& walk);
  bool IsFileExcluded(const platform::fs::WIN32_FIND_DATAW& entry) const;
  bool IsFileIncluded(const platform::fs::WIN32_FIND_DATAW& entry) const;
  bool IsDirectoryExcluded(const std::wstring& path) const;
  void AddFileRecord(const std::wstring& folder, const platform::fs::WIN32_FIND_DATAW& entry,
                     Walk& walk);
  void AddStreamRecord(const std::wstring& folder, const std::wstring& name, Walk& walk);
  void AddStreams(const std::wstring& folder, Walk& walk);
  // Appends the record, counts it and takes it off the limit.
  void Append(const std::shared_ptr<Settings::ForensicFile>& record, Walk& walk);

  std::wstring key_hint_;
  std::wstring path_hint_;
};

// Registry hints of the autorun step (values AutorunKeyHint and
// AutorunPathHint of the product's Environment key); empty when absent or
// unreadable.
std::wstring ReadAutorunKeyHint();
std::wstring ReadAutorunPathHint();
// What follows the first blank after the last occurrence of the image's base
// name in the command line; empty without either.
std::wstring ExtractStartupParameters(const std::wstring& name, const std::wstring& command_line);
// The area's name, "Unspecified" outside 1-19.
std::wstring AutorunAreaName(std::int32_t area);
// Decimal text, or "<not set>".
std::string FormatOptionalCount(const std::optional<std::uint32_t>& count);
// The file's data stream names (":name:$DATA", the main stream "::$DATA"),
// read through the driver library's stream query; a failure raises
// error::HresultException "cannot retrieve a file's alternate data stream names".
std::vector<std::wstring> GetAlternateStreamNames(const std::wstring& path, bool case_sensitive);
// Creation, last-access and last-write times of a path (a file or a stream).
struct FileTimes;
FileTimes GetFileTimesByPath(const std::wstring& path);

}  // namespace VELTA::BL
