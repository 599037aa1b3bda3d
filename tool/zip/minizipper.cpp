/*
 * Reads and writes zip archives through minizip, with the platform's file layer doing the actual
 * input and output. A minizipper is opened either for reading or for writing: ExtractAll uses the
 * reader, while AddFile and AddBytes use the writer through OpenEntry, WriteEntry and CloseEntry,
 * in that order. Extraction checks the limits and each name before the bytes concerned are
 * written, and puts every file directly into one folder. The state is held in impl, whose path and
 * stream functions connect minizip to the platform files. minizip's failures become
 * compress_error, while limits and target files have exception types of their own.
 */
#include "tool/zip/minizipper.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "tool/system/error.h"
#include "tool/system/path_pattern.h"
#include "tool/system/strconv.h"
#include "tool/system/winapi.h"

namespace zip {

namespace {

constexpr char kSource[] = "tool/zip/minizipper";
constexpr std::size_t kChunk = 4096;

// Lines of the failures, as the product's failure table numbers them.
constexpr int kLineOpenArchive = 227;
constexpr int kLineGlobalInfo = 243;
constexpr int kLineTooManyEntries = 247;
constexpr int kLineEntryInfo = 261;
constexpr int kLineEntryName = 268;
constexpr int kLineCreateTarget = 286;
constexpr int kLineOpenEntry = 293;
constexpr int kLineReadEntry = 305;
constexpr int kLineExtractionLimit = 310;
constexpr int kLineWriteTarget = 315;
constexpr int kLineNextEntry = 330;
constexpr int kLineCreateArchive = 352;
constexpr int kLineOpenSource = 371;
constexpr int kLineNewEntry = 392;
constexpr int kLineReadSource = 404;
constexpr int kLineWriteEntry = 409;

// One file minizip reads or writes, with the error its calls last met.
struct stream {
  platform::fs::File file;
  DWORD error = ERROR_SUCCESS;
};

// minizip's file functions over platform files: `filename` is the
// std::wstring of the Windows path the archive was opened with.
voidpf OpenStream(voidpf, const void* filename, int mode) {
  const auto& path = *static_cast<const std::wstring*>(filename);
  // The filter isolates the read and write bits. An archive being written is opened with both,
  // because minizip also reads and seeks back in it, so it falls to the read-write case.
  const bool read_only = (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ;
  const DWORD access = read_only ? platform::fs::GENERIC_READ
                                 : platform::fs::GENERIC_READ | platform::fs::GENERIC_WRITE;
  // Without the create bit the file must already exist, so appending to a missing archive fails
  // and does not start a new one.
  const DWORD disposition = (mode & ZLIB_FILEFUNC_MODE_CREATE) ? platform::fs::CREATE_ALWAYS
                                                               : platform::fs::OPEN_EXISTING;
  DWORD error = ERROR_SUCCESS;
  platform::fs::File file =
      platform::fs::File::Open(path, access, platform::fs::FILE_SHARE_READ, disposition,
                               platform::fs::FILE_ATTRIBUTE_NORMAL, &error);
  if (!file) return nullptr;
  auto opened = std::make_unique<stream>();
  opened->file = std::move(file);
  // Ownership passes to minizip as an opaque pointer; CloseStream takes it back.
  return opened.release();
}

// A failure and the end of the file both return 0 bytes. The stored error is what lets minizip
// tell them apart when it asks StreamError.
uLong ReadStream(voidpf, voidpf opaque, void* buffer, uLong size) {
  auto* s = static_cast<stream*>(opaque);
  std::size_t read = 0;
  const DWORD error = s->file.Read(buffer, size, &read);
  if (error != ERROR_SUCCESS) {
    s->error = error;
    return 0;
  }
  return static_cast<uLong>(read);
}

uLong WriteStream(voidpf, voidpf opaque, const void* buffer, uLong size) {
  auto* s = static_cast<stream*>(opaque);
  std::size_t written = 0;
  // As in ReadStream, a failure is remembered in the stream and shown to minizip as a count of 0,
  // which differs from the size it asked for.
  const DWORD error = s->file.Write(buffer, size, &written);
  if (error != ERROR_SUCCESS) {
    s->error = error;
    return 0;
  }
  return static_cast<uLong>(written);
}

ZPOS64_T TellStream(voidpf, voidpf opaque) {
  auto* s = static_cast<stream*>(opaque);
  std::uint64_t position = 0;
  // A move of 0 from the current position changes nothing and yields the position.
  const DWORD error = s->file.Seek(0, platform::fs::FILE_CURRENT, &position);
  if (error != ERROR_SUCCESS) {
    s->error = error;
    return static_cast<ZPOS64_T>(-1);
  }
  return position;
}

long SeekStream(voidpf, voidpf opaque, ZPOS64_T offset, int origin) {
  auto* s = static_cast<stream*>(opaque);
  // The start of the file is the default, which also covers ZLIB_FILEFUNC_SEEK_SET; the two tests
  // below replace it for the other origins.
  DWORD method = platform::fs::FILE_BEGIN;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) method = platform::fs::FILE_CURRENT;
  if (origin == ZLIB_FILEFUNC_SEEK_END) method = platform::fs::FILE_END;
  const DWORD error = s->file.Seek(static_cast<std::int64_t>(offset), method);
  if (error != ERROR_SUCCESS) {
    s->error = error;
    return -1;
  }
  return 0;
}

int CloseStream(voidpf, voidpf opaque) {
  // Taking the pointer into a unique_ptr frees the stream allocated in OpenStream once the file is
  // closed.
  std::unique_ptr<stream> s(static_cast<stream*>(opaque));
  s->file.Close();
  return 0;
}

// None of these functions resets the stored error, so after one failure a stream keeps reporting
// it, even if later calls succeed.
int StreamError(voidpf, voidpf opaque) {
  return static_cast<stream*>(opaque)->error != ERROR_SUCCESS ? 1 : 0;
}

zlib_filefunc64_def PlatformFileFunctions() {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenStream;
  functions.zread_file = ReadStream;
  functions.zwrite_file = WriteStream;
  functions.ztell64_file = TellStream;
  functions.zseek64_file = SeekStream;
  functions.zclose_file = CloseStream;
  functions.zerror_file = StreamError;
  functions.opaque = nullptr;
  return functions;
}

// The file name and extension of a path, joined by "." when there is an
// extension.
std::wstring FileNameOf(std::wstring_view path) {
  std::wstring name;
  std::wstring extension;
  tool::split_path(path, nullptr, nullptr, &name, &extension);
  if (!extension.empty()) name += L"." + extension;
  return name;
}

// Folds the letters a to z and compares all other characters as they are. That is enough for the
// device names, which are plain ASCII, and does not depend on the locale.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i];
    wchar_t y = b[i];
    if (x >= L'a' && x <= L'z') x = static_cast<wchar_t>(x - L'a' + L'A');
    if (y >= L'a' && y <= L'z') y = static_cast<wchar_t>(y - L'a' + L'A');
    if (x != y) return false;
  }
  return true;
}

