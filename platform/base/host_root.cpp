#include "platform/base/host_root.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/base/text.h"

namespace platform {

namespace {
std::mutex g_host_root_mutex;
std::optional<std::filesystem::path> g_override;
std::string g_environment_text;
std::optional<std::filesystem::path> g_from_environment;
}  // namespace

std::filesystem::path HostRoot() {
  {
    std::lock_guard lock(g_host_root_mutex);
    if (g_override) return *g_override;
  }
  const char* env = std::getenv("VELTA_HOST_ROOT");
  {
    std::lock_guard lock(g_host_root_mutex);
    // An absolute root from the environment names the same folder for as
    // long as the variable holds the same text: normalised once, not at
    // every call of every substitute.
    if (env && env[0] == '/' && g_from_environment && g_environment_text == env)
      return *g_from_environment;
  }
  std::filesystem::path root;
  if (env && *env) {
    root = env;
  } else {
    root = std::filesystem::current_path() / ".run" / "host";
  }
  std::filesystem::path normal = std::filesystem::absolute(root).lexically_normal();
  if (env && env[0] == '/') {
    std::lock_guard lock(g_host_root_mutex);
    g_environment_text = env;
    g_from_environment = normal;
  }
  return normal;
}

void SetHostRoot(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(g_host_root_mutex);
  if (root) root = std::filesystem::absolute(*root).lexically_normal();
  g_override = std::move(root);
}

std::optional<std::uint32_t> HostRootOwner() {
  struct stat st {};
  if (::stat(HostRoot().c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

std::filesystem::path HostDriveRoot(wchar_t drive_letter) {
  const wchar_t letter = ToLower(drive_letter);
  return HostRoot() / std::string(1, static_cast<char>(letter));
}

std::filesystem::path HostRunDir() {
  return HostRoot() / "run";
}

}  // namespace platform
