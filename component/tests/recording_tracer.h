// A tracer that keeps every record it is handed, for assertions.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "component/ozu/service_locator.h"
#include "component/ozu/trace.h"

namespace ozu::testing {

class RecordingTracer : public Object<RecordingTracer, ITracer> {
 public:
  std::uint32_t min_level = 0;  // records above this level are refused
  std::uint32_t max_level = 1000;
  std::vector<std::uint32_t> levels;
  std::vector<std::string> records;
  std::vector<std::size_t> grow_sizes;
  bool refuse_growth = false;

  result_t CreateRecord(std::uint32_t level, char** record, std::size_t size) override {
    if (*record != nullptr) {
      grow_sizes.push_back(size);
      if (refuse_growth) return result::kOutOfMemory;
      void* block = std::realloc(*record, size);
      if (!block) return result::kOutOfMemory;
      *record = static_cast<char*>(block);
      return result::kOk;
    }
    if (level > max_level) return result::kNotImplemented;
    levels.push_back(level);
    *record = static_cast<char*>(std::malloc(size));
    return *record ? result::kOk : result::kOutOfMemory;
  }

  result_t TraceRecord(char* record, std::size_t length) override {
    records.emplace_back(record, length);
    std::free(record);
    return result::kOk;
  }
};

// A locator that serves one tracer (or nothing).
class TracerLocator : public Object<TracerLocator, IServiceLocator> {
 public:
  explicit TracerLocator(ITracer* tracer) : tracer_(tracer) {}
  int lookups = 0;
  result_t GetService(iid_t iid, std::uint32_t, void** out) override {
    ++lookups;
    if (iid != ITracer::kIid || tracer_ == nullptr) return result::kNotFound;
    tracer_->AddRef();
    *out = tracer_;
    return result::kOk;
  }

 private:
  ITracer* tracer_;
};

}  // namespace ozu::testing
