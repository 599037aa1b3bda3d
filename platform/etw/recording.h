// The recording file (.etl, our own form): a 32-byte header, blocks of whole
// records (the wire record layout) of at most 64 KiB raw, deflated when the
// header says so, and an end block. Readers stream block by block, so a
// recording larger than memory replays; every size is checked before use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/etw/wire.h"

namespace platform::etw {

inline constexpr char kRecordingMagic[8] = {'V', 'E', 'T', 'L', 'F', 'I', 'L', 'E'};
inline constexpr std::uint32_t kRecordingVersion = 1;
inline constexpr std::uint32_t kRecordingDeflate = 0x1;
inline constexpr std::size_t kRecordingHeaderSize = 32;
inline constexpr std::uint32_t kBlockMagic = 0x314B4C42;  // "BLK1"
inline constexpr std::size_t kBlockHeaderSize = 16;
inline constexpr std::size_t kMaxBlockRaw = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

class RecordingWriter {
 public:
  // Creates (replaces) the file and writes its header; 0 or a Win32 code.
  DWORD Open(const std::filesystem::path& path, bool compress, std::int64_t start_filetime);
  // Adds one record; a block is written whenever the next record would not fit.
  DWORD Append(const wire::RecordHeader& header,
               std::span<const std::span<const std::uint8_t>> pieces);
  // Writes the pending block and the end block, and closes the file.
  DWORD Close();
  bool is_open() const { return file_ != nullptr; }
  ~RecordingWriter() { Close(); }

 private:
  DWORD WriteBlock();
  std::unique_ptr<std::FILE, FileCloser> file_;
  bool compress_ = false;
  std::vector<std::uint8_t> pending_;
  std::uint32_t pending_count_ = 0;
};

class RecordingReader {
 public:
  // 0; ERROR_FILE_NOT_FOUND; ERROR_BAD_FORMAT when the header is not ours.
  DWORD Open(const std::filesystem::path& path);
  // Parses the header from bytes already in memory (fuzzing, tests).
  DWORD OpenBytes(std::span<const std::uint8_t> bytes);

  enum class Next { kBlock, kEnd, kDamaged };
  // The next block's records (views into the reader's buffer, valid until the
  // next call). A file that stops before its end block, or inside a block,
  // ends as kEnd after its last complete block.
  Next ReadBlock(std::vector<wire::RecordView>* records);
  std::int64_t start_time() const { return start_time_; }
  bool compressed() const { return flags_ & kRecordingDeflate; }

 private:
  bool ReadExact(std::uint8_t* out, std::size_t size);  // false at end of input
  DWORD ParseHeader(const std::uint8_t* header);
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::span<const std::uint8_t> bytes_;
  std::size_t bytes_offset_ = 0;
  std::uint32_t flags_ = 0;
  std::int64_t start_time_ = 0;
  std::vector<std::uint8_t> stored_;
  std::vector<std::uint8_t> raw_;
};

}  // namespace platform::etw
