// A serializer over a real image cache in a test's own host root, and the
// records the golden documents describe: their values are the ones the
// documents under tests/data spell out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/orsa/image_reports.h"
#include "velta/orsa/serializer.h"

namespace VELTA::Messages::OrsaServer::testing {

// 2021-03-04T14:01:07.123456700Z as an event time stamp (since 1970).
inline constexpr std::uint64_t kEventTime = 16148664671234567ull;

// id: the first byte of the identity hash {id, 0x11} and of every SHA-256
// byte. pe_type: the binary type flags.
system_audit::image_info MakeImage(std::uint8_t id, const std::wstring& path,
                                   std::uint32_t pe_type = 0x0102);
// A process of unique id `upid` and pid `pid` whose image is `image`; token
// privileges (23, 3) and (0x100000005, 0x80000000), process flag bit 22 set.
std::shared_ptr<system_audit::runtime_process_info> MakeProcess(
    std::uint64_t upid, std::uint32_t pid, const system_audit::image_info& image,
    std::uint32_t dynamic_flags = 0, std::vector<system_audit::image_info> interpreted = {});

class SerializerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<Serializer> NewSerializer(std::wstring host_dn = L"",
                                            std::wstring host_ip = L"10.0.0.9");
  // One batch through a fresh serializer; its images are committed as sent.
  std::string Serialize(const EventBatch& batch);

  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
  std::shared_ptr<ImageReports> reports_;
};

}  // namespace VELTA::Messages::OrsaServer::testing
