// A host root per test, with the process-wide facade and provider list made
// again for the OS identity the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"

namespace etw::testing {

class EtwLayerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
  }
  void TearDown() override {
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    HostRootTest::TearDown();
  }
  // Windows XP: the legacy platform.
  void UseLegacyPlatform() {
    auto identity = platform::GetOsIdentity();
    identity.major_version = 5;
    identity.minor_version = 1;
    identity.build_number = 2600;
    platform::SetOsIdentity(identity);
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
  }
};

// Little-endian payload building.
class Payload {
 public:
  Payload& u8(std::uint8_t v) { return put(v, 1); }
  Payload& u16(std::uint16_t v) { return put(v, 2); }
  Payload& u32(std::uint32_t v) { return put(v, 4); }
  Payload& u64(std::uint64_t v) { return put(v, 8); }
  Payload& bytes(const std::vector<std::uint8_t>& b) {
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
  }
  Payload& wide(const std::u16string& text, bool terminator = true) {
    for (char16_t c : text) u16(c);
    if (terminator) u16(0);
    return *this;
  }
  Payload& ansi(const std::string& text) {
    data_.insert(data_.end(), text.begin(), text.end());
    data_.push_back(0);
    return *this;
  }
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  Payload& put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> data_;
};

}  // namespace etw::testing
