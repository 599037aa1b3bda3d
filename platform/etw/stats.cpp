#include "platform/etw/stats.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "platform/base/file_mode.h"
#include "platform/etw/session_store.h"

namespace platform::etw {

namespace {

constexpr std::size_t kPage = 4096;
static_assert(sizeof(SessionCounters) <= kPage);

// The pages this process has mapped, in one reserved stretch of address
// space: at most kMaxMappings of one page each, however many sessions come
// and go. A slot is only ever mapped over, never unmapped, so a pointer
// handed out earlier stays valid memory whatever happens to its session.
class Mappings {
 public:
  SessionCounters* Find(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
      if (slot.path == path) {
        slot.used = ++clock_;
        return At(&slot);
      }
    }
    return Map(path);
  }

 private:
  struct Slot {
    std::filesystem::path path;  // empty while free
    std::uint64_t used = 0;
  };

  SessionCounters* At(Slot* slot) {
    return reinterpret_cast<SessionCounters*>(base_ + (slot - slots_.data()) * kPage);
  }

  // A free slot, else the least recently used one whose session is gone
  // (its file removed at STOP); never one of a live session.
  Slot* Reusable() {
    Slot* best = nullptr;
    for (auto& slot : slots_) {
      if (slot.path.empty()) return &slot;
      std::error_code ec;
      if (std::filesystem::exists(slot.path, ec)) continue;
      if (!best || slot.used < best->used) best = &slot;
    }
    return best;
  }

  SessionCounters* Map(const std::filesystem::path& path) {
    if (!base_) {
      void* region = ::mmap(nullptr, kPage * kMaxMappings, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (region == MAP_FAILED) return nullptr;
      base_ = static_cast<std::uint8_t*>(region);
    }
    // Ours and owner-only (another account's file is refused), and exactly
    // one page: a short file would end the process with SIGBUS on the first
    // count.
    const int fd = OpenWithMode(path, O_RDWR, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    const bool whole = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == kPage;
    Slot* slot = whole ? Reusable() : nullptr;
    void* page = MAP_FAILED;
    if (slot) {
      page = ::mmap(At(slot), kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    }
    ::close(fd);
    if (page == MAP_FAILED) {
      // A failed MAP_FIXED may have taken the old mapping: the slot is free again.
      if (slot) Release(slot);
      return nullptr;
    }
    slot->path = path;
    slot->used = ++clock_;
    return At(slot);
  }

  void Release(Slot* slot) {
    ::mmap(At(slot), kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    slot->path.clear();
  }

  std::mutex mutex_;
  std::uint8_t* base_ = nullptr;
  std::array<Slot, kMaxMappings> slots_;
  std::uint64_t clock_ = 0;
};

Mappings& TheMappings() {
  static auto* mappings = new Mappings;  // pointers into it outlive static destruction
  return *mappings;
}

}  // namespace

std::string StatsFileName(std::uint64_t incarnation) {
  char name[32];
  std::snprintf(name, sizeof(name), "s%016llx.stats", static_cast<unsigned long long>(incarnation));
  return name;
}

bool CreateStats(std::uint64_t incarnation) {
  const auto path = EtwRunDir() / StatsFileName(incarnation);
  const int fd = OpenWithMode(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, kPage) == 0;
  ::close(fd);
  return ok;
}

void RemoveStats(std::uint64_t incarnation) {
  std::error_code ec;
  std::filesystem::remove(EtwRunPath() / StatsFileName(incarnation), ec);
}

SessionCounters* Counters(std::uint64_t incarnation) {
  return TheMappings().Find(EtwRunPath() / StatsFileName(incarnation));
}

}  // namespace platform::etw
