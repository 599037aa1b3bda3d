/*
 * Downloads a file from a network list chunk by chunk and checks what the reader is told and what
 * happens to the file. GetFileChunk answers 0 with data, 1 when there is nothing left, and 3 for a
 * failed call. Reaching the end closes and deletes the file, a failed call leaves it open for
 * another try, and dropping the last reference deletes an unfinished download. With scrambling on,
 * the bytes are XOR-ed with an eight-byte key that starts afresh in every chunk.
 */
#include "connector/qb_network_list_itemfile.h"

#include <gtest/gtest.h>

#include "cvn/source/connector/tests/network_list_testing.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"

namespace VELTA::CVN::QB::item_file_tests {

using VELTA::CVN::testing::SequenceBytes;
using VELTA::CVN::testing::WindowsFileExists;
using VELTA::CVN::testing::WriteWindowsFile;
using ItemFile = QVSTD::RcClassImpl<NetworkListItemsFile>;

constexpr wchar_t kPath[] = L"C:\\ProgramData\\Temp\\sample.bin";
// The console's key: restored quarantine content must be XOR-ed with it.
constexpr std::uint8_t kConsoleKey[8] = {0x5A, 0xC3, 0x17, 0x9E, 0x42, 0xB8, 0x6D, 0xF1};

class ItemFileTest : public platform::testing::HostRootTest {
 protected:
  QVSTD::AutoPtr<ItemFile> Open(const std::vector<std::uint8_t>& content, std::int32_t scramble) {
    // The file has to exist first, because the constructor opens an existing file and throws when
    // there is none.
    WriteWindowsFile(kPath, content);
    return QVSTD::AutoPtr<ItemFile>(new ItemFile(TracerProvider(), kPath, scramble));
  }

  struct Chunk {
    long code = -1;
    std::vector<std::uint8_t> bytes;
  };
  static Chunk Read(ItemFile& file, std::int64_t start, std::int32_t size) {
    // At least one byte is allocated, so the pointer stays valid when a test passes a size of 0 or
    // -8. The size itself is passed on unchanged.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size > 0 ? size : 1), 0xEE);
    std::int32_t written = -1;
    Chunk chunk;
    chunk.code = file.GetFileChunk(start, buffer.data(), size, &written);
    // Copies just what the call reported as written, so filler bytes never reach a comparison. A
    // failed call leaves the vector empty.
    if (written > 0) chunk.bytes.assign(buffer.begin(), buffer.begin() + written);
    return chunk;
  }
};

TEST_F(ItemFileTest, InfoNamesTheFileAfterTheLastBackslashWithItsSize) {
  auto file = Open(SequenceBytes(21), 0);
  QVSTD::AutoPtr<QVPAR::Params> info;
  file->GetFileInfo(info.out());
  QVSTD::AutoPtr<QVPAR::StringValue> name;
  QVPAR::GetValue(info.get(), L"QVCONN_NLST_FNAME", name.out());
  EXPECT_STREQ(name->GetValue(), L"sample.bin");
  QVSTD::AutoPtr<QVPAR::LongValue> size;
  QVPAR::GetValue(info.get(), L"QVCONN_NLST_FIZE", size.out());
  EXPECT_EQ(size->GetValue(), 21);
}

TEST_F(ItemFileTest, ChunksAreWholeGroupsOfEightAndTheEndClosesAndDeletes) {
  auto file = Open(SequenceBytes(20), 0);
  // A request for 13 bytes is cut to one whole group of eight.
  const Chunk first = Read(*file, 0, 13);
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.bytes, SequenceBytes(8));
  // Four of the 20 bytes remain after offset 16, and the last group may be short.
  const Chunk tail = Read(*file, 16, 64);
  EXPECT_EQ(tail.code, 0);
  EXPECT_EQ(tail.bytes, SequenceBytes(4, 16));
  EXPECT_TRUE(WindowsFileExists(kPath));

  // Offset 20 equals the file's size, so nothing can be read, and this is what ends the download.
  // The short tail before it did not.
  EXPECT_EQ(Read(*file, 20, 64).code, 1);
  EXPECT_FALSE(WindowsFileExists(kPath));
  EXPECT_EQ(Read(*file, 0, 64).code, 3);  // the handle is closed
}

TEST_F(ItemFileTest, ReadingNothingEndsTheDownload) {
  struct Case {
    const char* what;
    std::size_t file_size;
    std::int64_t start;
    std::int32_t buffer;
  };
  for (const Case& c : {Case{"beyond the end", 20, 40, 16}, Case{"empty file", 0, 0, 16}}) {
    SCOPED_TRACE(c.what);
    auto file = Open(SequenceBytes(c.file_size), 1);
    EXPECT_EQ(Read(*file, c.start, c.buffer).code, 1);
    EXPECT_FALSE(WindowsFileExists(kPath));
  }
}

