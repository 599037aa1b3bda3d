#include "tool/bl_util/registry_path.h"

#include <gtest/gtest.h>

namespace VELTA::BL {
namespace {

TEST(KernelRegistryPath, Conversions) {
  struct Case {
    const wchar_t* kernel;
    const wchar_t* hive;
  } cases[] = {
      {L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
      {L"\\REGISTRY\\USER\\S-1-5-21-1\\Software", L"HKEY_USERS\\S-1-5-21-1\\Software"},
      {L"\\REGISTRY\\MACHINE\\", L"HKEY_LOCAL_MACHINE\\"},
      // Only the kernel's upper-case prefixes are converted.
      {L"\\registry\\machine\\SOFTWARE", L"\\registry\\machine\\SOFTWARE"},
      {L"\\Registry\\User\\S-1-5-18", L"\\Registry\\User\\S-1-5-18"},
      // The root keys themselves carry no trailing backslash and stay.
      {L"\\REGISTRY\\MACHINE", L"\\REGISTRY\\MACHINE"},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {L"", L""},
      // The first occurrence is replaced; the user form wins over the machine form.
      {L"\\REGISTRY\\USER\\x\\REGISTRY\\MACHINE\\y", L"HKEY_USERS\\x\\REGISTRY\\MACHINE\\y"},
      {L"\\REGISTRY\\MACHINE\\a\\REGISTRY\\MACHINE\\b",
       L"HKEY_LOCAL_MACHINE\\a\\REGISTRY\\MACHINE\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KernelRegistryPathToHivePath(c.kernel), c.hive)
        << ::testing::PrintToString(std::wstring(c.kernel));
  }
}

}  // namespace
}  // namespace VELTA::BL