bool IsReservedDeviceName(std::wstring_view name) {
  // The device names hold for the part before the first point too:
  // "con.txt" opens the console.
  const std::wstring_view base = name.substr(0, name.find(L'.'));
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL"}) {
    if (EqualsNoCase(base, device)) return true;
  }
  // "com1.log" has the base "com1" and is refused through its stem and digit. "COM0" fails the
  // digit test, and "COM10" has five characters, so both are allowed.
  if (base.size() == 4 && base[3] >= L'1' && base[3] <= L'9') {
    const std::wstring_view stem = base.substr(0, 3);
    if (EqualsNoCase(stem, L"COM") || EqualsNoCase(stem, L"LPT")) return true;
  }
  return false;
}

// Whether the file is an archive without entries: nothing but the end record
// (22 bytes and its comment), with no entry and an empty directory. minizip
// looks for the end record after the first byte only, so it refuses these.
bool IsArchiveWithoutEntries(const std::wstring& path) {
  constexpr std::size_t kEndRecord = 22;
  std::vector<std::uint8_t> bytes;
  // The bound is the end record plus the longest comment a 16-bit length can express: 22 + 65535 =
  // 65557 bytes.
  if (platform::fs::ReadFileBytes(path, &bytes, kEndRecord + 0xFFFF) != ERROR_SUCCESS) return false;
  if (bytes.size() < kEndRecord) return false;
  // Zip numbers are little-endian: the bytes 2C 01 give 0x012C, which is 300.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8));
  };
  const bool signature = bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 5 && bytes[3] == 6;
  bool empty = true;
  for (std::size_t at = 4; at < 20; ++at)
    empty = empty && bytes[at] == 0;  // disks, counts, size, offset
  // The comment length must account for the rest of the file exactly. With a comment of 5 bytes,
  // 22 + 5 must equal a file size of 27; any extra byte makes this false and the archive is
  // reported as unopenable.
  return signature && empty && kEndRecord + u16(20) == bytes.size();
}

