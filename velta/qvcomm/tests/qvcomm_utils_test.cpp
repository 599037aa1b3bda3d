#include "velta/qvcomm/qvcomm_utils.h"

#include "velta/qvcomm/qvcomm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_file.h"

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

// Files in a temporary host root; attributes written from outside with
// setfattr, as another tool on the machine would.
class QvcommFileTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::ofstream(drive_c() / "tagged.bin") << "content";
  }
  void TearDown() override {
    for (HANDLE h : handles_) platform::CloseHandle(h);
    HostRootTest::TearDown();
  }

  HANDLE Open(const std::wstring& path, DWORD flags = 0) {
    HANDLE h =
        platform::fs::CreateFileW(path, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_ALL,
                                  nullptr, platform::fs::OPEN_EXISTING, flags, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    handles_.push_back(h);
    return h;
  }

  bool SetAttribute(const std::string& name, const std::string& hex_value) {
    const std::string command = "setfattr -n 'user." + name + "' -v 0x" + hex_value + " '" +
                                (drive_c() / "tagged.bin").string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }

 private:
  std::vector<HANDLE> handles_;
};

TEST_F(QvcommFileTest, ExtendedAttributeWrittenBySetfattrReadsBack) {
  if (!SetAttribute("$KERNEL.PURGE.TAVSENHASH", "00112233445566778899") ||
      !SetAttribute("other", "01"))
    GTEST_SKIP() << "setfattr (attr) is missing or the file system keeps no user attributes";
  HANDLE file = Open(L"C:\\tagged.bin");

  std::uint8_t value[16] = {};
  DWORD length = 0;
  ASSERT_EQ(QvcommQueryFileEa(file, "$KERNEL.PURGE.TAVSENHASH", value, sizeof value, &length),
            S_OK);
  ASSERT_EQ(length, 10u);
  EXPECT_EQ(value[0], 0x00);
  EXPECT_EQ(value[9], 0x99);
  // Names compare without regard to case, as the Windows file systems keep them.
  EXPECT_EQ(QvcommQueryFileEa(file, "$kernel.purge.tavsenhash", value, sizeof value, nullptr),
            S_OK);

  const struct {
    const char* what;
    HANDLE handle;
    std::string name;
    DWORD size;
    HRESULT expected;
  } cases[] = {
      {"missing attribute", file, "absent", 16, static_cast<HRESULT>(0x80070490u)},
      {"buffer too small", file, "$KERNEL.PURGE.TAVSENHASH", 8, static_cast<HRESULT>(0x8007007Au)},
      {"null handle", nullptr, "other", 16, E_HANDLE},
      {"invalid handle", INVALID_HANDLE_VALUE, "other", 16, E_HANDLE},
      {"empty name", file, "", 16, E_INVALIDARG},
      {"size 0", file, "other", 0, E_INVALIDARG},
      {"size above 0xFFFF", file, "other", 0x10000, E_INVALIDARG},
      {"name of 256 characters", file, std::string(256, 'N'), 16,
       static_cast<HRESULT>(0x800700FEu)},
  };
  std::vector<std::uint8_t> buffer(0x10000);
  for (const auto& c : cases)
    EXPECT_EQ(QvcommQueryFileEa(c.handle, c.name.c_str(), buffer.data(), c.size, nullptr),
              c.expected)
        << c.what;
  EXPECT_EQ(QvcommQueryFileEa(file, "other", nullptr, 16, nullptr), E_INVALIDARG);
}

