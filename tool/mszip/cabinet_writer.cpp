#include "tool/mszip/cabinet_writer.h"

#include <libgcab.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace mszip {

namespace {

// Compression-interface error codes.
constexpr int kErrOpenSrc = 1;
constexpr int kErrReadSrc = 2;
constexpr int kErrBadComprType = 5;
constexpr int kErrCabFile = 6;

// Header offset of the cabinet set id, shared by the cabinets of one set.
constexpr std::size_t kSetIdOffset = 32;
constexpr std::uint16_t kSetId = 0x5651;

constexpr std::uint32_t kKeptAttributes = 0x01 | 0x02 | 0x04 | 0x20;  // read-only, hidden, system, archive

struct SourceInfo {
  std::uint64_t last_write_time = 0;  // FILETIME ticks, UTC
  std::uint32_t attributes = 0;
};

bool ReadSourceInfo(const std::filesystem::path& host, SourceInfo* info) {
  std::error_code ec;
  const auto status = std::filesystem::status(host, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto mtime = std::filesystem::last_write_time(host, ec);
  if (ec) return false;
  info->last_write_time = platform::TimePointToFileTime(std::chrono::file_clock::to_sys(mtime));
  info->attributes = 0x20;  // archive: set on every written file
  if ((status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none) {
    info->attributes |= 0x01;
  }
  return true;
}

template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

}  // namespace

const char* compress_error_text(int code) {
  switch (code) {
    case 0:
      return "no error";
    case 1:
      return "failure opening file to be stored in cabinet";
    case 2:
      return "failure reading file to be stored in cabinet";
    case 3:
      return "insufficient memory in fci";
    case 4:
      return "could not create a temporary file";
    case 5:
      return "unknown compression type";
    case 6:
      return "could not create cabinet file";
    case 7:
      return "client requested abort";
    case 8:
      return "failure compressing data";
    default:
      return "unknown error";
  }
}

compress_error::compress_error(int code) : std::runtime_error(compress_error_text(code)), code_(code) {}

struct cabinet_writer::impl {
  int compression = kCompressionMszip;
  int max_size = 0;
  std::string directory;
  std::string name;
  GPtr<GCabCabinet> cabinet;
  GPtr<GCabFolder> folder;
  bool closed = false;
};

cabinet_writer::cabinet_writer(const std::string& directory, const std::string& name, int compression, int max_size)
    : impl_(std::make_unique<impl>()) {
  impl_->compression = compression;
  impl_->max_size = max_size;
  impl_->directory = directory;
  impl_->name = name;
  if (!impl_->directory.empty() && impl_->directory.back() != '\\' && impl_->directory.back() != '/') {
    impl_->directory += '\\';
  }
  impl_->cabinet.reset(gcab_cabinet_new());
  if (!impl_->cabinet) throw library_not_found();
}

cabinet_writer::~cabinet_writer() {
  try {
    Close();
  } catch (...) {
    // The destructor completes what it can; Close reports failures to callers that ask.
  }
}

void cabinet_writer::AddFile(const std::string& path) {
  const auto slash = path.rfind('\\');
  if (slash == std::string::npos) throw std::invalid_argument(path);
  if (impl_->compression != kCompressionNone && impl_->compression != kCompressionMszip) {
    throw compress_error(kErrBadComprType);
  }
  if (impl_->closed) throw compress_error(kErrCabFile);
  const std::wstring wide_path = platform::AnsiToWide(path);
  DWORD path_error = 0;
  const auto host = platform::fs::TryToHostPath(wide_path, &path_error);
  if (!host) throw compress_error(kErrOpenSrc);
  SourceInfo info;
  if (!ReadSourceInfo(*host, &info)) throw compress_error(kErrOpenSrc);
  std::vector<std::uint8_t> bytes;
  if (platform::fs::ReadFileBytes(wide_path, &bytes) != ERROR_SUCCESS) throw compress_error(kErrReadSrc);

  // The cabinet stores the local last-write time in MS-DOS form.
  const auto local = platform::FileTimeToSystemTime(platform::FileTimeToLocalFileTime(info.last_write_time));
  if (!local) throw compress_error(kErrOpenSrc);

  if (!impl_->folder) {
    impl_->folder.reset(gcab_folder_new(impl_->compression == kCompressionMszip ? GCAB_COMPRESSION_MSZIP
                                                                                : GCAB_COMPRESSION_NONE));
    GError* error = nullptr;
    if (!gcab_cabinet_add_folder(impl_->cabinet.get(), impl_->folder.get(), &error)) {
      if (error) g_error_free(error);
      throw compress_error(3);
    }
  }
  const std::string inner_name = path.substr(slash + 1);
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GPtr<GCabFile> file(gcab_file_new_with_bytes(inner_name.c_str(), data));
  g_bytes_unref(data);
  GDateTime* when = g_date_time_new_utc(local->wYear, local->wMonth, local->wDay, local->wHour, local->wMinute,
                                        local->wSecond);
  gcab_file_set_date_time(file.get(), when);
  g_date_time_unref(when);
  gcab_file_set_attributes(file.get(), info.attributes & kKeptAttributes);
  GError* error = nullptr;
  if (!gcab_folder_add_file(impl_->folder.get(), file.get(), FALSE, nullptr, &error)) {
    if (error) g_error_free(error);
    throw compress_error(kErrOpenSrc);
  }
}

void cabinet_writer::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  const std::wstring cab_path = platform::AnsiToWide(cabinet_path());
  DWORD path_error = 0;
  const auto host = platform::fs::TryToHostPath(cab_path, &path_error);
  if (!host) throw compress_error(kErrCabFile);
  GPtr<GFile> out_file(g_file_new_for_path(host->c_str()));
  GError* error = nullptr;
  GPtr<GFileOutputStream> stream(
      g_file_replace(out_file.get(), nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &error));
  if (!stream) {
    if (error) g_error_free(error);
    throw compress_error(kErrCabFile);
  }
  const gboolean written = gcab_cabinet_write_simple(impl_->cabinet.get(), G_OUTPUT_STREAM(stream.get()), nullptr,
                                                     nullptr, nullptr, &error);
  if (error) g_error_free(error);
  error = nullptr;
  const gboolean closed = g_output_stream_close(G_OUTPUT_STREAM(stream.get()), nullptr, &error);
  if (error) g_error_free(error);
  if (!written || !closed) throw compress_error(kErrCabFile);

  // The writer library leaves the set id at zero; cabinets of this product carry 0x5651.
  platform::fs::File cab = platform::fs::File::OpenHost(*host, platform::fs::GENERIC_READ | platform::fs::GENERIC_WRITE,
                                                        platform::fs::OPEN_EXISTING);
  const std::uint8_t set_id[2] = {static_cast<std::uint8_t>(kSetId & 0xFF), static_cast<std::uint8_t>(kSetId >> 8)};
  if (!cab || cab.Seek(kSetIdOffset, platform::fs::FILE_BEGIN) != ERROR_SUCCESS ||
      cab.Write(set_id, sizeof(set_id)) != ERROR_SUCCESS) {
    throw compress_error(kErrCabFile);
  }
}

std::string cabinet_writer::cabinet_path() const { return impl_->directory + impl_->name + ".cab"; }

const std::string& cabinet_writer::directory() const { return impl_->directory; }

}  // namespace mszip
