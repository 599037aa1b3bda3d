#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/kernel_state.h"
#include "platform/kernel/pool.h"
#include "tavsen/process/process_commands.h"
#include "tavsen/tests/process_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;

template <class T>
T Get(const std::vector<UCHAR>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

using testing::Payload;

class ProcessCommandTest : public testing::ProcessTableTest {
 protected:
  using Handler = NTSTATUS (*)(const void*, ULONG, void*, ULONG, ULONG*);
  NTSTATUS Run(Handler handler, const std::vector<UCHAR>& in, std::vector<UCHAR>* out,
               ULONG* returned = nullptr) {
    ULONG length = 0;
    NTSTATUS status = handler(in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                              out && !out->empty() ? out->data() : nullptr,
                              out ? static_cast<ULONG>(out->size()) : 0, &length);
    if (returned) *returned = length;
    return status;
  }
  static bool Suspended(PEPROCESS process) { return process->suspended; }
};

TEST_F(ProcessCommandTest, ProcessListSizesAndOrder) {
  std::vector<UCHAR> out(32, 0xEE);
  ULONG returned = 0;
  EXPECT_EQ(Run(TavsenCmdQueryProcessList, {}, &out, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(Get<ULONG>(out, 0), 0u);
  for (size_t i = 8; i < 32; ++i) EXPECT_EQ(out[i], 0) << i;

  std::vector<ULONG> ids;
  for (auto name : {u"a.exe", u"b.exe", u"c.exe"}) ids.push_back(Track(4, name).processId);
  out.assign(40, 0);
  EXPECT_EQ(Run(TavsenCmdQueryProcessList, {}, &out, &returned), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 80u);
  EXPECT_EQ(Get<ULONG>(out, 0), 3u);
  out.assign(16, 0);
  EXPECT_EQ(Run(TavsenCmdQueryProcessList, {}, &out, &returned), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, 80u);

  out.assign(80, 0);
  ASSERT_EQ(Run(TavsenCmdQueryProcessList, {}, &out, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 80u);
  ASSERT_EQ(Get<ULONG>(out, 0), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get<ULONG>(out, 8 + 24 * i), ids[i]);
    if (i) {
      EXPECT_LT(Get<LONGLONG>(out, 8 + 24 * (i - 1) + 8), Get<LONGLONG>(out, 8 + 24 * i + 8));
    }
    TavsenProcessEntry* e = Find(ids[i]);
    EXPECT_EQ(Get<ULONG64>(out, 8 + 24 * i + 16), e->ProcessUniqueId);
    TavsenReleaseProcessEntry(e, 1);
  }
}

TEST_F(ProcessCommandTest, EnumeratingCommandsTraceTheirRuns) {
  std::vector<ULONG> ids;
  for (auto name : {u"a.exe", u"b.exe", u"c.exe"}) ids.push_back(Track(4, name).processId);
  std::vector<UCHAR> out(80);
  ASSERT_EQ(Run(TavsenCmdQueryProcessList, {}, &out), STATUS_SUCCESS);
  TavsenCommandTrace trace = TavsenLastCommandTrace(kTraceProcessList);
  EXPECT_EQ(trace.entries, 3u);
  EXPECT_LT(trace.elapsedMicroseconds, 10'000'000u);
  // A list refused for its size walks nothing.
  out.assign(40, 0);
  ASSERT_EQ(Run(TavsenCmdQueryProcessList, {}, &out), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(TavsenLastCommandTrace(kTraceProcessList).entries, 0u);

  for (ULONG id : {ids[0], ids[2]}) {
    ASSERT_EQ(Run(TavsenCmdProtectProcess, Payload(id, 0x1u, 0x1u), nullptr), STATUS_SUCCESS);
  }
  ASSERT_EQ(Run(TavsenCmdUnprotectAllProcesses, {}, nullptr), STATUS_SUCCESS);
  trace = TavsenLastCommandTrace(kTraceUnprotectAll);
  EXPECT_EQ(trace.entries, 2u);
  EXPECT_LT(trace.elapsedMicroseconds, 10'000'000u);
  EXPECT_EQ(Run(TavsenCmdUnprotectAllProcesses, {}, nullptr), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(TavsenLastCommandTrace(kTraceUnprotectAll).entries, 0u);
  EXPECT_EQ(TavsenLastCommandTrace(23).entries, 0u);  // not a traced command
}

TEST_F(ProcessCommandTest, InformationClassesAndStrings) {
  auto a = Track(4, u"a.exe");
  auto b = Track(a.processId, u"b.exe");
  struct Case {
    ULONG infoClass;
    ULONG size;
  } fixed[] = {{0, 176}, {2, 24}, {3, 56}, {4, 80}, {5, 200}, {8, 4}};
  for (const auto& c : fixed) {
    std::vector<UCHAR> out(c.size - 1);
    ULONG returned = 0;
    auto in = Payload(b.processId, 0u, c.infoClass);
    EXPECT_EQ(Run(TavsenCmdQueryProcessInformation, in, &out, &returned), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, c.size);
    out.assign(c.size, 0);
    EXPECT_EQ(Run(TavsenCmdQueryProcessInformation, in, &out, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, c.size);
    if (c.infoClass != 8) {
      EXPECT_EQ(Get<ULONG>(out, 0), b.processId);
    }
  }
  std::vector<UCHAR> out(56);
  ASSERT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(b.processId, 0u, 3u), &out),
            STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(out, 24), a.processId);

  // Class 6: the total is reported when one byte is missing.
  const ULONG total = 352 + 10 + 22 + 10 + 22 + 32 + 16 + 32;  // names, command lines, hashes
  out.assign(total - 1, 0);
  ULONG returned = 0;
  EXPECT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(b.processId, 0u, 6u), &out, &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, total);
  out.assign(total, 0);
  ASSERT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(b.processId, 0u, 6u), &out, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, total);
  // Descriptor 3 (image name) follows the absent token items.
  EXPECT_EQ(Get<ULONG>(out, 200 + 8 * 2), 10u);
  EXPECT_EQ(Get<ULONG>(out, 200 + 8 * 2 + 4), 352u);
  EXPECT_EQ(std::memcmp(out.data() + 352, u"b.exe", 10), 0);
  // Descriptor 6 (parent image name).
  ULONG at = Get<ULONG>(out, 200 + 8 * 5 + 4);
  EXPECT_EQ(std::memcmp(out.data() + at, u"a.exe", 10), 0);

  out.assign(64, 0);
  EXPECT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(b.processId, 0u, 7u), &out),
            k::STATUS_VARIABLE_NOT_FOUND);
  EXPECT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(b.processId, 0u, 9u), &out),
            STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(0u, 0u, 0u), &out),
            k::STATUS_INVALID_CID);

  // Command 39 then class 8 answers 0.
  out.assign(4, 0xFF);
  ASSERT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(a.processId, 0u, 8u), &out),
            STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(out, 0), 1u);
  EXPECT_EQ(Run(TavsenCmdResetChildCounts, {}, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(a.processId, 0u, 8u), &out),
            STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(out, 0), 0u);
}

