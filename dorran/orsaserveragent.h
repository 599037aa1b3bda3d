// The gate agent's file-backed state: the agent folders and the retry list of
// undelivered task state changes, one entry file per runtime task id in the
// Tasks folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dorran/agent_folders.h"
#include "dorran/payload_files.h"
#include "dorran/product_events.h"

namespace platform::fs {
class File;
}

namespace VELTA::Settings {
struct IocScannerResult;
struct YaraScannerResult;
struct GetForensicResult;
}  // namespace VELTA::Settings

namespace VELTA {

class OrsaGateAgent {
 public:
  // The state-change handler: posts the report of one state change and answers
  // true when its delivery must be retried later.
  using TaskStateHandler = std::function<bool(const Events::TaskStateChanged&)>;

  struct RetryListEntry {
    Events::TaskStateChanged event;
    std::wstring installationId;
  };

  explicit OrsaGateAgent(TaskStateHandler on_task_state_changed);

  // The payload files of a task report, one JSON document each: an IoC
  // result with indicators each; each matched rule of the file scan, then of
  // the memory scan; the forensic autoruns, processes and files lists when
  // not empty. A failure raises ProductError 5/5 and drops the files written.
  static Agents::PayloadFiles WriteIocPayload(const Settings::IocScannerResult& result);
  static Agents::PayloadFiles WriteYaraPayload(const Settings::YaraScannerResult& result);
  static Agents::PayloadFiles WriteForensicPayload(const Settings::GetForensicResult& result);

  // The ServerUuid value under the product's Environment key.
  static std::wstring GetServerInstallationId();

  // Never throw: failures are logged.
  void AddToRetryList(const Events::TaskStateChanged& event);
  void ReplayRetryList();
  // Throw on file errors.
  void RemoveFromRetryList(const std::wstring& ptid);
  std::vector<RetryListEntry> ReadRetryList();

  static RetryListEntry ReadRetryEntry(const std::wstring& path);
  // Writes the entry beside its final name, flushes it and renames it into
  // place without replacing, so an entry file is either whole or absent.
  // Returns the bytes written.
  std::size_t WriteRetryEntry(const Events::TaskStateChanged& event,
                              const std::wstring& installation_id);
  static void DeleteRetryEntry(const Events::TaskStateChanged& event);
  // Tasks folder + rtid + ".task.report"; an rtid that is not a GUID is refused
  // (std::invalid_argument) and never becomes part of a path.
  static std::wstring RetryEntryPath(const Events::TaskStateChanged& event);

  // Field codecs of the entry file; the writers return the bytes written. The
  // readers never read past the file's end and refuse a count that the bytes
  // left cannot hold.
  static std::size_t WriteWideString(platform::fs::File& file, const std::wstring& text);
  static std::size_t WriteValue(platform::fs::File& file, std::uint32_t value);
  static std::size_t WriteValue(platform::fs::File& file, std::uint64_t value);
  static void ReadWideString(platform::fs::File& file, std::wstring& text);
  static void ReadValue(platform::fs::File& file, std::uint32_t& value);
  static void ReadValue(platform::fs::File& file, std::uint64_t& value);

 private:
  // Removes entries left half-written by an interrupted add.
  void RemovePartialEntries();

  TaskStateHandler on_task_state_changed_;
  // Orders adds against the clean-up of half-written entries in this process.
  std::mutex retry_write_lock_;
};

}  // namespace VELTA
