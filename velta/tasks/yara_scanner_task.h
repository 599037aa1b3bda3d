// The YARA scan task (0x1007): compiles the rule files of the archive its
// settings carry into one classifier and classifies with it the files of the
// configured folders (or of every drive) and the memory dumps of selected
// processes. Every object with a matched rule is reported with the rules,
// their metas and string matches, and its size and hashes (files) or the
// backup that keeps its dump (processes). The run's rules folder is its own
// and goes with the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "settings/tasks/yara_result.h"
#include "tool/system_audit/yara_classifier.h"
#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct YaraScannerSettings;
}  // namespace VELTA::Settings

namespace VELTA::BL {

class file_enumerator;

// The Origin of every reported rule.
inline constexpr const wchar_t* kYaraRuleOrigin = L"D0A44D79-0DAF-4E08-B22C-02D625718F7D";
// The bounds of a rule archive: entries, and bytes declared and written.
inline constexpr std::uint64_t kMaxRuleArchiveEntries = 10000;
inline constexpr std::uint64_t kMaxRuleArchiveBytes = 256ull << 20;
// The minidump type of the process scans.
inline constexpr DWORD kYaraDumpType = 0x1826;

class YaraScannerTask : public TaskImpl<0x1007, NormalPriorityTaskTrait> {
 public:
  struct ScannedFile {
    std::wstring path;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> md5;
    std::vector<std::uint8_t> sha256;
  };
  struct FileScanRecord {
    ScannedFile file;
    system_audit::yara::scan_context context;
  };
  struct MemoryScanRecord {
    std::wstring object_name;  // the process's image path
    std::uint64_t size = 0;    // of the stored archive; 0 when the backup failed
    std::wstring uuid;         // of the stored archive; zeros when the backup failed
    system_audit::yara::scan_context context;
  };
  // Whether the process (id, image path) is to be scanned.
  using ProcessSelection = std::function<bool(std::uint32_t, const std::wstring&)>;

  explicit YaraScannerTask(const TaskCreation& creation);
  ~YaraScannerTask() override;

  // The reported form of one object's classification: every matched rule
  // in the classifier's order with the fixed Origin, its metas as text and
  // its string matches in Base64.
  static Settings::YaraScannerResult::ScanResult MakeScanResult(
      const std::wstring& object_name, const system_audit::yara::scan_context& context);
  // The word after a leading "rule" in the first 1024 bytes of the open file;
  // VELTA::ProductError 21 when the file is empty or does not begin so.
  static std::wstring ReadRuleName(HANDLE file);

 protected:
  void Run() override;

 private:
  void Work(const Settings::YaraScannerSettings& settings);
  std::wstring RulesFolder() const;
  std::wstring UnpackRules(const Settings::YaraScannerSettings& settings);
  void LoadClassifier(const std::wstring& folder);
  void ScanAllFiles();
  std::vector<FileScanRecord> ScanFiles(file_enumerator& files,
                                        const system_audit::yara::scan_context& context,
                                        const std::function<bool()>& stop);
  std::optional<FileScanRecord> ScanFile(const std::wstring& path,
                                         const system_audit::yara::scan_context& context);
  std::vector<MemoryScanRecord> ScanProcesses(const ProcessSelection& select);
  void AppendMemoryResults(const std::vector<MemoryScanRecord>& records);
  system_audit::yara::scan_context MakeScanContext() const;
  Settings::YaraScannerResult& Result() const;

  const Settings::YaraScannerSettings* settings_ = nullptr;
  std::unique_ptr<system_audit::yara::classifier> classifier_;
};

}  // namespace VELTA::BL
