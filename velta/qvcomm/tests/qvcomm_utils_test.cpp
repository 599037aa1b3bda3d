#include "velta/qvcomm/qvcomm_utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// CRC-64/NVME of `bytes` as python3-crcmod computes it; nullopt without it.
std::optional<std::uint64_t> PeerCrc64(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  char digits[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  const std::string command =
      "/usr/bin/python3 -c \"import crcmod,sys; "
      "f=crcmod.mkCrcFun(0x1AD93D23594C93659, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF); "
      "print(f(bytes.fromhex(sys.argv[1])))\" '" +
      hex + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(pipe, "%llu", &value) == 1;
  pclose(pipe);
  if (!read) return std::nullopt;
  return value;
}

TEST(QvcommCrc64Test, CheckValueAndEmptyInput) {
  const char check[] = "123456789";
  EXPECT_EQ(QvcommCrc64(check, 9, 0), 0xAE8B14860A799888ull);
  EXPECT_EQ(QvcommCrc64(nullptr, 0, 0), 0u);
  // No data continues nothing: the running value comes back unchanged.
  EXPECT_EQ(QvcommCrc64(nullptr, 0, 0xAE8B14860A799888ull), 0xAE8B14860A799888ull);
}

TEST(QvcommCrc64Test, RandomBuffersMatchThePeerInOneCallAndInTwoHalves) {
  std::mt19937 random(40);
  for (const std::size_t size : {1u, 7u, 64u, 1000u, 4097u}) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::uint64_t whole = QvcommCrc64(bytes.data(), bytes.size(), 0);
    const std::size_t half = size / 2;
    const std::uint64_t first = QvcommCrc64(bytes.data(), half, 0);
    EXPECT_EQ(QvcommCrc64(bytes.data() + half, size - half, first), whole) << size;

    const auto peer = PeerCrc64(bytes);
    if (!peer) GTEST_SKIP() << "python3-crcmod is not installed";
    EXPECT_EQ(whole, *peer) << size;
  }
}

}  // namespace
