// The autostart scan task (0x100F): walks the autorun areas with the audit
// collectors' scanner, collects every distinct executable the entries start,
// describes each (digests, image record from the cache or the provider) and
// publishes one AutoStartEntry event per executable to the broker proxy. The
// result only counts what happened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tool/system/concurrency.h"
#include "tool/system_audit/autoruns/area_scanner.h"
#include "velta/tasks/task.h"

namespace system_audit::autoruns {
struct entry;
}
namespace VELTA::Settings {
struct AutoStartScanResult;
}

namespace VELTA::BL {

// The options of the task's area scan and of the autostart entries
// publisher's: areas 1 to 17, 20, 18, 19, the location flags 0x40000003 (the
// current user's registry locations, not every user's hives), one thread.
system_audit::area_scanner::options MakeAutorunsScanOptions();

class AutoStartScanTask : public TaskImpl<0x100F, LowPriorityTaskTrait> {
 public:
  struct Executable {
    std::wstring image_path;
    std::wstring command_line;
    bool on_disk = false;
    std::vector<std::uint8_t> md5;
    std::vector<std::uint8_t> sha256;
    // By image path, command line, then the on-disk flag (false first).
    bool operator<(const Executable& other) const;
  };
  struct ScanContext {
    std::mutex mutex;
    std::set<Executable> executables;
    Concurrency::cancellation_token token;
    std::function<void(std::uint32_t)> area_callback;
  };

  explicit AutoStartScanTask(const TaskCreation& creation);
  ~AutoStartScanTask() override;

  // The area scanner's item callback: the context is a ScanContext.
  static bool ProcessItemCallback(void* context, const system_audit::autoruns::entry& entry);
  // Five more percent at every change of area.
  void OnAreaChanged(std::uint32_t area);

 protected:
  void Run() override;
  // The area scan over the context; false when it was stopped.
  virtual bool ScanAreas(ScanContext& context);

 private:
  void Work();
  void Describe(Executable& executable);
  Settings::AutoStartScanResult& Result() const;

  std::atomic<std::uint32_t> last_area_{0};
  std::atomic<std::uint16_t> progress_{0};
};

}  // namespace VELTA::BL
