// The IOC scanner task (0x1006): unpacks the indicator documents of its
// settings into an owner-only working folder, compiles them, looks at the
// host phase by phase and records every matched document in its result; on
// matches it raises product event 31 and, with remediation actions, posts
// the matches to the remediation action center.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velta/tasks/ioc_match_recording.h"
#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct IocScannerSettings;
struct IocScannerResult;
}  // namespace VELTA::Settings

namespace VELTA::BL {

class IocScannerServices;

class IocScannerTask : public TaskImpl<0x1006, LowPriorityTaskTrait> {
 public:
  explicit IocScannerTask(const TaskCreation& creation);
  ~IocScannerTask() override;

  // The uuids of the loaded documents that have not matched yet.
  const PendingHunts& Pending() const { return pending_; }

 protected:
  void Run() override;

 private:
  class Host;
  void Work(std::wstring& folder);
  // Writes the archive into a new owner-only working folder and extracts it
  // there; the folder.
  std::wstring UnpackIocData(const std::vector<std::uint8_t>& data, std::wstring& folder);
  void LoadHunts(const std::wstring& folder, IocScannerServices* services);
  Settings::IocScannerResult& Result() const;

  std::shared_ptr<HuntMatcher> matcher_;
  PendingHunts pending_;
};

}  // namespace VELTA::BL
