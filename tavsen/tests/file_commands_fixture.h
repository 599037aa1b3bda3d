// The driver's ports with its filter attached to the machine's volumes, and
// files the service holds handles to, for the commands that take a file
// handle of the caller.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fltmgr/file_test_control.h"
#include "platform/fs/path.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/ports/config_commands.h"
#include "tavsen/ports/file_commands.h"
#include "tavsen/tests/context_filter.h"
#include "tavsen/tests/ports_fixture.h"

namespace tavsen::testing {

class FileCommandsTest : public PortsTest {
 protected:
  void RegisterFilter() override {
    platform::fs::ResetVolumesForTesting();
    TavsenInitInstanceList();
    ASSERT_EQ(StartContextFilter(&driver_, &filter_), STATUS_SUCCESS);
  }
  void AfterUnregister() override { TavsenFreeBootVolumeName(); }

  // Writes a file of the host root's drive C:.
  static void WriteHostFile(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    const auto host = platform::fs::ToHostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // An open by the system with the access and sharing asked, and a handle of
  // the thread's process to it (closing the handle ends the open).
  HANDLE OpenHandle(ServiceThread& t, const std::u16string& path,
                    ACCESS_MASK access = platform::kernel::GENERIC_READ, ULONG share = 7,
                    platform::kernel::PFILE_OBJECT* file = nullptr) {
    platform::kernel::test::FileOpen open;
    open.path = path;
    open.access = access;
    open.shareAccess = share;
    const auto outcome = platform::kernel::test::OpenFile(open);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    if (file) *file = outcome.file;
    if (!outcome.file) return nullptr;
    HANDLE handle = nullptr;
    t.Run([&] {
      handle = platform::kernel::KsimInsertHandle(outcome.file, platform::kernel::IoFileObjectType,
                                                  access, false);
    });
    handles_.push_back(handle);
    return handle;
  }
  static ULONG64 Value(HANDLE handle) {
    return static_cast<ULONG64>(reinterpret_cast<uintptr_t>(handle));
  }
  // The driver's context of the volume the file is on (referenced by the test).
  TavsenInstanceContext* InstanceOf(platform::kernel::PFILE_OBJECT file) {
    platform::kernel::PFLT_INSTANCE instance = nullptr;
    EXPECT_EQ(TavsenGetVolumeInstance(filter_, file, &instance), STATUS_SUCCESS);
    platform::kernel::PFLT_CONTEXT context = nullptr;
    EXPECT_EQ(platform::kernel::FltGetInstanceContext(instance, &context), STATUS_SUCCESS);
    platform::kernel::FltObjectDereference(instance);
    platform::kernel::FltReleaseContext(context);
    return static_cast<TavsenInstanceContext*>(context);
  }

  void TearDown() override {
    for (HANDLE handle : handles_) platform::kernel::ZwClose(handle);
    handles_.clear();
    PortsTest::TearDown();
  }

  std::vector<HANDLE> handles_;
};

}  // namespace tavsen::testing
