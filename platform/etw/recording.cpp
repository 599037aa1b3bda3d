/*
 * Writes and reads a recording as a header, blocks of whole records and an end block. On the
 * writing side, Append gathers encoded records in a pending buffer, WriteBlock turns that buffer
 * into one block, and Close flushes the rest and marks the end. On the reading side, either open
 * call parses the header, then repeated ReadBlock calls load one block each and split it into
 * record views. Both sides share the little-endian helpers, and a block's record count of zero is
 * reserved for the end.
 */
#include "platform/etw/recording.h"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/file_mode.h"

namespace platform::etw {

namespace {

// Lowest byte first, whatever the host's byte order: kBlockMagic 0x314B4C42 lands in the file as
// 42 4C 4B 31, which reads "BLK1".
void PutU32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* in) {
  // Each byte is widened before its shift; a plain uint8_t would promote to signed int, and a top
  // byte of 0x80 or more shifted by 24 would not fit in it.
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}
std::uint64_t GetU64(const std::uint8_t* in) {
  return std::uint64_t{GetU32(in)} | std::uint64_t{GetU32(in + 4)} << 32;
}

DWORD WriteError() {
  return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
}

}  // namespace

DWORD RecordingWriter::Open(const std::filesystem::path& path, bool compress,
                            std::int64_t start_filetime) {
  // A writer can be reused: a recording still open gets its last block and end block before the
  // new file is created.
  Close();
  // Owner-only, and never through a link or into another account's file.
  const int fd = OpenWithMode(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    file_.reset(::fdopen(fd, "wb"));
    // fdopen takes over the descriptor only when it succeeds, so on failure it must be closed here
    // or it leaks.
    if (!file_) ::close(fd);
  }
  if (!file_) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  compress_ = compress;
  // The fields fill bytes 0 to 23 (magic 8, version 4, flags 4, start time 8); the zeroing gives
  // the last 8 bytes a defined value.
  std::uint8_t header[kRecordingHeaderSize] = {};
  std::memcpy(header, kRecordingMagic, 8);
  PutU32(header + 8, kRecordingVersion);
  PutU32(header + 12, compress ? kRecordingDeflate : 0);
  PutU64(header + 16, static_cast<std::uint64_t>(start_filetime));
  if (std::fwrite(header, 1, sizeof(header), file_.get()) != sizeof(header)) {
    file_.reset();
    return WriteError();
  }
  return ERROR_SUCCESS;
}

DWORD RecordingWriter::Append(const wire::RecordHeader& header,
                              std::span<const std::span<const std::uint8_t>> pieces) {
  if (!file_) return ERROR_INVALID_HANDLE;
  // The record is encoded apart from the pending block, so one that cannot be encoded leaves the
  // block as it was.
  std::vector<std::uint8_t> record;
  if (!wire::AppendRecord(&record, header, pieces)) return ERROR_ARITHMETIC_OVERFLOW;
  // Records are never split across blocks. With 65,000 bytes pending, a 600-byte record would make
  // 65,600, over the 65,536 limit, so the pending block goes out and the record starts the next
  // one. A sum of exactly 65,536 still fits.
  if (pending_.size() + record.size() > kMaxBlockRaw) {
    if (DWORD rc = WriteBlock(); rc != ERROR_SUCCESS) return rc;
  }
  pending_.insert(pending_.end(), record.begin(), record.end());
  ++pending_count_;
  return ERROR_SUCCESS;
}