// Closes the handle of an extracted file on every way out.
struct handle_closer {
  HANDLE handle;
  // Extraction and AddFile throw from several places while a handle is open; the destructor covers
  // each of them.
  ~handle_closer() { platform::CloseHandle(handle); }
};

}  // namespace

// The message shows the code as unsigned, so -1 reads "code=4294967295", while code_ keeps the
// signed value. The comma and description are left out when the description is empty.
compress_error::compress_error(std::int32_t code, std::int32_t line, const std::string& file,
                               const std::string& description)
    : std::runtime_error("minizip error occured at source " + file + "(" + std::to_string(line) +
                         "): code=" + std::to_string(static_cast<std::uint32_t>(code)) +
                         (description.empty() ? std::string() : ", " + description)),
      code_(code),
      line_(line),
      file_(file) {}

void throw_compress_error(std::int32_t code, const char* file, std::int32_t line,
                          const std::string& description) {
  // A null file becomes an empty string, because a std::string must not be built from a null
  // pointer.
  throw compress_error(code, line, file ? file : "", description);
}

// Judges a bare file name, after the folders have been cut off. Control characters are refused,
// and so is the colon, which on Windows introduces a drive or an alternate data stream.
bool is_allowed_entry_name(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (const wchar_t c : name) {
    if (c < 0x20 || c == 0x7F || c == L':') return false;
  }
  return !IsReservedDeviceName(name);
}

// Each constructor sets at most one of reader and writer, and the destructor closes the one that
// is set. Both are null for an archive without entries.
struct minizipper::impl {
  std::wstring path;  // minizip's open reads it; kept while the archive is open
  // Filled when impl is built, so the functions are ready before either constructor opens the
  // archive.
  zlib_filefunc64_def functions = PlatformFileFunctions();
  unzFile reader = nullptr;
  bool without_entries = false;  // opened for reading, an archive minizip cannot open
  zipFile writer = nullptr;
  int level = 9;
};

minizipper::minizipper(const std::wstring& archive) : impl_(std::make_unique<impl>()) {
  impl_->path = archive;
  impl_->reader = unzOpen2_64(&impl_->path, &impl_->functions);
  // The second look at the file is taken after minizip has refused it, so ordinary archives do not
  // pay for it. A file that fails both tests raises the error.
  if (!impl_->reader) impl_->without_entries = IsArchiveWithoutEntries(archive);
  if (!impl_->reader && !impl_->without_entries) {
    throw_compress_error(-1, kSource, kLineOpenArchive, "unable to open zip archive");
  }
}

minizipper::minizipper(const std::wstring& archive, bool append, int level)
    : impl_(std::make_unique<impl>()) {
  impl_->path = archive;
  impl_->level = level;
  // A new archive replaces an existing file, while appending adds entries to the archive already
  // there. The level is stored for the entries opened later.
  impl_->writer = zipOpen2_64(&impl_->path, append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE,
                              nullptr, &impl_->functions);
  if (!impl_->writer)
    throw_compress_error(-1, kSource, kLineCreateArchive, "unable to create zip archive");
}

// zipClose writes the central directory, so an archive being written is complete once its
// minizipper has been destroyed; before that it cannot be read as a zip.
minizipper::~minizipper() {
  if (impl_->reader) unzClose(impl_->reader);
  if (impl_->writer) zipClose(impl_->writer, nullptr);
}