// Class 0 and class 5 records against bytes laid out from the record tables,
// with every field a distinct value and untouched bytes kept as 0xCC.
TEST_F(ProcessCommandTest, ProcessRecordsMatchTheirLayouts) {
  auto p = Launch(4, u"r.exe");
  auto record = RecordFor(p, 4, u"r.exe");
  record.ParentProcessId = 0x11;
  record.CreatingProcessId = 0x13;
  record.ProcessCreateTime = 0x0102030405060708;
  record.ProcessUniqueId = 0x8000000000001111;
  testing::FillDistinctFields(record);
  record.ProcessId = p.processId;
  record.ProcessCreateTime = k::PsGetProcessCreateTimeQuadPart(p.process);
  TavsenProcessEntry* entry = nullptr;
  ASSERT_EQ(TavsenInsertProcessEntry(&record, &entry), STATUS_SUCCESS);
  entry->FilterFlags = 0x10007;
  const LONGLONG time = record.ProcessCreateTime;
  TavsenReleaseProcessEntry(entry, 1);

  struct Field {
    ULONG offset;
    ULONG width;
    ULONG64 value;
  };
  auto build = [](ULONG size, std::initializer_list<Field> fields) {
    std::vector<UCHAR> bytes(size, 0xCC);
    for (const auto& f : fields) std::memcpy(bytes.data() + f.offset, &f.value, f.width);
    return bytes;
  };
  const ULONG id = p.processId;
  const auto t = static_cast<ULONG64>(time);
  auto class0 = build(176, {{0, 4, id},
                            {4, 4, 0x11},
                            {8, 4, 0},
                            {12, 4, 0x13},
                            {16, 8, 0x8000000000001111},
                            {24, 8, 0},
                            {32, 8, 0},
                            {40, 8, t},
                            {48, 8, 0x140000000},
                            {56, 4, 0x23456789},
                            {64, 8, 0x21},
                            {72, 8, 0x22},
                            {80, 8, 0x23},
                            {88, 8, 0x24},
                            {96, 4, 0x25},
                            {100, 4, 0x26},
                            {104, 4, 0x27},
                            {112, 8, 0x28},
                            {120, 8, 0x29},
                            {128, 4, 0},
                            {132, 4, 0x2A},
                            {136, 4, 0x2B},
                            {140, 4, 0},
                            {144, 2, 0},
                            {146, 1, 0},
                            {148, 2, 0x2C},
                            {150, 2, 0x2D},
                            {152, 2, 0x2E},
                            {160, 8, 0x31},
                            {168, 8, 0x32}});
  auto class5 = build(200, {{0, 4, id},
                            {4, 4, 0x11},
                            {8, 4, 0},
                            {12, 4, 0x13},
                            {16, 8, 0x8000000000001111},
                            {24, 8, 0},
                            {32, 8, 0},
                            {40, 8, 0},
                            {48, 8, t},
                            {56, 8, 0x140000000},
                            {64, 8, 0x123456789},
                            {72, 8, 0x10007},
                            {80, 8, 0x21},
                            {88, 8, 0x22},
                            {96, 8, 0x23},
                            {104, 8, 0x24},
                            {112, 4, 0x25},
                            {116, 4, 0x26},
                            {120, 4, 0x27},
                            {128, 8, 0x28},
                            {136, 8, 0x29},
                            {144, 4, 0},
                            {148, 4, 0x2A},
                            {152, 4, 0x2B},
                            {156, 4, 0},
                            {160, 2, 0},
                            {162, 1, 0},
                            {164, 2, 0x2C},
                            {166, 2, 0x2D},
                            {168, 2, 0x2E},
                            {172, 4, 0x2F},
                            {176, 8, 0x30},
                            {184, 8, 0x31},
                            {192, 8, 0x32}});
  for (auto [infoClass, expected] : {std::pair{0u, class0}, std::pair{5u, class5}}) {
    std::vector<UCHAR> out(expected.size(), 0xCC);
    ASSERT_EQ(Run(TavsenCmdQueryProcessInformation, Payload(id, 0u, infoClass), &out),
              STATUS_SUCCESS);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], expected[i]) << "class " << infoClass << " byte " << i;
    }
  }
}

