/*
 * Starts the storage engine for one folder and leaves a writer session with the database open, the
 * state that the class's transactions and read-only sessions rely on. The destructor takes the
 * same chain down from the other end.
 */
#include "velta/sandbox/sandbox_database.h"

#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"

namespace VELTA::BL {

namespace {
constexpr std::uint32_t kCheckpointDepthMax = 0x500000;
}

SandboxDatabase::SandboxDatabase(const std::wstring& folder) {
  const std::string narrow = platform::WideToAnsi(folder);
  const std::string logs = narrow + "logs\\";
  path_ = narrow + "sandbox.db";
  platform::fs::CreateDirectories(folder);
  instance_ = JetBlue::Instance::Create();
  JetBlue::Parameters parameters(instance_);
  parameters.SetLogFilePath(logs);
  parameters.SetSystemPath(logs);
  parameters.SetTempPath(logs);
  // Recovery settings and paths go in ahead of Init because the engine takes them when it starts.
  parameters.SetRecovery(true);
  parameters.SetCircularLog(true);
  parameters.SetCreatePathIfNotExist(true);
  JetBlue::Instance::Init(instance_);
  parameters.SetCheckpointDepthMax(kCheckpointDepthMax);
  session_.emplace(instance_);
  session_->CreateDatabase<Sandbox::Db::Schema>(path_);
  database_ = session_->OpenDatabase(path_);
}

SandboxDatabase::~SandboxDatabase() {
  // The database belongs to the session and the session to the instance, so each is released
  // before its owner.
  database_.reset();
  session_.reset();
  instance_.reset();
}

}  // namespace VELTA::BL
