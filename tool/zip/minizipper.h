// ZIP archives over minizip: the reader that unpacks indicator and rule
// archives into one folder, and the writer that packs dump files, kill-chain
// documents and task results. Archives are opened through our file functions,
// so every path is a Windows path of the host.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zip {

// A failed archive operation: minizip's result code (or -1), the source unit
// and the line that raised it. Its text is "minizip error occured at source
// <file>(<line>): code=<code as unsigned>[, <description>]".
class compress_error : public std::runtime_error {
 public:
  compress_error(std::int32_t code, std::int32_t line, const std::string& file,
                 const std::string& description);

  std::int32_t code() const noexcept { return code_; }
  std::int32_t line() const noexcept { return line_; }
  const std::string& file() const noexcept { return file_; }

 private:
  std::int32_t code_;
  std::int32_t line_;
  std::string file_;
};

// An archive that asks for more than the extraction limits allow.
class extraction_limit_error : public compress_error {
 public:
  using compress_error::compress_error;
};

[[noreturn]] void throw_compress_error(std::int32_t code, const char* file, std::int32_t line,
                                       const std::string& description);

// What one extraction may write. Archives come from the central server and
// from task settings, so an archive that asks for more is refused.
struct extraction_limits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_bytes = 1ull << 30;  // written in total, over every entry
  // Also refuse, before anything is written, an archive whose directory
  // declares more than max_bytes in total.
  bool check_declared_sizes = false;
};

// Whether `name` may be the file name of an extracted entry: not empty, not
// "." or "..", no control character, no ':' (which would name a stream of
// the file) and no reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// also with an extension).
bool is_allowed_entry_name(std::wstring_view name);

class minizipper {
 public:
  // Opens the archive for reading; a failure raises compress_error -1,
  // "unable to open zip archive".
  explicit minizipper(const std::wstring& archive);
  // Creates the archive (append false, an existing file is replaced) or
  // opens an existing one to add entries (append true). Entries are deflated
  // at `level` (0 stores them); a failure raises "unable to create zip archive".
  minizipper(const std::wstring& archive, bool append, int level = 9);
  // Closes the archive; a written archive gets its central directory here.
  ~minizipper();
  minizipper(const minizipper&) = delete;
  minizipper& operator=(const minizipper&) = delete;

  // Writes every entry of the archive directly into `folder` (created with
  // its parents) under the entry's file name and extension, the archive's
  // folders dropped; a later entry of the same name replaces an earlier one.
  // Entry times are taken as local times. An archive whose directory counts
  // more entries than the limit (or, when asked, declares more bytes) raises
  // extraction_limit_error before anything is written; the bytes written are
  // counted too (a declared size may lie), and an entry beyond the limit, or
  // whose name is refused, raises before anything of it is written; entries
  // written before stay. A target that is a link or not a regular file is
  // never written through.
  void ExtractAll(const std::wstring& folder, const extraction_limits& limits = {});

  // Adds the file as one entry named by its file name and extension, with its
  // last-write time, read in 4096-byte chunks.
  void AddFile(std::wstring_view path);

  // Adds `size` bytes from memory as one entry named `name` (a file name
  // with its extension, no folder), with `last_write_time` (FILETIME, UTC)
  // as its time: the entry AddFile makes of a file holding those bytes,
  // without the file. Failures raise "unable to open a new file in zip" or
  // "unable to write in file in zip".
  void AddBytes(std::wstring_view name, const void* data, std::size_t size,
                std::uint64_t last_write_time);

 private:
  struct impl;
  void OpenEntry(std::wstring_view name, std::uint64_t last_write_time, std::uint64_t size);
  void WriteEntry(const void* data, std::size_t size);
  void CloseEntry();
  std::unique_ptr<impl> impl_;
};

}  // namespace zip
