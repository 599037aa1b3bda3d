#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/path.h"
#include "tavsen/hash/hash_provider.h"
#include "tavsen/testing/driver_test.h"

// A driver test with a started minifilter on the host root's volumes and the
// MD5 and SHA-256 algorithms open, as the driver has them after its start.
namespace tavsen::testing {

class FilterDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    platform::fs::ResetVolumesForTesting();
    platform::kernel::FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = platform::kernel::FLT_REGISTRATION_VERSION;
    ASSERT_EQ(platform::kernel::FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
    ASSERT_EQ(platform::kernel::FltStartFiltering(filter_), STATUS_SUCCESS);
    ASSERT_EQ(TavsenOpenAlgorithmRecord(0, &md5_), STATUS_SUCCESS);
    ASSERT_EQ(TavsenOpenAlgorithmRecord(1, &sha_), STATUS_SUCCESS);
  }
  void TearDown() override {
    TavsenCloseAlgorithm(&md5_);
    TavsenCloseAlgorithm(&sha_);
    platform::kernel::FltUnregisterFilter(filter_);
    DriverTest::TearDown();
  }

  int driver_ = 0;
  platform::kernel::PFLT_FILTER filter_ = nullptr;
  TavsenAlgorithmRecord md5_{};
  TavsenAlgorithmRecord sha_{};
};

}  // namespace tavsen::testing
