#include "tool/system/usn_journal.h"

#include <cstring>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/volume_info.h"
#include "platform/fs/volumes.h"
#include "tool/system/error.h"

namespace winapi {

namespace {

constexpr DWORD kSynchronize = 0x00100000u;  // SYNCHRONIZE

constexpr const char* kJournalSource = "tool/system/usn_journal/usn_journal";
constexpr const char* kReaderSource = "tool\\system\\usn_journal\\usn_reader";

// A path longer than this cannot exist on the volume: a walk that gets there
// follows a loop of parent references.
constexpr std::size_t kMaxPathCharacters = 32767;

std::uint64_t Get(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

[[noreturn]] void Raise(const char* source, int line) {
  throw error::win32exception(platform::GetLastError(), source, line);
}

HANDLE OpenVolume(const std::wstring& volume_path) {
  return platform::fs::CreateFileW(
      volume_path, platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_ALL, nullptr,
      platform::fs::OPEN_EXISTING, platform::fs::FILE_FLAG_NO_BUFFERING, nullptr);
}

// A handle closed when the scope ends.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) platform::CloseHandle(handle);
  }
};

}  // namespace

bool parse_usn_record(const std::uint8_t* p, std::size_t size, usn_record* out) {
  if (size < 8) return false;
  const std::size_t length = Get(p, 4);
  const int major = static_cast<int>(Get(p + 4, 2));
  std::size_t header = 0;
  switch (major) {
    case 2:
      header = platform::fs::kUsnRecordV2HeaderSize;
      break;
    case 3:
      header = platform::fs::kUsnRecordV3HeaderSize;
      break;
    case 4:
      header = platform::fs::kUsnRecordV4HeaderSize;
      break;
    default:
      return false;
  }
  if (length < header || length > size) return false;
  usn_record r;
  r.major_version = major;
  if (major == 2) {
    r.file.low = Get(p + 8, 8);
    r.parent.low = Get(p + 16, 8);
    r.usn = static_cast<USN>(Get(p + 24, 8));
    r.timestamp = Get(p + 32, 8);
    r.reason = static_cast<DWORD>(Get(p + 40, 4));
    r.source_info = static_cast<DWORD>(Get(p + 44, 4));
    r.security_id = static_cast<DWORD>(Get(p + 48, 4));
    r.file_attributes = static_cast<DWORD>(Get(p + 52, 4));
  } else {
    r.file = {Get(p + 8, 8), Get(p + 16, 8)};
    r.parent = {Get(p + 24, 8), Get(p + 32, 8)};
    r.usn = static_cast<USN>(Get(p + 40, 8));
    if (major == 4) {
      r.reason = static_cast<DWORD>(Get(p + 48, 4));
      r.source_info = static_cast<DWORD>(Get(p + 52, 4));
      *out = std::move(r);
      return true;
    }
    r.timestamp = Get(p + 48, 8);
    r.reason = static_cast<DWORD>(Get(p + 56, 4));
    r.source_info = static_cast<DWORD>(Get(p + 60, 4));
    r.security_id = static_cast<DWORD>(Get(p + 64, 4));
    r.file_attributes = static_cast<DWORD>(Get(p + 68, 4));
  }
  const std::size_t name_field = major == 2 ? 56 : 72;
  const std::size_t name_length = Get(p + name_field, 2);
  const std::size_t name_offset = Get(p + name_field + 2, 2);
  if (name_offset < header || name_offset > length || name_length > length - name_offset ||
      name_length % 2 != 0)
    return false;
  r.file_name = platform::Utf16LeDecode(p + name_offset, name_length);
  *out = std::move(r);
  return true;
}