TEST_F(QvcommFileTest, StreamListOfAFileHoldsItsUnnamedDataStream) {
  QvcommStreamList* list = nullptr;
  ASSERT_EQ(QvcommQueryFileStreamsOfHandle(Open(L"C:\\tagged.bin"), &list), S_OK);
  const auto* block = reinterpret_cast<const std::uint8_t*>(list);
  std::uint32_t words[3];
  std::memcpy(words, block, sizeof words);
  EXPECT_EQ(words[0], 1u);   // count
  EXPECT_EQ(words[1], 14u);  // name bytes
  EXPECT_EQ(words[2], 12u);  // name offset
  std::u16string name(7, u'\0');
  std::memcpy(name.data(), block + 12, 14);
  EXPECT_EQ(name, u"::$DATA");
  EXPECT_EQ(QvcommFreeFileStreams(list), S_OK);

  // Too small a buffer for the one record asks for more, as the list's
  // growing read expects.
  platform::fs::IO_STATUS_BLOCK status;
  std::uint8_t small[30];
  EXPECT_EQ(platform::fs::NtQueryInformationFile(Open(L"C:\\tagged.bin"), &status, small,
                                                 sizeof small, platform::fs::FileStreamInformation),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_NE(QvcommQueryFileStreamsOfHandle(reinterpret_cast<HANDLE>(0x7777), &list), S_OK);
  EXPECT_EQ(QvcommQueryFileStreamsOfHandle(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(QvcommFreeFileStreams(nullptr), E_INVALIDARG);
}

TEST_F(QvcommFileTest, NamedStreamsWrittenBySetfattrAreListed) {
  if (!SetAttribute("velta.stream.Zone.Identifier", "5b5a6f6e655472616e736665725d"))
    GTEST_SKIP() << "setfattr (attr) is missing or the file system keeps no user attributes";
  // Enough long names that the first 2048-byte read is too small.
  for (int i = 0; i < 30; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "velta.stream.a_rather_long_stream_name_%02d", i);
    ASSERT_TRUE(SetAttribute(name, "00"));
  }
  QvcommStreamList* list = nullptr;
  ASSERT_EQ(QvcommQueryFileStreams(L"C:\\tagged.bin", 0, &list), S_OK);
  const auto* block = reinterpret_cast<const std::uint8_t*>(list);
  std::uint32_t count = 0;
  std::memcpy(&count, block, 4);
  ASSERT_EQ(count, 32u);
  std::vector<std::u16string> names;
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t bytes = 0, offset = 0;
    std::memcpy(&bytes, block + 4 + 8 * i, 4);
    std::memcpy(&offset, block + 8 + 8 * i, 4);
    EXPECT_EQ(offset, 4 + 8 * count + total) << "names follow one another";
    std::u16string name(bytes / 2, u'\0');
    std::memcpy(name.data(), block + offset, bytes);
    names.push_back(name);
    total += bytes;
  }
  EXPECT_EQ(names[0], u"::$DATA");
  EXPECT_NE(std::find(names.begin(), names.end(), u":Zone.Identifier:$DATA"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u":a_rather_long_stream_name_29:$DATA"),
            names.end());
  EXPECT_EQ(QvcommFreeFileStreams(list), S_OK);

  // The platform's own attributes are no extended attributes of the file.
  std::uint8_t value[64];
  EXPECT_EQ(QvcommQueryFileEa(Open(L"C:\\tagged.bin"), "velta.stream.Zone.Identifier", value,
                              sizeof value, nullptr),
            static_cast<HRESULT>(0x80070490u));
}

TEST(QvcommIoPriorityTest, SetsAndReportsTheCallingThreadsPriority) {
  EXPECT_EQ(QvcommSetThreadIoPriority(nullptr, 3, nullptr),
            QvcommHresultFromNtStatus(static_cast<NTSTATUS>(0xC00000EFu)));
  EXPECT_NE(QvcommSetThreadIoPriority(reinterpret_cast<HANDLE>(0x7777), 1, nullptr), S_OK);

  // On a thread of its own, so the test leaves no changed priority behind.
  std::thread([] {
    DWORD previous = 99;
    ASSERT_EQ(QvcommSetThreadIoPriority(nullptr, 0, &previous), S_OK);
    EXPECT_EQ(previous, 2u);
    ASSERT_EQ(QvcommSetThreadIoPriority(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)), 1,
                                        &previous),
              S_OK);
    EXPECT_EQ(previous, 0u);
    ASSERT_EQ(QvcommSetThreadIoPriority(nullptr, 2, &previous), S_OK);
    EXPECT_EQ(previous, 1u);
  }).join();
}

}  // namespace