TEST_F(ProcessCommandTest, TrustAndFilterFlags) {
  auto p = Track(4, u"t.exe");
  struct Case {
    ULONG value;
    NTSTATUS status;
    ULONG bits;
  } cases[] = {{3, STATUS_INVALID_PARAMETER_2, 0},
               {5, STATUS_SUCCESS, kEntryTrusted | kEntryTrustedChildren},
               {4, STATUS_SUCCESS, 0},
               {1, STATUS_SUCCESS, kEntryTrusted},
               {2, STATUS_SUCCESS, 0}};
  TavsenProcessEntry* e = Find(p.processId);
  for (const auto& c : cases) {
    EXPECT_EQ(Run(TavsenCmdSetTrustedProcess, Payload(p.processId, c.value), nullptr), c.status);
    EXPECT_EQ(e->StateFlags & (kEntryTrusted | kEntryTrustedChildren), c.bits) << c.value;
  }
  EXPECT_EQ(Run(TavsenCmdSetProcessFlags, Payload(ULONG64{p.processId}, ULONG64{0x8}), nullptr),
            STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(Run(TavsenCmdSetProcessFlags, Payload(ULONG64{p.processId}, ULONG64{0x10007}), nullptr),
            STATUS_SUCCESS);
  std::vector<UCHAR> out(8);
  ULONG returned = 0;
  EXPECT_EQ(Run(TavsenCmdQueryProcessFlags, Payload(p.processId), &out, &returned), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG64>(out, 0), 0x10007u);
  EXPECT_EQ(returned, 8u);
  TavsenReleaseProcessEntry(e, 1);
  auto untracked = Launch(4, u"u.exe");
  EXPECT_EQ(Run(TavsenCmdSetTrustedProcess, Payload(untracked.processId, 1u), nullptr),
            STATUS_NOT_FOUND);
}

TEST_F(ProcessCommandTest, ReadMemoryStopsAtTheFirstUnmappedPage) {
  auto p = Launch(4, u"m.exe");
  HANDLE handle = nullptr;
  k::OBJECT_ATTRIBUTES attributes{};
  k::CLIENT_ID cid{reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(p.processId)), nullptr};
  ASSERT_EQ(k::ZwOpenProcess(&handle, k::PROCESS_QUERY_INFORMATION, &attributes, &cid),
            STATUS_SUCCESS);
  k::MEMORY_BASIC_INFORMATION region{};
  ASSERT_EQ(k::ZwQueryVirtualMemory(handle, k::PsGetProcessPeb(p.process), 0, &region,
                                    sizeof region, nullptr),
            STATUS_SUCCESS);
  k::ZwClose(handle);
  ASSERT_EQ(region.State, 0x1000u);
  const ULONG tail = static_cast<ULONG>(std::min<SIZE_T>(region.RegionSize, 0x1000));
  const ULONG64 start = reinterpret_cast<ULONG64>(region.BaseAddress) + region.RegionSize - tail;
  std::vector<UCHAR> out(tail + 0x1000);
  ULONG returned = 0;
  EXPECT_EQ(Run(TavsenCmdReadProcessMemory,
                Payload(ULONG64{p.processId}, start, static_cast<ULONG>(out.size()), 0u), &out,
                &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, tail);

  // Nothing readable: the fault itself.
  const ULONG64 beyond = reinterpret_cast<ULONG64>(region.BaseAddress) + region.RegionSize;
  EXPECT_EQ(Run(TavsenCmdReadProcessMemory, Payload(ULONG64{p.processId}, beyond, 16u, 0u), &out),
            STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(Run(TavsenCmdReadProcessMemory, Payload(ULONG64{4}, start, 16u, 0u), &out),
            k::STATUS_INVALID_CID);

  // Command 4 class 0 answers the region.
  std::vector<UCHAR> info(48);
  ASSERT_EQ(Run(TavsenCmdQueryProcessVirtualMemory, Payload(ULONG64{p.processId}, start, 0u, 0u),
                &info, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG64>(info, 0), reinterpret_cast<ULONG64>(region.BaseAddress));
  EXPECT_EQ(Get<ULONG64>(info, 24), region.RegionSize);
  EXPECT_EQ(Get<ULONG>(info, 32), 0x1000u);
  EXPECT_EQ(
      Run(TavsenCmdQueryProcessVirtualMemory, Payload(ULONG64{p.processId}, start, 1u, 0u), &info),
      STATUS_INVALID_INFO_CLASS);
}

TEST_F(ProcessCommandTest, MappedFileNameOfAnImageRegion) {
  auto p = Launch(4, u"m.exe");
  // A library whose name alone outgrows the first 512-byte query buffer.
  const std::u16string library =
      u"\\Device\\HarddiskVolume1\\" + std::u16string(300, u'l') + u".dll";
  const ULONG64 libraryBase = 0x7FF800000000ull;
  ASSERT_EQ(test::LoadImage(p.processId, library, libraryBase, 0x30000), STATUS_SUCCESS);
  const ULONG64 imageBase = reinterpret_cast<ULONG64>(k::PsGetProcessSectionBaseAddress(p.process));

  const struct {
    ULONG64 address;
    std::u16string name;
  } cases[] = {{imageBase + 0x1234, u"\\Device\\HarddiskVolume1\\m.exe"},
               {libraryBase, library},
               {libraryBase + 0x2FFFF, library}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const ULONG needed = static_cast<ULONG>(c.name.size() * 2 + 2);
    std::vector<UCHAR> out(needed + 6, 0xEE);
    ULONG returned = 0;
    ASSERT_EQ(Run(TavsenCmdQueryProcessVirtualMemory,
                  Payload(ULONG64{p.processId}, c.address, 2u, 0u), &out, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, needed);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data()), c.name.size()), c.name);
    EXPECT_EQ(Get<char16_t>(out, needed - 2), u'\0');
    EXPECT_EQ(out[needed], 0xEE);  // nothing past the terminator

    // One byte short: the size needed, nothing written.
    out.assign(needed - 1, 0xEE);
    EXPECT_EQ(Run(TavsenCmdQueryProcessVirtualMemory,
                  Payload(ULONG64{p.processId}, c.address, 2u, 0u), &out, &returned),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, needed);
    EXPECT_EQ(out[0], 0xEE);
  }
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagMappedName), 0);

  // Private memory and free addresses map no file.
  std::vector<UCHAR> out(64);
  const auto peb = reinterpret_cast<ULONG64>(k::PsGetProcessPeb(p.process));
  for (ULONG64 address : {peb, ULONG64{0x1000}}) {
    EXPECT_EQ(Run(TavsenCmdQueryProcessVirtualMemory,
                  Payload(ULONG64{p.processId}, address, 2u, 0u), &out),
              k::STATUS_INVALID_ADDRESS);
  }
  // The basic information of the image region says so.
  std::vector<UCHAR> info(48);
  ASSERT_EQ(Run(TavsenCmdQueryProcessVirtualMemory,
                Payload(ULONG64{p.processId}, libraryBase + 0x10, 0u, 0u), &info),
            STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG64>(info, 0), libraryBase);
  EXPECT_EQ(Get<ULONG64>(info, 24), 0x30000u);
  EXPECT_EQ(Get<ULONG>(info, 32), 0x1000u);     // committed
  EXPECT_EQ(Get<ULONG>(info, 40), 0x1000000u);  // image
}

