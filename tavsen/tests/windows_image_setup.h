// The end-to-end tests' simulated machine: the Windows folders, SystemRoot,
// and the test PE image at the paths the processes start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/environment.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"

namespace tavsen::testing {

// Call through ASSERT_NO_FATAL_FAILURE: a failed step ends the set-up.
inline void PrepareWindowsWithTestImage(std::initializer_list<const wchar_t*> image_paths) {
  platform::SetEnvironmentVariable(L"SystemRoot", std::wstring(L"C:\\Windows"));
  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Windows"), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Windows\\System32"), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Tools"), ERROR_SUCCESS);
  std::ifstream in(std::string(TAVSEN_TEST_DATA) + "/pe/app64.exe", std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(image.size(), 1024u);
  for (const wchar_t* path : image_paths)
    ASSERT_EQ(platform::fs::WriteFileBytes(path, image.data(), image.size()), ERROR_SUCCESS);
}

}  // namespace tavsen::testing
