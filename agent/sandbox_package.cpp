/*
 * Builds a tar package around one sample and reads such a package back to hash its entries. For
 * building, create_multitask hashes and classifies the sample, picks a path from the clock
 * counter, and has WritePackage drive one Writer: open, sample, two JSON documents, finish. For
 * reading, read_multitask lets a Reader walk the entries once and feed each block to two hashes.
 * Both directions give libarchive callbacks over platform files, so Writer and Reader own the file
 * or buffer those callbacks use and must outlive the archive handle. Errors are logged to one
 * channel first and then thrown.
 */
#include "agent/sandbox_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <cpprest/json.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "logging/channel.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/module/ansi_files.h"
#include "platform/pe/pe_image.h"
#include "tool/system/error.h"
#include "tool/trustee_provider/hash_provider.h"

namespace sandboxlib {

namespace {

namespace fs = platform::fs;

// An array and not a pointer, because the name is used as a template argument and a pointer to a
// string literal cannot be one.
constexpr char kChannel[] = "sblib";
// Given to error::throw_last_error as the source name, together with a line number written at the
// call. Both are literals, so moving code in this file does not change what an error reports.
constexpr const char* kMultitaskSource = "tool\\sandboxlib\\multitask";
constexpr const char* kWinapiSource = "tool\\sandboxlib\\../system/winapi";
constexpr std::size_t kBlock = 4096;

void Log(int level, const std::string& text) {
  if (logging::channel_enabled<kChannel>(level)) logging::channel_log<kChannel>(level, text);
}

// Lower-case digits without prefix or leading zeros: 255 gives "ff" and 0 gives "0".
std::string Hex(unsigned long long value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// ---- names of the sample

std::wstring FileName(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Looks for the dot in the file name only, so a dot in a folder name does not count:
// "C:\a.b\readme" gives an empty text. The result has no dot and keeps its case, which is why
// IsImageExtension compares without case.
std::wstring Extension(const std::wstring& path) {
  const std::wstring name = FileName(path);
  const auto dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
}

bool IsImageExtension(const std::wstring& extension) {
  for (const wchar_t* known : {L"exe", L"dll", L"ocx", L"sys"})
    if (platform::EqualsNoCase(extension, known)) return true;
  return false;
}

// ---- GetBinaryTypeW

constexpr DWORD SCS_32BIT_BINARY = 0;
constexpr DWORD SCS_DOS_BINARY = 1;
constexpr DWORD SCS_64BIT_BINARY = 6;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMachineIa64 = 0x0200;
constexpr std::uint16_t kMachineArm64 = 0xAA64;

// Lets the PE parser read from an open file. It keeps a reference, so the File must outlive the
// reader.
class FileReader final : public platform::pe::ImageReader {
 public:
  explicit FileReader(fs::File& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t size() const override { return size_; }
  // All or nothing: a read that ends early at the end of the file counts as a failure, so the
  // parser never works on a half-filled buffer.
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    std::size_t read = 0;
    return file_.ReadAt(offset, out, n, &read) == 0 && read == n;
  }

 private:
  fs::File& file_;
  std::uint64_t size_;
};

// Whether the file is an executable image and of which kind: a PE image (also
// a library) is 32- or 64-bit by its machine, an "MZ" file without PE headers
// a DOS program; anything else fails with ERROR_BAD_EXE_FORMAT.
bool GetBinaryTypeW(const std::wstring& path, DWORD* type) {
  DWORD error = 0;
  fs::File file =
      fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0, &error);
  if (!file) {
    platform::SetLastError(error);
    return false;
  }
  std::uint64_t size = 0;
  if (const DWORD sized = file.Size(&size); sized != 0) {
    platform::SetLastError(sized);
    return false;
  }
  const FileReader reader(file, size);
  char magic[2] = {};
  // A file of fewer than two bytes fails the read and so ends here too, as no executable.
  if (!reader.Read(0, magic, 2) || magic[0] != 'M' || magic[1] != 'Z') {
    platform::SetLastError(ERROR_BAD_EXE_FORMAT);
    return false;
  }
  const auto headers = platform::pe::ReadHeaders(reader);
  if (!headers) {
    *type = SCS_DOS_BINARY;
  } else {
    // The optional header format or the machine is enough on its own, so a 64-bit machine counts
    // even when the headers are not PE32+.
    const bool wide = headers->pe32_plus || headers->machine == kMachineAmd64 ||
                      headers->machine == kMachineIa64 || headers->machine == kMachineArm64;
    *type = wide ? SCS_64BIT_BINARY : SCS_32BIT_BINARY;
  }
  return true;
}

// Content decides first and the name only when the content is no executable: a 64-bit image gives
// "pe64_exe" whatever its extension, other executables give "pe_exe", and a text file "notes.TXT"
// gives "TXT". A sample without an extension gives an empty text.
std::string FileType(const std::wstring& sample) {
  DWORD type = 0;
  if (GetBinaryTypeW(sample, &type)) return type == SCS_64BIT_BINARY ? "pe64_exe" : "pe_exe";
  Log(200, "unable to get binary type: path='" + Utf8(sample) + "'");
  return Utf8(Extension(sample));
}

// ---- the archive written through our files

struct Output {
  fs::File file;
};

// Returns the number of bytes taken, which may be less than the length; libarchive then calls
// again for the rest. The value -1 makes the running archive call fail.
la_ssize_t WriteCallback(struct archive*, void* client, const void* buffer, size_t length) {
  auto* out = static_cast<Output*>(client);
  std::size_t written = 0;
  if (const DWORD error = out->file.Write(buffer, length, &written); error != 0) {
    platform::SetLastError(error);
    return -1;
  }
  return static_cast<la_ssize_t>(written);
}

// Runs when libarchive closes the archive, either from Finish or from the free call in the
// destructor, so the file is closed on both paths.
int CloseCallback(struct archive*, void* client) {
  static_cast<Output*>(client)->file.Close();
  return ARCHIVE_OK;
}

// Owns the libarchive handle and the output file of one package. Calls go in the order Open, then
// Header with its Data for each entry, then Finish. Copying is deleted because libarchive holds
// the address of output_ and the handle must be freed once.
class Writer {
 public:
  Writer(const std::wstring& sample, const std::string& package) : package_(package) {
    archive_ = archive_write_new();
    if (archive_ == nullptr) {
      Log(200, "archive_write_new failed: path='" + Utf8(sample) + "'");
      throw std::runtime_error("unable to open archive file");
    }
  }
  // Reached with a live handle only when something failed before Finish ended. Freeing it may
  // still call CloseCallback, which works because output_ is destroyed after this body.
  ~Writer() {
    if (archive_ != nullptr) archive_write_free(archive_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Open() {
    // The format has to be chosen before the archive is opened, as opening already prepares the
    // writer for it.
    if (archive_write_set_format_gnutar(archive_) != ARCHIVE_OK)
      Fail("archive_write_set_format_gnutar failed");
    DWORD error = 0;
    output_.file = fs::File::Open(platform::AnsiToWide(package_), fs::GENERIC_WRITE,
                                  fs::FILE_SHARE_READ, fs::CREATE_ALWAYS, 0, &error);
    if (!output_.file) {
      // The file is opened outside libarchive, so its error is stored in the handle by hand; Fail
      // reads the code and the text from there.
      archive_set_error(archive_, static_cast<int>(error), "unable to create '%s': error=%lu",
                        package_.c_str(), static_cast<unsigned long>(error));
      Fail("archive_write_open_filename failed");
    }
    if (archive_write_open2(archive_, &output_, nullptr, &WriteCallback, &CloseCallback, nullptr) !=
        ARCHIVE_OK)
      Fail("archive_write_open_filename failed");
  }

  // Starts an entry. A tar header stands before the data and holds the size, so the size must be
  // known now and the Data calls that follow must fit it.
  void Header(const std::string& name, std::int64_t size) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0777);
    archive_entry_set_size(entry, size);
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    // System time counts 100-nanosecond steps since 1601, while tar wants seconds since 1970.
    // Dividing by 10000000 gives seconds, and 11644473600 is the distance between the two starts:
    // 116444736010000000 becomes 11644473601 and then 1.
    archive_entry_set_mtime(entry, static_cast<time_t>(now / 10000000ull - 11644473600ull), 0);
    const int result = archive_write_header(archive_, entry);
    // Freed before the result is looked at, so that a throwing Fail does not leak the entry.
    archive_entry_free(entry);
    if (result != ARCHIVE_OK) Fail("archive_write_header failed");
  }

  void Data(const void* data, std::size_t size) {
    // Zero counts as a failure too, so callers must not pass an empty block. Text and WriteSample
    // both avoid that for empty content.
    if (archive_write_data(archive_, data, size) <= 0) Fail("archive_write_data failed");
  }

  void Text(const std::string& name, const std::string& text) {
    Header(name, static_cast<std::int64_t>(text.size()));
    if (!text.empty()) Data(text.data(), text.size());
  }

  void Finish() {
    // Closing writes the end of the archive and can fail. It is done here because a destructor
    // could not report that failure.
    const int closed = archive_write_close(archive_);
    if (closed != ARCHIVE_OK) Fail("archive_write_close failed");
    archive_write_free(archive_);
    // Keeps the destructor from freeing the handle a second time.
    archive_ = nullptr;
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    Log(200, std::string(what) + ": path='" + package_ + "', status=0x" +
                 Hex(static_cast<unsigned>(archive_errno(archive_))));
    // The exception copies this text, so it stays valid after the handle that owns it is freed.
    const char* text = archive_error_string(archive_);
    throw std::runtime_error(text != nullptr ? text : what);
  }

  struct archive* archive_ = nullptr;
  std::string package_;
  Output output_;
};

// Makes the name from the two halves of the performance counter, so calls at different moments get
// different names. A counter of 0x1200000ABC gives "12.abc.tar": the halves are not padded with
// zeros. The name is joined directly to the temporary folder's text, with no separator added.
std::string PackagePath() {
  std::int64_t counter = 0;
  if (!platform::kernel32::QueryPerformanceCounter(&counter))
    error::throw_last_error(platform::GetLastError(), kWinapiSource, 513);
  const auto value = static_cast<std::uint64_t>(counter);
  return platform::WideToAnsi(fs::GetTempPath()) + Hex(value >> 32) + "." +
         Hex(value & 0xFFFFFFFFu) + ".tar";
}

// Copies the sample into entry "1" in blocks of 4096 bytes, so its size does not decide the memory
// used. A sample of 10000 bytes goes in as 4096, 4096 and 1808.
void WriteSample(Writer& writer, const std::wstring& sample) {
  DWORD error = 0;
  fs::File file = fs::File::Open(sample, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING,
                                 fs::FILE_FLAG_SEQUENTIAL_SCAN, &error);
  // The given text ends with an opening quote and the path and closing quote are added here. The
  // error is logged before it is thrown, since the exception carries only the code and the source
  // position.
  const auto fail = [&](const char* what, DWORD code, int line) {
    Log(200, std::string(what) + Utf8(sample) + "', status=0x" + Hex(code));
    error::throw_last_error(code, kMultitaskSource, line);
  };
  if (!file) fail("unable to open: path='", error, 258);
  std::uint64_t size = 0;
  if (const DWORD sized = file.Size(&size); sized != 0)
    fail("unable to get file size: path='", sized, 266);
  writer.Header("1", static_cast<std::int64_t>(size));
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(kBlock);
  // Bounded by the size already written in the header. An empty sample skips the loop and leaves
  // an entry with no data.
  while (total < size) {
    std::size_t read = 0;
    if (const DWORD failed = file.Read(buffer.data(), buffer.size(), &read); failed != 0)
      fail("unable to read file: path='", failed, 287);
    // The file became shorter after its size was taken. Without this exit the loop would never
    // end, as total could not reach size.
    if (read == 0) break;
    writer.Data(buffer.data(), read);
    total += read;
  }
}

}  // namespace

namespace detail {

// Both documents are built as JSON values and written by the JSON library, so
// that a VM id, sample name or path holding quotes or control characters stays
// one string. The members keep the order of the sandbox's format and the
// compact form, so that a package of the same sample is byte for byte the same.
std::string task_document(const std::string& vm_id, const std::wstring& sample_path,
                          const std::string& md5, const std::string& file_type) {
  namespace json = web::json;
  // The run time depends on the extension alone, not on file_type, which comes from the content.
  const bool image = IsImageExtension(Extension(sample_path));
  // Builds one task. The tasks of a sample differ only in the two arguments; everything else is
  // the same.
  const auto run = [&](int proc_time, const char* tracing) {
    // The argument true keeps members in the order they are assigned, so moving an assignment
    // below changes the document's bytes.
    json::value file = json::value::object(true);
    // Must stay the name of the entry that WriteSample writes, since that is how the document
    // refers to the sample in the package.
    file["file_name_local"] = json::value::string("1");
    file["file_name_guest"] = json::value::string(Utf8(FileName(sample_path)));
    file["file_md5"] = json::value::string(md5);
    json::value task = json::value::object(true);
    task["sb_vm_id"] = json::value::string(vm_id);
    task["sb_proc_time"] = json::value::number(proc_time);
    task["sb_clicker"] = json::value::boolean(true);
    task["sb_filetype"] = json::value::string(file_type);
    task["sb_screenshots"] = json::value::boolean(true);
    task["sb_goat_processes"] = json::value::boolean(true);
    task["sb_priority"] = json::value::number(1);
    task["sb_files"] = json::value::array({file});
    task["quest_name"] = json::value::string("1");
    task["sb_tracing"] = json::value::string(tracing);
    task["pack_all_results"] = json::value::boolean(true);
    return task;
  };
  json::value document = json::value::object(true);
  document["sb_tasks_config_version"] = json::value::number(1);
  // Two runs of the same sample, the second twice as long and with fuller tracing: "a.dll" gets 25
  // and 50, "a.pdf" gets 50 and 100.
  document["tasks"] = json::value::array(
      {run(image ? 25 : 50, "internal_events"), run(image ? 50 : 100, "all_events")});
  return document.serialize();
}

// Ties entry "1" to the full original path; the task document carries only the file name.
std::string extra_info_document(const std::wstring& sample_path) {
  namespace json = web::json;
  json::value info = json::value::object(true);
  info["file_name_local"] = json::value::string("1");
  info["file_name_path"] = json::value::string(Utf8(sample_path));
  json::value document = json::value::object(true);
  document["sb_file_extra_infos"] = json::value::array({info});
  return document.serialize();
}

}  // namespace detail

namespace {

// A function of its own so that the Writer is destroyed, and its file closed, before
// create_multitask's handler deletes the package.
void WritePackage(const std::string& package, const std::wstring& sample_path,
                  const std::string& vm_id, const std::string& md5, const std::string& file_type) {
  Writer writer(sample_path, package);
  writer.Open();
  WriteSample(writer, sample_path);
  const std::string config = detail::task_document(vm_id, sample_path, md5, file_type);
  const std::string extra = detail::extra_info_document(sample_path);
  Log(400, "config:\r\n" + config);
  Log(400, "extra info:\r\n" + extra);
  writer.Text("sandbox_config.json", config);
  writer.Text("sandbox_extra_info.json", extra);
  // Must come last: until the close succeeds the package may lack its end, and a failure here has
  // to reach the caller.
  writer.Finish();
}

}  // namespace

std::wstring create_multitask(const std::wstring& sample_path, const std::string& vm_id) {
  std::string md5 = Utf8(tool::crypt::get_hash_provider()->file_md5(sample_path));
  // The digest goes into the document in lower case. The lambda takes unsigned char because
  // tolower is undefined for negative values.
  std::transform(md5.begin(), md5.end(), md5.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string file_type = FileType(sample_path);
  // Everything up to here can fail without a file having been created, so the cleanup starts only
  // with the next step.
  const std::string package = PackagePath();
  try {
    WritePackage(package, sample_path, vm_id, md5, file_type);
  } catch (...) {
    // A package begun holds part of the sample: it does not stay behind.
    fs::DeleteFile(platform::AnsiToWide(package));
    throw;
  }
  return platform::AnsiToWide(package);
}

namespace {

// Client data of ReadCallback. libarchive reads straight from the buffer until it asks for the
// next block, so the buffer lives as long as the Reader.
struct Input {
  fs::File file;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 1024);
};

// A length of zero tells libarchive that the file has ended, and -1 that reading failed.
la_ssize_t ReadCallback(struct archive*, void* client, const void** buffer) {
  auto* in = static_cast<Input*>(client);
  std::size_t read = 0;
  if (in->file.Read(in->buffer.data(), in->buffer.size(), &read) != 0) return -1;
  *buffer = in->buffer.data();
  return static_cast<la_ssize_t>(read);
}

// One forward pass over a package. Entries cannot be visited again, so Digests is called once for
// each Reader.
class Reader {
 public:
  explicit Reader(const std::wstring& path) : path_(Utf8(path)) {
    archive_ = archive_read_new();
    if (archive_ == nullptr) {
      Log(200, "archive_read_new failed: path='" + path_ + "'");
      throw std::runtime_error("unable to open archive file");
    }
    // No decompression filter is enabled, so only a plain tar is accepted, not a compressed one.
    archive_read_support_format_tar(archive_);
    archive_read_support_format_gnutar(archive_);
    DWORD error = 0;
    input_.file =
        fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::OPEN_EXISTING, 0, &error);
    if (!input_.file ||
        archive_read_open(archive_, &input_, nullptr, &ReadCallback, nullptr) != ARCHIVE_OK) {
      Log(200, "unable to open archive: path='" + path_ + "'");
      // The destructor does not run when a constructor throws, so the handle is freed here.
      archive_read_free(archive_);
      throw std::runtime_error("unable to open archive file");
    }
  }
  ~Reader() { archive_read_free(archive_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  multitask_digests Digests() {
    multitask_digests digests;
    for (;;) {
      archive_entry* entry = nullptr;
      const int next = archive_read_next_header(archive_, &entry);
      if (next == ARCHIVE_EOF) break;
      // Warnings count as failures as well: anything but a clean header ends the reading with an
      // exception.
      if (next != ARCHIVE_OK) Fail("archive_read_next_header failed: path='");
      const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      // New hash objects for each entry, so no state carries over. An entry without data gets the
      // digests of empty input.
      auto provider = tool::crypt::get_hash_provider();
      auto md5 = provider->create_hash_provider(tool::crypt::hash_provider::md5);
      auto sha256 = provider->create_hash_provider(tool::crypt::hash_provider::sha256);
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(archive_, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) Fail("archive_read_data_block failed: path='");
        md5->update(static_cast<const std::uint8_t*>(block), size);
        sha256->update(static_cast<const std::uint8_t*>(block), size);
      }
      // If two entries share a name, the first one's digests stay, because emplace does not
      // replace an existing key.
      digests.emplace(name, std::make_pair(md5->finish(), sha256->finish()));
    }
    return digests;
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    Log(200, std::string(what) + path_ + "'");
    const char* text = archive_error_string(archive_);
    throw std::runtime_error(text != nullptr ? text : "unable to read archive");
  }

  struct archive* archive_ = nullptr;
  std::string path_;
  Input input_;
};

}  // namespace

std::optional<std::string> first_vm_id(const std::vector<std::uint8_t>& config) {
  // The bytes go from the ANSI code page through wide text to UTF-8, since the JSON parser expects
  // UTF-8 and would misread other letters beyond ASCII.
  const web::json::value json = web::json::value::parse(
      platform::WideToUtf8(platform::AnsiToWide(std::string(config.begin(), config.end()))));
  const web::json::array& vms = json.at("vms").as_array();
  // Tested before element 0 is asked for, so an empty list is an ordinary answer and not an
  // exception.
  if (vms.size() == 0) return std::nullopt;
  return vms.at(0).at("vm_id").as_string();
}

multitask_digests read_multitask(const std::wstring& package_path) {
  Reader reader(package_path);
  return reader.Digests();
}

}  // namespace sandboxlib