TEST_F(ProcessCommandTest, SuspensionsBelongToTheRequesterAndEndWithIt) {
  auto service = Track(4, u"service.exe");
  auto target = Track(4, u"target.exe");
  k::PETHREAD thread = nullptr;
  ASSERT_EQ(k::PsLookupThreadByThreadId(
                reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(service.threadId)), &thread),
            STATUS_SUCCESS);
  auto in = Payload(target.processId);
  {
    k::KsimScopedContext context(thread, k::UserMode);
    EXPECT_EQ(TavsenCmdSuspendResumeProcess(in.data(), 4, nullptr, 0, nullptr, false),
              STATUS_NOT_FOUND);
    EXPECT_EQ(TavsenCmdSuspendResumeProcess(in.data(), 4, nullptr, 0, nullptr, true),
              STATUS_SUCCESS);
    EXPECT_TRUE(Suspended(target.process));
    EXPECT_EQ(TavsenCmdSuspendResumeProcess(in.data(), 4, nullptr, 0, nullptr, true),
              STATUS_SUSPEND_COUNT_EXCEEDED);
    EXPECT_EQ(TavsenCmdSuspendResumeProcess(in.data(), 4, nullptr, 0, nullptr, false),
              STATUS_SUCCESS);
    EXPECT_FALSE(Suspended(target.process));
    EXPECT_EQ(TavsenCmdSuspendResumeProcess(in.data(), 4, nullptr, 0, nullptr, true),
              STATUS_SUCCESS);
    auto self = Payload(service.processId);
    EXPECT_EQ(TavsenCmdSuspendResumeProcess(self.data(), 4, nullptr, 0, nullptr, true),
              k::STATUS_INVALID_CID);
  }
  k::ObDereferenceObject(thread);
  ASSERT_TRUE(Suspended(target.process));
  // The requester's exit removes its entry; its suspensions end with it.
  Untrack(service.processId);
  EXPECT_FALSE(Suspended(target.process));
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagSuspendItem), 0);
}

