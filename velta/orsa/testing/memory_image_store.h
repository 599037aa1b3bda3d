// An image store held in memory, for benchmarks and fuzzing where the
// persistent cache would measure the database instead of the serializer.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "velta/orsa/image_reports.h"

namespace VELTA::Messages::OrsaServer::testing {

class MemoryImageStore : public ImageStore {
 public:
  void Add(const system_audit::image_info& record) {
    std::lock_guard lock(mutex_);
    records_[record.image_hash()] = record;
  }
  void UnmarkAll() {
    std::lock_guard lock(mutex_);
    marked_.clear();
  }

  bool Find(const ImageHash& hash, system_audit::image_info& record) override {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(hash);
    if (found == records_.end()) return false;
    record = found->second;
    record.set_sent(marked_.count(hash) != 0);
    return true;
  }
  bool IsMarked(const ImageHash& hash) override {
    std::lock_guard lock(mutex_);
    return marked_.count(hash) != 0;
  }
  void Mark(const system_audit::image_info& record) override {
    std::lock_guard lock(mutex_);
    records_.emplace(record.image_hash(), record);
    marked_.insert(record.image_hash());
  }

 private:
  std::mutex mutex_;
  std::map<ImageHash, system_audit::image_info> records_;
  std::set<ImageHash> marked_;
};

}  // namespace VELTA::Messages::OrsaServer::testing
