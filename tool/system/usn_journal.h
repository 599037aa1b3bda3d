// The change journal of one volume: its data, one block of records read from
// a USN, the journal record of an open file and the path of a file reference.
// A journal and its reader live for one look-up; every failure raises
// error::win32exception with the Windows error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/fs/usn_journal.h"

namespace winapi {

using USN = platform::fs::USN;
using USN_JOURNAL_DATA = platform::fs::USN_JOURNAL_DATA_V0;

// A file reference of up to 128 bits; 64-bit references fill the low half.
struct file_reference {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const file_reference&, const file_reference&) = default;
};

// A view of one journal record. Version-4 records fill only the USN, reason
// and source info.
struct usn_record {
  int major_version = 0;
  file_reference file;
  file_reference parent;
  USN usn = 0;
  std::uint64_t timestamp = 0;  // FILETIME ticks
  DWORD reason = 0;
  DWORD source_info = 0;
  DWORD security_id = 0;
  DWORD file_attributes = 0;
  std::wstring file_name;
};

// Decodes the record at the start of `bytes` (its own length must lie within
// them, the name within the record); false for anything malformed.
bool parse_usn_record(const std::uint8_t* bytes, std::size_t size, usn_record* out);

// What a reader needs of a journal.
class usn_journal_data {
 public:
  virtual ~usn_journal_data() = default;
  virtual HANDLE handle() const = 0;
  virtual std::uint64_t journal_id() const = 0;
  virtual USN first_usn() const = 0;
  virtual USN next_usn() const = 0;
  virtual USN lowest_valid_usn() const = 0;
  virtual USN max_usn() const = 0;
  // 2 x maximum component length + 78 bytes.
  virtual std::size_t record_buffer_size() const = 0;
  // "ntfs": walks parent references through FSCTL_ENUM_USN_DATA; "refs":
  // opens the id and asks its name; others: empty. The result starts with the
  // volume's root path ("C:\dir\"); a path that grows past 32767 characters
  // (a reference loop) gives the empty text.
  virtual std::wstring path_of(const file_reference& reference) const = 0;
  virtual const std::wstring& file_system_name() const = 0;
};

class usn_reader;

class usn_journal : public usn_journal_data {
 public:
  // The journal of a volume ("C:"): opens "\\?\C:", reads the volume
  // information and queries the journal; raises on any failure.
  explicit usn_journal(const std::wstring& volume_name);
  ~usn_journal() override;
  usn_journal(const usn_journal&) = delete;
  usn_journal& operator=(const usn_journal&) = delete;

  // FSCTL_QUERY_USN_JOURNAL on a volume path ("\\?\C:").
  static USN_JOURNAL_DATA query(const std::wstring& volume_path);
  // FSCTL_READ_FILE_USN_DATA: the open file's current record (version 2).
  static usn_record read_file_usn_data(HANDLE file);

  // A reader of one block from `start`; a start the journal no longer holds
  // (ERROR_JOURNAL_ENTRY_DELETED) starts again at first_usn.
  std::unique_ptr<usn_reader> open_reader(USN start, bool return_only_on_close) const;

  HANDLE handle() const override { return handle_; }
  std::uint64_t journal_id() const override { return data_.UsnJournalID; }
  USN first_usn() const override { return data_.FirstUsn; }
  USN next_usn() const override { return data_.NextUsn; }
  USN lowest_valid_usn() const override { return data_.LowestValidUsn; }
  USN max_usn() const override { return data_.MaxUsn; }
  std::size_t record_buffer_size() const override {
    return 2 * std::size_t{max_component_length_} + 78;
  }
  std::wstring path_of(const file_reference& reference) const override;
  const std::wstring& file_system_name() const override { return file_system_name_; }

  const std::wstring& root_path() const { return root_path_; }
  const std::wstring& volume_label() const { return volume_label_; }
  DWORD serial_number() const { return serial_number_; }
  DWORD file_system_flags() const { return file_system_flags_; }

 private:
  std::wstring ntfs_path_of(std::uint64_t reference) const;
  std::wstring refs_path_of(const file_reference& reference) const;

  std::wstring root_path_;
  std::wstring volume_label_;
  DWORD serial_number_ = 0;
  DWORD max_component_length_ = 0;
  DWORD file_system_flags_ = 0;
  std::wstring file_system_name_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  USN_JOURNAL_DATA data_{};
};

// One block of journal records read at construction: version 3 records on
// "refs" volumes (48-byte request), version 2 elsewhere (40-byte request).
class usn_reader {
 public:
  usn_reader(const usn_journal_data& journal, USN start, bool return_only_on_close);

  // Whether the current USN is not below the journal's NextUsn at construction.
  bool at_end() const { return current_usn_ >= end_usn_; }
  // The current record; false when the block holds none.
  bool current(usn_record& out) const;
  int record_version() const { return version_; }
  USN current_usn() const { return current_usn_; }

 private:
  void read_block();

  const usn_journal_data& journal_;
  int version_;
  platform::fs::READ_USN_JOURNAL_DATA_V1 request_{};
  std::vector<std::uint8_t> buffer_;
  std::size_t unread_ = 0;
  const std::uint8_t* record_ = nullptr;
  DWORD last_error_ = 0;
  USN current_usn_ = 0;
  USN next_block_usn_ = 0;
  USN end_usn_ = 0;
};

}  // namespace winapi
