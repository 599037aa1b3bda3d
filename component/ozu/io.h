// Stream objects of the framework: a file over a Windows file and a growable
// memory stream. Every slot returns a result code and leaves its outputs alone
// on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "component/ozu/memory.h"
#include "component/ozu/object.h"
#include "platform/fs/file.h"

namespace ozu {

struct IServiceLocator;

struct IIO : IObject {
  static constexpr iid_t kIid = 10;
  virtual result_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
  virtual result_t Write(const void* buffer, std::uint32_t size, std::uint32_t* written) = 0;
  // origin 0 beginning, 1 current position, 2 end.
  virtual result_t Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) = 0;
  virtual result_t GetPosition(std::uint64_t* position) = 0;
  virtual result_t GetSize(std::uint64_t* size) = 0;
  virtual result_t SetSize(std::uint64_t size) = 0;
  virtual result_t Flush() = 0;

 protected:
  ~IIO() = default;
};

// What a stream knows of the file under it. An implementation answers
// result::kNotImplemented for what it does not keep. The name stays owned by
// the object and valid while the caller holds its reference.
struct IFileDescriptor : IObject {
  static constexpr iid_t kIid = 0x79E672F8u;
  virtual result_t GetFileName(const wchar_t** name) = 0;
  virtual result_t GetAttributes(std::uint32_t* attributes) = 0;
  virtual result_t GetCreationTime(std::uint64_t* file_time) = 0;
  virtual result_t GetLastAccessTime(std::uint64_t* file_time) = 0;
  virtual result_t GetLastWriteTime(std::uint64_t* file_time) = 0;
  virtual result_t GetFileSize(std::uint64_t* size) = 0;
  virtual result_t SetAttributes(std::uint32_t attributes) = 0;
  virtual result_t SetCreationTime(std::uint64_t file_time) = 0;
  virtual result_t SetLastAccessTime(std::uint64_t file_time) = 0;
  virtual result_t SetLastWriteTime(std::uint64_t file_time) = 0;

 protected:
  ~IFileDescriptor() = default;
};

// The host's file access for components.
struct IFileFactory : IObject {
  static constexpr iid_t kIid = 0x5E5D84C0u;
  // access in the low 16 bits and share mode in the high 16 bits of
  // `access_share` (ozu::io words), `disposition` an ozu::io open mode.
  virtual result_t CreateFile(const std::wstring& path, std::uint32_t access_share,
                              std::uint32_t disposition, std::uint32_t flags, IIO** out) = 0;

 protected:
  ~IFileFactory() = default;
};

namespace io {
// Access and sharing word.
inline constexpr std::uint32_t kRead = 0x1;
inline constexpr std::uint32_t kWrite = 0x2;
inline constexpr std::uint32_t kExecute = 0x4;
inline constexpr std::uint32_t kShareRead = 0x10000;
inline constexpr std::uint32_t kShareWrite = 0x20000;
inline constexpr std::uint32_t kShareDelete = 0x40000;
// Open modes.
inline constexpr std::uint32_t kCreateAlways = 1;
inline constexpr std::uint32_t kCreateNew = 2;
inline constexpr std::uint32_t kOpenAlways = 3;
inline constexpr std::uint32_t kOpenExisting = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;
// Attributes word.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrArchive = 0x2;
inline constexpr std::uint32_t kAttrHidden = 0x4;
inline constexpr std::uint32_t kAttrSystem = 0x8;
inline constexpr std::uint32_t kNoBuffering = 0x10000;
inline constexpr std::uint32_t kRandomAccess = 0x20000;
inline constexpr std::uint32_t kSequentialScan = 0x40000;
}  // namespace io

namespace detail {

class FileIO : public Object<FileIO, IIO> {
 public:
  FileIO() = default;
  ~FileIO() override;

  // Opens the new file first, then closes what the object held; the new
  // handle, valid or not, becomes the object's.
  result_t Open(std::wstring_view path, std::uint32_t flags, std::uint32_t mode,
                std::uint32_t attributes);
  result_t Close();
  bool IsOpen() const { return file_.valid(); }

  result_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
  result_t Write(const void* buffer, std::uint32_t size, std::uint32_t* written) override;
  result_t Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) override;
  result_t GetPosition(std::uint64_t* position) override;
  result_t GetSize(std::uint64_t* size) override;
  result_t SetSize(std::uint64_t size) override;
  result_t Flush() override;

 private:
  platform::fs::File file_;
};

// A growable stream over a framework byte vector.
class MemoryIO : public Object<MemoryIO, IIO> {
 public:
  explicit MemoryIO(const abi_v1_allocator& allocator = {}) : data_(allocator) {}

  result_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) override;
  result_t Write(const void* buffer, std::uint32_t size, std::uint32_t* written) override;
  result_t Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) override;
  result_t GetPosition(std::uint64_t* position) override;
  result_t GetSize(std::uint64_t* size) override;
  result_t SetSize(std::uint64_t size) override;
  result_t Flush() override { return result::kOk; }

  const types::vector_t<std::uint8_t>& Data() const { return data_; }
  std::string_view View() const {
    return std::string_view(reinterpret_cast<const char*>(data_.data()), data_.size());
  }

 private:
  types::vector_t<std::uint8_t> data_;
  std::uint64_t position_ = 0;
};

}  // namespace detail

result_t CreateFileIO(IServiceLocator* locator, detail::FileIO** out);
result_t CreateMemoryIO(IServiceLocator* locator, detail::MemoryIO** out,
                        const abi_v1_allocator& allocator = {});

}  // namespace ozu
