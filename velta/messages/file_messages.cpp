/*
 * Builds the messages for file changes and image loads, both handed on as shared pointers. The two
 * Make functions take the caller's process pointer by reference and move it into the new message,
 * so the caller must not count on it afterwards. A file change has no setters and needs no lock. A
 * loaded image can have its process replaced later, so its process is read and written under the
 * message's own mutex.
 */
#include "velta/messages/file_messages.h"

namespace VELTA::Messages {

FileChanged::FileChanged(std::uint64_t time, std::int32_t operation, std::uint32_t file_flags,
                         std::uint32_t modification_flags, ProcessPtr process,
                         system_audit::image_info file, std::wstring previous_path,
                         std::vector<std::uint8_t> previous_id)
    : Event(time),
      process_(std::move(process)),
      file_(std::move(file)),
      previous_path_(std::move(previous_path)),
      previous_id_(std::move(previous_id)),
      operation_(operation),
      file_flags_(file_flags),
      modification_flags_(modification_flags) {}

// Delegates with an empty previous path and id, so a change without an earlier file reads as two
// empty values.
FileChanged::FileChanged(std::uint64_t time, std::int32_t operation, std::uint32_t file_flags,
                         std::uint32_t modification_flags, ProcessPtr process,
                         system_audit::image_info file)
    : FileChanged(time, operation, file_flags, modification_flags, std::move(process),
                  std::move(file), {}, {}) {}

// The order of the tests decides when bits combine: 0x60 gives 2 because 0x40 is tested first,
// 0xA0 gives 1, 0x20 gives 3, and 0x80 alone falls through to 1.
int FileChanged::ObjectKind() const {
  if (file_flags_ & 0x40) return 2;
  if ((file_flags_ & 0x80) && (file_flags_ & 0x20)) return 1;
  if (file_flags_ & 0x20) return 3;
  return 1;
}

// Codes 5 to 8 have enum names but no case here, so kFileDeleteAtReboot gives "unknown". The
// result is a string literal and must not be freed.
const char* FileChangeTypeText(std::int32_t type) {
  switch (type) {
    case kFileChangeNone:
      return "undefined";
    case kFileCreated:
      return "created";
    case kFileModified:
      return "modified";
    case kFileRenamed:
      return "renamed";
    case kFileDeleted:
      return "deleted";
    default:
      return "unknown";
  }
}

std::shared_ptr<FileChanged> MakeFileChanged(std::uint64_t time, std::int32_t operation,
                                             std::uint32_t file_flags,
                                             std::uint32_t modification_flags,
                                             FileChanged::ProcessPtr& process,
                                             system_audit::image_info file,
                                             std::wstring previous_path,
                                             std::vector<std::uint8_t> previous_id) {
  return std::make_shared<FileChanged>(time, operation, file_flags, modification_flags,
                                       std::move(process), std::move(file),
                                       std::move(previous_path), std::move(previous_id));
}

LoadedImage::LoadedImage(std::uint64_t time, ProcessPtr process, system_audit::image_info image)
    : Event(time), process_(std::move(process)), image_(std::move(image)) {}

LoadedImage::LoadedImage(std::uint64_t time, ProcessPtr process, system_audit::image_info image,
                         LoadedImageExtras extras)
    : Event(time),
      process_(std::move(process)),
      image_(std::move(image)),
      extras_(std::move(extras)) {}

// The previous record's reference is dropped while the lock is held; if it was the last one, the
// record is destroyed under the lock.
void LoadedImage::SetProcess(ProcessPtr process) {
  std::lock_guard lock(mutex_);
  process_ = std::move(process);
}

// Returns a copy of the pointer made under the lock, so the caller's record stays alive even if
// SetProcess replaces it right after.
LoadedImage::ProcessPtr LoadedImage::process() const {
  std::lock_guard lock(mutex_);
  return process_;
}

// The lock ends on return, before the caller reads through the reference. No method changes image_
// after construction; the reference lasts as long as the message does.
const system_audit::image_info& LoadedImage::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

std::shared_ptr<LoadedImage> MakeLoadedImage(std::uint64_t time, LoadedImage::ProcessPtr& process,
                                             system_audit::image_info image) {
  return std::make_shared<LoadedImage>(time, std::move(process), std::move(image));
}

// Differs from the shorter overload only in the extras, which stay empty there.
std::shared_ptr<LoadedImage> MakeLoadedImage(std::uint64_t time, LoadedImage::ProcessPtr& process,
                                             system_audit::image_info image,
                                             LoadedImageExtras extras) {
  return std::make_shared<LoadedImage>(time, std::move(process), std::move(image),
                                       std::move(extras));
}

}  // namespace VELTA::Messages
