// The file object of one network-list item: the agent asks for its name and
// size, then pulls its content in chunks. The object owns the local file and
// removes it when the download ends and again when it goes away. Restored
// quarantine objects leave scrambled with a fixed 8-byte constant that the
// console undoes; packed objects leave as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "connector/tracer_provider.h"
#include "platform/fs/file.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN::QB {

// The console undoes the scrambling with the same constant.
inline constexpr std::array<std::uint8_t, 8> kItemFileScrambleKey = {0x5A, 0xC3, 0x17, 0x9E,
                                                                     0x42, 0xB8, 0x6D, 0xF1};

// XORs byte j of the chunk with key byte (j modulo 8), j counted from the chunk's start.
void ScrambleChunk(std::uint8_t* data, std::size_t size);

class NetworkListItemsFile : public QVCONN::NetworkListItemsFile, public TracerProvider {
 public:
  static constexpr long kChunkDelivered = 0;
  static constexpr long kChunkEndOfFile = 1;
  static constexpr long kChunkFailed = 3;

  // Opens the file for reading (shared for reading, deleted on close);
  // error::win32exception "Unable to open existing file" when it cannot.
  // Scrambling applies when `scramble` is 1. Create instances as
  // QVSTD::RcClassImpl<NetworkListItemsFile>.
  // `folder`, when given, is the request's own folder the file lies in: it
  // is removed with the file.
  NetworkListItemsFile(const TracerProvider& tracer, std::wstring path, std::int32_t scramble,
                       std::wstring folder = {});
  ~NetworkListItemsFile() override;
  NetworkListItemsFile(const NetworkListItemsFile&) = delete;
  NetworkListItemsFile& operator=(const NetworkListItemsFile&) = delete;

  bool QueryInterface(const char* name, void** object) override;
  void GetFileInfo(QVPAR::Params** info) override;
  long GetFileChunk(std::int64_t start, void* buffer, std::int32_t buffer_size,
                    std::int32_t* written) override;

 private:
  std::wstring path_;
  std::wstring folder_;
  platform::fs::File file_;
  std::int32_t scramble_;
};

}  // namespace VELTA::CVN::QB