// Works in this order: entry count, declared sizes if asked for, destination folder, then the
// entries one by one. An exception in the last stage leaves the files extracted before it in
// place, so a caller that wants all or nothing has to clean up itself.
void minizipper::ExtractAll(const std::wstring& folder, const extraction_limits& limits) {
  unzFile archive = impl_->reader;
  unz_global_info64 global{};
  // For an archive without entries the reader is null and must not be used. The zeroed structure
  // then gives a count of 0, so both loops are skipped.
  int result = impl_->without_entries ? UNZ_OK : unzGetGlobalInfo64(archive, &global);
  if (result != UNZ_OK)
    throw_compress_error(result, kSource, kLineGlobalInfo, "unable to get zip global info");
  if (global.number_entry > limits.max_entries) {
    throw extraction_limit_error(-1, kLineTooManyEntries, kSource, "too many entries in zip archive");
  }
  // The sizes the directory declares, before anything is written.
  std::uint64_t declared_total = 0;
  // A count of 0 turns the whole first pass off, including the rewind after it. The bytes really
  // unpacked are counted in the second pass whatever this flag says.
  const ZPOS64_T declared_count = limits.check_declared_sizes ? global.number_entry : 0;
  for (ZPOS64_T index = 0; index < declared_count; ++index) {
    unz_file_info64 info{};
    result = unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (result != UNZ_OK) {
      throw_compress_error(result, kSource, kLineEntryInfo, "unable to get zip current file info");
    }
    // Comparing with what is left avoids an overflow that adding a huge declared size could cause.
    // The total never passes max_bytes, so the subtraction cannot wrap: with a limit of 100 and 70
    // declared, an entry of 40 exceeds the remaining 30 and throws.
    if (info.uncompressed_size > limits.max_bytes - declared_total) {
      throw extraction_limit_error(-1, kLineExtractionLimit, kSource,
                                   "zip archive exceeds the extraction limit");
    }
    declared_total += info.uncompressed_size;
    // Moving on from the last entry would return an end-of-list code and be taken for a failure.
    if (index + 1 < declared_count) {
      result = unzGoToNextFile(archive);
      if (result != UNZ_OK) {
        throw_compress_error(result, kSource, kLineNextEntry, "unable to move to next zipped file");
      }
    }
  }
  if (declared_count != 0) {
    // The pass above left minizip at the last entry. Without this rewind the extraction would
    // start there.
    result = unzGoToFirstFile(archive);
    if (result != UNZ_OK) {
      throw_compress_error(result, kSource, kLineNextEntry, "unable to move to next zipped file");
    }
  }

  std::wstring destination = folder;
  // The entry name is appended directly to this string later, so it must end in a separator. Both
  // kinds of slash are accepted as one.
  if (destination.empty() || (destination.back() != L'\\' && destination.back() != L'/'))
    destination += L'\\';
  winapi::create_directories(destination);
  // The folder has been made by now, so an archive without entries still leaves an empty
  // destination behind.
  if (global.number_entry == 0) return;

  std::uint64_t written_total = 0;
  std::array<char, kChunk> chunk;
  for (ZPOS64_T index = 0; index < global.number_entry; ++index) {
    unz_file_info64 info{};
    // This first call has no name buffer and learns the length of the name; the second one below
    // fetches the text.
    result = unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (result != UNZ_OK) {
      throw_compress_error(result, kSource, kLineEntryInfo, "unable to get zip current file info");
    }
    // The extra byte is the terminator. The second call is told the length without it, so minizip
    // fills the name and leaves this zero standing.
    std::vector<char> raw_name(info.size_filename + 1, '\0');
    result =
        unzGetCurrentFileInfo64(archive, &info, raw_name.data(),
                                static_cast<uLong>(info.size_filename), nullptr, 0, nullptr, 0);
    if (result != UNZ_OK) {
      throw_compress_error(result, kSource, kLineEntryName, "unable to get zip current file name");
    }

    // Only the file part of the entry's name counts: every entry lands
    // directly in the destination, whatever folders the archive names.
    const std::wstring name = FileNameOf(strconv::from_utf8(raw_name.data()));
    // The test is made on the file part, the very text that is joined to the destination below.
    // One refused name ends the whole extraction.
    if (!is_allowed_entry_name(name)) {
      throw error::win32exception(ERROR_INVALID_NAME, kSource, kLineCreateTarget,
                                  "unable to create decompressed file");
    }
    const std::wstring target_path = destination + name;
    DWORD open_error = ERROR_SUCCESS;
    // An existing file of that name is replaced. Since folders are dropped, "a/x.txt" and
    // "b/x.txt" share one target and the later entry wins.
    platform::fs::File target = platform::fs::File::Open(
        target_path, platform::fs::GENERIC_WRITE, platform::fs::FILE_SHARE_READ,
        platform::fs::CREATE_ALWAYS, platform::fs::FILE_ATTRIBUTE_NORMAL, &open_error,
        platform::fs::kHostNoLinks);
    if (!target) {
      throw error::win32exception(open_error, kSource, kLineCreateTarget,
                                  "unable to create decompressed file");
    }
    // The file goes into a handle because its type and times are asked for and set by handle. From
    // here the closer closes it, also when something below throws.
    handle_closer closer{platform::fs::InsertFileHandle(std::move(target))};
    // A device or a pipe standing at the name is never written to.
    if (platform::fs::GetFileType(closer.handle) != platform::fs::FILE_TYPE_DISK) {
      throw error::win32exception(ERROR_ACCESS_DENIED, kSource, kLineCreateTarget,
                                  "unable to create decompressed file");
    }
    const std::shared_ptr<platform::fs::File> out = platform::fs::FileFromHandle(closer.handle);

    result = unzOpenCurrentFilePassword(archive, nullptr);
    if (result != UNZ_OK) {
      std::printf("error %d with zipfile in unzOpenCurrentFilePassword\n", result);
      throw_compress_error(result, kSource, kLineOpenEntry, "unable to open current file");
    }
    for (;;) {
      // The result is a byte count, 0 at the end of the entry or a negative error code, so the
      // error test has to come before the conversion to unsigned.
      const int read =
          unzReadCurrentFile(archive, chunk.data(), static_cast<unsigned>(chunk.size()));
      if (read < 0) {
        unzCloseCurrentFile(archive);
        throw_compress_error(read, kSource, kLineReadEntry, "unable to read current file");
      }
      if (read == 0) break;
      // Counts the bytes really unpacked over all entries, whatever sizes the archive declares.
      // The test precedes the write: with a limit of 10000, two chunks of 4096 leave 1808, so a
      // third full chunk throws unwritten.
      if (static_cast<std::uint64_t>(read) > limits.max_bytes - written_total) {
        unzCloseCurrentFile(archive);
        throw extraction_limit_error(-1, kLineExtractionLimit, kSource,
                                     "zip archive exceeds the extraction limit");
      }
      written_total += static_cast<std::uint64_t>(read);
      const DWORD write_error = out->Write(chunk.data(), static_cast<std::size_t>(read));
      if (write_error != ERROR_SUCCESS) {
        unzCloseCurrentFile(archive);
        throw error::win32exception(write_error, kSource, kLineWriteTarget,
                                    "unable to write in decompressed file");
      }
    }
    unzCloseCurrentFile(archive);

    // The entry's time is a local time; a time that does not convert leaves
    // the file's own.
    const auto local = platform::DosDateTimeToFileTime(static_cast<WORD>(info.dosDate >> 16),
                                                       static_cast<WORD>(info.dosDate & 0xFFFF));
    if (local) {
      const FILETIME when = platform::ToFileTime(platform::LocalFileTimeToFileTime(*local));
      // Sets the creation and last write times; the null in the middle leaves the access time
      // alone. This follows the last write, which would otherwise change the write time again.
      platform::fs::SetFileTime(closer.handle, &when, nullptr, &when);
    }

    if (index + 1 < global.number_entry) {
      result = unzGoToNextFile(archive);
      if (result != UNZ_OK) {
        throw_compress_error(result, kSource, kLineNextEntry, "unable to move to next zipped file");
      }
    }
  }
}

