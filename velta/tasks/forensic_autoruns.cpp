// The autorun step of the forensic collection: one single-threaded scan of
// areas 1-19, the hives of every user included, each entry handed to
// OnAutorunEntry with the registry hints read first.
#include "tool/system/bl_log.h"
#include "tool/system_audit/autoruns/area_scanner.h"
#include "velta/tasks/get_forensic_task.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"

namespace VELTA::BL {

void GetForensicTask::CollectAutoruns() {
  namespace areas = system_audit::autoruns::areas;
  system_audit::area_scanner::options options;
  for (std::int32_t area = areas::logon; area <= areas::shell_extensions; ++area)
    options.areas.push_back(static_cast<areas::type>(area));
  options.flags = system_audit::area_scanner::options::all_users |
                  system_audit::area_scanner::options::expand_system_root |
                  system_audit::area_scanner::options::search_path;
  options.multi_threaded = false;
  system_audit::area_scanner scanner(std::move(options), {});
  key_hint_ = ReadAutorunKeyHint();
  if (!key_hint_.empty())
    Log(500, "Forensic: autorun points scan, registry key hint = " + LogText(key_hint_));
  path_hint_ = ReadAutorunPathHint();
  if (!path_hint_.empty())
    Log(500, "Forensic: autorun points scan, path hint = " + LogText(path_hint_));
  TaskLog(500, "Enumerating autorun points...");
  scanner.scan(
      [this](void* context, const system_audit::autoruns::entry& entry) {
        return OnAutorunEntry(context, entry);
      },
      nullptr, GetCancellationToken());
  ThrowIfCanceled();
}

}  // namespace VELTA::BL
