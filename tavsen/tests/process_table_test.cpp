#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/pool.h"
#include "tavsen/tests/process_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;
using testing::ProcessTableTest;

std::u16string Text(const TavsenRefString* string) {
  if (!string) return {};
  return {string->string.Buffer, string->string.Length / 2u};
}

TEST_F(ProcessTableTest, ChildrenShareTheParentsAndGrandparentsValues) {
  auto a = Track(4, u"a.exe");
  auto b = Track(a.processId, u"b.exe");
  auto c = Track(b.processId, u"c.exe");
  TavsenProcessEntry* ea = Find(a.processId);
  TavsenProcessEntry* eb = Find(b.processId);
  TavsenProcessEntry* ec = Find(c.processId);
  ASSERT_TRUE(ea && eb && ec);
  EXPECT_EQ(ea->StateFlags, kEntryInTable | kEntryVerdictPending);
  EXPECT_EQ(Text(ec->ImageName), u"c.exe");
  EXPECT_EQ(ec->ParentImageName, eb->ImageName);
  EXPECT_EQ(ec->ParentCommandLine, eb->CommandLine);
  EXPECT_EQ(ec->ParentSha256, eb->Sha256);
  EXPECT_EQ(ec->GrandparentImageName, ea->ImageName);
  EXPECT_EQ(ec->GrandparentSha256, ea->Sha256);
  EXPECT_EQ(ec->GrandparentProcessId, a.processId);
  EXPECT_EQ(ec->GrandparentProcessUniqueId, ea->ProcessUniqueId);
  EXPECT_EQ(ec->ParentProcessUniqueId, eb->ProcessUniqueId);
  EXPECT_EQ(ec->CreatingProcessUniqueId, eb->ProcessUniqueId);
  // b's parent is tracked but has no parent image: no grandparent for b.
  EXPECT_EQ(eb->GrandparentImageName, nullptr);
  EXPECT_EQ(ea->ChildCount, 1u);
  EXPECT_EQ(ea->Sha256->references, 3u);  // own, b's parent, c's grandparent

  // The grandparent's values outlive its entry while c holds them.
  TavsenReleaseProcessEntry(ea, 1);
  Untrack(a.processId);
  EXPECT_EQ(Text(ec->GrandparentImageName), u"a.exe");
  TavsenReleaseProcessEntry(eb, 1);
  TavsenReleaseProcessEntry(ec, 1);
}

TEST_F(ProcessTableTest, IdReuseGivesTwoEntriesAndLookupFindsTheRunningOne) {
  auto p = Launch(4, u"new.exe");
  auto stale = RecordFor(p, 4, u"old.exe");
  stale.ProcessCreateTime -= 10'000'000;
  auto fresh = RecordFor(p, 4, u"new.exe");
  TavsenProcessEntry* oldEntry = nullptr;
  TavsenProcessEntry* newEntry = nullptr;
  ASSERT_EQ(TavsenInsertProcessEntry(&stale, &oldEntry), STATUS_SUCCESS);
  ASSERT_EQ(TavsenInsertProcessEntry(&fresh, &newEntry), STATUS_SUCCESS);
  EXPECT_NE(oldEntry, newEntry);
  TavsenProcessEntry* found = nullptr;
  ASSERT_EQ(TavsenLookupProcessEntry(p.process, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, newEntry);
  EXPECT_EQ(Text(found->ImageName), u"new.exe");

  // A second insertion for the same key answers the entry already there.
  auto again = RecordFor(p, 4, u"new.exe");
  TavsenProcessEntry* same = nullptr;
  ASSERT_EQ(TavsenInsertProcessEntry(&again, &same), STATUS_SUCCESS);
  EXPECT_EQ(same, newEntry);
  EXPECT_EQ(newEntry->References, 4u);  // table, insert, lookup, second insert
  for (auto* e : {oldEntry, newEntry, found, same}) TavsenReleaseProcessEntry(e, 1);
}

TEST_F(ProcessTableTest, RemovedEntryStaysReadableForItsHolderAndSecondRemovalFails) {
  auto p = Track(4, u"held.exe");
  TavsenProcessEntry* held = Find(p.processId);
  ASSERT_NE(held, nullptr);
  TavsenReferenceProcessEntry(held, 1);  // the reference handed to the first removal
  EXPECT_EQ(TavsenRemoveProcessEntry(held), STATUS_SUCCESS);
  EXPECT_EQ(Find(p.processId), nullptr);
  EXPECT_EQ(held->StateFlags & (kEntryInTable | kEntryRemoving | kEntryControlDetached),
            kEntryRemoving | kEntryControlDetached);
  EXPECT_EQ(Text(held->ImageName), u"held.exe");
  EXPECT_EQ(held->References, 1u);

  TavsenReferenceProcessEntry(held, 1);
  EXPECT_EQ(TavsenRemoveProcessEntry(held), STATUS_FLT_DELETING_OBJECT);
  EXPECT_EQ(held->References, 1u);  // only the reference handed over was dropped
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagProcessNode), 1);
  TavsenReleaseProcessEntry(held, 1);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagProcessNode), 0);
}

