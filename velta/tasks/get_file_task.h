// The get-file task (0x100C): finds one file by its path, or in a folder as
// the first file of the given hash, checks its hash and size and leaves it
// ready for upload. A network file, and a local file another process holds,
// is first copied to a temporary ".payload" file (the held one read through
// the sensor driver); that copy stays only when the task succeeds.
#pragma once

#include <cstdint>
#include <string>

#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct GetFileSettings;
struct GetFileResult;
}  // namespace VELTA::Settings

namespace VELTA::BL {

class TemporaryFileGuard;

class GetFileTask : public TaskImpl<0x100C, NormalPriorityTaskTrait> {
 public:
  explicit GetFileTask(const TaskCreation& creation);

 protected:
  void Run() override;
  // Event 53 with the retrieved path on Completed, else 54 with the asked
  // path; for every category. A missing or failing writer never keeps the
  // state from being committed.
  void CommitState(std::int32_t state, std::uint32_t error, const std::wstring& comment) override;

 private:
  Settings::GetFileSettings& GetSettings() const;
  Settings::GetFileResult& GetResult() const;
  void Work();
  void FolderMode(const Settings::GetFileSettings& settings, const std::wstring& folder);
  void FileMode(const Settings::GetFileSettings& settings, const std::wstring& path);
  // CheckFileReadable of `file`; a file another process holds is copied
  // through the driver into `temporary`, which becomes the working file.
  void ReadableOrCopied(const std::wstring& file, bool network, TemporaryFileGuard& temporary,
                        std::wstring& working);
  // The result of a file found: a share's file copied to a payload first,
  // the payload kept, the state Completed.
  void Retrieved(const std::wstring& path, const std::wstring& working, bool network,
                 TemporaryFileGuard& temporary, const std::wstring& comment);
  std::wstring HashText(const std::wstring& path, const Settings::GetFileSettings& settings);
};

}  // namespace VELTA::BL