usn_journal::usn_journal(const std::wstring& volume_name) : root_path_(volume_name + L"\\") {
  handle_ = OpenVolume(L"\\\\?\\" + volume_name);
  if (handle_ == INVALID_HANDLE_VALUE) Raise(kJournalSource, __LINE__);
  try {
    if (!platform::fs::GetVolumeInformationW(root_path_, &volume_label_, &serial_number_,
                                             &max_component_length_, &file_system_flags_,
                                             &file_system_name_))
      Raise(kJournalSource, __LINE__);
    // The texts are read into 261-character buffers with 260 passed as their size.
    if (volume_label_.size() > 260) volume_label_.resize(260);
    if (file_system_name_.size() > 260) file_system_name_.resize(260);
    DWORD returned = 0;
    if (!platform::fs::DeviceIoControl(handle_, platform::fs::FSCTL_QUERY_USN_JOURNAL, nullptr, 0,
                                       &data_, sizeof(data_), &returned, nullptr))
      Raise(kJournalSource, __LINE__);
  } catch (...) {
    platform::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    throw;
  }
}

usn_journal::~usn_journal() {
  if (handle_ != INVALID_HANDLE_VALUE) platform::CloseHandle(handle_);
}

USN_JOURNAL_DATA usn_journal::query(const std::wstring& volume_path) {
  HandleCloser volume{OpenVolume(volume_path)};
  if (volume.handle == INVALID_HANDLE_VALUE) Raise(kJournalSource, __LINE__);
  USN_JOURNAL_DATA data{};
  DWORD returned = 0;
  if (!platform::fs::DeviceIoControl(volume.handle, platform::fs::FSCTL_QUERY_USN_JOURNAL, nullptr,
                                     0, &data, sizeof(data), &returned, nullptr))
    Raise(kJournalSource, __LINE__);
  return data;
}

usn_record usn_journal::read_file_usn_data(HANDLE file) {
  // A version-2 record with a name of up to 255 characters.
  std::uint8_t buffer[platform::fs::kUsnRecordV2HeaderSize + 2 * 256 + 8] = {};
  DWORD returned = 0;
  if (!platform::fs::DeviceIoControl(file, platform::fs::FSCTL_READ_FILE_USN_DATA, nullptr, 0,
                                     buffer, sizeof(buffer), &returned, nullptr))
    Raise(kJournalSource, __LINE__);
  usn_record record;
  if (!parse_usn_record(buffer, returned, &record))
    throw error::win32exception(ERROR_INVALID_DATA, kJournalSource, __LINE__);
  return record;
}

std::unique_ptr<usn_reader> usn_journal::open_reader(USN start, bool return_only_on_close) const {
  try {
    return std::make_unique<usn_reader>(*this, start, return_only_on_close);
  } catch (const error::win32exception& e) {
    if (e.code() != platform::fs::ERROR_JOURNAL_ENTRY_DELETED) throw;
  }
  return std::make_unique<usn_reader>(*this, first_usn(), return_only_on_close);
}

std::wstring usn_journal::path_of(const file_reference& reference) const {
  if (platform::EqualsNoCase(file_system_name_, L"ntfs")) return ntfs_path_of(reference.low);
  if (platform::EqualsNoCase(file_system_name_, L"refs")) return refs_path_of(reference);
  return {};
}

std::wstring usn_journal::ntfs_path_of(std::uint64_t reference) const {
  std::vector<std::uint8_t> buffer(record_buffer_size());
  std::wstring built;
  for (;;) {
    // The root folder: record 5 of sequence 0 in bits 32-47.
    if ((reference & 0xFFFFFFFFu) == 5 && ((reference >> 32) & 0xFFFF) == 0) break;
    platform::fs::MFT_ENUM_DATA_V0 request{reference, 0, max_usn()};
    DWORD returned = 0;
    if (!platform::fs::DeviceIoControl(handle_, platform::fs::FSCTL_ENUM_USN_DATA, &request,
                                       sizeof(request), buffer.data(),
                                       static_cast<DWORD>(buffer.size()), &returned, nullptr))
      Raise(kJournalSource, __LINE__);
    usn_record record;
    if (returned <= sizeof(std::uint64_t) ||
        !parse_usn_record(buffer.data() + sizeof(std::uint64_t), returned - sizeof(std::uint64_t),
                          &record) ||
        record.file.low != reference)
      break;
    built = record.file_name + L"\\" + built;
    if (built.size() > kMaxPathCharacters) return {};
    reference = record.parent.low;
  }
  return root_path_ + built;
}

