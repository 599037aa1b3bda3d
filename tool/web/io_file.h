// A body store in a temporary file that the system deletes when its last
// handle closes: one handle writes, one reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tool/web/io_data.h"

namespace platform::fs {
class File;
}

namespace web {

class io_file : public io_data, public io_property {
 public:
  // An empty folder means the system temporary path. The file is made new,
  // readable by this account alone, and owned by this object alone: an entry
  // already at the chosen name (a file or a planted link) is never opened,
  // followed or replaced; the next sequence number is tried instead. The
  // read handle opens the name again and refuses a link found there.
  // Failures throw error::win32exception.
  explicit io_file(std::wstring folder);
  ~io_file() override;
  io_file(const io_file&) = delete;
  io_file& operator=(const io_file&) = delete;

  // Every failure throws error::win32exception (source "tool\web\io_file").
  std::uint32_t read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  std::uint32_t write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  std::uint32_t append(const void* buffer, std::uint32_t length) override;
  // Exchanges the handles and folders; the paths stay.
  void swap(io_data& other) override;
  void size(std::uint32_t new_size) override;
  // 4 GiB or more throws code 13.
  std::uint32_t size() override;

  std::uint32_t kind() const override { return kFile; }
  // The whole file read-only; an empty view when anything fails.
  io_view map() override;
  bool memory(const void**, std::uint32_t*) const override { return false; }
  bool file_name(std::wstring* path) const override;

  const std::wstring& folder() const { return folder_; }

 private:
  // Moves the write handle to `offset` unless it stands there; the line
  // names a failure.
  void seek_to(std::uint64_t offset, int line);
  // The write handle moved on by `done` bytes from where it stood.
  void wrote(std::size_t done);
  void forget_size_and_position() {
    size_.reset();
    position_.reset();
  }

  std::unique_ptr<platform::fs::File> write_;
  std::unique_ptr<platform::fs::File> read_;
  std::wstring folder_;
  std::wstring path_;
  // The file's size and the write handle's position as this object's own
  // calls left them. The write handle is the file's only writer (its share
  // mode admits readers alone), so they hold until a call fails; then they
  // are asked of the system again. A body written piece by piece so costs
  // one system call a piece.
  std::optional<std::uint64_t> size_ = 0;
  std::optional<std::uint64_t> position_ = 0;
};

namespace io_file_testing {
// Replaces the moment-unique part of new names (null: the performance
// counter again), so a test can know the next name.
void set_unique_name(std::wstring (*source)());
// Called with the path between the creation of a file and the second open
// of its name (null: nothing), so a test can change what stands there.
void set_before_reopen(void (*hook)(const std::wstring& path));
// The sequence number the next file takes.
std::uint32_t next_sequence();
}  // namespace io_file_testing

}  // namespace web