// Without the process services found at start, the commands that need them
// refuse and leave nothing behind.
TEST_F(ProcessCommandTest, UnresolvedProcessServicesAreReportedAsMissing) {
  auto service = Track(4, u"service.exe");
  auto target = Track(4, u"target.exe");
  TavsenResetSystemServices();
  k::PETHREAD thread = nullptr;
  ASSERT_EQ(k::PsLookupThreadByThreadId(
                reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(service.threadId)), &thread),
            STATUS_SUCCESS);
  {
    k::KsimScopedContext context(thread, k::UserMode);
    auto in = Payload(target.processId);
    EXPECT_EQ(TavsenCmdSuspendResumeProcess(in.data(), 4, nullptr, 0, nullptr, true),
              STATUS_PROCEDURE_NOT_FOUND);
  }
  k::ObDereferenceObject(thread);
  EXPECT_FALSE(Suspended(target.process));
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagSuspendItem), 0);
  std::vector<UCHAR> info(48);
  const auto base = reinterpret_cast<ULONG64>(k::PsGetProcessSectionBaseAddress(target.process));
  EXPECT_EQ(Run(TavsenCmdQueryProcessVirtualMemory,
                Payload(ULONG64{target.processId}, base, 0u, 0u), &info),
            STATUS_PROCEDURE_NOT_FOUND);
}

