#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

struct ErrnoCase {
  int err;
  ErrnoContext context;
  DWORD expected;
};

class ErrnoMapTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoMapTest, MapsToWindowsCode) {
  const auto& c = GetParam();
  EXPECT_EQ(Win32FromErrno(c.err, c.context), c.expected) << "errno " << c.err;
}

INSTANTIATE_TEST_SUITE_P(
    Common, ErrnoMapTest,
    ::testing::Values(ErrnoCase{0, ErrnoContext::kFile, ERROR_SUCCESS},
                      ErrnoCase{ENOENT, ErrnoContext::kFile, ERROR_FILE_NOT_FOUND},
                      ErrnoCase{ENOENT, ErrnoContext::kPath, ERROR_PATH_NOT_FOUND},
                      ErrnoCase{ENOTDIR, ErrnoContext::kFile, ERROR_PATH_NOT_FOUND},
                      ErrnoCase{EACCES, ErrnoContext::kFile, ERROR_ACCESS_DENIED},
                      ErrnoCase{EPERM, ErrnoContext::kOther, ERROR_ACCESS_DENIED},
                      ErrnoCase{EEXIST, ErrnoContext::kFile, ERROR_FILE_EXISTS},
                      ErrnoCase{EEXIST, ErrnoContext::kPath, ERROR_ALREADY_EXISTS},
                      ErrnoCase{ENOTEMPTY, ErrnoContext::kPath, ERROR_DIR_NOT_EMPTY},
                      ErrnoCase{ENOSPC, ErrnoContext::kFile, ERROR_DISK_FULL},
                      ErrnoCase{ENOMEM, ErrnoContext::kOther, ERROR_NOT_ENOUGH_MEMORY},
                      ErrnoCase{EBADF, ErrnoContext::kOther, ERROR_INVALID_HANDLE},
                      ErrnoCase{EINVAL, ErrnoContext::kOther, ERROR_INVALID_PARAMETER},
                      ErrnoCase{ENAMETOOLONG, ErrnoContext::kFile, ERROR_FILENAME_EXCED_RANGE},
                      ErrnoCase{EPIPE, ErrnoContext::kOther, ERROR_BROKEN_PIPE},
                      ErrnoCase{ECONNREFUSED, ErrnoContext::kOther, ERROR_CONNECTION_REFUSED},
                      ErrnoCase{EXDEV, ErrnoContext::kFile, ERROR_NOT_SAME_DEVICE},
                      ErrnoCase{ENOTSUP, ErrnoContext::kOther, ERROR_NOT_SUPPORTED}));

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD other = 1234;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ResultCodes, HresultAndNtstatusHelpers) {
  EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  // An HRESULT passed in stays as it is.
  EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
  EXPECT_EQ(HRESULT_CODE(E_ACCESSDENIED), 5);
  EXPECT_EQ(HRESULT_FACILITY(E_ACCESSDENIED), FACILITY_WIN32);
  EXPECT_EQ(MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, 2), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_FALSE(NT_SUCCESS(STATUS_ACCESS_DENIED));
  EXPECT_TRUE(NT_ERROR(STATUS_ACCESS_DENIED));
  EXPECT_FALSE(NT_ERROR(STATUS_BUFFER_OVERFLOW));
}

TEST(MessageText, KnownAndUnknownCodes) {
  EXPECT_EQ(Win32MessageText(ERROR_FILE_NOT_FOUND), L"The system cannot find the file specified.");
  EXPECT_EQ(Win32MessageText(ERROR_ACCESS_DENIED), L"Access is denied.");
  EXPECT_EQ(Win32MessageText(0xDEADu), L"");
}

}  // namespace
}  // namespace platform
