// The update engine as the update tasks drive it: an engine task made from
// the settings record and the task parameters runs once with one observer;
// around each run a subscriber checks every component the engine installs.
// The observer's methods are those of the engine's nine observer interfaces
// (progress, journal, state, received files, base and patch downloads,
// legacy result code, Quishell result, end-of-life components).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/ozu/service_locator.h"
#include "velta/updates/updater_settings.h"

namespace updater {

using result_t = std::uint32_t;

inline constexpr result_t kStopRequested = 0x80000051u;    // progress and state answers
inline constexpr result_t kEngineException = 0x80000072u;  // an exception inside a run
inline constexpr result_t kSelfUpdateRejected = 0x20420001u;
inline constexpr result_t kUnspecifiedError = 0x8000004Bu;

inline bool Failed(result_t result) {
  return (result & 0x80000000u) != 0;
}

struct ProgressRecord {
  std::uint32_t stage = 0;
  std::uint32_t progress = 0;
  std::uint32_t downloaded_bytes = 0;
};

// One file the engine received: status 0 unchanged; type 0, 2, 3 bases and
// configuration, 1 a patch; the fix name of a patch.
struct ReceivedFile {
  std::wstring name;
  std::uint32_t status = 0;
  std::uint32_t type = 0;
  std::wstring fix_name;
};
struct FileCategory {
  std::wstring name;
  std::vector<ReceivedFile> files;
};

struct PatchDescriptor {
  std::wstring name;      // the patch file's name
  std::wstring fix_name;  // "MP{...}", "CF{...}" or "CFRECALL{...}"
};
using PatchProperties = std::map<std::wstring, std::wstring>;  // "KBURL", ...

// A component the engine has installed: its files and where they went (the
// folder ends with a separator).
struct InstalledFile {
  std::wstring name;
  std::wstring folder;
};
struct InstalledComponent {
  std::wstring id;
  std::vector<InstalledFile> files;
};

class IUpdateObserver {
 public:
  virtual ~IUpdateObserver() = default;
  // IUpdateProgressObserver
  virtual result_t progress(const ProgressRecord& record) = 0;
  // IUpdateJournalObserver
  virtual result_t PublishMessage(std::uint32_t code, const std::wstring& param1,
                                  const std::wstring& param2) = 0;
  virtual result_t PublishResult(std::uint32_t code, const std::wstring& message) = 0;
  // IUpdateStateObserver: 1 a source was selected (its text), 4 a module was
  // downloaded (its name); 2, 3 and 5 carry nothing the product reads.
  virtual result_t StateNotification(int which, const std::wstring& text) = 0;
  // IReceivedFilesObserver3
  virtual result_t ObserveReceivedFiles(const std::vector<FileCategory>& categories) = 0;
  // IDownloadFilesObserver
  virtual result_t ShouldDownloadBase(const ReceivedFile& file) = 0;
  // IDownloadPatchesObserver: 0 download, 1 skip.
  virtual result_t ShouldDownloadPatch(const PatchDescriptor& patch,
                                       const PatchProperties& properties) = 0;
  // ICoreResultCodeObserver
  virtual result_t PublishTaskLegacyResultCode(std::uint32_t code, const std::wstring& message) = 0;
  // IQuishellResultObserver
  virtual result_t ObserveQuishellResult(std::int32_t code) = 0;
  // IEolComponentsObserver
  virtual result_t VisitEolComponentsList(const std::vector<std::string>& names) = 0;
};

class IUpdateEvents {
 public:
  virtual ~IUpdateEvents() = default;
  // 0 when the component is usable, else the failure code.
  virtual result_t CheckInstalledComponent(const InstalledComponent& component) = 0;
};

class IEngineTask {
 public:
  virtual ~IEngineTask() = default;
  virtual result_t Run(IUpdateObserver& observer) = 0;
};

enum class EngineTaskKind { kSelfUpdate, kBasesUpdate };

class IUpdateEngine {
 public:
  virtual ~IUpdateEngine() = default;
  // IUpdateEventsSubscription
  virtual result_t Subscribe(IUpdateEvents* events) = 0;
  virtual result_t Unsubscribe(IUpdateEvents* events) = 0;
  // The factory of engine tasks; a failure answers null with *result set.
  // `services` is the update task's locator: the task takes the product's
  // services from it (see updater_services.h) and holds it while it lives.
  virtual std::unique_ptr<IEngineTask> CreateTask(EngineTaskKind kind,
                                                  const UpdaterSettings& settings,
                                                  const EngineTaskParameters& parameters,
                                                  ozu::IServiceLocator* services,
                                                  result_t* result) = 0;
};

// The engine of this service: sources are folders ("C:\...", "file:///C:/..."),
// HTTP(S) servers ("http://host:port/...", through the run's proxy when the
// source asks for one) and the management server (through the file-transfer
// bridge); see folder_update_engine.cpp for the index it reads. `variables`
// expands the %Name% forms of the settings record.
std::shared_ptr<IUpdateEngine> CreateUpdateEngine(std::map<std::wstring, std::wstring> variables);

}  // namespace updater
