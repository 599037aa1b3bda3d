// The four quarantine tasks over the quarantine storage: add a file (named
// by path or found in a folder by its hash), restore an object, delete one,
// and get one as a new file under the tasks folder.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "velta/tasks/task.h"

namespace VELTA::BL {

// A store code as a quarantine task's result code: 317 gives 1168, 320
// gives 183, every other code 1287.
std::uint32_t QBErrorToWin32(std::int32_t code);

// What the four share: the run frame with the store-error handler first.
template <std::int32_t Code>
class QuarantineTask : public TaskImpl<Code, NormalPriorityTaskTrait> {
 public:
  using TaskImpl<Code, NormalPriorityTaskTrait>::TaskImpl;

 protected:
  // True when the error was a store error (committed Failed with its code).
  bool HandleStoreError(std::exception_ptr error);
};

class QuarantineAddTask : public QuarantineTask<0x1002> {
 public:
  using QuarantineTask::QuarantineTask;

 protected:
  void Run() override;
  void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) override;

 private:
  void Work();
};

class QuarantineRestoreTask : public QuarantineTask<0x1003> {
 public:
  using QuarantineTask::QuarantineTask;

 protected:
  void Run() override;

 private:
  void Work();
  std::wstring RestoreLocal(std::int64_t id, const std::wstring& path, std::int32_t action,
                            std::int32_t location);
  std::wstring RestoreToNetworkPath(std::int64_t id, const std::wstring& source);
};

class QuarantineDeleteTask : public QuarantineTask<0x100B> {
 public:
  using QuarantineTask::QuarantineTask;

 protected:
  void Run() override;
};

class QuarantineGetTask : public QuarantineTask<0x100D> {
 public:
  using QuarantineTask::QuarantineTask;

 protected:
  void Run() override;
};

}  // namespace VELTA::BL