TEST_F(ProcessTableTest, FailedCopyLeavesNothingAndNamesTheFailurePoint) {
  struct Case {
    ULONG tag;
    ULONG point;
  } cases[] = {{kTagProcessCommandLineCopy, 74},
               {kTagProcessImageNameCopy, 75},
               {kTagProcessSha256, 76},
               {kTagProcessNode, 72}};
  for (const auto& c : cases) {
    auto p = Launch(4, u"x.exe");
    auto record = RecordFor(p, 4, u"x.exe");
    k::PoolFailTagAfterForTesting(c.tag, 0);
    TavsenProcessEntry* entry = nullptr;
    NTSTATUS status = TavsenInsertProcessEntry(&record, &entry);
    k::PoolFailTagAfterForTesting(c.tag, -1);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << c.point;
    EXPECT_EQ(record.FailurePoint, c.point);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(Find(p.processId), nullptr);
    EXPECT_EQ(k::PoolOutstandingForTesting(kTagProcessNode), 0);
  }
}

TEST_F(ProcessTableTest, PreExistingProcessWhoseExitBeganIsNotEntered) {
  auto p = Launch(4, u"dying.exe");
  auto record = RecordFor(p, 4, u"dying.exe");
  record.PreExisting = true;
  k::ObReferenceObject(p.process);
  ASSERT_EQ(test::ExitProcess(p.processId, 0), STATUS_SUCCESS);
  TavsenProcessEntry* entry = nullptr;
  EXPECT_EQ(TavsenInsertProcessEntry(&record, &entry), k::STATUS_PROCESS_IS_TERMINATING);
  EXPECT_EQ(record.FailurePoint, 77u);
  k::ObDereferenceObject(p.process);
}

struct EnumCounts {
  ULONG before = 0xFFFFFFFF;
  int each = 0;
  int after = 0;
  NTSTATUS afterStatus = 0;
};

NTSTATUS Enumerate(EnumCounts* counts, ULONG mask, ULONG options) {
  return TavsenEnumerateProcessEntries(
      [](ULONG count, PVOID c) {
        static_cast<EnumCounts*>(c)->before = count;
        return STATUS_SUCCESS;
      },
      [](TavsenProcessEntry*, PVOID c) {
        ++static_cast<EnumCounts*>(c)->each;
        return STATUS_SUCCESS;
      },
      [](NTSTATUS status, PVOID c) {
        ++static_cast<EnumCounts*>(c)->after;
        static_cast<EnumCounts*>(c)->afterStatus = status;
        return status;
      },
      counts, mask, options);
}

