#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tavsen/hash/file_hash.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

class HashProviderTest : public testing::DriverTest {};

std::vector<uint8_t> Digest(const EVP_MD* md, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(EVP_MD_size(md));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  return out;
}

TEST_F(HashProviderTest, OpeningByName) {
  struct Case {
    const char16_t* name;
    NTSTATUS status;
    ULONG digest;
  } cases[] = {
      {u"MD5", STATUS_SUCCESS, 16},
      {u"md5", STATUS_SUCCESS, 16},
      {u"sha256", STATUS_SUCCESS, 32},
      {u"SHA256", STATUS_SUCCESS, 32},
      {u"SHA-256", STATUS_INVALID_PARAMETER_1, 0},
      {u"SHA1", STATUS_INVALID_PARAMETER_1, 0},
      {u"", STATUS_INVALID_PARAMETER_1, 0},
  };
  for (const Case& c : cases) {
    TavsenAlgHandle h = nullptr;
    ASSERT_EQ(TavsenOpenAlgorithmProvider(&h, c.name, nullptr, 0), c.status);
    if (c.status != STATUS_SUCCESS) continue;
    ULONG length = 0;
    ULONG result = 0;
    EXPECT_EQ(TavsenGetHashProperty(h, u"hashdigestlength", &length, 4, &result, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(length, c.digest);
    EXPECT_EQ(result, 4u);
    EXPECT_EQ(TavsenCloseAlgorithmProvider(h, 1), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(TavsenCloseAlgorithmProvider(h, 0), STATUS_SUCCESS);
  }
  TavsenAlgHandle h = nullptr;
  EXPECT_EQ(TavsenOpenAlgorithmProvider(&h, u"MD5", u"impl", 0), STATUS_INVALID_PARAMETER_3);
  EXPECT_EQ(TavsenOpenAlgorithmProvider(&h, u"MD5", nullptr, 1), STATUS_INVALID_PARAMETER_4);
}

TEST_F(HashProviderTest, ParameterChecks) {
  TavsenAlgorithmRecord sha{};
  ASSERT_EQ(TavsenOpenAlgorithmRecord(1, &sha), STATUS_SUCCESS);
  EXPECT_EQ(sha.digestLength, 32u);
  TavsenHashHandle hash = nullptr;
  uint8_t secret[4] = {};
  EXPECT_EQ(TavsenCreateHash(sha.handle, &hash, nullptr, 8, nullptr, 0, 0),
            STATUS_INVALID_PARAMETER_MIX);
  EXPECT_EQ(TavsenCreateHash(sha.handle, &hash, nullptr, 0, secret, 4, 0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(TavsenCreateHash(sha.handle, &hash, nullptr, 0, nullptr, 0, 1),
            STATUS_INVALID_PARAMETER_7);
  EXPECT_EQ(TavsenCreateHash(secret, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
  ASSERT_EQ(TavsenCreateHash(sha.handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(TavsenHashData(hash, "x", 0, 0), STATUS_INVALID_PARAMETER_3);
  EXPECT_EQ(TavsenHashData(hash, nullptr, 1, 0), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(TavsenHashData(hash, "x", 1, 2), STATUS_INVALID_PARAMETER_4);
  uint8_t out[32];
  EXPECT_EQ(TavsenFinishHash(hash, out, 16, 0), STATUS_BUFFER_TOO_SMALL);
  ULONG length = 0;
  ULONG result = 0;
  // The property belongs to algorithms, not to hash objects.
  EXPECT_EQ(TavsenGetHashProperty(hash, u"HashDigestLength", &length, 4, &result, 0),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(TavsenGetHashProperty(sha.handle, u"ObjectLength", &length, 4, &result, 0),
            STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(TavsenGetHashProperty(sha.handle, u"HashDigestLength", &length, 2, &result, 0),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 4u);
  EXPECT_EQ(TavsenGetHashProperty(sha.handle, u"HashDigestLength", nullptr, 4, &result, 0),
            STATUS_INVALID_PARAMETER_MIX);
  // Finishing without data gives the empty message's digest.
  ASSERT_EQ(TavsenFinishHash(hash, out, 32, 0), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), Digest(EVP_sha256(), {}));
  EXPECT_EQ(TavsenDestroyHash(hash), STATUS_SUCCESS);
  EXPECT_EQ(TavsenDestroyHash(sha.handle), STATUS_INVALID_HANDLE);

  TavsenAlgorithmRecord bad{};
  EXPECT_EQ(TavsenOpenAlgorithmRecord(2, &bad), STATUS_HASH_NOT_SUPPORTED);
  EXPECT_EQ(TavsenCloseAlgorithm(&bad), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(TavsenCloseAlgorithm(&sha), STATUS_SUCCESS);
  EXPECT_EQ(sha.handle, nullptr);
}

struct FileSource {
  FILE* file;
  int reads = 0;
};

NTSTATUS ReadFromFile(void* source, ULONG64 offset, void* buffer, ULONG length, ULONG* read) {
  auto* s = static_cast<FileSource*>(source);
  ++s->reads;
  *read = 0;
  if (std::fseek(s->file, static_cast<long>(offset), SEEK_SET) != 0) return STATUS_UNSUCCESSFUL;
  size_t got = std::fread(buffer, 1, length, s->file);
  if (got == 0) return STATUS_END_OF_FILE;
  *read = static_cast<ULONG>(got);
  return STATUS_SUCCESS;
}

class FileHashTest : public HashProviderTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FileHashTest, OnePassEqualsReferenceDigests) {
  size_t size = GetParam();
  std::vector<uint8_t> data(size);
  std::mt19937 random(static_cast<unsigned>(size));
  for (auto& b : data) b = static_cast<uint8_t>(random());
  std::string path = (host_root() / "image.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
  }
  TavsenAlgorithmRecord md5{};
  TavsenAlgorithmRecord sha{};
  ASSERT_EQ(TavsenOpenAlgorithmRecord(0, &md5), STATUS_SUCCESS);
  ASSERT_EQ(TavsenOpenAlgorithmRecord(1, &sha), STATUS_SUCCESS);
  uint8_t md5Out[16];
  uint8_t shaOut[32];
  TavsenHashContext contexts[2];
  TavsenInitHashContext(&contexts[0], &md5, md5Out, sizeof(md5Out));
  TavsenInitHashContext(&contexts[1], &sha, shaOut, sizeof(shaOut));
  FileSource source{std::fopen(path.c_str(), "rb")};
  ASSERT_NE(source.file, nullptr);
  EXPECT_EQ(TavsenHashStream(contexts, 2, ReadFromFile, &source), STATUS_SUCCESS);
  std::fclose(source.file);
  EXPECT_EQ(std::vector<uint8_t>(md5Out, md5Out + 16), Digest(EVP_md5(), data));
  EXPECT_EQ(std::vector<uint8_t>(shaOut, shaOut + 32), Digest(EVP_sha256(), data));
  // Whole chunks end with one more read that finds the end.
  EXPECT_EQ(source.reads, static_cast<int>(size / kHashChunkSize + 1));
  EXPECT_FALSE(contexts[0].failed || contexts[1].failed);
  TavsenCloseAlgorithm(&md5);
  TavsenCloseAlgorithm(&sha);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileHashTest,
                         ::testing::Values(0, 1, 65535, 65536, 65537, 5 * 1024 * 1024));

NTSTATUS FailingReader(void*, ULONG64 offset, void*, ULONG length, ULONG* read) {
  if (offset == 0) {
    *read = length;
    return STATUS_SUCCESS;
  }
  *read = 0;
  return STATUS_ACCESS_DENIED;
}

TEST_F(HashProviderTest, StreamFailures) {
  TavsenAlgorithmRecord md5{};
  ASSERT_EQ(TavsenOpenAlgorithmRecord(0, &md5), STATUS_SUCCESS);
  uint8_t out[16];
  TavsenHashContext context;
  EXPECT_EQ(TavsenHashStream(&context, 0, FailingReader, nullptr), STATUS_INVALID_PARAMETER_2);
  // Too small an output fails before reading and marks the context.
  TavsenInitHashContext(&context, &md5, out, 15);
  EXPECT_EQ(TavsenHashStream(&context, 1, FailingReader, nullptr), STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(context.failed);
  TavsenInitHashContext(&context, &md5, nullptr, 16);
  EXPECT_EQ(TavsenHashStream(&context, 1, FailingReader, nullptr), STATUS_INVALID_PARAMETER_1);
  // A read failure ends the pass with its status; every object is destroyed.
  TavsenInitHashContext(&context, &md5, out, 16);
  EXPECT_EQ(TavsenHashStream(&context, 1, FailingReader, nullptr), STATUS_ACCESS_DENIED);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagHashObject), 0);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagHashBuffer), 0);
  k::PoolFailTagAfterForTesting(kTagHashBuffer, 0);
  EXPECT_EQ(TavsenHashStream(&context, 1, FailingReader, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  TavsenCloseAlgorithm(&md5);
}

}  // namespace
}  // namespace tavsen