DWORD RecordingWriter::WriteBlock() {
  // An empty block must not reach the file: readers take a count of zero as the end of the
  // recording.
  if (pending_count_ == 0) return ERROR_SUCCESS;
  std::vector<std::uint8_t> stored;
  const std::vector<std::uint8_t>* data = &pending_;
  if (compress_) {
    // compressBound gives the worst-case size, so the output always has room even when the data
    // does not shrink; compress2 then sets size to the bytes really used.
    uLongf size = compressBound(static_cast<uLong>(pending_.size()));
    stored.resize(size);
    if (compress2(stored.data(), &size, pending_.data(), static_cast<uLong>(pending_.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    stored.resize(size);
    data = &stored;
  }
  std::uint8_t head[kBlockHeaderSize];
  PutU32(head, kBlockMagic);
  PutU32(head + 4, static_cast<std::uint32_t>(pending_.size()));
  PutU32(head + 8, static_cast<std::uint32_t>(data->size()));
  PutU32(head + 12, pending_count_);
  // Flushing after each block hands it to the system whole, so if the process dies later, the
  // blocks already written can still be read.
  if (std::fwrite(head, 1, sizeof(head), file_.get()) != sizeof(head) ||
      std::fwrite(data->data(), 1, data->size(), file_.get()) != data->size() ||
      std::fflush(file_.get()) != 0) {
    return WriteError();
  }
  pending_.clear();
  pending_count_ = 0;
  return ERROR_SUCCESS;
}

// Closing twice is harmless, which lets the destructor call this after an explicit Close. The
// first error is the one returned.
DWORD RecordingWriter::Close() {
  if (!file_) return ERROR_SUCCESS;
  DWORD rc = WriteBlock();
  // The end block is written only when the last data block went out, so a failed recording is not
  // marked as complete.
  if (rc == ERROR_SUCCESS) {
    std::uint8_t end[kBlockHeaderSize] = {};
    PutU32(end, kBlockMagic);
    if (std::fwrite(end, 1, sizeof(end), file_.get()) != sizeof(end)) rc = WriteError();
  }
  // release() gives up ownership first, so the deleter does not close the same FILE again; fclose
  // is called directly because its result can reveal a late write error.
  if (std::fclose(file_.release()) != 0 && rc == ERROR_SUCCESS) rc = WriteError();
  pending_.clear();
  pending_count_ = 0;
  return rc;
}

DWORD RecordingReader::Open(const std::filesystem::path& path) {
  file_.reset(std::fopen(path.c_str(), "rb"));
  if (!file_) return ERROR_FILE_NOT_FOUND;
  std::uint8_t header[kRecordingHeaderSize];
  if (!ReadExact(header, sizeof(header))) return ERROR_BAD_FORMAT;
  return ParseHeader(header);
}

// Only the span is kept, not a copy: the caller's bytes must outlive the reading. Dropping the
// file matters, since ReadExact prefers an open file over the bytes.
DWORD RecordingReader::OpenBytes(std::span<const std::uint8_t> bytes) {
  file_.reset();
  bytes_ = bytes;
  bytes_offset_ = 0;
  std::uint8_t header[kRecordingHeaderSize];
  if (!ReadExact(header, sizeof(header))) return ERROR_BAD_FORMAT;
  return ParseHeader(header);
}

DWORD RecordingReader::ParseHeader(const std::uint8_t* header) {
  // Any flag bit other than deflate is refused, as the blocks could then not be interpreted: flags
  // 0 and 1 pass, 2 and 3 do not.
  if (std::memcmp(header, kRecordingMagic, 8) != 0 || GetU32(header + 8) != kRecordingVersion ||
      (GetU32(header + 12) & ~kRecordingDeflate) != 0) {
    return ERROR_BAD_FORMAT;
  }
  flags_ = GetU32(header + 12);
  start_time_ = static_cast<std::int64_t>(GetU64(header + 16));
  return ERROR_SUCCESS;
}

bool RecordingReader::ReadExact(std::uint8_t* out, std::size_t size) {
  if (size == 0) return true;  // an empty block's buffer may have no storage
  if (file_) return std::fread(out, 1, size, file_.get()) == size;
  // bytes_offset_ never passes the end, so the subtraction cannot wrap, whereas adding size to the
  // offset could.
  if (bytes_.size() - bytes_offset_ < size) return false;
  std::memcpy(out, bytes_.data() + bytes_offset_, size);
  bytes_offset_ += size;
  return true;
}

RecordingReader::Next RecordingReader::ReadBlock(std::vector<wire::RecordView>* records) {
  records->clear();
  std::uint8_t head[kBlockHeaderSize];
  // A file cut short (the writer died) ends after its last complete block.
  if (!ReadExact(head, sizeof(head))) return Next::kEnd;
  if (GetU32(head) != kBlockMagic) return Next::kDamaged;
  const std::uint32_t raw_size = GetU32(head + 4);
  const std::uint32_t stored_size = GetU32(head + 8);
  const std::uint32_t count = GetU32(head + 12);
  // A true end block has both sizes zero as well; a zero count with data behind it is damage.
  if (count == 0) return raw_size == 0 && stored_size == 0 ? Next::kEnd : Next::kDamaged;
  if (raw_size > kMaxBlockRaw || raw_size == 0) return Next::kDamaged;
  // The stored size is bounded before the buffer is resized to it, so a corrupt header cannot
  // demand a huge allocation. Uncompressed blocks must store exactly their raw size.
  if (compressed() ? stored_size > compressBound(kMaxBlockRaw) : stored_size != raw_size) {
    return Next::kDamaged;
  }
  stored_.resize(stored_size);
  if (!ReadExact(stored_.data(), stored_size)) return Next::kEnd;
  if (compressed()) {
    // Inflation is bounded by the declared raw size: a block that inflates
    // to anything else is damaged.
    raw_.resize(raw_size);
    uLongf out_size = raw_size;
    uLong in_size = stored_size;
    // uncompress2 updates both sizes to what it produced and consumed, so a short result and extra
    // bytes after the deflate stream are both caught.
    if (uncompress2(raw_.data(), &out_size, stored_.data(), &in_size) != Z_OK ||
        out_size != raw_size || in_size != stored_size) {
      return Next::kDamaged;
    }
  } else {
    // Swapping avoids a copy; the views below then point into raw_ in either mode, which is why
    // the next call invalidates them.
    raw_.swap(stored_);
  }
  std::span<const std::uint8_t> rest(raw_.data(), raw_size);
  // The count is not used to reserve memory; a false one ends at the first record that does not
  // parse.
  for (std::uint32_t i = 0; i < count; ++i) {
    wire::RecordView view;
    const std::size_t used = wire::ParseRecord(rest, &view);
    if (used == 0) {
      records->clear();
      return Next::kDamaged;
    }
    records->push_back(view);
    rest = rest.subspan(used);
  }
  // Count and raw size must agree: three 100-byte records in a block declaring 320 bytes leave 20
  // over, and the whole block is rejected.
  if (!rest.empty()) {
    records->clear();
    return Next::kDamaged;
  }
  return Next::kBlock;
}

}  // namespace platform::etw