TEST_F(ProcessTableTest, EnumerationOfAnEmptyTable) {
  EnumCounts plain;
  EXPECT_EQ(Enumerate(&plain, 0, 0), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(plain.before, 0u);
  EXPECT_EQ(plain.after, 0);
  EnumCounts withAfter;
  EXPECT_EQ(Enumerate(&withAfter, 0, kEnumAfterWhenEmpty), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(withAfter.after, 1);
  EXPECT_EQ(withAfter.afterStatus, STATUS_NO_MORE_ENTRIES);
}

TEST_F(ProcessTableTest, EnumerationMasks) {
  auto a = Track(4, u"a.exe");
  auto b = Track(4, u"b.exe");
  Track(4, u"c.exe");
  TavsenProcessEntry* ea = Find(a.processId);
  TavsenProcessEntry* eb = Find(b.processId);
  __atomic_or_fetch(&ea->StateFlags, kEntryProtected, __ATOMIC_SEQ_CST);
  __atomic_or_fetch(&eb->StateFlags, kEntryTrusted, __ATOMIC_SEQ_CST);
  struct Case {
    ULONG mask;
    ULONG options;
    int passed;
  } cases[] = {
      {0, 0, 3},
      {kEntryProtected, kEnumAllBits, 1},
      {kEntryProtected, 0, 1},
      {kEntryProtected | kEntryTrusted, 0, 2},
      {kEntryProtected | kEntryTrusted, kEnumAllBits, 0},
      {kEntryProtected | kEntryInTable, kEnumAllBits | kEnumExclusive, 1},
  };
  for (const auto& c : cases) {
    EnumCounts counts;
    EXPECT_EQ(Enumerate(&counts, c.mask, c.options), STATUS_SUCCESS);
    EXPECT_EQ(counts.before, 3u);
    EXPECT_EQ(counts.each, c.passed) << c.mask << " " << c.options;
  }
  __atomic_and_fetch(&ea->StateFlags, ~kEntryProtected, __ATOMIC_SEQ_CST);
  TavsenReleaseProcessEntry(ea, 1);
  TavsenReleaseProcessEntry(eb, 1);
}

TEST_F(ProcessTableTest, ControlRecordIsCreatedOnceAndRefusedDuringRemoval) {
  auto p = Track(4, u"ctl.exe");
  TavsenProcessEntry* entry = Find(p.processId);
  TavsenProcessControlRecord* record = nullptr;
  EXPECT_EQ(TavsenGetProcessControlRecord(entry, false, &record), STATUS_NOT_FOUND);
  ASSERT_EQ(TavsenGetProcessControlRecord(entry, true, &record), STATUS_SUCCESS);
  TavsenProcessControlRecord* again = nullptr;
  ASSERT_EQ(TavsenGetProcessControlRecord(entry, false, &again), STATUS_SUCCESS);
  EXPECT_EQ(record, again);
  TavsenPutProcessControlRecord(entry);
  TavsenPutProcessControlRecord(entry);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagProcessControl), 1);
  TavsenReferenceProcessEntry(entry, 1);
  EXPECT_EQ(TavsenRemoveProcessEntry(entry), STATUS_SUCCESS);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagProcessControl), 0);
  EXPECT_EQ(TavsenGetProcessControlRecord(entry, true, &record), STATUS_FLT_DELETING_OBJECT);
  TavsenReleaseProcessEntry(entry, 1);
}

TEST_F(ProcessTableTest, SystemEntryIsCachedAndFixedUp) {
  TavsenProcessStartRecord system;
  system.Process = k::PsInitialSystemProcess;
  system.ProcessId = reinterpret_cast<ULONG64>(TavsenSystemProcessId());
  system.ProcessCreateTime = 0;
  system.ProcessUniqueId = 1ull << 63 | 0x1234;
  TavsenProcessEntry* entry = nullptr;
  ASSERT_EQ(TavsenInsertProcessEntry(&system, &entry), STATUS_SUCCESS);
  EXPECT_EQ(entry->References, 3u);  // table, cache, caller
  TavsenReleaseProcessEntry(entry, 1);
  auto child = Track(static_cast<ULONG>(system.ProcessId), u"smss.exe");
  TavsenUpdateProcessTableState(kTableSystemNeedsFix, 0);

  const LONGLONG time = 0x123456789;
  ASSERT_EQ(TavsenFixSystemProcessEntries(time), STATUS_SUCCESS);
  TavsenProcessEntry* found = nullptr;
  ASSERT_EQ(TavsenLookupProcessEntry(k::PsInitialSystemProcess, &found), STATUS_SUCCESS);
  EXPECT_EQ(found->ProcessCreateTime, time);
  ULONG cookie = 0;
  ASSERT_EQ(TavsenQueryProcessCookie(k::PsInitialSystemProcess, false, &cookie), STATUS_SUCCESS);
  const ULONG64 expected = 1ull << 63 | static_cast<ULONG64>(time & 0x7FFFFFFF) << 32 | cookie;
  EXPECT_EQ(found->ProcessUniqueId, expected);
  TavsenProcessEntry* smss = Find(child.processId);
  EXPECT_EQ(smss->ParentProcessUniqueId, expected);
  EXPECT_EQ(TavsenProcessTableState() & (kTableSystemNeedsFix | kTableSystemFixed),
            kTableSystemFixed);
  TavsenReleaseProcessEntry(found, 1);
  TavsenReleaseProcessEntry(smss, 1);
}

