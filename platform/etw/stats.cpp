#include "platform/etw/stats.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/etw/session_store.h"

namespace platform::etw {

namespace {
constexpr std::size_t kPage = 4096;
}

std::string StatsFileName(std::uint64_t incarnation) {
  char name[32];
  std::snprintf(name, sizeof(name), "s%016llx.stats", static_cast<unsigned long long>(incarnation));
  return name;
}

bool CreateStats(std::uint64_t incarnation, mode_t mode) {
  const auto path = EtwRunDir() / StatsFileName(incarnation);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  const bool ok = ::ftruncate(fd, kPage) == 0;
  ::close(fd);
  return ok;
}

void RemoveStats(std::uint64_t incarnation) {
  std::error_code ec;
  std::filesystem::remove(EtwRunDir() / StatsFileName(incarnation), ec);
}

SessionCounters* Counters(std::uint64_t incarnation) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, SessionCounters*> maps;
  const auto path = EtwRunDir() / StatsFileName(incarnation);
  std::lock_guard lock(mutex);
  auto it = maps.find(path);
  if (it != maps.end()) return it->second;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void* page = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kPage) {
    page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (page == MAP_FAILED) return nullptr;
  auto* counters = static_cast<SessionCounters*>(page);
  maps[path] = counters;
  return counters;
}

}  // namespace platform::etw
