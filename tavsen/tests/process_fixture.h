#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/kernel/test_control.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/process/process_table.h"
#include "tavsen/testing/driver_test.h"

// A started process table and helpers that start simulated processes and
// enter them as the process start would.
namespace tavsen::testing {

// A command payload: the values' bytes one after the other.
template <class... T>
std::vector<UCHAR> Payload(T... values) {
  std::vector<UCHAR> bytes;
  (
      [&] {
        const auto* p = reinterpret_cast<const UCHAR*>(&values);
        bytes.insert(bytes.end(), p, p + sizeof values);
      }(),
      ...);
  return bytes;
}

// Gives the record's numeric fields distinct values, so a layout that puts
// one field in another's place shows.
inline void FillDistinctFields(TavsenProcessStartRecord& r) {
  r.SectionBaseAddress = 0x140000000;
  r.ProcessFlags = 0x1'2345'6789;
  r.CreationTime = 0x21;
  r.LastWriteTime = 0x22;
  r.ChangeTime = 0x23;
  r.FileSize = 0x24;
  r.FileAttributes = 0x25;
  r.NumberOfLinks = 0x26;
  r.NumberOfStreams = 0x27;
  r.Usn = 0x28;
  r.LogonSessionId = 0x29;
  r.SessionId = 0x2A;
  r.LogonType = 0x2B;
  r.Characteristics = 0x2C;
  r.DllCharacteristics = 0x2D;
  r.Subsystem = 0x2E;
  r.ImageType = 0x2F;
  r.AccountFlags = 0x30;
  r.FileVersion = 0x31;
  r.ProductVersion = 0x32;
}

class ProcessTableTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The process services the commands call are resolved at driver start.
    ASSERT_EQ(Start(
                  [] {
                    ULONG dataScan = 0;
                    return TavsenResolveSystemServices(&dataScan);
                  },
                  TavsenResetSystemServices),
              STATUS_SUCCESS);
    ASSERT_EQ(Start(TavsenInitializeProcessTable, TavsenTeardownProcessTable), STATUS_SUCCESS);
  }

  platform::kernel::test::ProcessOutcome Launch(ULONG parentId, const std::u16string& name,
                                                bool critical = false) {
    platform::kernel::test::ProcessStart start;
    start.parentId = parentId;
    start.imagePath = u"\\Device\\HarddiskVolume1\\" + name;
    start.commandLine = name + u" --run";
    auto outcome = platform::kernel::test::StartProcess(start);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    if (critical) platform::kernel::test::SetCritical(outcome.processId, true);
    return outcome;
  }

  TavsenProcessStartRecord RecordFor(const platform::kernel::test::ProcessOutcome& outcome,
                                     ULONG parentId, const std::u16string& name) {
    TavsenProcessStartRecord record;
    record.Process = outcome.process;
    record.ProcessId = outcome.processId;
    record.ProcessCreateTime = platform::kernel::PsGetProcessCreateTimeQuadPart(outcome.process);
    record.ParentProcessId = parentId;
    record.CreatingProcessId = parentId;
    EXPECT_EQ(TavsenQueryProcessUniqueId(outcome.process, &record.ProcessUniqueId), STATUS_SUCCESS);
    names_.push_back(name);
    names_.push_back(name + u" --run");
    const std::u16string& image = names_[names_.size() - 2];
    const std::u16string& command = names_.back();
    record.ImageName = {static_cast<USHORT>(image.size() * 2),
                        static_cast<USHORT>(image.size() * 2), const_cast<char16_t*>(image.data())};
    record.CommandLine = {static_cast<USHORT>(command.size() * 2),
                          static_cast<USHORT>(command.size() * 2),
                          const_cast<char16_t*>(command.data())};
    record.HasSha256 = true;
    for (int i = 0; i < 32; ++i) record.Sha256[i] = static_cast<UCHAR>(outcome.processId + i);
    for (int i = 0; i < 16; ++i) record.Md5[i] = static_cast<UCHAR>(0xA0 + i);
    record.Md5Length = 16;
    return record;
  }

  // Starts a process and enters it; the caller's reference is released.
  platform::kernel::test::ProcessOutcome Track(ULONG parentId, const std::u16string& name,
                                               bool critical = false) {
    auto outcome = Launch(parentId, name, critical);
    auto record = RecordFor(outcome, parentId, name);
    TavsenProcessEntry* entry = nullptr;
    EXPECT_EQ(TavsenInsertProcessEntry(&record, &entry), STATUS_SUCCESS);
    if (entry) TavsenReleaseProcessEntry(entry, 1);
    return outcome;
  }

  TavsenProcessEntry* Find(ULONG processId) {
    TavsenProcessEntry* entry = nullptr;
    TavsenLookupProcessEntryById(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(processId)),
                                 &entry);
    return entry;
  }

  // Removes the entry as the exit notification would.
  void Untrack(ULONG processId) {
    TavsenProcessEntry* entry = Find(processId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(TavsenRemoveProcessEntry(entry), STATUS_SUCCESS);
  }

 private:
  std::deque<std::u16string> names_;
};

}  // namespace tavsen::testing
