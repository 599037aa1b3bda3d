// "FileItem": one file with its times, attributes, owner, hashes and, when the
// scan asks, its PE information read from the file's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/terms/file_pe_info.h"

namespace system_audit {

// A file as the kill-chain store recorded it; the historical scan hands these
// to the file term.
struct file_event_record {
  std::wstring path;
  std::uint64_t size = 0;
  std::uint64_t creation_time = 0;  // FILETIMEs
  std::uint64_t last_write_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t change_time = 0;
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> md5;
  std::vector<std::uint8_t> sha256;
  std::uint32_t pid = 0;
  std::uint64_t upid = 0;
};

}  // namespace system_audit

namespace system_audit::ioc::terms {

// The switches of a scan that decide how much PE detail a file term reads.
struct file_pe_switches {
  bool sections = false;
  bool exports = false;
  bool imports = false;
  bool resources = false;
  bool versions = false;  // only together with resources
  bool any() const { return sections || exports || imports || resources || versions; }
};

// "ReadOnly Archive" for 0x21; "INDX" for 0 and 0xFFFFFFFF.
std::wstring file_attributes_text(std::uint32_t attributes);

class file_item : public term {
 public:
  // The path parts alone.
  explicit file_item(const std::wstring& path);
  // A recorded file: the path parts and the record's values; no owner, no PE.
  explicit file_item(const system_audit::file_event_record& record);
  // A file on disk: the PE information first when any switch is set, then
  // its size, times, attributes, owner, device path and (when asked) hashes.
  // Only regular files are read: anything else raises error::win32exception
  // ERROR_INVALID_FUNCTION "not a disk file". Failures raise
  // error::win32exception from "tool\system_audit\file_item".
  file_item(const std::wstring& path, bool compute_hashes, bool pe_info_switch,
            const file_pe_switches& switches);

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;
  std::vector<std::wstring> subterm_paths() const override;
  std::vector<std::shared_ptr<term>> subterms(const std::wstring& path) const override;

  const std::shared_ptr<file_pe_info>& pe_information() const { return pe_info_; }

 private:
  void split(const std::wstring& path);

  std::wstring full_path_;
  std::wstring device_path_;
  std::wstring drive_;
  std::wstring directory_;
  std::wstring file_name_;
  std::wstring extension_;
  std::uint64_t size_ = 0;
  std::uint64_t creation_time_ = 0;
  std::uint64_t last_write_time_ = 0;
  std::uint64_t last_access_time_ = 0;
  std::uint64_t change_time_ = 0;
  std::uint32_t attributes_ = 0;
  std::vector<std::uint8_t> md5_;
  std::vector<std::uint8_t> sha256_;
  std::wstring owner_name_;
  std::wstring owner_sid_;
  int owner_sid_type_ = 1;
  std::uint32_t pid_ = 0;
  std::uint64_t upid_ = 0;
  std::shared_ptr<file_pe_info> pe_info_;
  std::uint64_t image_data_end_ = 0;
};

}  // namespace system_audit::ioc::terms
