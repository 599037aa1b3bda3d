/*
 * Lets a program load pindra.dll and play the installer for it. Call runs an export on the install
 * session; while it runs, the action runner set in the constructor puts requested actions in
 * scheduled_, and Call then plays them one by one and adds the outcomes to deferred_. The library
 * finds two C functions in this program, one for its clock and one for its test points, and the
 * second shares a mutex-guarded function with SetTestPoint.
 */
#include "installer/ca/pindra/testing/installer_host.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/base/text.h"
#include "platform/base/time.h"

using platform::WideToUtf8;
#include "platform/module/module.h"

namespace installer::testing {
namespace {

// The clock the libraries take: whatever clock this program has in force.
class ProgramClock : public platform::Clock {
 public:
  // CurrentClock is asked at every reading, so a clock set later takes effect at once.
  std::uint64_t NowFileTime() override { return platform::CurrentClock()->NowFileTime(); }
  std::uint64_t TickCountMs() override { return platform::CurrentClock()->TickCountMs(); }
};

// Built on first use, so it is ready whatever the order of static initialisation.
std::mutex& TestPointMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::wstring_view)>& TestPoint() {
  static std::function<void(std::wstring_view)> action;
  return action;
}

}  // namespace

void SetTestPoint(std::function<void(std::wstring_view point)> action) {
  std::lock_guard lock(TestPointMutex());
  TestPoint() = std::move(action);
}

}  // namespace installer::testing

// The hooks of installer/ca/common/test_hooks.h, found by the libraries in
// this program.
extern "C" __attribute__((visibility("default"))) platform::Clock* VeltaCustomActionTestClock() {
  static installer::testing::ProgramClock clock;
  return &clock;
}

extern "C" __attribute__((visibility("default"))) void VeltaCustomActionTestPoint(
    const wchar_t* point) {
  // The action is copied under the lock and run outside it, so it may itself call SetTestPoint;
  // the mutex is not recursive.
  std::function<void(std::wstring_view)> action;
  {
    std::lock_guard lock(installer::testing::TestPointMutex());
    action = installer::testing::TestPoint();
  }
  if (action) action(point);
}

namespace installer::testing {

namespace msi = platform::msi;

InstallerHost::InstallerHost(const std::filesystem::path& database)
    : session_(msi::host::CreateSession(database)) {
  msi::host::SetActionRunner(session_, [this](std::wstring_view action) {
    // The data is the property named after the action, read now because it may change before Call
    // plays the action.
    if (do_action_result_ == 0)
      scheduled_.emplace_back(action, msi::host::Property(session_, action));
    return do_action_result_;
  });
}

InstallerHost::~InstallerHost() {
  msi::MsiCloseHandle(session_);
  if (module_) platform::FreeLibrary(static_cast<platform::HMODULE>(module_));
}

void InstallerHost::SetProperty(const std::wstring& name, const std::wstring& value) {
  msi::MsiSetPropertyW(session_, name.c_str(), value.c_str());
}

std::wstring InstallerHost::Property(const std::wstring& name) const {
  return msi::host::Property(session_, name);
}

InstallerHost::Action InstallerHost::Export(const char* name) {
  if (!module_) {
    module_ = platform::LoadLibrary(L"pindra.dll");
    if (!module_) throw std::runtime_error("pindra.dll cannot be loaded");
  }
  auto action = platform::GetProcAddressAs<Action>(static_cast<platform::HMODULE>(module_), name);
  if (!action) throw std::runtime_error(std::string("pindra.dll does not export ") + name);
  return action;
}

UINT InstallerHost::Call(const char* export_name) {
  const UINT result = Export(export_name)(session_);
  // The queue is emptied before the runs, so the next Call does not repeat them. They run even
  // when the export returned a failure.
  auto scheduled = std::move(scheduled_);
  scheduled_.clear();
  for (const auto& [action, data] : scheduled) {
    Deferred run{action, data, msi::ERROR_FUNCTION_NOT_CALLED, {}};
    // The package's own actions (rollback twins) are not the library's.
    const std::string name = WideToUtf8(action);
    if (platform::GetProcAddress(static_cast<platform::HMODULE>(module_), name.c_str()))
      run.result = CallDeferred(name.c_str(), data, &run.log);
    deferred_.push_back(std::move(run));
  }
  return result;
}

UINT InstallerHost::CallDeferred(const char* export_name, const std::wstring& data,
                                 std::vector<std::wstring>* log) {
  Action action = Export(export_name);
  const msi::MSIHANDLE deferred = msi::host::CreateDeferredSession(data);
  const UINT result = action(deferred);
  // The log belongs to the deferred session, so it is read before the handle is closed.
  if (log) *log = Texts(msi::host::LogLines(deferred));
  msi::MsiCloseHandle(deferred);
  return result;
}

std::vector<std::wstring> InstallerHost::Log() const {
  return Texts(msi::host::LogLines(session_));
}

std::vector<std::wstring> InstallerHost::Texts(const std::vector<std::wstring>& lines) {
  std::vector<std::wstring> texts;
  for (const std::wstring& line : lines) {
    // "(1:2) [x]: Done" has "]: " at 8, and skipping its 3 characters leaves "Done".
    const auto head = line.find(L"]: ");
    texts.push_back(head == std::wstring::npos ? line : line.substr(head + 3));
  }
  return texts;
}

}  // namespace installer::testing