TEST_F(ProcessTableTest, UniqueIdsDifferForOneIdAndRepeatForOneProcess) {
  auto p = Launch(4, u"u.exe");
  ULONG64 first = 0, second = 0;
  ASSERT_EQ(TavsenQueryProcessUniqueId(p.process, &first), STATUS_SUCCESS);
  ASSERT_EQ(TavsenQueryProcessUniqueId(p.process, &second), STATUS_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(first >> 63);
  EXPECT_EQ((first >> 32) & 0x7FFFFFFF,
            static_cast<ULONG64>(k::PsGetProcessCreateTimeQuadPart(p.process) & 0x7FFFFFFF));
}

TEST_F(ProcessTableTest, AnExitedProcessKeepsItsUniqueIdWithoutBeingOpened) {
  auto p = Launch(4, u"x.exe");
  ULONG64 running = 0;
  ASSERT_EQ(TavsenQueryProcessUniqueId(p.process, &running), STATUS_SUCCESS);
  k::PEPROCESS held = nullptr;
  ASSERT_EQ(k::PsLookupProcessByProcessId(
                reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(p.processId)), &held),
            STATUS_SUCCESS);
  ASSERT_EQ(test::ExitProcess(p.processId, 0), STATUS_SUCCESS);
  // Opening by id finds nothing any more; attaching still reads the cookie.
  ULONG cookie = 0;
  EXPECT_LT(TavsenQueryProcessCookie(held, true, &cookie), 0);
  ULONG64 exited = 0;
  EXPECT_EQ(TavsenGetProcessUniqueIdNoOpen(held, &exited), STATUS_SUCCESS);
  EXPECT_EQ(exited, running);
  k::ObDereferenceObject(held);
}

TEST_F(ProcessTableTest, TeardownLeavesNoEntryPoolOrReference) {
  auto a = Track(4, u"a.exe");
  Track(a.processId, u"b.exe");
  TavsenProcessEntry* entry = Find(a.processId);
  TavsenProcessControlRecord* record = nullptr;
  ASSERT_EQ(TavsenGetProcessControlRecord(entry, true, &record), STATUS_SUCCESS);
  TavsenPutProcessControlRecord(entry);
  TavsenReleaseProcessEntry(entry, 1);
  StopAll();
  EXPECT_EQ(TavsenProcessTableState() & (kTableInitialised | kTableTornDown), kTableTornDown);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagProcessNode), 0);
  EXPECT_EQ(test::OutstandingReferences(), 0);
  EXPECT_EQ(TavsenLookupProcessEntryById(reinterpret_cast<HANDLE>(4), &entry),
            STATUS_INVALID_DEVICE_STATE);
}

TEST_F(ProcessTableTest, LookupsRaceWithInsertAndRemove) {
  auto p = Track(4, u"steady.exe");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        TavsenProcessEntry* entry = nullptr;
        if (TavsenLookupProcessEntry(p.process, &entry) != STATUS_SUCCESS ||
            Text(entry->ImageName) != u"steady.exe") {
          ++misses;
        }
        if (entry) TavsenReleaseProcessEntry(entry, 1);
      }
    });
  }
  // Entries of the same id with older create times come and go meanwhile.
  for (int round = 0; round < 200; ++round) {
    auto record = RecordFor(p, 4, u"stale.exe");
    record.ProcessCreateTime -= 1 + round;
    TavsenProcessEntry* entry = nullptr;
    ASSERT_EQ(TavsenInsertProcessEntry(&record, &entry), STATUS_SUCCESS);
    EXPECT_EQ(TavsenRemoveProcessEntry(entry), STATUS_SUCCESS);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagProcessNode), 1);
}

TEST_F(ProcessTableTest, ReferenceFaultsStopTheSystem) {
  TavsenCountedBuffer* buffer = nullptr;
  const UCHAR data[4] = {1, 2, 3, 4};
  ASSERT_EQ(TavsenCreateCountedBuffer(data, 4, kTagProcessSha256, &buffer), STATUS_SUCCESS);
  EXPECT_EQ(TavsenReleaseCountedBuffer(buffer), 0u);
  EXPECT_EQ(testing::BugCheckCodeOf([&] { TavsenReleaseCountedBuffer(buffer); }), kBugCheckTavsen);
  EXPECT_EQ(testing::BugCheckCodeOf([&] { TavsenReferenceCountedBuffer(buffer); }),
            kBugCheckTavsen);
  TavsenFreeTagged(buffer, kTagProcessSha256);
}

}  // namespace
}  // namespace tavsen
