// Pairs the process-creation reports of the user-mode API monitor with the
// sensor's process-creation events: a report waits here, keyed by its caller,
// until the creation event of the process it describes takes it, or the
// periodic clean-up drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace VELTA::BL {

// One process-creation report. Times are FILETIME values (100 ns since 1601).
struct StackBackTraceRecord {
  std::uint32_t kind = 9;  // process creation
  std::uint32_t caller_pid = 0;
  std::uint64_t caller_creation_time = 0;
  std::uint64_t created_creation_time = 0;
  std::wstring image_path;
  std::wstring arguments;
  std::wstring frames;  // the caller's stack frames joined with "|"
};

class StackBackTraceCache {
 public:
  // A report is dropped by the clean-up once it is this old (10 s).
  static constexpr std::uint64_t kMaxAge = 10ull * 10'000'000;

  explicit StackBackTraceCache(bool enabled) : enabled_(enabled) {
    map_.max_load_factor(1.0f);
    map_.rehash(8);
  }

  bool enabled() const { return enabled_; }

  // Keeps the report; the caller's list stays sorted by the created process's
  // creation time (reports of one creation time keep their order).
  void Add(StackBackTraceRecord record);
  // Takes the caller's oldest report whose process was created no later than
  // created_time. False when there is none (or the cache is off).
  bool Take(std::uint32_t caller_pid, std::uint64_t caller_creation_time,
            std::uint64_t created_time, StackBackTraceRecord* out);

  // Drops the reports at least kMaxAge old at now (FILETIME); logs each
  // caller's count. Gives the number of callers left.
  std::size_t CleanUp(std::uint64_t now);

  std::size_t CallerCount() const;

 private:
  struct Key {
    std::uint32_t pid;
    std::uint64_t creation_time;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  const bool enabled_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::vector<StackBackTraceRecord>, KeyHash> map_;
};

// The 32-bit FNV-1a hash of the bytes.
std::uint32_t Fnv1a32(const void* data, std::size_t size);

}  // namespace VELTA::BL