// A buffer too small for one block is a failed call: the download goes on,
// the file stays.
TEST_F(ItemFileTest, ABufferBelowEightBytesFailsAndKeepsTheFileOpen) {
  auto file = Open(SequenceBytes(20), 1);
  for (std::int32_t buffer : {7, 1, 0, -8}) {
    SCOPED_TRACE(buffer);
    // Code 3 rather than 1: a caller with too small a buffer must not take this for the end of the
    // file.
    EXPECT_EQ(Read(*file, 0, buffer).code, 3);
    EXPECT_TRUE(WindowsFileExists(kPath));
  }
  EXPECT_EQ(Read(*file, 0, 8).bytes.size(), 8u);
}

TEST_F(ItemFileTest, ScramblingRestartsAtKeyByteZeroInEveryChunk) {
  const std::vector<std::uint8_t> content = SequenceBytes(11, 0x30);
  auto file = Open(content, 1);
  const Chunk whole = Read(*file, 0, 16);
  ASSERT_EQ(whole.bytes.size(), 11u);
  for (std::size_t j = 0; j < 11; ++j) {
    // Byte 8 uses key byte 0 again, since the key repeats every eight bytes within a chunk.
    EXPECT_EQ(whole.bytes[j], content[j] ^ kConsoleKey[j % 8]) << j;
  }
  // The key follows the position in the chunk, not in the file: content[3] is combined with key
  // byte 0, not 3. A receiver therefore has to undo the XOR chunk by chunk, with the same
  // boundaries.
  const Chunk shifted = Read(*file, 3, 8);
  ASSERT_EQ(shifted.bytes.size(), 8u);
  for (std::size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(shifted.bytes[j], content[3 + j] ^ kConsoleKey[j]) << j;
  }
}

TEST_F(ItemFileTest, PackedContentLeavesUnchanged) {
  auto file = Open(SequenceBytes(8, 0x41), 0);
  EXPECT_EQ(Read(*file, 0, 8).bytes, SequenceBytes(8, 0x41));
}

TEST_F(ItemFileTest, ANegativeStartFailsAndLeavesTheFileOpen) {
  auto file = Open(SequenceBytes(8), 0);
  EXPECT_EQ(Read(*file, -1, 8).code, 3);
  EXPECT_EQ(Read(*file, 0, 8).code, 0);
}

TEST_F(ItemFileTest, AMissingFileRaisesTheOpenFailure) {
  WriteWindowsFile(kPath, SequenceBytes(1));  // the folder exists, the file does not
  try {
    ItemFile file(TracerProvider(), L"C:\\ProgramData\\Temp\\missing.bin", 1);
    FAIL() << "opened a missing file";
  } catch (const error::win32exception& failure) {
    EXPECT_EQ(failure.code(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(std::string(failure.what()).find("Unable to open existing file"), std::string::npos);
  }
}

TEST_F(ItemFileTest, TheLastReleaseDeletesAnAbandonedDownload) {
  auto file = Open(SequenceBytes(30), 1);
  Read(*file, 0, 8);
  // Just 8 of the 30 bytes were read, so the deletion comes from the release and not from reaching
  // the end.
  file.reset();
  EXPECT_FALSE(WindowsFileExists(kPath));
}

TEST_F(ItemFileTest, QueryInterfaceAnswersItsTwoNamesExactly) {
  auto file = Open(SequenceBytes(1), 0);
  for (const char* name : {"QVSTD::QVBaseQI", "QVCONN::NetworkListItemsFile"}) {
    void* found = nullptr;
    EXPECT_TRUE(file->QueryInterface(name, &found)) << name;
    EXPECT_EQ(found, static_cast<QVCONN::NetworkListItemsFile*>(file.get()));
    // Gives back the reference that the successful query added. Otherwise the count of 1 checked
    // below would not hold.
    file->Release();
  }
  // Starts as a non-null value, so the null afterwards shows that a refused query clears the
  // output.
  void* found = &found;
  EXPECT_FALSE(file->QueryInterface("qvconn::networklistitemsfile", &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(file->reference_count(), 1);
  const auto raised =
      VELTA::CVN::testing::Raised([&] { file->QueryInterface("QVSTD::QVBaseQI", nullptr); });
  EXPECT_EQ(raised.code, 1187);
  EXPECT_EQ(raised.argument, "ppObject");
}

}  // namespace VELTA::CVN::QB::item_file_tests