std::wstring usn_journal::refs_path_of(const file_reference& reference) const {
  platform::fs::FILE_ID_DESCRIPTOR id{
      sizeof(platform::fs::FILE_ID_DESCRIPTOR), platform::fs::ExtendedFileIdType, {}};
  std::memcpy(id.Id, &reference.low, 8);
  std::memcpy(id.Id + 8, &reference.high, 8);
  HandleCloser file{platform::fs::OpenFileById(
      handle_, &id, kSynchronize | platform::fs::FILE_READ_DATA, platform::fs::FILE_SHARE_ALL,
      nullptr, platform::fs::FILE_FLAG_BACKUP_SEMANTICS)};
  if (file.handle == INVALID_HANDLE_VALUE) return {};
  std::uint8_t info[268] = {};
  if (!platform::fs::GetFileInformationByHandleEx(file.handle, platform::fs::FileNameInfo, info,
                                                  sizeof(info)))
    return {};
  const std::size_t length = std::min<std::size_t>(Get(info, 4), sizeof(info) - 4);
  std::wstring name = platform::Utf16LeDecode(info + 4, length & ~std::size_t{1});
  if (name.empty() || name.back() != L'\\') name += L'\\';
  return root_path_.substr(0, root_path_.size() - 1) + name;
}

usn_reader::usn_reader(const usn_journal_data& journal, USN start, bool return_only_on_close)
    : journal_(journal),
      version_(platform::EqualsNoCase(journal.file_system_name(), L"refs") ? 3 : 2),
      buffer_(journal.record_buffer_size()),
      current_usn_(start),
      next_block_usn_(start),
      end_usn_(journal.next_usn()) {
  request_.StartUsn = start;
  request_.ReasonMask = 0xFFFFFFFFu;
  request_.ReturnOnlyOnClose = return_only_on_close ? 1 : 0;
  request_.Timeout = 0;
  request_.BytesToWaitFor = 0;
  request_.UsnJournalID = journal.journal_id();
  request_.MinMajorVersion = 2;
  request_.MaxMajorVersion = static_cast<WORD>(version_);
  read_block();
}

void usn_reader::read_block() {
  if (unread_ != 0) return;
  request_.StartUsn = next_block_usn_;
  // Version 2 goes as the 40-byte request, version 3 as the 48-byte one.
  const DWORD request_size = version_ == 2 ? sizeof(platform::fs::READ_USN_JOURNAL_DATA_V0)
                                           : sizeof(platform::fs::READ_USN_JOURNAL_DATA_V1);
  DWORD returned = 0;
  if (!platform::fs::DeviceIoControl(journal_.handle(), platform::fs::FSCTL_READ_USN_JOURNAL,
                                     &request_, request_size, buffer_.data(),
                                     static_cast<DWORD>(buffer_.size()), &returned, nullptr)) {
    last_error_ = platform::GetLastError();
    throw error::win32exception(last_error_, kReaderSource, __LINE__);
  }
  if (returned < sizeof(USN) || returned > buffer_.size()) {
    last_error_ = ERROR_INVALID_DATA;
    throw error::win32exception(last_error_, kReaderSource, __LINE__);
  }
  next_block_usn_ = static_cast<USN>(Get(buffer_.data(), 8));
  unread_ = returned - sizeof(USN);
  record_ = unread_ != 0 ? buffer_.data() + sizeof(USN) : nullptr;
  usn_record first;
  if (record_ && parse_usn_record(record_, unread_, &first)) {
    current_usn_ = first.usn;
  } else {
    current_usn_ = next_block_usn_;
  }
}

bool usn_reader::current(usn_record& out) const {
  if (!record_) return false;
  return parse_usn_record(record_, unread_, &out);
}

}  // namespace winapi
