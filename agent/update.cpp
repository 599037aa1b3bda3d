// The update command: one update of the bases, or of the bases and the
// program modules, as a temporary task; the update's result code becomes the
// exit code.
#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/task_commands.h"
#include "agent/temporary_task.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/update_task_settings.h"
#include "velta/detail/settings_signals.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;
namespace tasks = VELTA::Shell::Tasks;

po::options_description UpdateOptions() {
  po::options_description group = options::Group("Update options");
  group.add_options()                                                   //
      ("update", options::Text(), "Update management <bases|modules>")  //
      ("source", options::WideText(), "Update source <QV|Cvn|custom folder or address>");
  return group;
}

// Folds the update's result code into the agent's exit codes, several to one: 3, 6, 22 and 28 all
// give -206. The default branch takes the run from 43 to 51 as one group, so 47 gives -234, while
// a code with no case, such as 40, ends as UnexpectedError.
int UpdateExitCode(std::uint32_t update_code) {
  switch (update_code) {
    case 0:
      return 0;
    case 2:
      return 8;
    case 3:
    case 6:
    case 22:
    case 28:
      return -206;
    case 9:
    case 29:
    case 30:
    case 31:
    case 33:
    case 34:
    case 38:
      return -209;
    case 10:
      return 200;
    case 12:
    case 39:
      return -236;
    case 32:
    case 41:
    case 42:
      return -232;
    default:
      if (update_code >= 43 && update_code <= 51) return -234;
      return rc::UnexpectedError;
  }
}

namespace {

constexpr DWORD kPeriodMs = 1000;
constexpr std::int16_t kUnknownTask = 102;

// Rounds of the period until the final state is reported, the service no
// longer knows the task or its runtime information cannot be read.
void WaitForUpdate(VELTA::SystemMonitorAgentController& controller,
                   tasks::TaskSynchronizer& synchronizer) {
  while (!synchronizer.Wait(kPeriodMs)) {
    std::vector<std::uint8_t> bytes;
    const std::int16_t status = controller.GetTaskRuntimeInfo(synchronizer.TaskIdText(), bytes);
    // A task the service no longer knows is an ordinary end of the wait, so it is not logged as a
    // failure.
    if (status == kUnknownTask) return;
    if (status != 0) {
      AGENT_LOG(200) << "get task runtime info failed: status=" << Hex(status);
      return;
    }
    // The state is read for the log alone; the loop ends through Wait() or a non-zero status, not
    // through this value.
    const auto info = tasks::ReadTaskRecord<vs::TaskRuntimeInfo>(bytes);
    AGENT_LOG(400) << "current state=" << VELTA::BL::TaskStateName(info.CurrentState);
  }
}

}  // namespace

// Turns the options into task settings, registers with the service and runs the task, with
// WaitForUpdate doing the waiting. An invalid type is refused before the service is contacted.
int UpdateCommand(po::variables_map& vm) {
  const std::string kind = TextOption(vm, "update");
  const bool modules = EqualsNoCase(kind, "modules");
  if (!modules && !EqualsNoCase(kind, "bases")) {
    PrintMessage("failed: Invalid update type. should be 'bases' or 'modules'");
    return rc::InvalidArgument;
  }
  vs::UpdateBasesSettings settings;
  // Both module switches follow the one word: "modules" sets them and "bases" clears them. The
  // same settings type serves both kinds of update.
  settings.ModulesSettings.CheckModulesUpdates = modules;
  settings.ModulesSettings.InstallCriticalUpdates = modules;
  const std::wstring source = WideOption(vm, "source");
  // With no source given, SourceOptions keeps its defaults, including the fallback switch set
  // below.
  if (!source.empty()) {
    auto& options = settings.CommonSettings.SourceOptions;
    if (platform::EqualsNoCase(source, L"QV")) {
      options.SourceType = vs::UpdateSourceType::UpdateServers;
    } else if (platform::EqualsNoCase(source, L"Cvn")) {
      options.SourceType = vs::UpdateSourceType::ManagementServer;
    } else {
      // Anything but the two keywords, which match in any letter case, is passed on as typed as
      // the address of a single enabled custom source.
      options.SourceType = vs::UpdateSourceType::Custom;
      vs::UpdateCustomSource custom;
      custom.Url = source;
      custom.Enabled = true;
      options.CustomSources.push_back(std::make_shared<vs::UpdateCustomSource>(custom));
    }
    // A source named by the user is used without the fallback, whichever of the three kinds it is.
    options.UseQVServersWhenUnavailable = false;
  }

  VELTA::SystemMonitorAgentController controller;
  // Status 9 is told apart as a refusal; any other non-zero status is reported as an unavailable
  // service.
  if (const std::int16_t status = controller.RegisterTrustedClient(); status != 0) {
    PrintMessage(status == 9 ? "Access Denied" : "Service is unavailable");
    return status == 9 ? rc::AccessDenied : rc::UnexpectedError;
  }
  tasks::TemporaryTaskRequest request;
  request.type = 0x1009;
  request.name = L"update-bases@agent=1";
  request.description = L"update-bases:agent";
  // The settings are serialised here, so they must be complete by this line; later edits to the
  // object would not reach the task.
  request.settings = tasks::TaskRecordBlob(settings);
  request.wait = tasks::TaskWait::Custom;
  // The controller is captured by reference, so the wait must run while this function is still
  // active.
  request.custom_wait = [&](tasks::TaskSynchronizer& synchronizer) {
    AGENT_LOG(400) << "task was scheduled: wait period=" << kPeriodMs;
    WaitForUpdate(controller, synchronizer);
  };
  return tasks::RunRecordTask<vs::UpdateBasesResult>(
      controller, request, [](const vs::UpdateBasesResult& result) {
        PrintMessageW(L"Error      : " + std::to_wstring(result.SystemErrorCode) +
                      L"\nComment    : " + result.Comment + L"\nUpdate Code: " +
                      std::to_wstring(result.ErrorCode) + L"\nUpdated    : " +
                      (result.NothingToUpdate ? L"nothing to update" : L"yes"));
        // ErrorCode alone decides the exit code; SystemErrorCode is only printed.
        return UpdateExitCode(result.ErrorCode);
      });
}

}  // namespace agent
