// Module files (shared objects of ours) as the process's module list knows
// them: found by name and by an address inside them, counted, pinned, and
// named by their files; and the files the built-in modules lie in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/module/module.h"

namespace platform {
namespace {

constexpr wchar_t kSamplePath[] = L"C:\\Program Files\\Lumetrica\\sample_module.dll";
using AddressFn = const void* (*)();
using MarkerFn = int (*)();

int InTheProgram() {
  return 1;
}

std::wstring FileName(HMODULE module) {
  wchar_t buffer[260];
  const DWORD length = GetModuleFileName(module, buffer, 260);
  return std::wstring(buffer, length);
}

std::wstring ProgramFolder() {
  const std::wstring program = GetModuleFileName();
  return program.substr(0, program.find_last_of(L"\\/"));
}

class ModuleFileTest : public testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    folder_ = drive_c() / "Program Files" / "Lumetrica";
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(SAMPLE_MODULE_FILE, folder_ / "sample_module.dll");
  }
  void TearDown() override {
    module_testing::ResetModules();
    HostRootTest::TearDown();
  }

  std::filesystem::path folder_;
};

TEST_F(ModuleFileTest, ALoadedFileIsFoundByItsNameOrPathAndNamedByItsWindowsPath) {
  HMODULE module = LoadLibrary(kSamplePath);
  ASSERT_NE(module, nullptr);
  for (const wchar_t* name : {L"sample_module.dll", L"SAMPLE_MODULE",
                              L"c:\\program files\\lumetrica\\Sample_Module.dll"}) {
    EXPECT_EQ(GetModuleHandle(name), module) << name;
  }
  SetLastError(0);
  EXPECT_EQ(GetModuleHandle(L"C:\\Other\\sample_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(FileName(module), kSamplePath);

  // A second load counts: the module goes with the last FreeLibrary.
  EXPECT_EQ(LoadLibrary(L"C:\\PROGRAM FILES\\Lumetrica\\sample_module"), module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandle(L"sample_module.dll"), module);
  EXPECT_TRUE(FreeLibrary(module));
  SetLastError(0);
  EXPECT_EQ(GetModuleHandle(L"sample_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  wchar_t buffer[260];
  EXPECT_EQ(GetModuleFileName(module, buffer, 260), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// What the module list knows does not depend on which image of the process
// loaded the file: one loaded straight through the host's loader (as a
// plug-in's own copy of this layer does) is found while it stays loaded.
TEST_F(ModuleFileTest, AFileLoadedByAnotherImageIsFoundWhileItStaysLoaded) {
  void* other = ::dlopen((folder_ / "sample_module.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(other, nullptr) << ::dlerror();
  HMODULE found = GetModuleHandle(L"sample_module.dll");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(FileName(found), kSamplePath);
  auto marker = GetProcAddressAs<MarkerFn>(found, "sampleModuleMarker");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 42);
  // Freeing a handle this layer holds no reference on leaves the module alone.
  EXPECT_TRUE(FreeLibrary(found));
  EXPECT_EQ(GetModuleHandle(kSamplePath), found);

  ::dlclose(other);
  SetLastError(0);
  EXPECT_EQ(GetModuleHandle(L"sample_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(found, "sampleModuleMarker"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleFileTest, AnAddressFindsTheModuleWhoseImageHoldsIt) {
  HMODULE module = LoadLibrary(kSamplePath);
  ASSERT_NE(module, nullptr);
  const void* inside = GetProcAddressAs<AddressFn>(module, "sampleModuleAddress")();
  const auto* as_name = static_cast<const wchar_t*>(inside);
  HMODULE found = nullptr;
  ASSERT_TRUE(GetModuleHandleEx(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      as_name, &found));
  EXPECT_EQ(found, module);
  // Without UNCHANGED_REFCOUNT the caller holds a reference of its own.
  ASSERT_TRUE(GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, as_name, &found));
  EXPECT_EQ(found, module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandle(L"sample_module.dll"), module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandle(L"sample_module.dll"), nullptr);

  // The program's own code is the program's module, also found without a name.
  HMODULE program = nullptr;
  ASSERT_TRUE(GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &program));
  ASSERT_TRUE(GetModuleHandleEx(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const wchar_t*>(&InTheProgram), &found));
  EXPECT_EQ(found, program);
  EXPECT_EQ(FileName(program), GetModuleFileName());
  ASSERT_TRUE(GetModuleHandleEx(0, L"kernel32.dll", &found));
  EXPECT_EQ(found, GetModuleHandle(L"kernel32.dll"));
  EXPECT_TRUE(FreeLibrary(found));
}

TEST_F(ModuleFileTest, GetModuleHandleExRefusesBadArgumentsAndUnknownModules) {
  const DWORD unchanged = GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  const DWORD from_address = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | unchanged;
  const int on_the_stack = 0;
  const auto* stack = reinterpret_cast<const wchar_t*>(&on_the_stack);
  struct Case {
    DWORD flags;
    const wchar_t* name;
    bool out;
    DWORD error;
  } cases[] = {
      {from_address, stack, true, ERROR_MOD_NOT_FOUND},
      {from_address, nullptr, true, ERROR_MOD_NOT_FOUND},
      {unchanged, L"nosuch.dll", true, ERROR_MOD_NOT_FOUND},
      {unchanged | GET_MODULE_HANDLE_EX_FLAG_PIN, L"kernel32.dll", true, ERROR_INVALID_PARAMETER},
      {unchanged | 0x8, L"kernel32.dll", true, ERROR_INVALID_PARAMETER},
      {unchanged, L"kernel32.dll", false, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flags << " " << (c.out ? "out" : "no out"));
    HMODULE found = reinterpret_cast<HMODULE>(0x1);
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleEx(c.flags, c.name, c.out ? &found : nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    if (c.out) {
      EXPECT_EQ(found, nullptr);
    }
  }
}

// A pinned module outlives every FreeLibrary. Another file name, since it
// stays in the process.
TEST_F(ModuleFileTest, APinnedModuleStaysLoadedAfterItsLastFree) {
  std::filesystem::copy_file(folder_ / "sample_module.dll", folder_ / "pinned_sample.dll");
  const std::wstring path = L"C:\\Program Files\\Lumetrica\\pinned_sample.dll";
  HMODULE module = LoadLibrary(path);
  ASSERT_NE(module, nullptr);
  const void* inside = GetProcAddressAs<AddressFn>(module, "sampleModuleAddress")();
  HMODULE found = nullptr;
  ASSERT_TRUE(GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                static_cast<const wchar_t*>(inside), &found));
  EXPECT_EQ(found, module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandle(path), module);
  EXPECT_EQ(FileName(module), path);
  auto marker = GetProcAddressAs<MarkerFn>(module, "sampleModuleMarker");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 42);
}

TEST_F(ModuleFileTest, GetModuleFileNameCutsAPathToTheBuffer) {
  HMODULE module = LoadLibrary(kSamplePath);
  ASSERT_NE(module, nullptr);
  const std::wstring path = kSamplePath;
  const DWORD length = static_cast<DWORD>(path.size());
  struct Case {
    DWORD size;
    DWORD returned;
    std::wstring text;
    DWORD error;  // 0: no error set
  } cases[] = {
      {length + 1, length, path, 0},
      {length, length, path.substr(0, length - 1), ERROR_INSUFFICIENT_BUFFER},
      {1, 1, L"", ERROR_INSUFFICIENT_BUFFER},
      {0, 0, L"untouched", ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    wchar_t buffer[260] = L"untouched";
    SetLastError(0);
    EXPECT_EQ(GetModuleFileName(module, buffer, c.size), c.returned);
    EXPECT_EQ(std::wstring(buffer), c.text);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_EQ(GetModuleFileName(module, nullptr, 260), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FreeLibrary(module));
}

// Built-in modules are the system's files, except the crypto library that a
// program ships beside itself; a message table lies beside the image that
// registered it (here the test program).
TEST_F(ModuleFileTest, BuiltInModulesLieInTheSystemFolder) {
  EXPECT_EQ(FileName(GetModuleHandle(L"kernel32.dll")), L"C:\\Windows\\system32\\kernel32.dll");
  EXPECT_EQ(FileName(GetModuleHandle(L"C:\\x\\WINTRUST")), L"C:\\Windows\\system32\\wintrust.dll");
  SetEnvironmentVariable(L"SystemRoot", L"D:\\WinNT");
  EXPECT_EQ(FileName(GetModuleHandle(L"ntdll")), L"D:\\WinNT\\system32\\ntdll.dll");
  EXPECT_EQ(FileName(GetModuleHandle(L"crypto_ssl_1_1.dll")),
            ProgramFolder() + L"\\crypto_ssl_1_1.dll");
  RegisterMessageTable(L"texts.exe", {{1, L"One\r\n"}});
  EXPECT_EQ(FileName(GetModuleHandle(L"texts.exe")), ProgramFolder() + L"\\texts.exe");
  EXPECT_EQ(FileName(nullptr), GetModuleFileName());
}

}  // namespace
}  // namespace platform
