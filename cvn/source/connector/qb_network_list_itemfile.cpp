#include "connector/qb_network_list_itemfile.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "connector/sdk_errors.h"
#include "platform/base/error.h"
#include "platform/fs/operations.h"
#include "tool/system/error.h"

namespace VELTA::CVN::QB {

namespace {

constexpr char kItemFileSource[] = "connector\\source\\connector\\qb_network_list_itemfile";

std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ScrambleChunk(std::uint8_t* data, std::size_t size) {
  for (std::size_t j = 0; j < size; ++j) data[j] ^= kItemFileScrambleKey[j % 8];
}

NetworkListItemsFile::NetworkListItemsFile(const TracerProvider& tracer, std::wstring path,
                                           std::int32_t scramble, std::wstring folder)
    : TracerProvider(tracer), path_(std::move(path)), folder_(std::move(folder)), scramble_(scramble) {
  DWORD error = ERROR_SUCCESS;
  file_ = platform::fs::File::Open(path_, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_READ,
                                   platform::fs::OPEN_EXISTING,
                                   platform::fs::FILE_FLAG_DELETE_ON_CLOSE, &error);
  if (!file_.valid()) {
    throw error::win32exception(error, kItemFileSource, __LINE__, "Unable to open existing file");
  }
}

NetworkListItemsFile::~NetworkListItemsFile() {
  if (file_.valid()) file_.Close();
  platform::fs::DeleteFile(path_);
  Log(LogLevel::kDebug) << "NetworkListItemsFile::GetFileInfo: file=" << path_ << " deleted";
  if (!folder_.empty()) platform::fs::RemoveDirectory(folder_);
}

bool NetworkListItemsFile::QueryInterface(const char* name, void** object) {
  if (object == nullptr) {
    QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kItemFileSource, __LINE__, nullptr,
                     "ppObject");
  }
  *object = nullptr;
  if (name == nullptr) return false;
  const std::string_view wanted(name);
  if (wanted == "QVSTD::QVBaseQI" || wanted == "QVCONN::NetworkListItemsFile") {
    *object = static_cast<QVCONN::NetworkListItemsFile*>(this);
    AddRef();
    return true;
  }
  return false;
}

void NetworkListItemsFile::GetFileInfo(QVPAR::Params** info) {
  std::uint64_t size = 0;
  if (file_.valid()) file_.Size(&size);
  const std::wstring name = FileNameOf(path_);
  Log(LogLevel::kDebug) << "NetworkListItemsFile::GetFileInfo: file=" << name << " size=" << size;
  QVPAR::param_entry_t entries[2];
  entries[0].name = L"QVCONN_NLST_FNAME";
  entries[0].type = QVPAR::STRING_T;
  entries[0].text = name.c_str();
  entries[1].name = L"QVCONN_NLST_FIZE";
  entries[1].type = QVPAR::LONG_T;
  entries[1].number64 = static_cast<std::int64_t>(size);
  QVPAR::CreateParamsBody(entries, 2, info);
}

long NetworkListItemsFile::GetFileChunk(std::int64_t start, void* buffer, std::int32_t buffer_size,
                                        std::int32_t* written) {
  Log(LogLevel::kDebug) << "NetworkListItemsFile::GetFileChunk: startpos=" << start
                        << " chunkbuffsize=" << buffer_size;
  // A closed handle (the download ended) fails like a refused seek.
  if (!file_.valid() || start < 0 || file_.Seek(start, platform::fs::FILE_BEGIN) != ERROR_SUCCESS) {
    Log(LogLevel::kError)
        << "NetworkListItemsFile::GetFileChunk: cannot set file pointer to startpos=" << start;
    return kChunkFailed;
  }
  // A buffer that cannot hold one scrambled block of 8 bytes reads nothing:
  // a failed call, not the end of the download, which would delete the file.
  if (buffer_size < 8) {
    Log(LogLevel::kError) << "NetworkListItemsFile::GetFileChunk: buffer below 8 bytes: "
                          << buffer_size;
    return kChunkFailed;
  }
  const std::size_t to_read = static_cast<std::size_t>(buffer_size) / 8 * 8;
  std::vector<std::uint8_t> chunk(to_read);
  std::size_t read = 0;
  if (to_read != 0 && file_.Read(chunk.data(), to_read, &read) != ERROR_SUCCESS) {
    Log(LogLevel::kError) << "NetworkListItemsFile::GetFileChunk: cannot read";
    return kChunkFailed;
  }
  if (scramble_ == 1) ScrambleChunk(chunk.data(), read);
  if (read != 0 && buffer != nullptr) std::memcpy(buffer, chunk.data(), read);
  Log(LogLevel::kDebug) << "NetworkListItemsFile::GetFileChunk: readed=" << read;
  if (written != nullptr) *written = static_cast<std::int32_t>(read);
  if (read == 0) {
    Log(LogLevel::kDebug) << "NetworkListItemsFile::GetFileChunk: file downloaded";
    file_.Close();
    return kChunkEndOfFile;
  }
  return kChunkDelivered;
}

}  // namespace VELTA::CVN::QB
