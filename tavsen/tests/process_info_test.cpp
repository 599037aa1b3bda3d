#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavsen/process/process_info.h"
#include "tavsen/tests/process_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace test = platform::kernel::test;

std::u16string Text(PCUNICODE_STRING s) {
  return s ? std::u16string(s->Buffer, s->Length / 2u) : std::u16string(u"<none>");
}

class ProcessInfoTest : public testing::ProcessTableTest {};

TEST_F(ProcessInfoTest, ParametersInBothLayoutsAndThePathVariable) {
  struct Case {
    bool is32bit;
    bool normalized;
    std::vector<std::u16string> environment;
    std::u16string path;
  } cases[] = {
      {false, true, {u"Pathext=.EXE", u"PATH=C:\\bin"}, u"C:\\bin"},
      {true, false, {u"TEMP=C:\\t", u"path=D:\\x"}, u"D:\\x"},
      {false, false, {u"Pathext=.EXE"}, u"<none>"},
      {true, true, {}, u"<none>"},
      {false, true, {u"Path="}, u"<none>"},
  };
  for (const auto& c : cases) {
    test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\tool.exe";
    start.commandLine = u"tool.exe /q";
    start.currentDirectory = u"C:\\work\\";
    start.is32bit = c.is32bit;
    start.normalized = c.normalized;
    start.environment = c.environment;
    auto p = test::StartProcess(start);
    ASSERT_EQ(p.status, STATUS_SUCCESS);
    PUNICODE_STRING command = nullptr, directory = nullptr, image = nullptr, path = nullptr;
    ASSERT_EQ(TavsenReadProcessParameters(p.process, &command, &directory, &image, &path),
              STATUS_SUCCESS)
        << c.is32bit << c.normalized;
    EXPECT_EQ(Text(command), u"tool.exe /q");
    EXPECT_EQ(Text(directory), u"C:\\work\\");
    EXPECT_EQ(Text(image), u"\\Device\\HarddiskVolume1\\tool.exe");
    EXPECT_EQ(Text(path), c.path);
    TavsenFreeStringBlock(command, kTagCommandLine);
    TavsenFreeStringBlock(directory, kTagCurrentDirectory);
    TavsenFreeStringBlock(image, kTagImagePath);
    if (path) TavsenFreeStringBlock(path, kTagPathValue);
  }
}

TEST_F(ProcessInfoTest, WalkAppliesItsOptions) {
  auto p = Launch(4, u"walk.exe");
  struct Seen {
    bool idle = false;
    bool found = false;
    ULONG wanted;
    int calls = 0;
  } seen;
  seen.wanted = p.processId;
  auto callback = [](const k::SYSTEM_PROCESS_INFORMATION* entry, PVOID c) -> NTSTATUS {
    auto* s = static_cast<Seen*>(c);
    ++s->calls;
    if (entry->UniqueProcessId == nullptr) s->idle = true;
    if (entry->UniqueProcessId == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(s->wanted))) {
      s->found = true;
    }
    return STATUS_SUCCESS;
  };
  ASSERT_EQ(TavsenWalkSystemProcesses(callback, kWalkSkipIdle, &seen), STATUS_SUCCESS);
  EXPECT_TRUE(seen.found);
  EXPECT_FALSE(seen.idle);
  int calls = 0;
  EXPECT_EQ(TavsenWalkSystemProcesses(
                [](const k::SYSTEM_PROCESS_INFORMATION*, PVOID c) -> NTSTATUS {
                  ++*static_cast<int*>(c);
                  return STATUS_ACCESS_DENIED;
                },
                kWalkReturnCallbackStatus, &calls),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(calls, 1);
}

TEST_F(ProcessInfoTest, DisplayNames) {
  auto tracked = Track(4, u"tracked.exe");
  auto untracked = Launch(4, u"plain.exe");
  TavsenProcessDisplayName name;
  TavsenBuildProcessDisplayName(tracked.process, &name);
  EXPECT_EQ(name.Kind, kDisplayEntryName | kDisplayOwnsEntry);
  EXPECT_EQ(Text(&name.Name), u"tracked.exe");
  TavsenReleaseProcessDisplayName(&name);
  TavsenBuildProcessDisplayName(untracked.process, &name);
  EXPECT_EQ(name.Kind, kDisplayFullName);
  EXPECT_EQ(Text(&name.Name), u"\\Device\\HarddiskVolume1\\plain.exe");
  TavsenReleaseProcessDisplayName(&name);
  TavsenBuildProcessDisplayName(nullptr, &name);
  EXPECT_EQ(Text(&name.Name), u"n/a");
  TavsenReleaseProcessDisplayName(&name);
}

}  // namespace
}  // namespace tavsen