// Stores the file under its bare name, without its folders, so two files of the same name from
// different folders get equal entry names.
void minizipper::AddFile(std::wstring_view path) {
  DWORD open_error = ERROR_SUCCESS;
  // Sharing for writing lets a file be added while another program has it open for writing, such
  // as a log.
  platform::fs::File source =
      platform::fs::File::Open(path, platform::fs::GENERIC_READ,
                               platform::fs::FILE_SHARE_READ | platform::fs::FILE_SHARE_WRITE,
                               platform::fs::OPEN_EXISTING, 0, &open_error);
  if (!source) throw_compress_error(-1, kSource, kLineOpenSource, "unable to open source file");
  handle_closer closer{platform::fs::InsertFileHandle(std::move(source))};
  // A device or a pipe would stream into the archive without end.
  struct platform::fs::FileBasicInfo basic;
  // The type is asked of the open handle and the attributes of the path. The attribute call also
  // fills the time and size used for the entry, so it has to succeed before OpenEntry.
  if (platform::fs::GetFileType(closer.handle) != platform::fs::FILE_TYPE_DISK ||
      platform::fs::GetFileAttributesEx(path, &basic) != ERROR_SUCCESS ||
      (basic.attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY)) {
    throw_compress_error(-1, kSource, kLineOpenSource, "unable to open source file");
  }
  const std::shared_ptr<platform::fs::File> in = platform::fs::FileFromHandle(closer.handle);

  OpenEntry(FileNameOf(path), basic.last_write_time, basic.size);
  std::array<char, kChunk> chunk;
  for (;;) {
    std::size_t read = 0;
    if (in->Read(chunk.data(), chunk.size(), &read) != ERROR_SUCCESS) {
      // The entry is ended before the exception leaves, so the writer is not left inside an open
      // entry.
      zipCloseFileInZip(impl_->writer);
      throw_compress_error(ZIP_ERRNO, kSource, kLineReadSource, "unable to read compressing file");
    }
    if (read == 0) break;
    WriteEntry(chunk.data(), read);
  }
  CloseEntry();
}

