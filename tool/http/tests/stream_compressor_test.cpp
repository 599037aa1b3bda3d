#include "tool/http/stream_compressor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace http {
namespace {

// The gzip reader of Python's standard library, the central server's own.
std::string PythonGunzip(const std::string& stream) {
  char path[] = "/tmp/gzip_peer_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  {
    std::ofstream file(path, std::ios::binary);
    file << stream;
  }
  const std::string command = std::string(
                                  "python3 -c \"import gzip,sys;"
                                  "sys.stdout.buffer.write(gzip.decompress("
                                  "open(sys.argv[1],'rb').read()))\" ") +
                              path;
  std::string plain;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) plain.append(buffer, got);
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::remove(path);
  close(fd);
  return plain;
}

std::string Text(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i)
    text.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return text;
}

TEST(GzipCompress, StreamsOfEverySizeAroundAChunkDecodeToTheInputWithBothCounts) {
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u}) {
    const std::string plain = Text(size);
    std::istringstream in(plain);
    std::ostringstream out;
    const compression_counts counts = gzip_compress(in, out);
    const std::string stream = out.str();
    EXPECT_EQ(counts.input, size) << size;
    EXPECT_EQ(counts.output, stream.size()) << size;
    // The gzip magic and the deflate method.
    ASSERT_GE(stream.size(), 18u) << size;
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x8b);
    EXPECT_EQ(stream[2], 8);
    EXPECT_EQ(PythonGunzip(stream), plain) << size;
  }
}

TEST(GzipCompress, SmallChunksGiveTheSameDocumentAndRefusedOptionsThrow) {
  const std::string plain = Text(5000);
  std::istringstream in(plain);
  std::ostringstream out;
  gzip_compress(in, out, {5, 8, 7});
  EXPECT_EQ(PythonGunzip(out.str()), plain);
  std::istringstream again(plain);
  std::ostringstream sink;
  EXPECT_THROW(gzip_compress(again, sink, {5, 8, 0}), std::runtime_error);
  EXPECT_THROW(gzip_compress(again, sink, {42, 8, 4096}), std::runtime_error);
}

}  // namespace
}  // namespace http
