// The remove-file task (0x1001): deletes files named by path or found in a
// folder by their hash, each backed up into the quarantine first; a file
// that is open or denied is deleted at the next restart. Every file handled
// gives a result line and, unless the task is the central server's
// (category 4), a product event from the state commit.
#pragma once

#include <cstdint>
#include <string>

#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct RemoveFileResult;
}

namespace VELTA::BL {

class RemoveFileTask : public TaskImpl<0x1001, NormalPriorityTaskTrait> {
 public:
  explicit RemoveFileTask(const TaskCreation& creation);

 protected:
  void Run() override;
  void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) override;

 private:
  void Work();
  // Appends one result line; 0 when the file is gone or will be at restart.
  std::uint32_t RemoveOne(const std::wstring& file, const std::wstring& hash,
                          std::int32_t algorithm);
  // Calls `each` for every file of the folder (and of its sub-folders when
  // recursive), with a cancellation point after each.
  template <class Each>
  void Walk(const std::wstring& folder, bool recursive, Each&& each);
  Settings::RemoveFileResult& Result() const;
  bool MatchHash(const std::wstring& file, const std::wstring& hash, std::int32_t algorithm);

  bool check_sco_ = true;
  bool failed_ = false;
  bool skipped_ = false;
};

}  // namespace VELTA::BL