// The name is stored as given, folders included, unlike in AddFile. With a size of 0 the loop does
// not run and an empty entry results.
void minizipper::AddBytes(std::wstring_view name, const void* data, std::size_t size,
                          std::uint64_t last_write_time) {
  OpenEntry(name, last_write_time, size);
  // minizip takes at most 4 GiB - 1 bytes a call.
  constexpr std::size_t kMostPerCall = 1u << 30;
  const auto* bytes = static_cast<const char*>(data);
  // A block of 2.5 GiB goes out in three calls: 1 GiB, 1 GiB and the remaining 0.5 GiB.
  for (std::size_t done = 0; done < size; done += kMostPerCall)
    WriteEntry(bytes + done, std::min(kMostPerCall, size - done));
  CloseEntry();
}

// Starts an entry, which must be finished by CloseEntry before the next one is opened. The size is
// not stored from here; it decides whether the entry gets the zip64 form.
void minizipper::OpenEntry(std::wstring_view name, std::uint64_t last_write_time,
                           std::uint64_t size) {
  zip_fileinfo info{};
  WORD dos_date = 0;
  WORD dos_time = 0;
  // Zip entries carry local time, so the UTC file time is converted first. ExtractAll makes the
  // opposite conversion.
  if (platform::FileTimeToDosDateTime(platform::FileTimeToLocalFileTime(last_write_time),
                                      &dos_date, &dos_time)) {
    info.dosDate = (static_cast<uLong>(dos_date) << 16) | dos_time;
  } else {
    // dosDate stays 0 here, which makes minizip use tmz_date. The month also stays 0, meaning
    // January in this structure, so the entry is dated 1 January 1980.
    info.tmz_date.tm_year = 1980;  // the earliest time the entry can carry
    info.tmz_date.tm_mday = 1;
  }

  const std::string utf8_name = strconv::to_utf8(std::wstring(name));
  bool ascii = true;
  // In UTF-8 every byte of a character beyond ASCII is 0x80 or higher, so testing single bytes is
  // enough. A plain ASCII name does not need the flag.
  for (const unsigned char c : utf8_name) ascii = ascii && c < 0x80;
  constexpr uLong kUtf8NameFlag = 0x800;  // general purpose bit 11: the name is UTF-8
  // "Made by" Windows NTFS (10), format version 2.0: readers take the names
  // of FAT-made entries for OEM text whatever their UTF-8 flag says.
  constexpr uLong kMadeByNtfs = (10 << 8) | 20;
  const int level = impl_->level;
  // Level 0 stores the bytes uncompressed, other levels deflate them. The negative window size
  // selects raw deflate without the zlib header, as zip requires. Zip64 sizes are asked for from
  // 0xFFFFFFFF up, the value that 32-bit size fields reserve as a marker.
  const int result = zipOpenNewFileInZip4_64(
      impl_->writer, utf8_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
      level == 0 ? 0 : Z_DEFLATED, level, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
      kMadeByNtfs, ascii ? 0 : kUtf8NameFlag, size >= 0xFFFFFFFFull ? 1 : 0);
  if (result != ZIP_OK)
    throw_compress_error(result, kSource, kLineNewEntry, "unable to open a new file in zip");
}

// The size must fit in an unsigned int. Both callers see to that: AddFile passes at most 4096
// bytes and AddBytes at most 1 GiB.
void minizipper::WriteEntry(const void* data, std::size_t size) {
  const int result = zipWriteInFileInZip(impl_->writer, data, static_cast<unsigned>(size));
  if (result < 0) {
    // The result of this close is dropped on purpose of reporting the write error, which came
    // first.
    zipCloseFileInZip(impl_->writer);
    throw_compress_error(result, kSource, kLineWriteEntry, "unable to write in file in zip");
  }
}

// Closing the entry writes its last compressed bytes and its sizes.
void minizipper::CloseEntry() {
  // The result has to be checked, since compressed data held back until now can still fail to
  // reach the disk here, after every WriteEntry has succeeded.
  const int result = zipCloseFileInZip(impl_->writer);
  if (result != ZIP_OK)
    throw_compress_error(result, kSource, kLineWriteEntry, "unable to write in file in zip");
}

}  // namespace zip