TEST_F(ProcessCommandTest, TerminateModesOnACriticalProcess) {
  auto service = Track(4, u"service.exe");
  auto critical = Track(4, u"critical.exe", true);
  auto in = [&](ULONG mode) { return Payload(critical.processId, mode, 0x1234u); };
  EXPECT_EQ(Run(TavsenCmdTerminateProcess, in(3), nullptr), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(Run(TavsenCmdTerminateProcess, in(1), nullptr), STATUS_PROCESS_IS_PROTECTED);
  EXPECT_FALSE(k::PsGetProcessExitProcessCalled(critical.process));
  EXPECT_EQ(Run(TavsenCmdTerminateProcess, in(2), nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(k::PsGetProcessExitProcessCalled(critical.process));
  EXPECT_EQ(k::PsGetProcessExitStatus(critical.process), 0x1234);

  auto untracked = Launch(4, u"u.exe");
  EXPECT_EQ(Run(TavsenCmdTerminateProcess, Payload(untracked.processId, 0u, 0u), nullptr),
            STATUS_NOT_FOUND);
  k::PETHREAD thread = nullptr;
  ASSERT_EQ(k::PsLookupThreadByThreadId(
                reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(service.threadId)), &thread),
            STATUS_SUCCESS);
  {
    k::KsimScopedContext context(thread, k::UserMode);
    auto self = Payload(service.processId, 0u, 0u);
    EXPECT_EQ(TavsenCmdTerminateProcess(self.data(), 12, nullptr, 0, nullptr),
              STATUS_CANT_TERMINATE_SELF);
  }
  k::ObDereferenceObject(thread);
}

TEST_F(ProcessCommandTest, BasicInformation) {
  auto p = Launch(4, u"b.exe");
  std::vector<UCHAR> out(48);
  ULONG returned = 0;
  ASSERT_EQ(Run(TavsenCmdQueryProcessBasicInformation, Payload(p.processId, 0u), &out, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, 48u);
  EXPECT_EQ(Get<ULONG64>(out, 32), p.processId);
  EXPECT_EQ(Get<ULONG64>(out, 40), 4u);
  EXPECT_EQ(Run(TavsenCmdQueryProcessBasicInformation, Payload(p.processId, 1u), &out),
            STATUS_INVALID_INFO_CLASS);
  out.resize(47);
  EXPECT_EQ(Run(TavsenCmdQueryProcessBasicInformation, Payload(p.processId, 0u), &out, &returned),
            STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ProcessCommandTest, SelfDefenceSwitches) {
  struct Case {
    ULONG set, clear;
    NTSTATUS status;
    ULONG answer;
  } cases[] = {{0, 0, STATUS_INVALID_PARAMETER, 0},     {0x4, 0, STATUS_INVALID_PARAMETER_1, 0},
               {0, 0x4, STATUS_INVALID_PARAMETER_2, 0}, {0x1, 0x1, STATUS_INVALID_PARAMETER_MIX, 0},
               {0x3, 0, STATUS_SUCCESS, 0x3},           {0, 0x1, STATUS_SUCCESS, 0x2}};
  for (const auto& c : cases) {
    EXPECT_EQ(Run(TavsenCmdSetSelfDefenceFlags, Payload(c.set, c.clear), nullptr), c.status);
    std::vector<UCHAR> out(4);
    ASSERT_EQ(Run(TavsenCmdQuerySelfDefenceStatus, {}, &out), STATUS_SUCCESS);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(Get<ULONG>(out, 0), c.answer);
    }
  }
  EXPECT_EQ(TavsenProcessTableState() & (kTableProcessSelfDefence | kTableThreadSelfDefence),
            kTableThreadSelfDefence);
}

TEST_F(ProcessCommandTest, ProtectionRegister) {
  std::vector<UCHAR> list(20, 0xEE);
  ULONG returned = 0;
  EXPECT_EQ(Run(TavsenCmdEnumerateProtectedProcesses, {}, &list, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 20u);
  for (UCHAR byte : list) EXPECT_EQ(byte, 0);

  auto a = Track(4, u"a.exe");
  auto b = Track(4, u"b.exe");
  EXPECT_EQ(Run(TavsenCmdProtectProcess, Payload(a.processId, 0x4000u, 0u), nullptr),
            STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(Run(TavsenCmdProtectProcess, Payload(a.processId, 0u, 0x2000u), nullptr),
            STATUS_INVALID_PARAMETER_3);
  ASSERT_EQ(Run(TavsenCmdProtectProcess, Payload(a.processId, 0x1u, 0x2u), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Run(TavsenCmdProtectProcess, Payload(a.processId, 0x7u, 0x7u), nullptr),
            STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(Run(TavsenCmdProtectProcess, Payload(b.processId, 0x10u, 0x20u), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Run(TavsenCmdEnumerateProtectedProcesses, {}, &list, &returned),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 36u);

  std::vector<UCHAR> record(16);
  ASSERT_EQ(Run(TavsenCmdQueryProcessProtection, Payload(a.processId), &record), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(record, 4), 0x1u);  // masks unchanged by the refused second protect
  EXPECT_EQ(Get<ULONG>(record, 8), 0x2u);
  EXPECT_EQ(Run(TavsenCmdUpdateProcessProtection, Payload(a.processId, 0x1u, 0u), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Run(TavsenCmdExchangeProcessProtection, Payload(a.processId, 0x3u, 0x4u), nullptr),
            STATUS_SUCCESS);
  std::vector<UCHAR> previous(8);
  EXPECT_EQ(Run(TavsenCmdExchangeProcessProtection, Payload(a.processId, 0x5u, 0x6u), &previous),
            STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(previous, 0), 0x3u);
  EXPECT_EQ(Get<ULONG>(previous, 4), 0x4u);
  ASSERT_EQ(Run(TavsenCmdQueryProcessProtection, Payload(a.processId), &record), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(record, 12), 0x1u);

  // A protected process that exits leaves the list with its entry.
  Untrack(b.processId);
  list.assign(36, 0);
  ASSERT_EQ(Run(TavsenCmdEnumerateProtectedProcesses, {}, &list, &returned), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(list, 0), 1u);
  EXPECT_EQ(Get<ULONG>(list, 4), a.processId);
  EXPECT_EQ(Get<ULONG>(list, 8), 0x5u);

  EXPECT_EQ(Run(TavsenCmdUnprotectProcess, Payload(a.processId), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Run(TavsenCmdUnprotectProcess, Payload(a.processId), nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(Run(TavsenCmdQueryProcessProtection, Payload(a.processId), &record), STATUS_NOT_FOUND);
  ASSERT_EQ(Run(TavsenCmdProtectProcess, Payload(a.processId, 0x1u, 0x1u), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(Run(TavsenCmdUnprotectAllProcesses, {}, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Run(TavsenCmdUnprotectAllProcesses, {}, nullptr), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(*TavsenProtectedCount(), 0);
}

}  // namespace
}  // namespace tavsen
