// Test support: the quarantine events as a list of what was written.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/qb_storage.h"

namespace VELTA::BL::testing {

// Each override reduces its event to one Record whose event field is the number as text, and all
// of them end in Add. The mutex covers the list alone, so events may be written on one thread
// while a test reads on another.
class RecordingQuarantineEvents : public QuarantineEventWriter {
 public:
  // One shape for all events. Fields that an event does not carry stay empty or zero, so a zero
  // reason may mean either "none" or "not part of this event".
  struct Record {
    std::string event;
    std::wstring file;
    std::uint64_t object_id = 0;
    std::wstring uuid;
    std::uint32_t reason = 0;
    std::uint32_t code = 0;
    std::wstring text;
  };
  void WriteObjectAddedToQuarantine(const QuarantineObjectRecord& r) override { Object("9", r); }
  void WriteObjectNotAddedToQuarantine(const QuarantineFailureRecord& r) override {
    Failure("29", r);
  }
  void WriteQuarantineObjectRemoved(const QuarantineObjectRecord& r) override { Object("32", r); }
  void WriteQuarantineObjectRestored(const QuarantineObjectRecord& r) override { Object("33", r); }
  void WriteQuarantineObjectNotRemoved(const QuarantineFailureRecord& r) override {
    Failure("34", r);
  }
  void WriteQuarantineObjectNotRestored(const QuarantineFailureRecord& r) override {
    Failure("35", r);
  }
  void WriteMaximumQuarantineSizeExceeded() override { Plain("36"); }
  void WriteQuarantineStorageCleared() override { Plain("37"); }
  void WriteQuarantineFreeSpaceThreshold() override { Plain("38"); }
  void WriteQuarantineStorageNotCleared() override { Plain("39"); }
  // Builds its record directly because it is the only event here with a text.
  void WriteQuarantineError(std::uint32_t code, const std::wstring& text) override {
    Add(Record{"40", L"", 0, L"", 0, code, text});
  }
  void WriteQuarantineObjectSkipped(const QuarantineFailureRecord& r) override { Failure("93", r); }

  std::vector<std::string> Ids() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& r : records_) ids.push_back(r.event);
    return ids;
  }
  // Returns a copy, so a reference to one of its elements must not be kept beyond the statement
  // that calls this.
  std::vector<Record> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  void Object(const char* id, const QuarantineObjectRecord& r) {
    Add(Record{id, r.file_name, r.object_id, r.object_uuid, 0, 0, L""});
  }
  // The uuid stays empty for failures. The initialiser goes by position, and reason comes before
  // code.
  void Failure(const char* id, const QuarantineFailureRecord& r) {
    Add(Record{id, r.file_name, r.object_id, L"", r.reason, r.error_code, L""});
  }
  void Plain(const char* id) { Add(Record{id, L"", 0, L"", 0, 0, L""}); }
  void Add(Record r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }
  std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace VELTA::BL::testing
