#include "platform/base/testing/host_root_test.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/base/environment.h"
#include "platform/base/host_root.h"
#include "platform/base/os_identity.h"
#include "platform/base/time.h"

namespace platform::testing {

namespace {
void ResetPlatformState() {
  ResetOsIdentity();
  SetClock(nullptr);
  ResetEnvironment();
}
}  // namespace

ScopedHostRoot::ScopedHostRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "velta-host-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary host root");
  root_ = templ;
  std::filesystem::create_directories(root_ / "c");
  if (const char* prev = std::getenv("VELTA_HOST_ROOT")) {
    had_env_ = true;
    previous_env_ = prev;
  }
  setenv("VELTA_HOST_ROOT", root_.c_str(), 1);
  SetHostRoot(root_);
  ResetPlatformState();
}

ScopedHostRoot::~ScopedHostRoot() {
  SetHostRoot(std::nullopt);
  if (had_env_) {
    setenv("VELTA_HOST_ROOT", previous_env_.c_str(), 1);
  } else {
    unsetenv("VELTA_HOST_ROOT");
  }
  ResetPlatformState();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void HostRootTest::SetUp() { scoped_ = std::make_unique<ScopedHostRoot>(); }

void HostRootTest::TearDown() { scoped_.reset(); }

}  // namespace platform::testing
