// The scan-autostart command: one enumeration of the host's autostart
// entries as a temporary task, and the counters of its result.
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/task_commands.h"
#include "agent/temporary_task.h"
#include "settings/tasks/forensic_result.h"
#include "settings/tasks/task_settings.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;
namespace tasks = VELTA::Shell::Tasks;

// The command has no options of its own; the empty group only supplies its heading.
po::options_description ScanAutostartOptions() {
  return options::Group("Scan autostart entries");
}

// Sends default settings as a task record and prints the counters that come back. The parsed
// options are not read.
int ScanAutostartCommand(po::variables_map&) {
  VELTA::SystemMonitorAgentController controller;
  // A refusal shows in the status of the next call.
  controller.RegisterTrustedClient();
  tasks::TemporaryTaskRequest request;
  request.type = 0x100F;
  request.name = L"scan-autostart@agent=1";
  request.description = L"scan-autostart:agent";
  request.settings = tasks::TaskRecordBlob(vs::AutoStartScanSettings{});
  // Waits without a time limit, as the counters exist only once the enumeration has ended.
  request.wait = tasks::TaskWait::Infinite;
  // The lambda gets the decoded result record, and its return value is the code for a result that
  // arrived.
  return tasks::RunRecordTask<vs::AutoStartScanResult>(
      controller, request, [](const vs::AutoStartScanResult& result) {
        std::wstring text;
        text += L"Error  : " + std::to_wstring(result.SystemErrorCode) + L"\n";
        text += L"Comment: " + result.Comment + L"\n";
        // A line of 89 signs parts the status from the counters.
        text += std::wstring(89, L'=') + L"\n";
        text += L"Find items: " + std::to_wstring(result.FoundItemsCount) + L"\n";
        text += L"Processed items: " + std::to_wstring(result.ProcessedItemsCount) + L"\n";
        text += L"Processed fileless items: " + std::to_wstring(result.FilelessItemsCount) + L"\n";
        text += L"Processed file items: " + std::to_wstring(result.FileItemsCount) + L"\n";
        text += L"Failed items: " + std::to_wstring(result.ErrorItemsCount);
        PrintMessageW(text);
        // Success means that a result was received and printed; the scan's own error code shows
        // only in the text.
        return rc::Success;
      });
}

}  // namespace agent
