// The execute-command task (0x1004): starts one program from a command line,
// optionally as the task's 'Run As' account, waits for it to end and keeps what
// it wrote to its standard output and error as two files of the tasks folder,
// named by uuids in the result. A stop ends the wait, not the program.
#pragma once

#include <cstdint>
#include <string>

#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct ExecuteCommandResult;
}

namespace VELTA::BL {

// Encloses the text in double quotes when it holds a blank. A text already
// enclosed in quotes stays as it is.
std::wstring QuoteIfBlank(const std::wstring& text);
// The executable as QuoteIfBlank gives it, then, when there are arguments,
// one blank and the arguments unchanged.
std::wstring BuildCommandLine(const std::wstring& executable, const std::wstring& arguments);

class ExecuteCommandTask : public TaskImpl<0x1004, NormalPriorityTaskTrait> {
 public:
  explicit ExecuteCommandTask(const TaskCreation& creation);

 protected:
  void Run() override;
  void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) override;

 private:
  void Work();
  Settings::ExecuteCommandResult& Result() const;

  std::uint32_t pid_ = 0;
};

}  // namespace VELTA::BL
